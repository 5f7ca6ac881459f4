/*
 * Turns the XOR-chained key texts of the table into plain PEM strings and hands out pointers into
 * them. The first query with valid parameters runs descramble_all through g_once and fills g_plain
 * for every id; after that g_plain is only read, so concurrent callers need no lock and the
 * returned pointers stay valid.
 */
#include <mutex>
#include <string>

#include "mcore/printf_ex.h"
#include "msigned_record/builtin_pubkey_table.h"
#include "msigned_record/signed_record.h"

PRINTF_EX_MODULE("lib.mlib.msigned_record.builtin_pubkey")

namespace {

// Plain copies made once for all entries: the scrambled table stays read-only, so concurrent
// first queries cannot meet a half-descrambled text.
std::once_flag g_once;
std::string g_plain[builtin_pubkey__count];

void descramble_all() {
    for (int i = 0; i < builtin_pubkey__count; ++i) {
        const builtin_pubkey__entry &e = builtin_pubkey__table[i];
        std::string &out = g_plain[i];
        out.resize(static_cast<size_t>(e.len));
        unsigned char prev = builtin_pubkey__start;
        for (int64_t k = 0; k < e.len; ++k) {
            // The chain runs over stored bytes, not decoded ones: with a start of 0x10, stored
            // 0x3d 0x10 gives 0x2d 0x2d, "--".
            out[static_cast<size_t>(k)] = static_cast<char>(e.text[k] ^ prev);
            prev = e.text[k];
        }
    }
}

}  // namespace

const char *builtin_pubkey_query(int64_t id, int64_t *bits, int64_t *len) {
    if (!bits || !len || id < 0 || id >= builtin_pubkey__count) {
        MLOG_T(1, "err: builtin_pubkey_query(id[%ld], bits[%p], len[%p]) failed with invalid param. %s:%d\n",
               static_cast<long>(id), static_cast<void *>(bits), static_cast<void *>(len), MLOG_AT);
        return nullptr;
    }
    std::call_once(g_once, descramble_all);
    const std::string &text = g_plain[id];
    // PEM text begins with '-', so an empty or garbled entry ends here, before *bits and *len are
    // written.
    if (text.empty() || text[0] != '-') {
        MLOG_T(1, "err: builtin_pubkey_query(id[%ld], bits[%p], len[%p]) failed with not a pem text. %s:%d\n",
               static_cast<long>(id), static_cast<void *>(bits), static_cast<void *>(len), MLOG_AT);
        return nullptr;
    }
    *bits = builtin_pubkey__table[id].bits;
    *len = static_cast<int64_t>(text.size());
    return text.c_str();
}
