/*
 * Turns elementary-stream files into timed units in memory and writes received units back to
 * files. Reading loads the whole file first: H.264 is cut at start codes and regrouped into
 * length-prefixed access units, while AAC is walked from header to header. The writer goes the
 * other way and puts a start code or an ADTS header before each unit. Failures show as empty or
 * false results, and the writer's file handle is the only state kept between calls.
 */
#include "tools/rtsp/media_files.h"

#include <string_view>

#include "mmedia_format/audio_aac.h"

namespace media_files {

bool describes_video(const char *sdp, uint64_t len) {
    if (!sdp) return false;
    const std::string_view text(sdp, len);
    // Compares only at line starts, so the text inside another line does not count. With
    // "v=0\r\nm=video 0", the newline at index 4 moves at to 5, where the match succeeds.
    for (size_t at = 0; at < text.size();) {
        if (text.compare(at, 8, "m=video ") == 0) return true;
        const size_t end = text.find('\n', at);
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return false;
}

std::vector<uint8_t> read_all(const std::string &path) {
    std::vector<uint8_t> out;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
        std::fclose(f);
    }
    return out;
}

std::vector<std::vector<uint8_t>> split_annexb(const std::vector<uint8_t> &d) {
    std::vector<std::vector<uint8_t>> out;
    const size_t n = d.size();
    // SIZE_MAX means no start code yet, so bytes before the first one are dropped. For 00 00 00 01
    // 67 AA 00 00 00 01 68, the first unit starts at 4; the next code is found at 7, the zero at 6
    // is trimmed, and the units are 67 AA and 68. Adjacent start codes give an empty unit, which
    // callers skip.
    size_t i = 0, start = SIZE_MAX;
    while (i + 3 <= n) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            if (start != SIZE_MAX) {
                size_t end = i;
                while (end > start && d[end - 1] == 0) --end;  // the zero of a 4-byte start code
                out.emplace_back(d.begin() + static_cast<long>(start), d.begin() + static_cast<long>(end));
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != SIZE_MAX && start < n) out.emplace_back(d.begin() + static_cast<long>(start), d.end());
    return out;
}

void first_parameter_sets(const std::vector<std::vector<uint8_t>> &nals, std::vector<uint8_t> *sps,
                          std::vector<uint8_t> *pps) {
    for (auto &u : nals) {
        if (u.empty()) continue;
        // The low five bits of the first byte are the NAL unit type: 7 is an SPS, 8 a PPS. An
        // output that is already filled is left alone.
        const int t = u[0] & 0x1F;
        if (t == 7 && sps->empty()) *sps = u;
        if (t == 8 && pps->empty()) *pps = u;
    }
}

std::vector<access_unit> read_annexb(const std::string &path, double fps) {
    std::vector<access_unit> out;
    const auto nals = split_annexb(read_all(path));
    access_unit cur{0, false, {}};
    bool has_slice = false;
    // Closes the current access unit. The time comes from the count of finished units and not from
    // a running sum, so rounding does not build up: at 30 fps the stamps are 0, 33, 66, 100. It
    // needs fps above zero.
    auto flush = [&] {
        if (cur.units.empty()) return;
        cur.ts_ms = static_cast<uint64_t>(static_cast<double>(out.size()) * 1000.0 / fps);
        out.push_back(std::move(cur));
        cur = access_unit{0, false, {}};
        has_slice = false;
    };
    for (auto &u : nals) {
        if (u.empty()) continue;
        const int t = u[0] & 0x1F;
        const bool slice = t >= 1 && t <= 5;
        // The first field after the NAL header is first_mb_in_slice in Exp-Golomb code, where 0 is
        // the single bit 1. A set top bit thus marks a new picture; further slices of the same
        // picture have it clear and stay in the unit.
        if (slice && has_slice && u.size() > 1 && (u[1] & 0x80)) flush();
        // Only after a slice do these types open a new unit. SPS, PPS and IDR slice in a row
        // therefore stay together.
        if (!slice && has_slice && (t == 9 || t == 7 || t == 8 || t == 6)) flush();
        const uint32_t len = static_cast<uint32_t>(u.size());
        cur.units.push_back(static_cast<uint8_t>(len >> 24));
        cur.units.push_back(static_cast<uint8_t>(len >> 16));
        cur.units.push_back(static_cast<uint8_t>(len >> 8));
        cur.units.push_back(static_cast<uint8_t>(len));
        cur.units.insert(cur.units.end(), u.begin(), u.end());
        if (slice) has_slice = true;
        if (t == 5) cur.key = true;
    }
    flush();
    return out;
}

bool read_adts(const std::string &path, adts_stream *out) {
    const auto d = read_all(path);
    if (d.empty()) return false;
    size_t pos = 0;
    uint64_t samples = 0;
    while (pos + 7 <= d.size()) {
        aac_adts_info info{};
        // The walk ends at the first bad or cut-off frame and keeps those before it. A length
        // below the 7 header bytes is refused too, so pos moves forward on every pass.
        if (mfmt_audio_aac_adts_header_decode(d.data() + pos, d.size() - pos, &info) != 0 ||
            info.header != d.data() + pos || info.frame_length < 7 || pos + info.frame_length > d.size())
            break;
        // The first frame alone sets the stream's parameters. ADTS stores the object type minus
        // one, so profile 1 becomes object type 2, AAC-LC.
        if (out->frames.empty()) {
            out->sample_rate = static_cast<uint32_t>(info.sample_rate);
            out->channels = info.channels;
            out->object_type = info.profile + 1u;
            uint8_t cfg[8];
            const int64_t n = mfmt_audio_aac_config_encode(cfg, sizeof cfg, out->object_type,
                                                           out->sample_rate, out->channels);
            if (n > 0) out->config.assign(cfg, cfg + n);
        }
        // Derived from the total sample count to avoid adding up rounding: at 48000 Hz the frames
        // fall at 0, 21, 42 and 64 ms.
        const uint64_t ts = out->sample_rate ? samples * 1000 / out->sample_rate : 0;
        out->frames.push_back(
            {ts, std::vector<uint8_t>(d.begin() + static_cast<long>(pos),
                                      d.begin() + static_cast<long>(pos + info.frame_length))});
        samples += 1024;
        pos += info.frame_length;
    }
    return !out->frames.empty();
}

writer::~writer() {
    close();
}

bool writer::open(const std::string &path) {
    close();
    f_ = std::fopen(path.c_str(), "wb");
    return f_ != nullptr;
}

void writer::close() {
    if (f_) std::fclose(f_);
    // Cleared so that a second close, or the destructor after it, does not close the handle twice.
    f_ = nullptr;
}

void writer::annexb_unit(const uint8_t *nal, uint64_t len) {
    if (!f_) return;
    static const uint8_t start[4] = {0, 0, 0, 1};
    std::fwrite(start, 1, 4, f_);
    std::fwrite(nal, 1, len, f_);
}

void writer::adts_frame(const uint8_t *au, uint64_t len, uint32_t object_type, uint32_t sample_rate,
                        uint32_t channels) {
    if (!f_) return;
    uint8_t h[7];
    // The header takes the profile, object type minus one; an unknown type 0 falls back to profile
    // 1. If no header can be made, the frame is left out, as raw AAC between ADTS frames would
    // break the file.
    if (mfmt_audio_aac_adts_header_encode(h, 0, 0, object_type ? object_type - 1 : 1, sample_rate, channels,
                                          len) != 0)
        return;
    std::fwrite(h, 1, 7, f_);
    std::fwrite(au, 1, len, f_);
}

}  // namespace media_files
