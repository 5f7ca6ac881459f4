// A case every codec channel class is put through by its family's tests: the channel destroyed by
// the main thread while a writer thread delivers samples through it (in the writer's own thread)
// to a slow receiver.
//
// A codec channel lets go of its lock in every graph call that takes its event (the output
// stream's format, each sample's write): another thread may then run the channel's "destroy" and
// free its data, and the class must look at nothing of it when the call comes back. The rounds
// alternate between two ways of landing the destroy:
// - parked: the receiver stops in its write handler on the n-th sample of the round, its own lock
//   let go (it waits in the context of a channel of its own), and the main thread destroys the
//   codec channel then; the write that comes back into the class finds its data gone, every time;
// - parked in the link: the codec channel makes its output stream at its first sample
//   ("ostream_create_on_data"), and the receiver stops in the "linked" event of that stream in the
//   same way: the stream's creation comes back into the class with the data gone;
// - timed: the receiver takes its time over every sample and the main thread destroys the codec
//   channel once it has had n samples, wherever the writer then is.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <cstdio>

#include "mmedia/media_channel.h"
#include "mmedia/testkit/testkit.h"

namespace codec_test {

// What the slow receivers share with the main thread (one round at a time).
struct park_state {
    std::mutex m;
    std::condition_variable cv;
    uint64_t got = 0;                // samples received this round
    uint64_t park_at = 0;            // park on this sample of the round (1-based); 0: never
    bool park_link = false;          // park in the next "link"."linked" event
    bool parked = false;             // a handler waits now
    bool release = false;            // the main thread's word to go on
    int sleep_us = 0;                // time taken over every other sample
    media_channel *lot = nullptr;    // whose context a parked handler waits in
    media_channel *maker = nullptr;  // the channel of the stream whose "linked" event parked
};
inline park_state &park() {
    static park_state p;
    return p;
}

inline int64_t park_wait(media_channel *, void *, media_event *) {
    park_state &p = park();
    std::unique_lock<std::mutex> g(p.m);
    p.parked = true;
    p.cv.notify_all();
    p.cv.wait_for(g, std::chrono::seconds(10), [&] { return p.release; });
    p.parked = false;
    return 0;
}

inline int64_t slow_write(media_channel *, media_istream *, media_sample *, media_event *event) {
    park_state &p = park();
    std::unique_lock<std::mutex> g(p.m);
    const uint64_t n = ++p.got;
    p.cv.notify_all();
    if (p.park_at && n == p.park_at && p.lot) {
        g.unlock();
        // media_channel_call lets this channel's lock go (the event's) and runs the wait under the
        // lot's: the codec channel upstream can be destroyed meanwhile, links and all.
        media_channel_call(p.lot, park_wait, nullptr, event);
        return 0;
    }
    const int us = p.sleep_us;
    g.unlock();
    if (us) std::this_thread::sleep_for(std::chrono::microseconds(us));
    return 0;
}
inline int64_t slow_event(media_channel *, media_event *event) {
    if (!media_event_is(event->type, media_ev_link) || !media_event_is(event->sub, media_ev_linked)) return 0;
    park_state &p = park();
    std::unique_lock<std::mutex> g(p.m);
    if (!p.park_link || !p.lot) return 0;
    p.park_link = false;
    // The graph holds the stream's channel while it links it.
    if (media_object_kind_of(event->source) == media_kind_ostream)
        p.maker = static_cast<media_ostream *>(event->source)->channel;
    g.unlock();
    media_channel_call(p.lot, park_wait, nullptr, event);
    return 0;
}
inline int64_t quiet_event(media_channel *, media_event *) {
    return 0;
}

// The slow receivers of each output type of the codec classes, and "t_park_lot".
inline int64_t park_entry(media_factory *factory, media_event *event) {
    static const media_channel_class_desc classes[] = {
        {MEDIA_LSTR("t_slow_yuv"), MEDIA_LSTR("pack:video/yuv/420p"), len_str{0, nullptr}, slow_event,
         slow_write},
        {MEDIA_LSTR("t_slow_pcm"), MEDIA_LSTR("pack:audio/pcm"), len_str{0, nullptr}, slow_event, slow_write},
        {MEDIA_LSTR("t_slow_adts"), MEDIA_LSTR("pack:audio/aac/adts"), len_str{0, nullptr}, slow_event,
         slow_write},
        {MEDIA_LSTR("t_slow_nal"), MEDIA_LSTR("pack:video/h264/nal"), len_str{0, nullptr}, slow_event,
         slow_write},
        {MEDIA_LSTR("t_park_lot"), len_str{0, nullptr}, MEDIA_LSTR("pack:audio/pcm"), quiet_event, nullptr},
    };
    if (media_event_is(event->type, media_ev_create))
        for (const auto &c : classes)
            if (!media_channel_class_create(factory, &c, event)) return -1;
    return 0;
}

struct mid_stream_case {
    media_module *module = nullptr;  // with park_entry's factory, the family and the writer's source
    std::string codec;               // the class: "flv_decode"
    std::string receiver;            // the slow receiver of its output: "t_slow_yuv"
    std::string group;               // the group of the writer's stream: "name=dd"
    std::string codec_params;        // more lines of the codec channel's parameters
    // Writes input sample i into the group (in the calling thread); its result is not looked at.
    std::function<void(uint64_t i)> write;
    int rounds = 200;
    uint64_t max_at = 3;         // the destroy lands on output 1 .. max_at of a round, in turn
    int sleep_us = 150;          // the receiver's time over a sample in timed rounds
    uint64_t max_writes = 2000;  // of a round (a round needs a few)
};

// Runs the rounds. "" when every round went as it should, else what did not (the first few).
inline std::string destroy_mid_stream(const mid_stream_case &c) {
    park_state &p = park();
    std::string problems;
    auto problem = [&](int round, const std::string &what) {
        if (problems.size() < 2000) problems += "round " + std::to_string(round) + ": " + what + "\n";
    };
    media_channel *lot = testkit::channel_create(c.module, "t_park_lot", "");
    media_channel *rec = testkit::channel_create(c.module, c.receiver.c_str(), c.group);
    if (!lot || !rec) return "no receiver or lot";
    {
        std::lock_guard<std::mutex> g(p.m);
        p.lot = lot;
    }
    // One writer for all rounds: it writes from sample 0 on while a round runs, and waits between
    // rounds.
    std::mutex wm;
    std::condition_variable wcv;
    int go = -1;  // the round to write in; -1 none
    bool quit = false;
    bool idle = true;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::unique_lock<std::mutex> g(wm);
        for (int done = -1;;) {
            wcv.wait(g, [&] { return quit || go != done; });
            if (quit) return;
            done = go;
            idle = false;
            g.unlock();
            for (uint64_t i = 0; i < c.max_writes && !stop; ++i) c.write(i);
            g.lock();
            idle = true;
            wcv.notify_all();
        }
    });
    for (int round = 0; round < c.rounds; ++round) {
        const int kind = round % 3;  // 0 parked in a write, 1 parked in the link, 2 timed
        const bool parked = kind != 2;
        const uint64_t at = 1 + static_cast<uint64_t>(round / 3) % c.max_at;
        {
            std::lock_guard<std::mutex> g(p.m);
            p.got = 0;
            p.park_at = kind == 0 ? at : 0;
            p.park_link = kind == 1;
            p.parked = false;
            p.release = false;
            p.sleep_us = parked ? 0 : c.sleep_us;
        }
        std::string params = c.group;
        if (!c.codec_params.empty()) params += "\n" + c.codec_params;
        if (kind == 1) params += "\nostream_create_on_data=1";
        media_channel *codec = testkit::channel_create(c.module, c.codec.c_str(), params);
        if (!codec) {
            problem(round, "no codec channel");
            break;
        }
        stop = false;
        {
            std::lock_guard<std::mutex> g(wm);
            go = round;
        }
        wcv.notify_all();
        bool landed = false;
        {
            std::unique_lock<std::mutex> g(p.m);
            landed =
                p.cv.wait_for(g, std::chrono::seconds(10), [&] { return parked ? p.parked : p.got >= at; });
        }
        if (!landed) problem(round, parked ? "the receiver never parked" : "too few samples came");
        if (media_channel_destroy(codec, nullptr) != 0) problem(round, "destroy failed");
        stop = true;
        {
            std::lock_guard<std::mutex> g(p.m);
            p.release = true;
            p.park_at = 0;
            p.park_link = false;
        }
        p.cv.notify_all();
        std::unique_lock<std::mutex> g(wm);
        if (!wcv.wait_for(g, std::chrono::seconds(10), [&] { return idle; })) {
            problem(round, "the writer did not come back");
            break;
        }
    }
    {
        std::lock_guard<std::mutex> g(wm);
        quit = true;
    }
    wcv.notify_all();
    writer.join();
    {
        std::lock_guard<std::mutex> g(p.m);
        p.lot = nullptr;
        p.park_at = 0;
        p.park_link = false;
        p.sleep_us = 0;
    }
    media_channel_destroy(rec, nullptr);
    media_channel_destroy(lot, nullptr);
    return problems;
}

