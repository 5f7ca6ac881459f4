// Test pieces for the AAC wrappers and channels: ADTS streams made by the ffmpeg program at test
// time, split into frames, and frames rebuilt with other headers (CRC words, several raw blocks).
#pragma once
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mcore/test_support.h"

namespace maacd_test {

// One ADTS frame of a stream: header and raw block(s).
struct adts_frame {
    std::string bytes;
    bool crc = false;
    uint64_t header_len() const { return crc ? 9 : 7; }
    std::string payload() const { return bytes.substr(header_len()); }
};

// The frames of an ADTS stream; empty when it does not split into whole frames.
inline std::vector<adts_frame> split_adts(const std::string &s) {
    std::vector<adts_frame> out;
    size_t at = 0;
    while (at + 7 <= s.size()) {
        const auto *h = reinterpret_cast<const uint8_t *>(s.data() + at);
        const size_t len = (size_t{h[3] & 3u} << 11) | (size_t{h[4]} << 3) | (h[5] >> 5);
        if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0 || len < 7 || at + len > s.size()) return {};
        adts_frame f;
        f.bytes = s.substr(at, len);
        f.crc = (h[1] & 1) == 0;
        out.push_back(f);
        at += len;
    }
    return at == s.size() ? out : std::vector<adts_frame>{};
}

// An ADTS header for `payload` bytes behind it (CRC words included) of `blocks` raw blocks,
// copying the fixed fields of `model` (a header without CRC) and marking protection as asked.
inline std::string adts_header(const std::string &model, uint64_t payload, uint64_t blocks, bool crc) {
    std::string h = model.substr(0, 7);
    const uint64_t len = 7 + payload;
    h[1] = static_cast<char>((h[1] & ~1) | (crc ? 0 : 1));
    h[3] = static_cast<char>((h[3] & ~3) | ((len >> 11) & 3));
    h[4] = static_cast<char>((len >> 3) & 0xFF);
    h[5] = static_cast<char>(((len & 7) << 5) | (h[5] & 0x1F));
    h[6] = static_cast<char>((h[6] & ~3) | ((blocks - 1) & 3));
    return h;
}

// The raw blocks of `frames` (headers without CRC) in one frame, with the CRC words of a
// protected frame when `crc` (positions of blocks 2.. and the header's CRC, then a CRC after each
// block of a frame of several; arbitrary values: they are read, never verified).
inline std::string join_blocks(const std::vector<adts_frame> &frames, bool crc) {
    std::string body;
    if (crc) {
        uint64_t pos = 0;
        for (size_t i = 1; i < frames.size(); ++i) {
            pos += frames[i - 1].payload().size() + 2;
            body += static_cast<char>(pos >> 8);
            body += static_cast<char>(pos & 0xFF);
        }
        body += "\x5a\xa5";  // the header's CRC
    }
    for (const auto &f : frames) {
        body += f.payload();
        if (crc && frames.size() > 1) body += "\xc3\x3c";
    }
    return adts_header(frames[0].bytes, body.size(), frames.size(), crc) + body;
}

// An ADTS stream made by ffmpeg's AAC encoder from a lavfi source (empty on failure).
inline std::string make_adts(const std::string &dir, const std::string &name, const std::string &source,
                             const std::string &options, double seconds = 1) {
    const std::string file = dir + "/" + name + ".aac";
    int rc = -1;
    test_support::run("ffmpeg -v error -y -f lavfi -i \"" + source + "\" -t " + std::to_string(seconds) +
                          " -c:a aac " + options + " -f adts '" + file + "' 2>&1",
                      &rc);
    return rc == 0 ? test_support::read_file(file) : std::string();
}

// ffmpeg's decode of a file as 16-bit interleaved samples (empty on failure).
inline std::vector<int16_t> ffmpeg_pcm(const std::string &file, const std::string &in_options = "") {
    const std::string raw = file + ".s16";
    int rc = -1;
    test_support::run(
        "ffmpeg -v error -y " + in_options + " -i '" + file + "' -f s16le -c:a pcm_s16le '" + raw + "' 2>&1",
        &rc);
    if (rc != 0) return {};
    const std::string b = test_support::read_file(raw);
    std::vector<int16_t> v(b.size() / 2);
    if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * 2);
    return v;
}

inline std::vector<int16_t> samples_of(const std::string &pcm) {
    std::vector<int16_t> v(pcm.size() / 2);
    if (!v.empty()) std::memcpy(v.data(), pcm.data(), v.size() * 2);
    return v;
}

// The largest difference of two sample runs over the first `n` samples (-1 when one is shorter).
inline int max_diff(const std::vector<int16_t> &a, const std::vector<int16_t> &b, size_t n) {
    if (a.size() < n || b.size() < n) return -1;
    int worst = 0;
    for (size_t i = 0; i < n; ++i) {
        const int d = a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
        if (d > worst) worst = d;
    }
    return worst;
}

// The bin of the largest magnitude (1 .. n/2 - 1) in the spectrum of `n` samples (a power of two)
// from `at`, under a Hann window; 0 when there are too few samples.
inline size_t peak_bin(const std::vector<int16_t> &pcm, size_t at, size_t n) {
    if (pcm.size() < at + n || n < 4 || (n & (n - 1))) return 0;
    std::vector<std::complex<double>> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = pcm[at + i] * (0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n)));
    for (size_t i = 1, j = 0; i < n; ++i) {  // bit-reversed order
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> w = std::polar(1.0, -2 * M_PI / double(len));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> wk = 1;
            for (size_t k = 0; k < len / 2; ++k, wk *= w) {
                const std::complex<double> a = x[i + k], b = x[i + k + len / 2] * wk;
                x[i + k] = a + b;
                x[i + k + len / 2] = a - b;
            }
        }
    }
    size_t peak = 1;
    for (size_t k = 1; k < n / 2; ++k)
        if (std::norm(x[k]) > std::norm(x[peak])) peak = k;
    return peak;
}

}  // namespace maacd_test
