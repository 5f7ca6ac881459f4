/*
 * Builds media tracks to send, either from H.264 Annex-B or ADTS files or from generated samples,
 * and picks where a looped pair of tracks is joined. Each builder stores its format struct as raw
 * bytes in the track and stamps samples in milliseconds from their index. The file readers fill a
 * local track and move it to the caller's only on success, so a failed read leaves the output
 * untouched.
 */
#include "rtdp_camera_media.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "mmedia/media_format.h"

namespace rtdp_cam {

namespace {

// `ok` tells only whether the file opened; an empty file gives an empty string, which the readers
// reject later for having no samples.
std::string read_file(const std::string &path, bool *ok) {
    std::ifstream f(path, std::ios::binary);
    *ok = static_cast<bool>(f);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Most significant byte first; this is the length prefix that replaces the start code before each
// NAL unit.
void put_be32(std::string &s, uint32_t v) {
    for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The NAL units of an Annex-B stream, start codes removed.
std::vector<std::string> nal_units(const std::string &d) {
    std::vector<std::string> out;
    // `start` stays npos until the first start code, so bytes before it are dropped.
    size_t i = 0, start = std::string::npos;
    while (i + 3 <= d.size()) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && d[end - 1] == 0) --end;  // trailing zeros of a 4-byte code
                // Back-to-back start codes give an empty unit here, which the caller has to skip.
                out.push_back(d.substr(start, end - start));
            }
            i += 3;
            start = i;
            continue;
        }
        ++i;
    }
    if (start != std::string::npos && start < d.size()) out.push_back(d.substr(start));
    return out;
}

}  // namespace

bool read_h264_annexb(const std::string &path, double fps, media_track *out) {
    bool ok = false;
    const std::string d = read_file(path, &ok);
    if (!ok) return false;
    video_h264_fmt f{};
    f.fps = static_cast<uint64_t>(fps);
    media_track t;
    t.major = "video";
    t.sub = "h264/nal";
    t.interval_ms = 1000.0 / fps;
    media_sample_rec cur;
    bool has_vcl = false;
    uint64_t frames = 0;
    // Closes the current sample once it holds a slice; until then, leading parameter sets stay in
    // `cur` and go out with the slice after them. Stamps come from the frame count, so rounding
    // does not add up: 0, 33, 66, 100 at 30 fps.
    auto flush = [&] {
        if (!has_vcl) return;
        cur.time_stamp = static_cast<uint32_t>(frames * 1000.0 / fps);
        t.samples.push_back(cur);
        ++frames;
        cur = media_sample_rec{};
        has_vcl = false;
    };
    for (const std::string &u : nal_units(d)) {
        if (u.empty()) continue;
        const int type = u[0] & 0x1f;
        const bool vcl = type == 1 || type == 5;
        // A new access unit: a delimiter, parameter set or SEI after a slice, or a slice whose
        // first_mb_in_slice is 0 (its first bit set) after a slice.
        if (has_vcl && (type == 9 || type == 7 || type == 8 || type == 6 ||
                        (vcl && u.size() > 1 && (static_cast<uint8_t>(u[1]) & 0x80))))
            flush();
        // The first parameter set that fits goes into the format, NAL header byte included; later
        // ones travel only in the payload.
        if (type == 7 && u.size() <= sizeof f.sps && !f.sps_len) {
            f.sps_len = u.size();
            std::memcpy(f.sps, u.data(), u.size());
        }
        if (type == 8 && u.size() <= sizeof f.pps && !f.pps_len) {
            f.pps_len = u.size();
            std::memcpy(f.pps, u.data(), u.size());
        }
        // Must follow the flush check, so that a unit that opens an access unit lands in the new
        // sample.
        put_be32(cur.payload, static_cast<uint32_t>(u.size()));
        cur.payload += u;
        if (type == 5) cur.key = true;
        has_vcl = has_vcl || vcl;
    }
    // No later unit closes the last access unit; units left without a slice are dropped.
    flush();
    if (t.samples.empty()) return false;
    t.format.assign(reinterpret_cast<const char *>(&f), sizeof f);
    *out = std::move(t);
    return true;
}

