// Test helper: a sound device made of two files, through ALSA's file plugin, so that tests run the
// real ALSA road of the voice unit without sound hardware.
//
//   platform::testing::AlsaFileDevice dev(samples_for_the_microphone);
//   ASSERT_TRUE(dev.activate());          // before any unit exists
//   ... open devices, read, write ...
//   std::vector<int16_t> played = dev.speaker_output();  // after the unit has stopped
//
// The microphone captures the given samples (then whatever the null device gives); everything
// the speaker is given lands in the output file, byte for byte. activate() points
// "ALSA_CONFIG_PATH" at the helper's configuration (only the device "default" exists there),
// "MLIB_AUDIO_DEVICE" at "default" and chooses the voice unit's alsa backend; the destructor
// restores the two variables. The folder is removed with the object.
//
// speech_samples() makes speech fixtures with espeak-ng and sox (16-bit mono raw samples).
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/audio/voice_unit.h"

namespace platform::testing {

// Raw 16-bit samples of a file; empty when it cannot be read.
inline std::vector<int16_t> read_samples(const std::string &path) {
    std::vector<int16_t> out;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        int16_t buf[4096];
        size_t n;
        while ((n = std::fread(buf, sizeof(int16_t), 4096, f)) > 0) out.insert(out.end(), buf, buf + n);
        std::fclose(f);
    }
    return out;
}

inline bool write_samples(const std::string &path, const std::vector<int16_t> &samples) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // (An empty run writes an empty file: fwrite is not given the null pointer of an empty vector.)
    const bool ok =
        samples.empty() || std::fwrite(samples.data(), sizeof(int16_t), samples.size(), f) == samples.size();
    return std::fclose(f) == 0 && ok;
}

// `text` spoken by espeak-ng with `voice`, as 16-bit mono samples at `rate` (sox converts);
// empty when either tool fails.
inline std::vector<int16_t> speech_samples(const std::string &text, const std::string &voice = "en",
                                           int rate = 16000) {
    char tmpl[] = "/tmp/speech_XXXXXX";
    if (!mkdtemp(tmpl)) return {};
    const std::string dir = tmpl, wav = dir + "/s.wav", raw = dir + "/s.raw";
    std::string quoted;
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    const std::string cmd = "espeak-ng -v '" + voice + "' -w '" + wav + "' '" + quoted +
                            "' >/dev/null 2>&1 && sox '" + wav + "' -r " + std::to_string(rate) +
                            " -c 1 -b 16 -e signed-integer -t raw '" + raw + "' >/dev/null 2>&1";
    std::vector<int16_t> out;
    if (std::system(cmd.c_str()) == 0) out = read_samples(raw);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return out;
}

class AlsaFileDevice {
  public:
    explicit AlsaFileDevice(const std::vector<int16_t> &microphone) {
        char tmpl[] = "/tmp/alsa_file_XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir_ = tmpl;
        in_ = dir_ + "/in.raw";
        out_ = dir_ + "/out.raw";
        config_ = dir_ + "/asound.conf";
        // One device, two directions: the playback side writes the output file, the capture side
        // reads the input file (what it captures is written nowhere).
        const std::string conf =
            "pcm.!default {\n"
            "  type asym\n"
            "  playback.pcm { type file slave.pcm { type null } file \"" +
            out_ +
            "\" format raw }\n"
            "  capture.pcm { type file slave.pcm { type null } file \"/dev/null\" infile \"" +
            in_ +
            "\" format raw }\n"
            "}\n";
        FILE *f = std::fopen(config_.c_str(), "w");
        if (!f) return;
        const bool wrote = std::fputs(conf.c_str(), f) >= 0;
        if (std::fclose(f) != 0 || !wrote || !write_samples(in_, microphone)) return;
        ok_ = true;
    }
    ~AlsaFileDevice() {
        if (active_) {
            restore("ALSA_CONFIG_PATH", saved_config_);
            restore("MLIB_AUDIO_DEVICE", saved_device_);
        }
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    AlsaFileDevice(const AlsaFileDevice &) = delete;
    AlsaFileDevice &operator=(const AlsaFileDevice &) = delete;

    // Makes the files the sound device of this process; false when the files could not be made
    // or a unit exists.
    bool activate() {
        if (!ok_) return false;
        if (!active_) {
            saved_config_ = get("ALSA_CONFIG_PATH");
            saved_device_ = get("MLIB_AUDIO_DEVICE");
        }
        setenv("ALSA_CONFIG_PATH", config_.c_str(), 1);
        setenv("MLIB_AUDIO_DEVICE", "default", 1);
        active_ = true;
        return au_backend_set("alsa") == 0;
    }

    // Everything the speaker was given so far (complete once the unit has stopped).
    std::vector<int16_t> speaker_output() const { return read_samples(out_); }
    const std::string &input_path() const { return in_; }
    const std::string &output_path() const { return out_; }
    const std::string &config_path() const { return config_; }

  private:
    static std::optional<std::string> get(const char *name) {
        const char *v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    static void restore(const char *name, const std::optional<std::string> &v) {
        if (v)
            setenv(name, v->c_str(), 1);
        else
            unsetenv(name);
    }
    std::string dir_, in_, out_, config_;
    bool ok_ = false, active_ = false;
    std::optional<std::string> saved_config_, saved_device_;
};

}  // namespace platform::testing
