// Channel descriptions hold the camera urls the cloud service hands out: any bytes go through the
// media view's classification and completion, whose result must read back with both sides, then
// make a channel of an engine on the stand-in families (destroyed again at once).
//
// The sound devices run on the virtual device, which a thread of the target steps all the time, so
// that a talk channel's microphone thread reads and ends quickly. No drawing surface.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "mcore/fuzz_support.h"
#include "mcore/json.h"
#include "mme_ios/core/mme_ios_core.h"
#include "mmec/fmea/fmea.h"
#include "mmec/mec_module.h"
#include "mmec/standin/standin.h"
#include "platform/audio/voice_unit.h"
#include "platform/audio/voice_unit_virtual.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Whether `root` has a member `name` that is a non-empty array; `real` / `data` tell whether an
// element has a url that is not / is a "data:" one.
bool side(json_object *root, const char *name, bool *real, bool *data) {
    json_object *m = json_get_child(root, nullptr, std::strlen(name), name);
    if (!m || m->type != JSON_ARRAY || !m->counts) return false;
    json_object *el = m->children;
    for (uint64_t i = 0; i < m->counts; ++i, el = el->next) {
        len_str url{};
        if (json_get_string(json_get_child(el, nullptr, 3, "url"), &url) != 0) continue;
        const bool d = url.len >= 5 && strncasecmp(url.data, "data:", 5) == 0;
        *(d ? data : real) = true;
    }
    return true;
}

MMediaEngineCore *core() {
    static MMediaEngineCore *c = [] {
        fuzz_support::log_off();
        au_backend_set("virtual");
        // The sound device's periods, until exit: the thread ends before the exit handlers
        // destroy the virtual device it steps (constructed before this, destroyed after).
        static struct stepper {
            std::atomic<bool> stop{false};
            std::thread thread{[this] {
                uint64_t t = 1000000000;
                while (!stop.load()) {
                    au_virtual_cycle(1024, t);
                    t += 64000000;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }};
            ~stepper() {
                stop.store(true);
                thread.join();
            }
        } steps;
        static mec_family table[mec_family_counts];
        for (uint64_t i = 0; i < mec_family_counts; ++i) table[i] = standin::families[i];
        table[0] = mec_family{"fmea.a", fmea_factory_entry};
        mec__families_set(table);
        auto *made = new MMediaEngineCore(nullptr);
        const int64_t r = made->engine_create(
            "", nullptr, [](MMediaEngineEventPtr) {}, 16.0 / 9.0, "fuzz");
        check(r == 0);
        return made;
    }();
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    MMediaEngineCore *c = core();
    const std::string text(reinterpret_cast<const char *>(data), size);
    mme_ios_chl_plan plan;
    const int64_t r = mme_ios__chl_plan(text, &plan);
    check(r == 0 || r == -2 || r == -3 || r == -4);
    if (r == 0) {
        json_ptr back(json_decode(plan.text.size(), plan.text.data()));
        check(back != nullptr);
        bool src_real = false, src_data = false, dst_real = false, dst_data = false;
        const bool dst = side(back.get(), "dst", &dst_real, &dst_data);
        side(back.get(), "src", &src_real, &src_data);
        check(json_get_child(back.get(), nullptr, 3, "src") != nullptr);
        check(json_get_child(back.get(), nullptr, 3, "dst") != nullptr);
        if (plan.talk) check(dst && dst_real);
    }
    const int64_t id = c->chl_create(text);
    check(r == 0 || id == r);
    if (id > 0) c->chl_destroy(id);
    // A source's producer lets its channel go on its own thread: waited for here, so that what the
    // input made is gone when it ends (else the leak check would run after many inputs).
    standin::producers_join();
    // No channel is left: neither is a microphone or its thread.
    check(c->microphone_thread() == 0 && c->microphone() == nullptr);
    // What the stand-ins recorded would grow with every input (and make every input look leaky).
    standin::forget_records();
    return 0;
}
