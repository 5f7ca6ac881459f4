// Stand-ins of the engine's eleven channel families, for the engine's tests and benchmarks (never
// linked into the program). Each entry registers the family's classes with their exact names and
// type lists in the family's order, and behaves just enough for engine tests:
//
// - Life cycle: every entry event is recorded with the settings list of "create"; the transport
//   families (frtmp, frtsp, frtdp, fmutp) run a family thread from "start" to "stop" and claim
//   what the real ones own process-wide at "create" (the RTMP / RTSP listening port when not 0,
//   the rtdp / mutp tunnel instance): a second live instance of one of them fails its "create".
// - Sources: "rtdp_recv" and "mutp_recv" channels start a producer thread at their "create" that
//   writes H.264 ("video" "h264/nal") and AAC ("audio" "aac/adts") samples through
//   media_channel_call and the family's stream-link receive path (the tunnel's sample record,
//   bit 3 of the channel flags, direct-path counters). The other source classes (client players,
//   file readers, server publishers) do the same, writing directly, when their url asks for it
//   with "produce=1". The producer reads its settings from the url query ("?video=25&..."):
//     video=<fps>        H.264 rate, 0 for none (25)
//     audio_ms=<ms>      AAC frame interval, 0 for none (64: 1024 samples at 16000 Hz)
//     w=<n>, h=<n>       picture size in the format record (320 × 240)
//     yuv=<hex6>         the colour a stand-in decoder shows: the last 3 payload bytes (515a5f)
//     p2p=<0|1>          the direct-path flag of the tunnel receive path (1)
//     count=<n>          samples of each kind, then nothing more (0: no end)
//     pace=<0|1>         0: write as fast as possible instead of at the rate (1)
//     manual=1           write only when told (producer_step), one sample of each kind a step
//     destroy_after=<n>  destroy the channel after n video samples, with "destroy.info" = info
//     info=<text>
//   Video time stamps are n × 1000 / fps, audio n × audio_ms; sample ids count from 0; every 25th
//   video sample (the first included) is a key frame. Payloads: video is one length-prefixed NAL
//   unit (type 5 on key frames, else 1) ending with the yuv colour; audio an ADTS frame of 64 bytes
//   of (id + i).
// - Transforms behave as codecs would for the graph: h264_decode and flv_decode write one
//   yuv/420p picture per sample (size from the sample's video_h264_fmt, else 16 × 16) filled
//   with the sample's last 3 bytes as Y, U and V; aac_decode and nellymoser_decode write 2048
//   bytes of PCM repeating the sample's payload (rate from the audio_aac_fmt, else 16000);
//   h264_encode writes a key-frame NAL unit 00 00 00 04 65 Y U V (first byte of each plane) with
//   a video_h264_fmt of the picture size; aac_encode writes an ADTS frame holding the PCM bytes
//   (at most 8184). Output streams open at the first sample and get a new format record when the
//   picture size changes.
// - Sinks (the four fmea play classes, the send, publish, record and file-writer classes) and the
//   transforms record every sample they receive; every class handler records its events.
// - Server classes (rtmp_server_*, rtsp_server_*) make a channel "for an incoming connection" on
//   their family thread when told (server_incoming).
// - Switches make an entry fail an event, leave a class out, stop at an event until opened, or
//   make a class handler refuse an event.
#pragma once
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mmec/mec_module.h"
#include "mmedia/media_channel.h"
#include "mmedia/media_lock_check.h"

int64_t standin_fmea_entry(media_factory *factory, media_event *event);
int64_t standin_fh264_entry(media_factory *factory, media_event *event);
int64_t standin_faacx_entry(media_factory *factory, media_event *event);
int64_t standin_fflv_entry(media_factory *factory, media_event *event);
int64_t standin_fnellymoser_entry(media_factory *factory, media_event *event);
int64_t standin_frtmp_entry(media_factory *factory, media_event *event);
int64_t standin_frtsp_entry(media_factory *factory, media_event *event);
int64_t standin_frtdp_entry(media_factory *factory, media_event *event);
int64_t standin_fmutp_entry(media_factory *factory, media_event *event);
int64_t standin_fmp4_entry(media_factory *factory, media_event *event);
int64_t standin_fh264file_entry(media_factory *factory, media_event *event);

// The tunnel families' receive paths: `data` is one stream-link sample record (rtdp: a 12-byte
// header {flags, time stamp, sample id} of 32 bits each, little-endian, bits 3-7 of the flags
// giving extension words; mutp: 24 bytes, flags in bytes 0-3, time stamp 8-15, sample id 16-23,
// the same extension bits). Writes one sample of the stream's type, then sets bit 3 of the
// channel flags to `direct` and, when set, counts the sample in the direct-path counters.
// 0, -1 (no payload), -2 (no sample). Called inside the channel (its event).
int64_t standin_frtdp_stream_write_sample(media_ostream *ostream, const void *data, uint64_t len,
                                          int64_t direct, media_event *ctx_event);
