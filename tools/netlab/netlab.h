// netlab: small test networks of Linux network namespaces, for tests and benchmarks that run
// real programs across real NATs.
//
//   netlab::lab lab;                                   // sweeps leftovers of dead creators
//   lab.add_public("proxy", 1);                        // 198.18.0.1 on the public switch
//   lab.add_nat("natA", 1, netlab::nat_kind::port_preserving);   // 198.18.0.2, LAN 198.19.1.0/24
//   lab.add_lan("a", "natA", 2);                       // 198.19.1.2 behind natA
//   netlab::process &p = lab.start("a", {"/path/prog", "--flag"});
//   p.wait_for([](const netlab::event &e) { return e.get("event") == "ready"; }, 5000);
//
// Layout: one namespace holds the public switch (a bridge) of 198.18.0.0/24; public hosts (the
// proxy at .1, peers from .10) and the public sides of the NATs (natA .2, natB .3) hang on it by
// veth pairs. A NAT namespace routes between its public side and its LAN bridge 198.19.<side>.0/24
// (router .1, hosts from .2), masquerading on the way out (port-preserving, or `random`:
// symmetric). Like a home router it drops, unanswered, the datagrams that reach it unasked: a
// punch that arrives before the peer's own punch went out then leaves no connection-tracking
// entry behind that would push the peer's mapping to another port. Impairments: nft random drop in a NAT's
// forward chain, tbf rate on any interface (this kernel has no netem), and per-namespace conntrack UDP
// time-outs to force new mappings.
//
// Nothing touches the host namespace: every interface, route and rule lives in the lab's own
// namespaces, named "nlab-<creator pid>-<n>-<name>". The destructor ends the processes the lab
// started (by their PIDs), deletes its namespaces and its scratch folder, also when a test fails
// midway; a new lab first removes what dead creators left behind. Needs root: `unavailable()`
// says why a test should skip.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace netlab {

// Empty when namespaces can be built here; otherwise the reason to skip ("needs root (network
// namespaces)", or a missing tool).
std::string unavailable();

enum class nat_kind { port_preserving, random };

struct counter {
    uint64_t packets = 0, bytes = 0;
};

// One line a program printed: a flat JSON object ({"key":"text","n":12}), its values as text.
struct event {
    std::string line;
    std::map<std::string, std::string> fields;
    std::string get(const std::string &key) const {
        auto it = fields.find(key);
        return it == fields.end() ? std::string() : it->second;
    }
    int64_t num(const std::string &key, int64_t dflt = -1) const;
};
event parse_event(const std::string &line);

// A program started in a namespace; its standard output and error go to files of the lab.
class process {
  public:
    pid_t pid() const { return pid_; }
    const std::string &name() const { return name_; }
    // Lines printed so far (a last line without its newline is left for later).
    std::vector<std::string> lines() const;
    std::vector<event> events() const;
    std::string errors() const;  // standard error so far
    // Waits until a line satisfies `pred` (searching from line `from` on), the program ends, or
    // `timeout_ms` passes. Result: the index of the line, or -1.
    int64_t wait_for(const std::function<bool(const event &)> &pred, int64_t timeout_ms, size_t from = 0);
    bool running();
    // SIGTERM, then SIGKILL after `timeout_ms`. Result: the exit status, or 128 + signal.
    int stop(int64_t timeout_ms = 3000);
    // Waits for the program to end by itself; -1 when it still runs after `timeout_ms`.
    int wait_exit(int64_t timeout_ms);
    int status() const { return status_; }

  private:
    friend class lab;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    std::string name_, out_path_, err_path_;
    bool reap(bool block);
};

class lab {
  public:
    lab();
    ~lab();
    lab(const lab &) = delete;
    lab &operator=(const lab &) = delete;

    // The namespace name of a host of this lab.
    std::string ns(const std::string &host) const;
    const std::string &prefix() const { return prefix_; }
    // Names of the namespaces this lab has made.
    std::vector<std::string> namespaces() const;
    // False after a set-up command failed (the reason went to standard error and `last_error`).
    bool ok() const { return ok_; }
    const std::string &last_error() const { return last_error_; }

    // A host on the public switch at 198.18.0.<host>.
    void add_public(const std::string &name, int host);
    // A NAT with its public side at 198.18.0.<1 + side> and its LAN 198.19.<side>.0/24.
    void add_nat(const std::string &name, int side, nat_kind kind);
    // A host on a NAT's LAN at 198.19.<side>.<host>, routed through the NAT.
    void add_lan(const std::string &name, const std::string &nat, int host);
    std::string address(const std::string &host) const;  // the host's address

    // Conntrack UDP time-outs (both the unreplied and the stream one) of a namespace, in seconds.
    void set_udp_timeouts(const std::string &host, int seconds);
    // Drops `percent` of the datagrams a NAT forwards (both directions), at random.
    void set_drop(const std::string &nat, int percent);
    // Limits the rate of an interface ("eth0" is every host's link towards the switch or its NAT).
    void set_rate(const std::string &host, const std::string &dev, int64_t kbit);
    // A named nft counter for the datagrams that `match` selects (nft syntax, e.g. "ip daddr
    // 198.18.0.3 udp"): in a NAT's forward chain (counted before address translation), or in the
    // output chain of any other host (what the host sends).
    void add_counter(const std::string &host, const std::string &name, const std::string &match);
    counter read_counter(const std::string &host, const std::string &name);

    // Runs a command in a host's namespace (bounded by `timeout_ms`). Result: its exit status.
    int run(const std::string &host, const std::vector<std::string> &argv, std::string *out = nullptr,
            int64_t timeout_ms = 10000);
    // Starts a program in a host's namespace (`ip netns exec`).
    process &start(const std::string &host, const std::vector<std::string> &argv);

    // Removes namespaces, processes and scratch folders of labs whose creator is no longer alive.
    static void sweep();

  private:
    struct host_rec {
        std::string ns;
        std::string address;
        std::string nat;  // for a NAT: its own name; for a LAN host: its NAT
        int side = 0;
        int next_port = 0;
    };
    std::string prefix_, dir_, switch_ns_;
    std::map<std::string, host_rec> hosts_;
    std::vector<std::string> made_;  // namespaces in order of creation
    std::vector<std::unique_ptr<process>> procs_;
    int links_ = 0, batches_ = 0;
    bool ok_ = true;
    std::string last_error_;

    bool cmd(const std::vector<std::string> &argv, std::string *out = nullptr);
    bool in(const std::string &ns, const std::vector<std::string> &argv, std::string *out = nullptr);
    bool make_ns(const std::string &ns);
    // `ip -b`: several lines in one process, in a namespace ("" for none).
    bool batch(const std::string &ns, const std::vector<std::string> &lines);
    bool attach(const std::string &host_ns, const std::string &bridge_ns, const std::string &bridge,
                const std::string &address, const std::vector<std::string> &extra);
    const host_rec *find(const std::string &host) const;
};

// Runs a command on the host (bounded by `timeout_ms`); its standard output into `out`.
int run_command(const std::vector<std::string> &argv, std::string *out = nullptr, int64_t timeout_ms = 10000);

}  // namespace netlab
