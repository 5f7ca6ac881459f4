// AudioSpecificConfig and ADTS readers over arbitrary bytes: what they accept must stay inside
// the data and survive a round trip through the matching writer.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mcore/fuzz_support.h"
#include "mmedia_format/audio_aac.h"

// Calls each decoder on the raw input and, when it accepts, feeds the fields to the encoder and
// decodes the outcome again. Any mismatch aborts, which is how the fuzzer learns of a failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::quiet_log();
    // The heap copy holds just the input, so a read past its end leaves the vector's elements and
    // a memory checker can notice it.
    std::vector<uint8_t> copy(data, data + size);
    const uint8_t *p = copy.data();

    aac_config_info cfg{};
    if (mfmt_audio_aac_config_decode(p, size, &cfg) == 0) {
        if (cfg.freq_index > 11 && cfg.freq_index != 15) std::abort();
        uint8_t buf[5];
        const int64_t n =
            mfmt_audio_aac_config_encode(buf, sizeof buf, cfg.object_type, cfg.sample_rate, cfg.channels);
        // An explicit rate of 0 decodes, but the encoder takes only positive rates.
        if (cfg.sample_rate == 0) {
            if (n != -1) std::abort();
        } else {
            aac_config_info again{};
            if (n < 2 || mfmt_audio_aac_config_decode(buf, n, &again) != 0) std::abort();
            // The index is not compared: a table rate that arrived in explicit form, such as 48000
            // with index 15, is written back with index 3.
            if (again.object_type != cfg.object_type || again.sample_rate != cfg.sample_rate ||
                again.channels != cfg.channels)
                std::abort();
        }
    }

    aac_adts_info adts{};
    if (mfmt_audio_aac_adts_header_decode(p, size, &adts) == 0) {
        const uint64_t at = uint64_t(adts.header - p);
        if (adts.header < p || at + 7 > size || adts.payload_offset > size) std::abort();
        if (adts.payload_offset != at + (adts.protection_absent ? 7 : 9)) std::abort();
        if (adts.header[0] != 0xFF || (adts.header[1] & 0xF0) != 0xF0 || adts.frame_length > 0x1FFF)
            std::abort();
        // A smaller length would wrap around in the subtraction below.
        if (adts.frame_length >= 7) {
            // The encoder fills 7 bytes; the eighth is there because the decoder wants 8 from the
            // sync word on.
            uint8_t h[8] = {};
            // A reserved index leaves no rate, so 1 stands in: it is not in the table and encodes
            // as index 15.
            const uint64_t rate = adts.freq_index < 12 ? adts.sample_rate : 1;
            if (mfmt_audio_aac_adts_header_encode(h, adts.id, adts.layer, adts.profile, int64_t(rate),
                                                  adts.channels, adts.frame_length - 7) != 0)
                std::abort();
            aac_adts_info again{};
            if (mfmt_audio_aac_adts_header_decode(h, sizeof h, &again) != 0 ||
                again.frame_length != adts.frame_length || again.channels != adts.channels ||
                again.profile != adts.profile || again.id != adts.id || again.layer != adts.layer ||
                (adts.freq_index < 12 && again.freq_index != adts.freq_index))
                std::abort();
        }
    }
    return 0;
}
