// The calling thread in another network namespace of the lab for as long as an in_namespace lives:
// the threads it starts meanwhile (a family's thread, say) and the sockets made on them stay there.
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace netlab {

class in_namespace {
  public:
    // `ns` as lab::ns() names it; "" stays in the namespace of the process.
    explicit in_namespace(const std::string &ns) {
        if (ns.empty()) {
            ok_ = true;
            return;
        }
        home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        ok_ = entered_ = home_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) close(fd);
    }
    ~in_namespace() {
        if (home_ >= 0) {
            if (entered_ && setns(home_, CLONE_NEWNET) != 0) std::abort();  // the lab's commands run at home
            close(home_);
        }
    }
    in_namespace(const in_namespace &) = delete;
    in_namespace &operator=(const in_namespace &) = delete;
    bool ok() const { return ok_; }
    // Runs `f` on this thread back in the home namespace (where the lab starts its programs).
    template <class F>
    void at_home(F f) {
        if (!entered_) return f();
        const int here = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (here < 0 || setns(home_, CLONE_NEWNET) != 0) std::abort();
        f();
        if (setns(here, CLONE_NEWNET) != 0) std::abort();
        close(here);
    }

  private:
    int home_ = -1;
    bool ok_ = false, entered_ = false;
};

}  // namespace netlab
