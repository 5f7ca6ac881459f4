// The Nellymoser channel family ("fnellymoser.a"): the class "nellymoser_decode" (Nellymoser audio,
// 8000 Hz mono, to 16-bit PCM labelled 16000 Hz on libavcodec), on the codec family skeleton.
#pragma once
#include <cstdint>

#include "codec_family/codec_family.h"
#include "mmedia/media_channel.h"

// The family.
const codec_family_desc *fnellymoser_family_desc();
int64_t fnellymoser_factory_entry(media_factory *factory, media_event *event);
int64_t fnellymoser_factory_on_create(media_factory *factory, media_event *event);
int64_t fnellymoser_factory_on_register(media_factory *factory, media_event *event);
int64_t fnellymoser_factory_on_start(media_factory *factory, media_event *event);
int64_t fnellymoser_factory_on_stop(media_factory *factory, media_event *event);
int64_t fnellymoser_factory_on_destroy(media_factory *factory, media_event *event);
// The log module of on_create (defined beside it).
printf_ex_mod *fnellymoser_init_log_module();

// "nellymoser_decode": one PCM sample per input sample holding at most 1024 decoded samples (4
// blocks), each decoded sample written twice, the input's time stamp; the output record says
// 16000 Hz from the start.
int64_t nellymoser_decode_channel_on_event(media_channel *channel, media_event *event);
int64_t nellymoser_decode_channel_on_write(media_channel *channel, media_istream *istream,
                                           media_sample *sample, media_event *event);
