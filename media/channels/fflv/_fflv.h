// The FLV1 channel family ("fflv.a"): the class "flv_decode" (FLV1 video, Sorenson H.263, to planar
// 4:2:0 pictures on libavcodec), on the codec family skeleton.
#pragma once
#include <cstdint>

#include "codec_family/codec_family.h"
#include "mmedia/media_channel.h"

// The family.
const codec_family_desc *fflv_family_desc();
int64_t fflv_factory_entry(media_factory *factory, media_event *event);
int64_t fflv_factory_on_create(media_factory *factory, media_event *event);
int64_t fflv_factory_on_register(media_factory *factory, media_event *event);
int64_t fflv_factory_on_start(media_factory *factory, media_event *event);
int64_t fflv_factory_on_stop(media_factory *factory, media_event *event);
int64_t fflv_factory_on_destroy(media_factory *factory, media_event *event);
// The log module of on_create (defined beside it).
printf_ex_mod *fflv_init_log_module();

// "flv_decode": one picture sample (W8 x H8, planar 4:2:0) per decoded picture with the input's
// time stamp; the output stream's record follows the picture size.
int64_t flv_decode_channel_on_event(media_channel *channel, media_event *event);
int64_t flv_decode_channel_on_write(media_channel *channel, media_istream *istream, media_sample *sample,
                                    media_event *event);
int64_t flv_decode_channel_on_create(media_channel *channel, media_event *event);
int64_t flv_decode_channel_on_destroy(media_channel *channel, media_event *event);
