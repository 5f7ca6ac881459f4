// The AAC channel family ("faacx.a"): the classes "aac_encode" (16-bit mono PCM to ADTS frames
// through maace) and "aac_decode" (ADTS or raw AAC to 16-bit mono PCM through maacd), on the codec
// family skeleton. Both make their codec at the first sample that carries what it needs and then
// publish the stream's parameters in their output stream's format record.
#pragma once
#include <cstdint>

#include "codec_family/codec_family.h"
#include "mmedia/media_channel.h"

// The family.
const codec_family_desc *faacx_family_desc();
int64_t faacx_factory_entry(media_factory *factory, media_event *event);
int64_t faacx_factory_on_create(media_factory *factory, media_event *event);
int64_t faacx_factory_on_register(media_factory *factory, media_event *event);
int64_t faacx_factory_on_start(media_factory *factory, media_event *event);
int64_t faacx_factory_on_stop(media_factory *factory, media_event *event);
int64_t faacx_factory_on_destroy(media_factory *factory, media_event *event);
// The log module of on_create (defined beside it).
printf_ex_mod *faacx_init_log_module();

// "aac_decode": one PCM sample per input sample, the first channel of what the decoder gives, the
// input's time stamp; the output record says the decoder's sample rate once it is made.
int64_t aac_decode_channel_on_event(media_channel *channel, media_event *event);
int64_t aac_decode_channel_on_write(media_channel *channel, media_istream *istream, media_sample *sample,
                                    media_event *event);
int64_t aac_decode_channel_on_create(media_channel *channel, media_event *event);

// "aac_encode": one ADTS sample per 1024 input samples (a block of several frames gives several,
// stamped 1024 samples apart; a remainder waits for the next block); the output record says the
// rate, 16 bits and the encoder's AudioSpecificConfig once it is made.
int64_t aac_encode_channel_on_event(media_channel *channel, media_event *event);
int64_t aac_encode_channel_on_write(media_channel *channel, media_istream *istream, media_sample *sample,
                                    media_event *event);
int64_t aac_encode_channel_on_create(media_channel *channel, media_event *event);

// What a channel runs with, for tests (call under the channel's lock): the decoder's PCM room and
// channels, the encoder's waiting bytes. 0, or -1 when the channel is not of the class or has no
// codec yet.
struct aac_decode_state {
    uint64_t pcm_capacity;
    uint64_t channels;
    uint64_t sample_rate;
};
int64_t aac_decode__state(media_channel *channel, aac_decode_state *out);
int64_t aac_encode__pending(media_channel *channel, uint64_t *bytes);
