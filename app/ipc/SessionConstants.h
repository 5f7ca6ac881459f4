// SessionConstants: the built-in values of the session: the key-exchange group, the gateway's
// public value, the gateway lists, the probe addresses, the fallback server, the account the
// sign-up lookup is made for, and the built-in key that checks the gateway's certificates.
//
// The production set ships scrambled in the program and is made plain once, on first use (safe
// from any thread). Its addresses are under the reserved ".invalid" domain until the service's
// own are known: the platform refuses such names locally, so nothing is ever looked up or sent
// for them. Tests and desktop runs pass a set of their own (the stand-in's addresses).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace ipc {

struct SessionConstants {
    std::string prime;                // decimal, at most 255 digits (the node id seals the key text
                                      // behind a one-byte length)
    std::string generator;            // decimal
    std::string gateway_value;        // the gateway's public value, decimal
    std::vector<std::string> list_a;  // gateways tried behind the cached one (4)
    std::vector<std::string> list_b;  // the gateway tried once a probe answers (1)
    std::vector<std::string> probes;  // addresses that tell whether the network works (4)
    std::string fallback;             // the session server when no gateway answers
    std::string signup_account;       // the account the sign-up's lookup is made for
    std::string hotspot = "http://192.168.188.254/ccm";  // a camera's own server on its hotspot
    int64_t gateway_key_id = 5;                          // built-in key of the gateway's certificates

    // The production set (made plain on the first call).
    static const SessionConstants &production();
};

}  // namespace ipc
