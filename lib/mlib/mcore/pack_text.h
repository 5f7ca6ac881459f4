// Small text conversions used throughout the media half. Texts are given as a start and an
// end pointer (or a length) and need no NUL.
#pragma once
#include <cstdint>

// The "date" value of a record: year, then month, day, hour, minute, second and a zero byte.
struct pack_date {
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint8_t zero;
};
static_assert(sizeof(pack_date) == 8);

// Optional sign, then "0x"/"0X" and hexadecimal digits, or decimal digits up to the end or a
// "." (the fraction is dropped). An empty text is 0. The value wraps in 64 bits.
// 0, or -1 (and *out 0) for any other character.
int64_t pack_str2long(const char *text, const char *end, int64_t *out);
// Dotted IPv4 text, four parts of 0..255 (decimal or "0x" hexadecimal), into out[4] in text
// order. 0, or -1 with `out` untouched.
int64_t pack_str2ip(const char *text, const char *end, uint8_t out[4]);
// Year, month, day, hour, minute and second, each ending at " ", "-", ":", "T" or the end of the
// text ("2015-03-07 08:05:03", "2015-3-7T8:5:3"). 0, or -1 with `out` untouched.
int64_t pack_str2date(const char *text, const char *end, pack_date *out);
// Decimal text of a 32-bit value and a NUL (at most 12 bytes). Result: characters written.
int64_t pack_int2str(char *out, int32_t value);
// Pairs of hexadecimal digits into at most `buf_size` bytes; a NUL follows when there is room.
// A non-hex digit stops the conversion. -1 when two or more characters are left unconverted,
// else the byte count (a lone last character is ignored).
int64_t pack_hex2bin(void *buf, int64_t buf_size, const char *hex, int64_t hex_len);
// Lower-case hexadecimal text of `len` bytes, a NUL when there is room. -1 when `buf_size` is
// below 2 * len; else 2 * len.
int64_t pack_bin2hex(char *buf, int64_t buf_size, const void *data, int64_t len);
