// printf_ex internals, for printf_ex.cpp and its tests only.
#pragma once
#include <cstdint>

// Converts a switch value: optional "-", then "0x"/"0X" and hexadecimal digits, or decimal
// digits up to an optional "."; anything else gives 0 (logged) and the result -1.
int64_t printf_ex__str2num(const char *start, const char *end, int64_t *out);