// A channel of class `cls` made with `params` (its group's slow receiver `receiver` made first),
// destroyed by another thread while its "create" has its output stream linked: the receiver parks
// in that stream's "linked" event on the creating thread, and the other thread destroys the
// channel then: the creation fails without the class touching its freed data. "" when every round
// went so, else what did not.
inline std::string destroy_while_created(media_module *module, const std::string &cls,
                                         const std::string &receiver, const std::string &group,
                                         const std::string &params = "", int rounds = 4) {
    park_state &p = park();
    media_channel *lot = testkit::channel_create(module, "t_park_lot", "");
    media_channel *rec = testkit::channel_create(module, receiver.c_str(), group);
    if (!lot || !rec) return "no receiver or lot";
    std::string problems;
    for (int round = 0; round < rounds; ++round) {
        {
            std::lock_guard<std::mutex> g(p.m);
            p.lot = lot;
            p.park_link = true;
            p.parked = p.release = false;
            p.maker = nullptr;
        }
        bool destroyed = false;
        std::thread destroyer([&] {
            media_channel *victim = nullptr;
            {
                std::unique_lock<std::mutex> g(p.m);
                if (p.cv.wait_for(g, std::chrono::seconds(10), [&] { return p.parked; })) victim = p.maker;
            }
            destroyed = victim && media_channel_destroy(victim, nullptr) == 0;
            {
                std::lock_guard<std::mutex> g(p.m);
                p.release = true;
                p.park_link = false;
            }
            p.cv.notify_all();
        });
        media_channel *made =
            testkit::channel_create(module, cls.c_str(), group + (params.empty() ? "" : "\n" + params));
        destroyer.join();
        if (!destroyed) problems += "round " + std::to_string(round) + ": not destroyed while made\n";
        // The class saw its data go: the creation fails (a channel handed over would be one that
        // was destroyed, whose record may be freed).
        if (made) problems += "round " + std::to_string(round) + ": made although destroyed\n";
    }
    {
        std::lock_guard<std::mutex> g(p.m);
        p.lot = nullptr;
        p.maker = nullptr;
    }
    media_channel_destroy(rec, nullptr);
    media_channel_destroy(lot, nullptr);
    return problems;
}

}  // namespace codec_test