int64_t standin_fmutp_stream_write_sample(media_ostream *ostream, const void *data, uint64_t len,
                                          int64_t direct, media_event *ctx_event);

namespace standin {

// The stand-in families in the engine's order.
extern const mec_family families[mec_family_counts];
// Makes the next set-ups create the stand-ins / the production families. 0, or -1 while a module
// exists.
int64_t install();
int64_t uninstall();

// Forgets every record and resets the switches. Run it while no module exists.
void reset();
// Forgets the recorded events and deliveries only; any time (a long run that reads none of them
// keeps its memory flat).
void forget_records();

// ---------------------------------------------------------------------------------------------
// Life cycle of the families (by short name: "fmea", "h264", "frtdp", ...)

// The entry events in order ("create", "start", "stop", "destroy").
std::vector<std::string> family_events(const std::string &family);
// The settings pairs of the family's last "create", in list order.
std::vector<std::pair<std::string, std::string>> family_create_params(const std::string &family);
// Instances between "create" and "destroy" now, and the most ever at once.
int64_t family_live(const std::string &family);
int64_t family_max_live(const std::string &family);

// The entry answers -1 to `event` (the next `times` times; -1: always).
void fail_family(const std::string &family, const std::string &event, int64_t times = -1);
// "create" leaves the class out.
void omit_class(const std::string &family, const std::string &cls);
// The entry stops at `event` (before acting on it) until the gate opens (at most 20 s). Given a
// class name instead of a family, the class handler stops at an event of a channel itself
// ("create", "destroy", "ctrl.pause", ...) after recording it, with the channel's lock held.
void gate_close(const std::string &family, const std::string &event);
void gate_open(const std::string &family, const std::string &event);
// Whether an entry reached the closed gate, waiting up to `timeout_ms`.
bool gate_reached(const std::string &family, const std::string &event, int64_t timeout_ms);

// ---------------------------------------------------------------------------------------------
// Channels

// The class handler of `cls` answers -1 to the event "type.sub" (or "type").
void refuse(const std::string &cls, const std::string &event);

// One event a class handler got.
struct event_record {
    std::string cls;
    const media_channel *channel = nullptr;
    std::string type;
    std::string sub;
    int64_t target_kind = -1;
    std::vector<std::pair<std::string, std::string>> params;  // the event's list
    std::string destroy_info;  // the channel's "destroy.info" when its "destroy" came
    std::thread::id thread;
    std::vector<media_lock_held> held;
};
std::vector<event_record> events(const std::string &cls = "");

// One sample a sink or transform received.
struct delivery {
    std::string cls;
    const media_channel *channel = nullptr;
    std::string major;
    std::string minor;
    std::string format;  // the type's format record
    uint64_t type_user = 0;
    int64_t time_stamp = 0;
    uint64_t sample_id = 0;
    uint64_t flags = 0;
    std::string payload;
    std::thread::id thread;
    std::vector<media_lock_held> held;
    const media_lock *event_lock = nullptr;
};
std::vector<delivery> deliveries(const std::string &cls = "");

// An output stream of a channel of the module, opened / a sample written from the calling thread
// in the channel's context (media_channel_call). Null / negative on failure.
media_ostream *open_stream(media_channel *channel, const char *major, const char *minor,
                           const void *fmt = nullptr, uint64_t fmt_len = 0);
int64_t write_sample(media_channel *channel, media_ostream *ostream, const std::string &payload,
                     int64_t time_stamp, uint64_t sample_id, uint64_t flags = 0);

// The producers of live source channels.
struct producer_info {
    const media_channel *channel = nullptr;
    std::string cls;
    std::string src;
    uint64_t video_written = 0;
    uint64_t audio_written = 0;
};
std::vector<producer_info> producers();
// Waits for the producers whose channel has had its "destroy" (or that ended on their own) to be
// done, their threads joined: their channels are released and no thread of theirs is left. The
// producers of live channels go on. A run that makes and destroys channels over and over then
// ends each round as it began.
void producers_join();
// A manual producer writes `n` more rounds. 0, or -1 when the channel has no producer.
int64_t producer_step(const media_channel *channel, uint64_t n);
// The same, returning once the producer has written them (or its thread ended: its channel went).
// -2 when that took more than 20 s.
int64_t producer_step_wait(const media_channel *channel, uint64_t n);
// The producer destroys its channel on its own thread, the channel's "destroy.info" set to
// `info` (when not empty). 0, or -1 when the channel has no producer; with `wait`, returns once
// the producer's thread is done with the channel (-2 after 20 s).
int64_t producer_destroy(const media_channel *channel, const std::string &info, bool wait = false);

// A channel of the server class `cls` made on its family's thread for an incoming connection,
// with "src" = `src` and the pairs of `params` (text form), in `module` (null: the engine's).
// Null when the class or family is not there, or the graph refused the channel.
media_channel *server_incoming(const char *cls, const std::string &src, const std::string &params = "",
                               media_module *module = nullptr);

}  // namespace standin
