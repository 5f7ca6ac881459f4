// Network namespaces for tests: topology, impairments, programs inside, and clean-up.
#include "netlab.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace netlab {

namespace {

// Starts the names of namespaces and temporary directories alike. The creator's PID follows
// directly, as in "nlab-4711-0-sw", and sweep() relies on that to tell whose leftovers they are.
constexpr const char *kPrefix = "nlab-";
constexpr const char *kNetnsDir = "/run/netns";

using clock_type = std::chrono::steady_clock;

int64_t ms_since(clock_type::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
}

// Looks in fixed directories instead of PATH, which often lacks the sbin ones. Returns an empty
// string if no executable is found.
std::string find_tool(const char *name) {
    for (const char *dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string p = std::string(dir) + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return std::string();
}

// Falls back to the bare name when nothing is found. execv does not search PATH, so a missing tool
// then normally ends as exit code 127 in the child.
std::string tool(const std::string &name) {
    std::string p = find_tool(name.c_str());
    return p.empty() ? name : p;
}

// argv as the C array execv wants; the strings live in `v`.
std::vector<char *> c_argv(std::vector<std::string> &v) {
    // The pointers stay valid only while `v` is neither changed nor destroyed. Callers build the
    // array before fork, which leaves the child little more to do than exec.
    std::vector<char *> out;
    for (auto &s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Signal 0 only tests for existence, and EPERM means the process exists but belongs to someone
// else. Zero and negative numbers are refused first, since kill would take them as process groups.
bool pid_alive(pid_t pid) {
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

// A file that cannot be opened reads as an empty string, so a process that never started simply
// has no output.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Numbers the labs of this process, so that two alive at once get different names.
std::atomic<int> g_labs{0};

}  // namespace

// Returns the exit code, 128 plus the signal number if a signal ended the command (SIGTERM, 15,
// gives 143), -1 if it could not be started, or -2 on timeout. Only standard output is collected,
// and what was read before a timeout is still handed out.
int run_command(const std::vector<std::string> &argv_in, std::string *out, int64_t timeout_ms) {
    if (argv_in.empty()) return -1;
    std::vector<std::string> argv = argv_in;
    if (argv[0].find('/') == std::string::npos) argv[0] = tool(argv[0]);
    std::vector<char *> args = c_argv(argv);
    int fds[2];
    // Close-on-exec keeps both pipe ends out of other programs. The dup2 copy on descriptor 1
    // loses the flag, so the command holds the write end only as its standard output, and
    // end-of-file comes when that is closed.
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        // The kernel kills the command if the thread that forked it ends, so it does not linger
        // after a crashed test.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(fds[1], 1);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        execv(args[0], args.data());
        // _exit, not exit: the child must not run the parent's exit handlers or flush its copied
        // stdio buffers.
        _exit(127);
    }
    // With the parent's own write end still open, read would never report end-of-file and each
    // command would run into the timeout.
    close(fds[1]);
    std::string text;
    const auto t0 = clock_type::now();
    bool timed_out = false;
    for (;;) {
        // Computed afresh on each turn, so a command that keeps writing cannot extend its limit. A
        // single poll lasts at most 100 ms, or less when less is left.
        const int64_t left = timeout_ms - ms_since(t0);
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd pf{fds[0], POLLIN, 0};
        int r = poll(&pf, 1, static_cast<int>(std::min<int64_t>(left, 100)));
        if (r < 0 && errno != EINTR) break;
        if (r > 0) {
            char buf[4096];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n > 0) {
                text.append(buf, size_t(n));
                continue;
            }
            if (n == 0) break;  // the writer has gone
        }
    }
    close(fds[0]);
    if (timed_out) kill(pid, SIGKILL);
    int st = 0;
    // Bounded: the command has closed its output or was just killed.
    for (int i = 0; i < 500; ++i) {
        pid_t w = waitpid(pid, &st, i == 0 ? 0 : WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (out) *out = text;
    if (timed_out) return -2;
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    return 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

std::string unavailable() {
    // The result is the reason why no lab can be made, or empty when root rights and all three
    // tools are there, so a test can skip with the text as its message.
    if (geteuid() != 0) return "needs root (network namespaces)";
    for (const char *t : {"ip", "nft", "tc"})
        if (find_tool(t).empty()) return std::string("needs ") + t + " (scripts/bootstrap installs it)";
    return std::string();
}

// The whole value must be a decimal number: "12" gives 12, while "12ms", an empty value or a
// missing key give `dflt`.
int64_t event::num(const std::string &key, int64_t dflt) const {
    auto it = fields.find(key);
    if (it == fields.end() || it->second.empty()) return dflt;
    char *end = nullptr;
    long long v = std::strtoll(it->second.c_str(), &end, 10);
    return end && *end == 0 ? int64_t(v) : dflt;
}

// Reads one flat JSON-like object and ignores any text before its '{'. Nothing is reported on
// malformed input: the fields read up to that point stay, and `line` keeps the full text. For
// example, ready {"port":7001,"via":"a"} gives port=7001 and via=a.
event parse_event(const std::string &line) {
    event e;
    e.line = line;
    size_t i = line.find('{');
    if (i == std::string::npos) return e;
    ++i;
    auto skip = [&] {
        while (i < line.size() && (line[i] == ' ' || line[i] == ',')) ++i;
    };
    // Reads a quoted string and moves `i` past its closing quote. A backslash is dropped and the
    // next character taken as it is, so \" gives a quote but \n gives the letter n. Returns false
    // if either quote is missing.
    auto str = [&](std::string *out) {
        if (i >= line.size() || line[i] != '"') return false;
        ++i;
        while (i < line.size() && line[i] != '"') {
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            out->push_back(line[i++]);
        }
        if (i >= line.size()) return false;
        ++i;
        return true;
    };
    // The bound limits one line to 1000 fields.
    for (int guard = 0; guard < 1000; ++guard) {
        skip();
        if (i >= line.size() || line[i] == '}') break;
        std::string key, value;
        if (!str(&key)) break;
        if (i >= line.size() || line[i] != ':') break;
        ++i;
        // A bare value runs to the next comma or brace, so nesting is not understood: "a":[1,2]
        // stores "[1" for a, and parsing stops at the 2, which is no quoted key.
        if (i < line.size() && line[i] == '"') {
            if (!str(&value)) break;
        } else {
            while (i < line.size() && line[i] != ',' && line[i] != '}') value.push_back(line[i++]);
        }
        // A repeated key keeps its last value.
        e.fields[key] = value;
    }
    return e;
}

// ---- process ---------------------------------------------------------------------------------

std::vector<std::string> process::lines() const {
    // Rereads the whole output file on each call and returns complete lines only. A tail without
    // its newline is left out, since the program may still be writing it, and appears in a later
    // call under the same index it would have had.
    std::vector<std::string> out;
    const std::string text = read_file(out_path_);
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

std::vector<event> process::events() const {
    std::vector<event> out;
    for (auto &l : lines()) out.push_back(parse_event(l));
    return out;
}

std::string process::errors() const {
    return read_file(err_path_);
}

// Collects the exit status once and returns true when the process is gone. After that the kernel
// may give the PID to another process, so `reaped_` keeps every later call from waiting on it
// again.
bool process::reap(bool block) {
    if (reaped_) return true;
    int st = 0;
    pid_t w;
    do {
        w = waitpid(pid_, &st, block ? 0 : WNOHANG);
    } while (w < 0 && errno == EINTR);
    if (w == pid_) {
        reaped_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
        return true;
    }
    // The status is lost in this case, and `status_` keeps the value it had.
    if (w < 0) {  // not our child any more
        reaped_ = true;
        return true;
    }
    return false;
}

bool process::running() {
    return !reap(false);
}

// Returns the index of the first matching line at or after `from`, or -1 on timeout or when the
// process has ended without one. To wait for the next event after a match at index 3, pass 4. The
// output is searched at least once, even with a timeout of 0.
int64_t process::wait_for(const std::function<bool(const event &)> &pred, int64_t timeout_ms, size_t from) {
    const auto t0 = clock_type::now();
    for (;;) {
        const bool ended = !running();  // read the output after knowing whether it ended
        auto all = lines();
        for (size_t i = from; i < all.size(); ++i)
            if (pred(parse_event(all[i]))) return int64_t(i);
        if (ended || ms_since(t0) >= timeout_ms) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Returns the exit status, or -1 if the process is still running when the time is up; it is not
// signalled here.
int process::wait_exit(int64_t timeout_ms) {
    const auto t0 = clock_type::now();
    while (running()) {
        if (ms_since(t0) >= timeout_ms) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

// Asks with SIGTERM, waits up to `timeout_ms`, then uses SIGKILL. Signals are sent only while the
// process is not reaped, when its PID cannot yet belong to another.
int process::stop(int64_t timeout_ms) {
    if (!running()) return status_;
    kill(pid_, SIGTERM);
    // `reaped_` is tested as well because a child lost to another waiter has ended without a known
    // status, so the value of wait_exit alone does not settle it.
    if (wait_exit(timeout_ms) >= 0 || reaped_) return status_;
    kill(pid_, SIGKILL);
    // May block, since SIGKILL cannot be caught or ignored.
    reap(true);
    return status_;
}

// ---- lab -------------------------------------------------------------------------------------

void lab::sweep() {
    // Removes what test processes that no longer exist have left behind: first namespaces, then
    // temporary directories. Names with this process's PID or that of a living one are skipped, so
    // tests running side by side do not disturb each other.
    std::error_code ec;
    const std::string mine = std::to_string(getpid());
    // The names are collected first and deleted after closedir, so the directory does not change
    // while it is being read.
    std::vector<std::string> dead;
    if (DIR *d = opendir(kNetnsDir)) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind(kPrefix, 0) != 0) continue;
            // atol stops at the dash after the number: "nlab-4711-0-sw" gives 4711. A name without
            // a number gives 0 and is skipped below.
            const pid_t pid = pid_t(std::atol(n.c_str() + std::strlen(kPrefix)));
            if (pid <= 0 || std::to_string(pid) == mine || pid_alive(pid)) continue;
            dead.push_back(n);
        }
        closedir(d);
    }
    for (const std::string &n : dead) {
        // The processes left in it were started by the dead creator (by its lab): ended by PID.
        std::string pids;
        run_command({"ip", "netns", "pids", n}, &pids, 5000);
        std::istringstream in(pids);
        for (long p; in >> p;)
            if (p > 1) kill(pid_t(p), SIGKILL);
        run_command({"ip", "netns", "del", n}, nullptr, 5000);
    }
    // With the error code, a temporary directory that cannot be opened gives an empty loop instead
    // of an exception.
    for (auto &entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(ec), ec)) {
        const std::string n = entry.path().filename().string();
        if (n.rfind(kPrefix, 0) != 0) continue;
        const pid_t pid = pid_t(std::atol(n.c_str() + std::strlen(kPrefix)));
        if (pid > 0 && std::to_string(pid) != mine && !pid_alive(pid))
            std::filesystem::remove_all(entry.path(), ec);
    }
}

lab::lab() {
    sweep();
    // For PID 4711 the first lab gets "nlab-4711-0-". The directory made next starts with the same
    // prefix, so a later sweep can recognise it too.
    prefix_ =
        std::string(kPrefix) + std::to_string(getpid()) + "-" + std::to_string(g_labs.fetch_add(1)) + "-";
    std::error_code ec;
    // mkdtemp replaces the six X in place and creates the directory. It has to exist before the
    // first batch() call, which writes its command file there.
    std::string tmpl = (std::filesystem::temp_directory_path(ec) / (prefix_ + "XXXXXX")).string();
    if (mkdtemp(tmpl.data())) dir_ = tmpl;
    // The switch namespace holds only the bridge br0, to which public hosts and the outer sides of
    // NATs are connected.
    switch_ns_ = prefix_ + "sw";
    if (!make_ns(switch_ns_) ||
        !batch(switch_ns_, {"link set lo up", "link add br0 type bridge", "link set br0 up"}))
        ok_ = false;
}

lab::~lab() {
    // Processes go first, because a namespace lives on without its name while a process is still
    // inside. Each gets 2 seconds before SIGKILL.
    for (auto &p : procs_) p->stop(2000);
    // One command for all: each command costs a process start, which a loaded machine makes slow.
    std::vector<std::string> dels;
    // Reverse order of creation, so LAN hosts go before their NAT and the switch goes last.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) dels.push_back("netns del " + *it);
    // ip stops a batch at the first line that fails, which would leave the remaining namespaces.
    // The fallback deletes them one by one, and an error for one already gone is ignored. The
    // batch file lies in `dir_`, so that directory is removed only afterwards.
    if (!dels.empty() && !batch("", dels))
        for (const std::string &n : made_) run_command({"ip", "netns", "del", n}, nullptr, 5000);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string lab::ns(const std::string &host) const {
    return prefix_ + host;
}

std::vector<std::string> lab::namespaces() const {
    return made_;
}

// Runs a set-up command with a limit of 10 seconds. One failure makes `ok_` false for good, so a
// test can do its whole set-up and check once at the end; `last_error_` keeps the latest failure
// only.
bool lab::cmd(const std::vector<std::string> &argv, std::string *out) {
    std::string text;
    const int rc = run_command(argv, &text, 10000);
    if (out) *out = text;
    if (rc == 0) return true;
    std::string line;
    for (auto &a : argv) line += a + " ";
    last_error_ = "netlab: '" + line + "' failed (" + std::to_string(rc) + ")";
    std::fprintf(stderr, "%s\n", last_error_.c_str());
    ok_ = false;
    return false;
}

bool lab::in(const std::string &ns, const std::vector<std::string> &argv, std::string *out) {
    std::vector<std::string> full = {"ip", "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    return cmd(full, out);
}

bool lab::make_ns(const std::string &ns) {
    if (!cmd({"ip", "netns", "add", ns})) return false;
    // Recorded only after success, since the destructor deletes exactly the names in this list.
    made_.push_back(ns);
    return true;
}

bool lab::batch(const std::string &ns, const std::vector<std::string> &lines) {
    // The running number gives each batch its own file, which stays in `dir_` until the lab ends.
    const std::string file = dir_ + "/batch-" + std::to_string(++batches_);
    {
        // The inner block closes the file, so all lines are on disk before ip reads them.
        std::ofstream f(file);
        for (auto &l : lines) f << l << "\n";
    }
    std::vector<std::string> argv = {"ip"};
    // With an empty `ns` the lines run in the namespace of the process, as the destructor needs
    // for its "netns del" lines.
    if (!ns.empty()) argv.insert(argv.end(), {"-n", ns});
    argv.insert(argv.end(), {"-b", file});
    return cmd(argv);
}

// A host namespace with "eth0" (a veth pair whose other end is a numbered port on the bridge of
// another namespace), its address and further set-up lines.
bool lab::attach(const std::string &host_ns, const std::string &bridge_ns, const std::string &bridge,
                 const std::string &address, const std::vector<std::string> &extra) {
    // Ports are named p1, p2 and so on across the whole lab, because names on one bridge namespace
    // must differ and interface names may have at most 15 characters.
    std::string port = "p";
    port += std::to_string(++links_);
    std::vector<std::string> lines = {"link set lo up",
                                      "link add eth0 type veth peer name " + port + " netns " + bridge_ns,
                                      "link set eth0 up", "addr add " + address + " dev eth0"};
    // Further lines come last since they may need eth0 up and addressed; a default route, for
    // instance, is refused while its gateway cannot be reached.
    lines.insert(lines.end(), extra.begin(), extra.end());
    // The order matters: the namespace must exist for the batch, and the batch creates the port
    // that the last command puts on the bridge.
    return make_ns(host_ns) && batch(host_ns, lines) &&
           cmd({"ip", "-n", bridge_ns, "link", "set", port, "master", bridge, "up"});
}

// Null for an unknown name. Hosts are entered only after their set-up succeeded, so one that
// failed is treated as unknown by later calls.
const lab::host_rec *lab::find(const std::string &host) const {
    auto it = hosts_.find(host);
    return it == hosts_.end() ? nullptr : &it->second;
}

std::string lab::address(const std::string &host) const {
    const host_rec *h = find(host);
    return h ? h->address : std::string();
}

void lab::add_public(const std::string &name, int host) {
    host_rec h;
    h.ns = ns(name);
    h.address = "198.18.0." + std::to_string(host);
    if (!attach(h.ns, switch_ns_, "br0", h.address + "/24", {})) return;
    hosts_[name] = h;
}

void lab::add_nat(const std::string &name, int side, nat_kind kind) {
    host_rec h;
    h.ns = ns(name);
    h.address = "198.18.0." + std::to_string(1 + side);
    // A NAT names itself here, while a LAN host names its NAT and a public host leaves the field
    // empty. add_lan() and add_counter() recognise a NAT by this.
    h.nat = name;
    h.side = side;
    const std::string lan = "198.19." + std::to_string(side) + ".1/24";
    // Plain masquerade keeps the sender's source port where it can; "random" picks the outer port
    // at random, so a peer cannot predict it from the inner one.
    const std::string masq = kind == nat_kind::random ? "masquerade random" : "masquerade";
    // UDP that matches no mapping is addressed to the NAT itself and reaches the input chain.
    // Dropping it there makes the NAT silent, where it would otherwise answer with an ICMP
    // port-unreachable error. The empty "fw" chain is where set_drop() and add_counter() add their
    // rules.
    const std::string rules =
        "table ip nlab {\n"
        "  chain post { type nat hook postrouting priority 100; oifname \"eth0\" " +
        masq +
        "; }\n"
        "  chain fw { type filter hook forward priority 0; policy accept; }\n"
        "  chain in { type filter hook input priority 0; policy accept; meta l4proto udp drop; }\n"
        "}\n";
    const std::string file = dir_ + "/" + name + ".nft";
    {
        std::ofstream f(file);
        f << rules;
    }
    // br1 is the inner side, on which the LAN hosts get their ports. The rules are loaded after
    // attach() because the namespace must exist first.
    if (!attach(h.ns, switch_ns_, "br0", h.address + "/24",
                {"link add br1 type bridge", "addr add " + lan + " dev br1", "link set br1 up"}) ||
        !in(h.ns, {"sh", "-c", "sysctl -qw net.ipv4.ip_forward=1 && nft -f " + file}))
        return;
    hosts_[name] = h;
}

void lab::add_lan(const std::string &name, const std::string &nat, int host) {
    const host_rec *n = find(nat);
    // The name must be that of a NAT itself; a LAN host behind it or a public host is refused as
    // well as an unknown name.
    if (!n || n->nat != nat) {
        last_error_ = "netlab: no NAT named " + nat;
        ok_ = false;
        return;
    }
    host_rec h;
    h.ns = ns(name);
    h.nat = nat;
    h.side = n->side;
    h.address = "198.19." + std::to_string(n->side) + "." + std::to_string(host);
    const std::string router = "198.19." + std::to_string(n->side) + ".1";
    if (!attach(h.ns, n->ns, "br1", h.address + "/24", {"route add default via " + router})) return;
    hosts_[name] = h;
}

void lab::set_udp_timeouts(const std::string &host, int seconds) {
    const host_rec *h = find(host);
    if (!h) return;
    const std::string v = std::to_string(seconds);
    // Connection tracking has one timeout for flows seen in one direction and another for flows
    // with traffic both ways. Both are set, so a mapping expires after the same idle time in
    // either state.
    in(h->ns, {"sysctl", "-qw", "net.netfilter.nf_conntrack_udp_timeout=" + v,
               "net.netfilter.nf_conntrack_udp_timeout_stream=" + v});
}

void lab::set_drop(const std::string &nat, int percent) {
    const host_rec *h = find(nat);
    if (!h) return;
    // The generator gives 0 to 99, so "< 30" drops 30 packets in 100. Each call appends another
    // rule instead of replacing the last: 30 and then 30 again let 0.7 x 0.7 = 49 percent through.
    // Only a NAT has the chain "fw".
    in(h->ns, {"nft", "add", "rule", "ip", "nlab", "fw", "numgen", "random", "mod", "100", "<",
               std::to_string(percent), "counter", "drop"});
}

void lab::set_rate(const std::string &host, const std::string &dev, int64_t kbit) {
    const host_rec *h = find(host);
    if (!h) return;
    // "replace" lets a later call change the rate. A root qdisc shapes only what leaves through
    // `dev`, so the other direction needs its own call at the other end. Packets that would wait
    // longer than 100 ms are dropped.
    cmd({"tc", "-n", h->ns, "qdisc", "replace", "dev", dev, "root", "tbf", "rate",
         std::to_string(kbit) + "kbit", "burst", "32kbit", "latency", "100ms"});
}

void lab::add_counter(const std::string &host, const std::string &name, const std::string &match) {
    const host_rec *h = find(host);
    if (!h) return;
    // A NAT counts what it forwards; any other host what it sends itself.
    const bool forwards = h->nat == host;
    const std::string file = dir_ + "/counter-" + host + "-" + name + ".nft";
    {
        std::ofstream f(file);
        // "add" leaves an existing table or chain as it is, so a second counter on the same host
        // does not disturb the first.
        if (!forwards)
            f << "add table ip nlab\nadd chain ip nlab out { type filter hook output priority 0; policy "
                 "accept; }\n";
        // The rule only counts and gives no verdict, so packets go on to the next one. Rules run
        // in the order they were added: a counter added after set_drop() sees only the packets
        // that survived it.
        f << "add counter ip nlab " << name << "\nadd rule ip nlab " << (forwards ? "fw " : "out ") << match
          << " counter name " << name << "\n";
    }
    in(h->ns, {"nft", "-f", file});
}

// An unknown host or a failed command gives the default counter, and a failed command also marks
// the lab as failed through cmd().
counter lab::read_counter(const std::string &host, const std::string &name) {
    counter c;
    const host_rec *h = find(host);
    std::string out;
    if (!h || !in(h->ns, {"nft", "list", "counter", "ip", "nlab", name}, &out)) return c;
    std::smatch m;
    if (std::regex_search(out, m, std::regex("packets ([0-9]+) bytes ([0-9]+)"))) {
        c.packets = std::stoull(m[1]);
        c.bytes = std::stoull(m[2]);
    }
    return c;
}

// Uses run_command() directly, not cmd(), so a non-zero exit code is a result for the caller and
// does not mark the lab as failed. An unknown host gives -1, as a failed start does.
int lab::run(const std::string &host, const std::vector<std::string> &argv, std::string *out,
             int64_t timeout_ms) {
    const host_rec *h = find(host);
    if (!h) return -1;
    std::vector<std::string> full = {"ip", "netns", "exec", h->ns};
    full.insert(full.end(), argv.begin(), argv.end());
    return run_command(full, out, timeout_ms);
}

// Always returns a process: one that could not be started looks as if it had already ended with
// code 127. The objects are held by pointer, so references stay valid when `procs_` grows.
process &lab::start(const std::string &host, const std::vector<std::string> &argv_in) {
    procs_.push_back(std::make_unique<process>());
    process &p = *procs_.back();
    // Counts the starts of the whole lab, so two programs on one host write to different files,
    // such as a-1.out and a-2.out.
    const int n = int(procs_.size());
    p.name_ = host;
    p.out_path_ = dir_ + "/" + host + "-" + std::to_string(n) + ".out";
    p.err_path_ = dir_ + "/" + host + "-" + std::to_string(n) + ".err";
    const host_rec *h = find(host);
    if (!h || argv_in.empty()) {
        p.reaped_ = true;
        p.status_ = 127;
        return p;
    }
    // ip enters the namespace and then replaces itself with the program, so `pid_` is the
    // program's own PID and signals reach it directly.
    std::vector<std::string> argv = {tool("ip"), "netns", "exec", h->ns};
    argv.insert(argv.end(), argv_in.begin(), argv_in.end());
    std::vector<char *> args = c_argv(argv);
    // Output goes to files rather than pipes, so a program cannot block on a full pipe while the
    // test is not reading.
    const int out = open(p.out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(p.err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Taken before fork, for the child to compare with.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Ends with the test process, whatever ends it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no signal would ever come. The child then
        // already has another parent and ends itself.
        if (getppid() != parent) _exit(126);
        if (out >= 0) dup2(out, 1);
        if (err >= 0) dup2(err, 2);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent reads the output by path, so it needs no descriptors of its own.
    if (out >= 0) close(out);
    if (err >= 0) close(err);
    if (pid < 0) {
        p.reaped_ = true;
        p.status_ = 127;
        return p;
    }
    p.pid_ = pid;
    return p;
}

}  // namespace netlab