bool read_adts(const std::string &path, media_track *out) {
    bool ok = false;
    const std::string d = read_file(path, &ok);
    if (!ok) return false;
    static const uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                        22050, 16000, 12000, 11025, 8000,  7350};
    media_track t;
    t.major = "audio";
    t.sub = "aac/adts";
    audio_aac_fmt f{};
    size_t i = 0;
    uint64_t frames = 0;
    while (i + 7 <= d.size()) {
        const auto *b = reinterpret_cast<const uint8_t *>(d.data() + i);
        // A lost sync word fails the whole file, while a frame cut off at the end only stops the
        // loop and keeps those before it.
        if (b[0] != 0xff || (b[1] & 0xf0) != 0xf0) return false;
        // The 13-bit length counts the header too: low bits 0, then 0x2e and 0xe0, give 368 + 7 =
        // 375.
        const size_t len = (size_t(b[3] & 3) << 11) | (size_t(b[4]) << 3) | (b[5] >> 5);
        if (len < 7 || i + len > d.size()) break;
        const int profile = (b[2] >> 6) + 1;
        const int sr = (b[2] >> 2) & 0xf;
        const int ch = ((b[2] & 1) << 2) | (b[3] >> 6);
        if (sr >= 13) return false;
        // The first frame alone sets the format and interval. The config packs object type, rate
        // index and channels: 2, 4 and 2 give 0x12 0x10.
        if (!frames) {
            f.sample_rate = kRates[sr];
            f.sample_bits = 16;
            f.config_len = 2;
            f.config[0] = static_cast<uint8_t>((profile << 3) | (sr >> 1));
            f.config[1] = static_cast<uint8_t>(((sr & 1) << 7) | (ch << 3));
            t.interval_ms = 1024.0 * 1000.0 / kRates[sr];
        }
        media_sample_rec s;
        s.payload = d.substr(i, len);
        s.key = true;
        s.time_stamp = static_cast<uint32_t>(frames * t.interval_ms);
        t.samples.push_back(std::move(s));
        ++frames;
        i += len;
    }
    if (t.samples.empty()) return false;
    t.format.assign(reinterpret_cast<const char *>(&f), sizeof f);
    *out = std::move(t);
    return true;
}

media_track synthetic_video(uint64_t count, double fps, uint64_t kbps) {
    media_track t;
    t.major = "video";
    t.sub = "h264/nal";
    t.interval_ms = 1000.0 / fps;
    video_h264_fmt f{};
    f.fps = static_cast<uint64_t>(fps);
    f.width = 320;
    f.height = 240;
    f.sps_len = 4;
    std::memcpy(f.sps, "\x67\x42\x00\x1e", 4);
    f.pps_len = 3;
    std::memcpy(f.pps, "\x68\xce\x38", 3);
    t.format.assign(reinterpret_cast<const char *>(&f), sizeof f);
    // Bytes of a group of 50 samples at `kbps`, and of its IDR and other units.
    const double group = double(kbps) * 125.0 * 50.0 / fps;
    // At 800 kbps and 25 fps a group is 200000 bytes: 25000 for the IDR unit and 3571 for each of
    // the 49 others.
    const size_t idr = static_cast<size_t>(group / 8), other = static_cast<size_t>(group * 7 / 8 / 49);
    for (uint64_t n = 0; n < count; ++n) {
        media_sample_rec s;
        s.key = n % 50 == 0;
        std::string unit = std::string(1, s.key ? '\x65' : '\x41') + "frame " + std::to_string(n);
        const size_t want = kbps ? (s.key ? idr : other) : 0;
        // Filler stays within 0x20 to 0x79, so it can never form a start code; a label longer than
        // `want` is kept whole.
        for (size_t i = unit.size(); i < want; ++i) unit += static_cast<char>(0x20 + (n * 31 + i) % 90);
        put_be32(s.payload, static_cast<uint32_t>(unit.size()));
        s.payload += unit;
        s.time_stamp = static_cast<uint32_t>(n * t.interval_ms);
        t.samples.push_back(std::move(s));
    }
    return t;
}

std::string aac_format() {
    audio_aac_fmt f{};
    f.sample_rate = 44100;
    f.sample_bits = 16;
    f.config_len = 2;
    f.config[0] = 0x12;
    f.config[1] = 0x10;
    return std::string(reinterpret_cast<const char *>(&f), sizeof f);
}

media_track synthetic_audio(uint64_t count) {
    media_track t;
    t.major = "audio";
    t.sub = "aac/adts";
    t.interval_ms = 1024.0 * 1000.0 / 44100;
    t.format = aac_format();
    for (uint64_t n = 0; n < count; ++n) {
        media_sample_rec s;
        s.key = true;
        // A text label, not an ADTS frame: samples can be told apart but not decoded.
        s.payload = "audio " + std::to_string(n);
        s.time_stamp = static_cast<uint32_t>(n * t.interval_ms);
        t.samples.push_back(std::move(s));
    }
    return t;
}

// Wraps the wall time into the video loop, steps back to a key sample and takes the audio index
// for the same moment. With 100 samples of 40 ms and a key every 50, 10500 ms wraps to 2500,
// sample 62, then back to 50; at 2000 ms, 44100 Hz audio starts at 86.
live_start live_start_at(const media_track &video, const media_track &audio, uint64_t wall_ms) {
    live_start at;
    if (video.samples.empty() || !(video.interval_ms > 0)) return at;
    const double loop_ms = double(video.samples.size()) * video.interval_ms;
    const double pos = std::fmod(double(wall_ms), loop_ms);
    // The clamp keeps a rounded-up quotient inside the track.
    size_t k = std::min(video.samples.size() - 1, size_t(pos / video.interval_ms));
    while (k > 0 && !video.samples[k].key) --k;
    at.video = k;
    if (!audio.samples.empty() && audio.interval_ms > 0)
        at.audio = size_t(double(k) * video.interval_ms / audio.interval_ms) % audio.samples.size();
    return at;
}

}  // namespace rtdp_cam
