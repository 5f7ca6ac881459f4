// H.264 over RTP: packetising and reassembling the access units of a 2 Mbit/s stream (10 s of
// 720p at 25 fps, baseline, made by ffmpeg at start-up), ours beside GStreamer's rtph264pay and
// rtph264depay on the same units in the same run (in-process, appsrc to appsink, MTU 1012). Each
// figure is the whole stream once: MB/s of H.264 and packets/s each way. The times are the
// process's CPU time, since GStreamer works on its own streaming threads. The ratio lines at the
// end give our time over GStreamer's (goal: faster, ratio below 1).
#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "mrtsp/rtp__packet.h"
#include "tools/rtsp/media_files.h"

namespace {

// Prepares one H.264 stream in three forms and times two ways of splitting it into RTP packets and
// putting it back together. The first call of input() makes the stream and its packets; later
// calls share that result, so both sides work on the same data. Our benchmarks call the packet
// functions directly in the timing thread, while the GStreamer ones go through gst_bench, which
// keeps a live pipeline in gst_chain and pushes and pulls one whole stream per iteration. All four
// end in report(), and main pairs them by name for the ratio lines.
struct fixture {
    std::vector<std::vector<uint8_t>> nal_aus;     // length-prefixed units per access unit
    std::vector<std::vector<uint8_t>> annexb_aus;  // the same with start codes
    std::vector<std::vector<uint8_t>> packets;     // our packets of the whole stream
    uint64_t bytes = 0;
    bool ok = false;
};

// Built once, on first use, by the initialiser of the static. Each early return leaves `ok` false,
// and the benchmarks test that before they time anything.
const fixture &input() {
    static fixture f = [] {
        fixture r;
        char tmpl[] = "/tmp/rtp_bench_XXXXXX";
        if (!mkdtemp(tmpl)) return r;
        const std::string dir = tmpl, path = dir + "/in.h264";
        const std::string cmd =
            "ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
            "testsrc2=size=1280x720:rate=25,noise=alls=12:allf=t "
            "-t 10 -c:v libx264 -profile:v baseline -bf 0 -g 50 -b:v 2M -maxrate 2M -bufsize 2M -pix_fmt "
            "yuv420p "
            "-f h264 " +
            path;
        if (std::system(cmd.c_str()) == 0) {
            for (auto &au : media_files::read_annexb(path, 25)) {
                std::vector<uint8_t> annexb;
                // Each unit is a 4-byte big-endian length followed by that many bytes. A prefix of
                // 00 00 00 05 gives n = 5: the start code and 5 bytes are appended, and `at` moves
                // on by 9. The bound makes sure that a whole prefix is left to read.
                for (size_t at = 0; at + 4 <= au.units.size();) {
                    const size_t n = (size_t{au.units[at]} << 24) | (size_t{au.units[at + 1]} << 16) |
                                     (size_t{au.units[at + 2]} << 8) | au.units[at + 3];
                    annexb.insert(annexb.end(), {0, 0, 0, 1});
                    annexb.insert(annexb.end(), au.units.begin() + static_cast<long>(at + 4),
                                  au.units.begin() + static_cast<long>(at + 4 + n));
                    at += 4 + n;
                }
                // Counted before the move below empties `au.units`. The figure holds for both
                // forms, since a 4-byte start code replaces each 4-byte length.
                r.bytes += au.units.size();
                r.annexb_aus.push_back(std::move(annexb));
                r.nal_aus.push_back(std::move(au.units));
            }
        }
        // Runs whether or not ffmpeg succeeded; the units are in memory by now, so the directory
        // is no longer needed.
        std::system(("rm -rf '" + dir + "'").c_str());
        uint64_t seq = 0;
        for (size_t i = 0; i < r.nal_aus.size(); ++i) {
            // Timestamps use the 90 kHz clock that the depayloader's caps name: 90000 / 25 = 3600
            // ticks per access unit, so unit 2 is stamped 7200.
            rtp_packet *p = rtp_encode_create_packet(seq, i * 3600, 96, 1, rtp_video_mtu, r.nal_aus[i].data(),
                                                     r.nal_aus[i].size());
            if (!p) return r;
            rtp_sub_packet *s = p->first;
            // The packets form a linked list whose length is `subs`. Their bytes are copied out
            // because the list is destroyed right after.
            for (uint64_t k = 0; k < p->subs; ++k, s = s->next)
                r.packets.emplace_back(s->data, s->data + s->len);
            // Keeps the numbering unbroken across access units: if the unit at 0 makes 3 packets,
            // the next one starts at 3.
            seq += p->subs;
            rtp_destroy_packet(p);
        }
        r.ok = !r.nal_aus.empty();
        return r;
    }();
    return f;
}

void report(benchmark::State &state, uint64_t packets) {
    // Both directions are charged with the H.264 bytes, not the RTP bytes, so their MB/s can be
    // set side by side. `packets` is the total over all iterations, which kIsRate divides by the
    // measured time.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input().bytes));
    state.counters["packets/s"] =
        benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}

void BM_ours_packetise(benchmark::State &state) {
    const fixture &f = input();
    if (!f.ok) return state.SkipWithError("ffmpeg could not make the stream");
    // `seq` runs on from one iteration to the next, while the timestamps start again at 0 with
    // each pass.
    uint64_t packets = 0, seq = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < f.nal_aus.size(); ++i) {
            rtp_packet *p = rtp_encode_create_packet(seq, i * 3600, 96, 1, rtp_video_mtu, f.nal_aus[i].data(),
                                                     f.nal_aus[i].size());
            // `subs` has to be read before the packet is destroyed below.
            packets += p->subs;
            seq += p->subs;
            benchmark::DoNotOptimize(p->first->data);
            rtp_destroy_packet(p);
        }
    }
    report(state, packets);
}

