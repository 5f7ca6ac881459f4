// dev_id: device serial numbers. A serial number is the character '1' followed by the binary
// device id in the 32-character alphabet "a".."z", "1".."6" (either case); a camera's own Wi-Fi
// network is named after it.
#pragma once
#include <cstdint>

// Decodes the id of a serial number into buf (a NUL follows when there is room). Result: the
// number of id bytes; -1 for bad parameters (a serial number of 2 characters or fewer
// included); -2 for a serial number that is not valid (another first character, or an id that
// does not fit buf).
int64_t dev_id_from_sn(int64_t sn_len, const char *sn, int64_t buf_size, void *buf);
