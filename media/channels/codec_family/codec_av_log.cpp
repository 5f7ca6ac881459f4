// libavcodec's and libavutil's log lines through the core logger.
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>

#include "codec_family/codec_family.h"
#include "mcore/printf_ex.h"

extern "C" {
#include <libavutil/log.h>
}

PRINTF_EX_MODULE("media.channels.codec_family.av_log")

namespace {

// The logger's level of a libav level: errors and worse 1, warnings 2, information 4, verbose and
// debug 5, trace 6.
int64_t level_of(int av_level) {
    if (av_level <= AV_LOG_ERROR) return 1;
    if (av_level <= AV_LOG_WARNING) return 2;
    if (av_level <= AV_LOG_INFO) return 4;
    if (av_level <= AV_LOG_DEBUG) return 5;
    return 6;
}

const char *word_of(int64_t level) {
    switch (level) {
        case 1:
            return "err";
        case 2:
            return "warn";
        case 4:
            return "info";
        default:
            return "debug";
    }
}

// A message may come in pieces (a line without its end): they gather per thread until the line
// ends, and go out at the level of its last piece.
void on_av_log(void *avcl, int av_level, const char *fmt, va_list vl) {
    if (av_level == AV_LOG_QUIET) return;
    const int64_t level = level_of(av_level);
    thread_local std::string pending;
    thread_local int print_prefix = 1;
    if (!MLOG_ON(level)) {
        // Still keep the piece's effect on the prefix: the next line starts afresh.
        if (fmt && *fmt) print_prefix = fmt[std::strlen(fmt) - 1] == '\n';
        pending.clear();
        return;
    }
    char piece[1024];
    av_log_format_line2(avcl, av_level, fmt, vl, piece, sizeof piece, &print_prefix);
    pending += piece;
    if (pending.empty() || pending.back() != '\n') return;
    while (!pending.empty() && (pending.back() == '\n' || pending.back() == '\r')) pending.pop_back();
    const std::string text = printf_ex_escaped(pending.data(), pending.size());
    pending.clear();
    MLOG_T(level, "%s: av_log(%s). %s:%d\n", word_of(level), text.c_str(), MLOG_AT);
}

}  // namespace

void codec_family_av_log_route() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(on_av_log); });
}