void BM_ours_reassemble(benchmark::State &state) {
    const fixture &f = input();
    if (!f.ok) return state.SkipWithError("ffmpeg could not make the stream");
    uint64_t packets = 0, units = 0;
    for (auto _ : state) {
        // Each pass gets a new decoder, because the stored packets begin again at the same
        // sequence number and timestamp.
        rtp_packet *d = rtp_decode_create_packet();
        for (const auto &p : f.packets) {
            // A result of 0 is taken as a finished access unit: its units are counted first, then
            // rtp_decode_delete clears the way for the next one. Other results just go on to the
            // next packet.
            if (rtp_decode_append(d, p.data(), p.size(), 0) == 0) {
                units += d->units;
                benchmark::DoNotOptimize(d->buffer);
                rtp_decode_delete(d);
            }
        }
        packets += f.packets.size();
        rtp_destroy_packet(d);
    }
    // The average per pass, so the figure does not grow with the number of iterations.
    state.counters["units"] = static_cast<double>(units) / static_cast<double>(state.iterations());
    report(state, packets);
}

// A running appsrc ! element ! appsink pipeline fed from this thread and drained into it.
struct gst_chain {
    GstElement *pipe = nullptr;
    GstAppSrc *src = nullptr;
    GstAppSink *sink = nullptr;
    uint64_t pts = 0;

    explicit gst_chain(const std::string &desc) {
        // The static's initialiser runs gst_init once, before the first pipeline is parsed,
        // however many chains are made.
        static bool inited = (gst_init(nullptr, nullptr), true);
        (void)inited;
        GError *err = nullptr;
        pipe = gst_parse_launch(desc.c_str(), &err);
        // gst_parse_launch can set an error and still return a pipeline, so `pipe` alone decides
        // whether to go on.
        if (err) g_error_free(err);
        if (!pipe) return;
        // The description must name its ends "src" and "sink". Each lookup returns a new
        // reference, which the destructor gives back.
        src = GST_APP_SRC(gst_bin_get_by_name(GST_BIN(pipe), "src"));
        sink = GST_APP_SINK(gst_bin_get_by_name(GST_BIN(pipe), "sink"));
        gst_element_set_state(pipe, GST_STATE_PLAYING);
    }
    ~gst_chain() {
        if (!pipe) return;
        // The pipeline has to reach the NULL state before its last reference goes; this also stops
        // its streaming threads.
        gst_element_set_state(pipe, GST_STATE_NULL);
        gst_object_unref(src);
        gst_object_unref(sink);
        gst_object_unref(pipe);
    }
    bool ok() const { return pipe && src && sink; }
    // Pushes every input as one buffer (its memory wrapped, not copied).
    void push(const std::vector<std::vector<uint8_t>> &in, uint64_t step_ns) {
        for (const auto &b : in) {
            // No release function is given, so the vectors keep ownership and must outlive the
            // buffers. The read-only flag keeps elements from writing into the shared input.
            GstBuffer *buf =
                gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<uint8_t *>(b.data()),
                                            b.size(), 0, b.size(), nullptr, nullptr);
            // `pts` carries on across calls, so a repeated stream continues in time: 250 units of
            // 40 ms put the second pass at 10 s.
            GST_BUFFER_PTS(buf) = pts;
            pts += step_ns;
            gst_app_src_push_buffer(src, buf);
        }
    }
    // Takes `n` outputs (or all until the end of stream when n is 0): their count.
    uint64_t pull(uint64_t n) {
        uint64_t got = 0;
        while (n == 0 || got < n) {
            // Blocks until a sample arrives and gives null at the end of the stream. With n = 0
            // the caller must therefore have signalled that end, or the loop would not finish.
            GstSample *s = gst_app_sink_pull_sample(sink);
            if (!s) break;
            ++got;
            gst_sample_unref(s);
        }
        return got;
    }
};

