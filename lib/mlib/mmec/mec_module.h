// The module record shared by all engines: the media module of the graph with its eleven channel
// families and the 26 channel classes the engine uses by name, set up by the first engine and torn
// down with the last; the allocation of engines, and the channel class for a url.
//
// Set-up and teardown run as a small state machine under E (idle, setting up, ready, tearing
// down): E is released while the families start or stop (their threads raise events that take E),
// and meanwhile other creators wait on the module's condition for "ready" or "idle". A set-up that
// fails tears down and wakes them; the next creator then tries again with its own description.
#pragma once
#include <cstdint>

#include "mmedia/media_channel.h"

struct mec_obj;
struct mec_engine_params;

// One channel family as the engine creates it: the file name naming the factory and the family's
// entry (null: the file is loaded as a shared library, see media_factory_create).
struct mec_family {
    const char *file;
    media_factory_entry_fn entry;
};

enum : uint64_t { mec_family_counts = 11 };

// The families of this program in creation order: "fmea.a", "h264.a", "faacx.a", "fflv.a",
// "fnellymoser.a", "frtmp.a", "frtsp.a", "frtdp.a", "fmutp.a", "fmp4.a", "fh264file.a". A family
// whose entry is not part of the program yet has none here (its file is loaded instead).
extern const mec_family mec_families_production[mec_family_counts];

// Replaces the families the next set-ups create (11 entries in the order above; null restores
// the production table). Takes E; 0, or -1 while the module is not idle (set up or changing).
int64_t mec__families_set(const mec_family *table);

enum mec_module_state : uint64_t {
    mec_module_idle = 0,  // the zeroed record
    mec_module_setting_up,
    mec_module_ready,
    mec_module_tearing_down,
};

// The one module record. Everything is read and changed under E.
struct mec_module {
    char tag[8];  // "mplm    " while set up, "MPLM    " during teardown, zero bytes otherwise
    media_module *media;
    media_factory *fmea;
    media_factory *h264;
    media_factory *faacx;
    media_factory *fflv;
    media_factory *fnellymoser;
    media_factory *frtmp;
    media_factory *frtsp;
    media_factory *frtdp;
    media_factory *fmutp;
    media_factory *fmp4;
    media_factory *fh264file;
    // fmea
    media_channel_class *aud_capture;
    media_channel_class *aud_aac_capture;
    media_channel_class *aud_play;
    media_channel_class *aud_aac_play;
    media_channel_class *vid_capture;
    media_channel_class *vid_h264_capture;
    media_channel_class *vid_play;
    media_channel_class *vid_h264_play;
    // codecs
    media_channel_class *h264_decode;
    media_channel_class *h264_encode;
    media_channel_class *aac_decode;
    media_channel_class *aac_encode;
    media_channel_class *flv_decode;
    media_channel_class *nellymoser_decode;
    // transports and files
    media_channel_class *rtmp_client_publish;
    media_channel_class *rtmp_client_play;
    media_channel_class *rtsp_client_record;
    media_channel_class *rtsp_client_play;
    media_channel_class *rtdp_recv;
    media_channel_class *rtdp_send;
    media_channel_class *mutp_recv;
    media_channel_class *mutp_send;
    media_channel_class *mp4_read;
    media_channel_class *mp4_write;
    media_channel_class *h264file_read;
    media_channel_class *h264file_write;
    // engines
    uint64_t engine_limit;    // 16
    uint64_t engine_counter;  // the last engine id given
    uint64_t engine_counts;
    mec_obj *engines;  // ring, creation order
    uint64_t state;    // mec_module_state
};

// The module record of the process.
mec_module *mec__module();
// Threads waiting (in mec__module_init) for another thread's set-up or teardown to end. E held.
uint64_t mec__module_waiters();

// Brings the module to "ready" (called with E held; returns with it held; E is released while the
// families are created). Ready already: 0. Set up or torn down by another thread: waits, then
// goes on from the state it finds. Idle: sets it up from `desc`: 0, -2 (media module or a family
// could not be created), -3 (a class is missing); a failed set-up is torn down again.
int64_t mec__module_init(mec_module *module, const mec_engine_params *desc);
// Tears a ready module down (E held on entry and return, released while the media module and its
// families go). 0, or -1 when the module is not set up.
int64_t mec__module_uninit(mec_module *module);

// A new engine of the module (E held), setting the module up first when it is not ready. Null
// when set-up fails, 16 engines exist or memory runs out (logged); a module set up for this call
// is torn down again when the engine cannot be made.
mec_obj *mec__engine_alloc(const mec_engine_params *desc, const mec_engine_params *params);
// Unlinks and frees an engine (E held); the last one tears the module down. 0, or -1 for a null
// engine or a module that is not set up (nothing freed).
int64_t mec__engine_free(mec_obj *engine);
// The same without freeing the record (its destroyer frees it once nobody uses it any more).
int64_t mec__engine_unlink(mec_obj *engine);
// Whether `engine` is one of the module's engines and not being destroyed (E held). The ring is
// searched by address first: a pointer to a freed engine is never read.
bool mec__engine_valid(const mec_obj *engine);

// The channel class for a source (is_destination 0) or destination url, by scheme (case
// ignored): "rtmp:", "rtsp:" / "trtsp:", "rtdp:", "mutp:", "file:" (".264" / ".h264" raw H.264
// files, else MP4); any other url, and one shorter than 5 characters, takes the first family of
// rtdp, mutp, rtmp, rtsp, mp4, h264file that has both classes. Null when the module holds none.
// Called with E held.
media_channel_class *mec__class_for_url(int64_t is_destination, const len_str *url);

// The module-wide event handler of the media module: the graph calls it for every event of every
// channel under that channel's lock. It takes E and hands the event on by the kind of its target
// (channel, output stream, input stream) to the chl handlers (mec_chl.h); the result refuses the
// event where the graph allows.
int64_t mec__module_on_event(media_channel *channel, media_event *event);
