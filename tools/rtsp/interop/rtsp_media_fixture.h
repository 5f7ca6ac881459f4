// The media of the RTSP interop tests, made at test time by ffmpeg: 5 s of 25 fps H.264 baseline
// without B-frames (Annex-B), AAC-LC at 16 kHz mono and 44.1 kHz stereo (ADTS), MP4 files of
// them, and the hashes of the source's decoded pictures. Made once for every case of the build
// (each case runs in a process of its own): in the given folder, under a lock, marked done when
// complete. Only for tests.
#pragma once
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mcore/test_peer_process.h"
#include "mcore/test_support.h"

namespace rtsp_media {

struct media {
    std::string dir;
    std::string video, audio16, audio44, mp4_16, mp4_44;
    // For publishing: the 16 kHz audio followed by eight of its frames again (a publisher may keep
    // its last packet of frames to itself), muxed with the video.
    std::string audio16_more, mp4_16_more;
    std::vector<std::string> pictures;  // hashes of the source's decoded pictures
    int frames = 0;
    int audio16_frames = 0, audio44_frames = 0;
    std::string file(const std::string &name) const { return dir + "/" + name; }
};

// Byte length of the first `n` ADTS frames of a text (all of them when fewer), and their count.
inline size_t adts_prefix(const std::string &d, int n, int *counted = nullptr) {
    size_t i = 0;
    int k = 0;
    for (; i + 7 <= d.size() && k < n; ++k) {
        const size_t len = ((static_cast<uint8_t>(d[i + 3]) & 3u) << 11) |
                           (static_cast<uint8_t>(d[i + 4]) << 3) | (static_cast<uint8_t>(d[i + 5]) >> 5);
        if (len < 7 || i + len > d.size()) break;
        i += len;
    }
    if (counted) *counted = k;
    return i;
}

inline int adts_frames(const std::string &path) {
    int n = 0;
    adts_prefix(test_support::read_file(path), 1 << 30, &n);
    return n;
}

// Hashes of the decoded pictures.
inline std::vector<std::string> picture_hashes(const std::string &path, const std::string &args = "") {
    std::vector<std::string> out;
    for (auto &line : test_support::lines_of(test_support::run(
             "ffmpeg -v error -i " + test_support::shq(path) + " " + args + " -f framemd5 - 2>/dev/null"))) {
        if (line.empty() || line[0] == '#') continue;
        const size_t comma = line.rfind(',');
        if (comma != std::string::npos) out.push_back(line.substr(comma + 1));
    }
    return out;
}

inline std::string md5_text(const std::string &data) {
    test_support::temp_dir d("md5");
    test_support::write_file(d.file("x"), data);
    const std::string out = test_support::run("md5sum " + test_support::shq(d.file("x")));
    return out.substr(0, out.find(' '));
}

inline std::string md5(const std::string &path) {
    const std::string out = test_support::run("md5sum " + test_support::shq(path));
    return out.substr(0, out.find(' '));
}

// The media in `root`/v3; frames is 0 when they could not be made.
inline media *make(const std::string &root) {
    using test_support::run;
    using test_support::shq;
    auto *mp = new media;
    media &m = *mp;
    m.dir = root + "/v3";
    run("mkdir -p " + shq(m.dir));
    m.video = m.file("v.h264");
    m.audio16 = m.file("a16.aac");
    m.audio44 = m.file("a44.aac");
    m.mp4_16 = m.file("m16.mp4");
    m.mp4_44 = m.file("m44.mp4");
    m.audio16_more = m.file("a16_more.aac");
    m.mp4_16_more = m.file("m16_more.mp4");
    const int lock = open(m.file(".lock").c_str(), O_CREAT | O_RDWR, 0644);
    if (lock >= 0) flock(lock, LOCK_EX);
    if (!test_support::exists(m.file("done"))) {
        int rc[6] = {};
        run("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 5 -c:v libx264 -profile:v "
            "baseline "
            "-bf 0 -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p -b:v 600k -f h264 " +
                shq(m.video),
            &rc[0]);
        run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=16000 -t 5 -c:a aac -b:a 32k -ac "
            "1 "
            "-f adts " +
                shq(m.audio16),
            &rc[1]);
        run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100 -t 5 -c:a aac -b:a 96k -ac "
            "2 "
            "-f adts " +
                shq(m.audio44),
            &rc[2]);
        // Muxed from the elementary streams: no edit list, so every frame is served.
        run("ffmpeg -v error -y -r 25 -i " + shq(m.video) + " -i " + shq(m.audio16) + " -c copy " +
                shq(m.mp4_16),
            &rc[3]);
        run("ffmpeg -v error -y -r 25 -i " + shq(m.video) + " -i " + shq(m.audio44) + " -c copy " +
                shq(m.mp4_44),
            &rc[4]);
        const std::string a16 = test_support::read_file(m.audio16);
        test_support::write_file(m.audio16_more, a16 + a16.substr(0, adts_prefix(a16, 8)));
        run("ffmpeg -v error -y -r 25 -i " + shq(m.video) + " -i " + shq(m.audio16_more) + " -c copy " +
                shq(m.mp4_16_more),
            &rc[5]);
        if (!rc[0] && !rc[1] && !rc[2] && !rc[3] && !rc[4] && !rc[5]) {
            std::string hashes;
            for (auto &h : picture_hashes(m.video)) hashes += h + "\n";
            test_support::write_file(m.file("pictures.txt"), hashes);
            test_support::write_file(m.file("done"), "");
        }
    }
    if (lock >= 0) close(lock);
    if (!test_support::exists(m.file("done"))) return mp;
    m.pictures = test_support::lines_of(test_support::read_file(m.file("pictures.txt")));
    m.frames = static_cast<int>(m.pictures.size());
    m.audio16_frames = adts_frames(m.audio16);
    m.audio44_frames = adts_frames(m.audio44);
    return mp;
}

}  // namespace rtsp_media
