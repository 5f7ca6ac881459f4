// Test support of the family against the peer programs (rtdp_peer --proto utp): a program whose
// output lines are all kept, and the state of a sending channel's stream links. Only for tests.
#pragma once
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "fmutp/fmutp_utils.h"
#include "mcore/test_support.h"
#include "mmedia/media_internal.h"
#include "mutp/utp_link.h"

namespace fmutp_test {

// A peer program whose lines are all kept, so that a wait may look back at lines that came while
// it waited for others.
struct peer_program {
    test_support::child_program prog;
    std::vector<std::string> lines;
    // Every kept line holding all of `needles`, reading more for at most `ms` until there are `n`.
    std::vector<std::string> find(const std::vector<std::string> &needles, int ms, size_t n = 1) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        bool ended = false;  // the program's output ended (or nothing came in time)
        for (;;) {
            std::vector<std::string> out;
            for (const std::string &l : lines) {
                bool all = true;
                for (const std::string &k : needles) all = all && l.find(k) != std::string::npos;
                if (all) out.push_back(l);
            }
            const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  until - std::chrono::steady_clock::now())
                                                  .count());
            if (out.size() >= n || left <= 0 || ended) return out;
            const std::string line = prog.wait_line("", left);
            if (line.empty())
                ended = true;
            else
                lines.push_back(line);
        }
    }
    // Every line so far (those not read yet included), for a failure's message.
    std::string all() {
        find({"\n"}, 300);  // no line holds one: reads what is there
        std::string s;
        for (const std::string &l : lines) s += l + "\n";
        return s;
    }
};

// The state of the primary (or the mirror) link of the first stream of a sending channel; 0 when
// there is none.
inline uint64_t talk_link_state(media_channel *send, bool mirror) {
    std::lock_guard<std::mutex> g(send->mutex);
    fmutp_stream_link_data *r = send->istreams ? fmutp_record_of(send->istreams) : nullptr;
    link_cb *l = r ? (mirror ? r->mirror_link : r->primary) : nullptr;
    utp_link_info i{};
    return l && utp_link_get_info(l, &i) == 0 ? i.state : 0;
}

}  // namespace fmutp_test