// How many outputs the element makes of the whole input: one run to its end of stream.
uint64_t outputs_of(const std::string &desc, const std::vector<std::vector<uint8_t>> &in, uint64_t step_ns) {
    gst_chain c(desc);
    if (!c.ok()) return 0;
    c.push(in, step_ns);
    // Must come between push and pull(0). The whole input can be pushed before anything is pulled,
    // since appsrc does not block by default.
    gst_app_src_end_of_stream(c.src);
    return c.pull(0);
}

void gst_bench(benchmark::State &state, const std::string &desc, const std::vector<std::vector<uint8_t>> &in,
               uint64_t step_ns, bool count_inputs) {
    const fixture &f = input();
    if (!f.ok) return state.SkipWithError("ffmpeg could not make the stream");
    // The timed pipeline is never sent an end of stream, so pull() needs to know beforehand how
    // many outputs make up one pass. This untimed run finds out; 0 stands for failure.
    const uint64_t expect = outputs_of(desc, in, step_ns);
    gst_chain c(desc);
    if (!c.ok() || expect == 0) return state.SkipWithError("the GStreamer pipeline could not be made");
    uint64_t packets = 0;
    for (auto _ : state) {
        c.push(in, step_ns);
        const uint64_t got = c.pull(expect);
        if (got != expect) return state.SkipWithError("GStreamer gave fewer outputs than it should");
        // Packets are what the payloader puts out but what the depayloader takes in, hence the
        // switch.
        packets += count_inputs ? in.size() : got;
    }
    state.counters["outputs"] = static_cast<double>(expect);
    report(state, packets);
}

void BM_gst_rtph264pay(benchmark::State &state) {
    // A step of 40000000 ns is one picture at 25 fps. With sync=false the sink hands samples over
    // at once instead of waiting for their timestamps.
    gst_bench(state,
              "appsrc name=src format=time caps=video/x-h264,stream-format=byte-stream,alignment=au ! "
              "rtph264pay mtu=1012 config-interval=0 pt=96 ! appsink name=sink sync=false",
              input().annexb_aus, 40000000, false);
}

void BM_gst_rtph264depay(benchmark::State &state) {
    // Here each buffer is one RTP packet, stamped 1 ms after the one before. The sink's caps ask
    // for one NAL unit per output, so "outputs" counts NAL units.
    gst_bench(state,
              "appsrc name=src format=time "
              "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96 ! "
              "rtph264depay ! appsink name=sink sync=false "
              "caps=video/x-h264,stream-format=byte-stream,alignment=nal",
              input().packets, 1000000, true);
}

}  // namespace

// MeasureProcessCPUTime also adds "/process_time" to the benchmark's name, and main has to use the
// full name to find the results.
BENCHMARK(BM_ours_packetise)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gst_rtph264pay)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ours_reassemble)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gst_rtph264depay)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    return bench_ratio_main(
        argc, argv,
        {{"packetise vs rtph264pay", "BM_ours_packetise/process_time", "BM_gst_rtph264pay/process_time", 1.0},
         {"reassemble vs rtph264depay", "BM_ours_reassemble/process_time", "BM_gst_rtph264depay/process_time",
          1.0}});
}
