// A live family for the fuzz targets of both peer-tunnel families: a module with the family whose
// tunnel sends nothing (a filter drops every datagram), and a receiving channel whose control link
// waits for its tunnel. `fam` names the family and its key prefix; `set_hooks`, `entry` and
// `data_of` are the family's test hooks, factory entry and family data.
#pragma once
#include <cstring>
#include <string>

#include "mmedia/media_format.h"
#include "mmedia/media_internal.h"
#include "peer_family/peer_link.h"

namespace peer_family_fuzz {

template <class R, class A>
A hooks_of(R (*)(const A *));

template <const peer_link_family *fam, auto set_hooks, auto entry, auto data_of>
struct live_family {
    media_module *module = nullptr;
    media_factory *factory = nullptr;
    media_channel *recv = nullptr;
    media_ostream *video = nullptr;

    live_family() {
        static mtunnel_seams seams{};
        seams.local_ip = 0x7f000001;
        seams.filter.fn = [](void *, mtunnel_datagram *) -> int64_t { return mtunnel_filter_drop; };
        // A clock that stands still: the control link waits for its tunnel for as long as the
        // target runs, and its channel stays.
        seams.clock = [](void *) -> uint64_t { return 1000; };
        using hooks = decltype(hooks_of(set_hooks));
        static const hooks h{nullptr, &seams};
        set_hooks(&h);
        media_module_desc d{0, "", [](media_channel *, media_event *) -> int64_t { return 0; }};
        module = media_module_create(&d);
        const std::string name = std::string(fam->name) + ".a";
        factory = module ? media_factory_create(module, name.c_str(), entry, nullptr) : nullptr;
        set_hooks(nullptr);
        if (!factory) return;
        media_params *p = media_params_create(0, nullptr);
        const std::string src = std::string(fam->proto) + "://127.0.0.1:9/live";
        media_params_set(p, 3, "src", src.size(), src.data());
        recv = media_channel_create(data_of(factory)->recv_class, p, nullptr);
        media_params_destroy(p);
        if (!recv) return;
        media_channel_call(
            recv,
            [](media_channel *c, void *self, media_event *ev) -> int64_t {
                video_h264_fmt f{};
                media_type t{};
                t.major = len_str_slice("video", 5);
                t.minor = len_str_slice("h264/nal", 8);
                t.format = &f;
                t.format_capacity = t.format_len = sizeof f;
                static_cast<live_family *>(self)->video = media_ostream_create(c, &t, nullptr, ev);
                return 0;
            },
            this, nullptr);
    }
    bool ok() const { return recv && video; }
};

}  // namespace peer_family_fuzz
