/*
 * Keeps items in a chained hash table whose links live inside the items themselves, at `next_pos`.
 * Buckets and links hold positions, with 0 as the end of a chain. Add, get and del take the key's
 * value modulo the bucket count and work on that one chain. A table set up without a bucket array
 * owns one and checks its size after an add or a delete; with a caller's array the size changes
 * through hash_ex_update, and both ways share one rebuild. hash_ex_init has to come first, and
 * nothing here takes a lock.
 */
#include "mcore/hash_ex.h"

#include <cstdlib>
#include <cstring>

#include "mcore/len_str.h"
#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mcore.hash_table")

namespace {

constexpr char kTag[8] = {'h', 'a', 's', 'h', ' ', ' ', ' ', ' '};

// The worker behind hash_ex_update (also for owning tables, which hash_ex_update refuses).
int64_t hash__ex_update(hash_ex *tbl, uint64_t *buckets, uint64_t bucket_counts);

inline bool hash__ok(const hash_ex *tbl) {
    return tbl && std::memcmp(tbl->tag, kTag, 8) == 0;
}
// First bytes of the tag for the messages ("" for a null table).
inline const char *hash__tag(const hash_ex *tbl) {
    return tbl ? tbl->tag : "";
}

inline char *hash__item(const hash_ex *tbl, uint64_t pos) {
    return tbl->base_addr ? static_cast<char *>(tbl->base_addr) + pos : reinterpret_cast<char *>(pos);
}

// The inverse of hash__item: with a base of 0x1000 an item at 0x1040 has position 0x40; without a
// base the position is the address. An item at the base itself gets 0, the end mark.
inline uint64_t hash__pos(const hash_ex *tbl, const void *item) {
    return tbl->base_addr
               ? static_cast<uint64_t>(static_cast<const char *>(item) - static_cast<char *>(tbl->base_addr))
               : reinterpret_cast<uint64_t>(item);
}

inline uint64_t hash__link(const hash_ex *tbl, const char *item) {
    uint64_t v;
    std::memcpy(&v, item + tbl->next_pos, 8);
    return v;
}

inline void hash__set_link(const hash_ex *tbl, char *item, uint64_t v) {
    std::memcpy(item + tbl->next_pos, &v, 8);
}

inline uint64_t hash__value(const hash_ex *tbl, const void *key) {
    if (tbl->get_value) return tbl->get_value(key, tbl->ref);
    uint64_t v;
    std::memcpy(&v, key, 8);
    return v;
}

// The comparer gets the searched key first and the item's key second. Keys it calls equal must
// also have equal hash values, or the search looks in another bucket.
inline bool hash__equal(const hash_ex *tbl, const void *key, const char *item) {
    const void *ik = item + tbl->key_pos;
    if (tbl->comp) return tbl->comp(key, ik, tbl->ref) == 0;
    return std::memcmp(key, ik, 8) == 0;
}

// Owning tables follow their item count: 4 * floor(3n / 8) + 13 buckets, changed when that is
// above the current count or below half of it.
void hash__ex_try_resize(hash_ex *tbl) {
    if (!tbl->owns_buckets) return;
    // With 100 items 3 * 100 / 8 is 37, so n = 4 * 37 + 13 = 161. From 161 buckets the table
    // shrinks at 45 items, where n is 77 and 154 < 161; at 46, n is 81 and 162 is not below. This
    // gap avoids rebuilding back and forth around one size.
    const uint64_t n = 4 * (3 * tbl->counts / 8) + 13;
    if (!(n * 2 < tbl->bucket_counts || n > tbl->bucket_counts)) return;
    uint64_t *old = tbl->buckets;
    auto *nb = static_cast<uint64_t *>(std::calloc(n, sizeof(uint64_t)));
    if (!nb || hash__ex_update(tbl, nb, n)) {
        MLOG(1, "err: hash__ex__try_update(tbl[%p], new_buckets_counts[%ld]) failed. %s:%d\r\n",
             static_cast<void *>(tbl), static_cast<long>(n), MLOG_AT);
        std::free(nb);
        return;
    }
    std::free(old);
}

// Walks the chain of `key`'s bucket; `prev_link` gets the place that points at the match.
char *hash__find(hash_ex *tbl, const void *key, char **prev) {
    const uint64_t b = hash__value(tbl, key) % tbl->bucket_counts;
    *prev = nullptr;
    uint64_t steps = 0;
    for (uint64_t pos = tbl->buckets[b]; pos; ++steps) {
        if (steps > tbl->counts) return nullptr;  // a longer chain than items: corrupt, stop
        char *item = hash__item(tbl, pos);
        // A null `*prev` here means that the match is the first of its bucket; hash_ex_del relies
        // on it.
        if (hash__equal(tbl, key, item)) return item;
        *prev = item;
        pos = hash__link(tbl, item);
    }
    return nullptr;
}

}  // namespace

int64_t hash_ex_init(hash_ex *tbl, uint64_t *buckets, uint64_t bucket_counts, hash_ex_value_fn get_value,
                     hash_ex_comp_fn comp, uint64_t next_pos, uint64_t key_pos, void *base_addr, void *ref) {
    const char *why = nullptr;
    if (!tbl || !bucket_counts) why = "invalid param";
    uint64_t *own = nullptr;
    if (!why && !buckets) {
        own = static_cast<uint64_t *>(std::calloc(bucket_counts, sizeof(uint64_t)));
        if (!own) why = "malloc fail";
    }
    if (why) {
        MLOG(1,
             "err: hash_ex_init(tbl[%p], buckets[%p], bucket_counts[%ld], get_value[%p], comp[%p], "
             "hahs_next_pos[%ld], "
             "key_pos[%ld], base_addr[%p], ref[%p]) %s. %s:%d\r\n",
             static_cast<void *>(tbl), static_cast<void *>(buckets), static_cast<long>(bucket_counts),
             reinterpret_cast<void *>(get_value), reinterpret_cast<void *>(comp), static_cast<long>(next_pos),
             static_cast<long>(key_pos), base_addr, ref, why, MLOG_AT);
        return HASH_EX_ERR_PARAM;
    }
    std::memset(tbl, 0, sizeof *tbl);
    std::memcpy(tbl->tag, kTag, 8);
    if (own) {
        buckets = own;
        tbl->owns_buckets = 1;
    } else {
        std::memset(buckets, 0, bucket_counts * sizeof(uint64_t));
    }
    tbl->buckets = buckets;
    tbl->bucket_counts = bucket_counts;
    tbl->get_value = get_value;
    tbl->comp = comp;
    tbl->next_pos = next_pos;
    tbl->key_pos = key_pos;
    tbl->base_addr = base_addr;
    tbl->ref = ref;
    return 0;
}

// Pushes the item in front of its chain without looking for an equal key, so of two equal keys the
// later one is found first. A rebuild reverses the order of items that stay together, and then the
// earlier one is.
int64_t hash_ex_add(hash_ex *tbl, void *item) {
    // An item at position 0 would read as the end of a chain: it cannot be stored.
    if (!hash__ok(tbl) || !item || !hash__pos(tbl, item)) {
        MLOG(1, "err: hash_ex_add(tbl[%p{%4.4s}], itemkey[%p]) failed with invalid param. %s:%d\r\n",
             static_cast<void *>(tbl), hash__tag(tbl), item, MLOG_AT);
        return HASH_EX_ERR_PARAM;
    }
    char *it = static_cast<char *>(item);
    const uint64_t b = hash__value(tbl, it + tbl->key_pos) % tbl->bucket_counts;
    hash__set_link(tbl, it, tbl->buckets[b]);
    tbl->buckets[b] = hash__pos(tbl, it);
    ++tbl->counts;
    // The item has to be linked and counted by now, because a resize checks the number of items it
    // finds against `counts`.
    hash__ex_try_resize(tbl);
    return 0;
}

void *hash_ex_get(hash_ex *tbl, const void *key) {
    if (!hash__ok(tbl) || !key) {
        MLOG(1, "err: hash_ex_get(tbl[%p{%4.4s}], key[%p]) invalid param. %s:%d\r\n",
             static_cast<void *>(tbl), hash__tag(tbl), key, MLOG_AT);
        return nullptr;
    }
    char *prev;
    return hash__find(tbl, key, &prev);
}

void *hash_ex_del(hash_ex *tbl, const void *key) {
    if (!hash__ok(tbl) || !key) {
        MLOG(1, "err: hash_ex_del(tbl[%p{%4.4s}], key[%p]) failed with invalid param. %s:%d\r\n",
             static_cast<void *>(tbl), hash__tag(tbl), key, MLOG_AT);
        return nullptr;
    }
    char *prev;
    char *item = hash__find(tbl, key, &prev);
    if (!item) return nullptr;
    const uint64_t next = hash__link(tbl, item);
    if (prev)
        hash__set_link(tbl, prev, next);
    else
        tbl->buckets[hash__value(tbl, key) % tbl->bucket_counts] = next;
    hash__set_link(tbl, item, 0);
    --tbl->counts;
    hash__ex_try_resize(tbl);
    return item;
}

int64_t hash_ex_update(hash_ex *tbl, uint64_t *buckets, uint64_t bucket_counts) {
    // Owning tables are refused: the rebuild would put the caller's array in place of the table's
    // own, and a later resize would pass it to free().
    if (!hash__ok(tbl) || !buckets || !bucket_counts || tbl->owns_buckets) {
        MLOG(1,
             "err: hash_ex_update(tbl[%p{%4.4s}], buckets[%p], bucket_counts[%ld]) invalid param. %s:%d\r\n",
             static_cast<void *>(tbl), hash__tag(tbl), static_cast<void *>(buckets),
             static_cast<long>(bucket_counts), MLOG_AT);
        return HASH_EX_ERR_PARAM;
    }
    return hash__ex_update(tbl, buckets, bucket_counts);
}

namespace {

int64_t hash__ex_update(hash_ex *tbl, uint64_t *buckets, uint64_t bucket_counts) {
    uint64_t *old = tbl->buckets;
    const uint64_t old_counts = tbl->bucket_counts;
    uint64_t *tmp = nullptr;
    // The same array may be given again with another count. Clearing it would wipe the chain
    // heads, so they are copied first. A different array must not overlap the old one.
    if (buckets == old) {
        tmp = static_cast<uint64_t *>(std::malloc(old_counts * sizeof(uint64_t)));
        if (!tmp) {
            MLOG(1,
                 "err: hash__ex_update(tbl[%p{%4.4s}], buckets[%p], bucket_counts[%ld]) failed when "
                 "malloc(%ld) temp "
                 "buckets. %s:%d\r\n",
                 static_cast<void *>(tbl), tbl->tag, static_cast<void *>(buckets),
                 static_cast<long>(bucket_counts), static_cast<long>(old_counts * sizeof(uint64_t)), MLOG_AT);
            return HASH_EX_ERR_MEMORY;
        }
        std::memcpy(tmp, old, old_counts * sizeof(uint64_t));
        old = tmp;
    }
    std::memset(buckets, 0, bucket_counts * sizeof(uint64_t));
    const uintptr_t base = reinterpret_cast<uintptr_t>(tbl->base_addr);
    uint64_t found = 0;
    // Both loops stop once one item more than `counts` is found, so a chain that runs in a circle
    // still ends and is reported as a mismatch below.
    for (uint64_t i = 0; i < old_counts && found <= tbl->counts; ++i) {
        for (uint64_t pos = old[i]; pos && found <= tbl->counts;) {
            // An item below the base has a position that wraps: with base 0x1000 and an item at
            // 0xFC0 it is 2^64 - 0x40, and the sum comes out as 0xFC0, less than the base.
            if (base && base + pos < base) {
                MLOG(1,
                     "err: hash__ex_update(tbl[%p{%4.4s}], buckets[%p], bucket_counts[%ld]) failed meet "
                     "invalid "
                     "item[%p](<base_addr[%p]). %s:%d\r\n",
                     static_cast<void *>(tbl), tbl->tag, static_cast<void *>(buckets),
                     static_cast<long>(bucket_counts), reinterpret_cast<void *>(base + pos), tbl->base_addr,
                     MLOG_AT);
                std::free(tmp);
                return HASH_EX_ERR_ITEM;
            }
            char *item = hash__item(tbl, pos);
            // Read before the link is overwritten, or the rest of the old chain would be lost.
            const uint64_t next = hash__link(tbl, item);
            const uint64_t b = hash__value(tbl, item + tbl->key_pos) % bucket_counts;
            hash__set_link(tbl, item, buckets[b]);
            buckets[b] = pos;
            ++found;
            pos = next;
        }
    }
    std::free(tmp);
    if (found != tbl->counts) {
        MLOG(1,
             "err: hash__ex_update(tbl[%p{%4.4s}], buckets[%p], bucket_counts[%ld]) failed hash counts[%ld "
             "!= %ld] not "
             "match. %s:%d\r\n",
             static_cast<void *>(tbl), tbl->tag, static_cast<void *>(buckets),
             static_cast<long>(bucket_counts), static_cast<long>(found), static_cast<long>(tbl->counts),
             MLOG_AT);
        return HASH_EX_ERR_COUNTS;
    }
    tbl->buckets = buckets;
    tbl->bucket_counts = bucket_counts;
    ++tbl->update_counts;
    return 0;
}

}  // namespace

// For "ab" the first byte gives 97 + 31 = 128, the second 128 * 16 + 98 + 62 = 2208. Arithmetic is
// modulo 2^32, and an empty string or a null pointer gives 0.
uint64_t hash_ex_len_str_value(const void *key, void *) {
    const auto *s = static_cast<const len_str *>(key);
    if (!s || !s->len || !s->data) return 0;
    uint32_t h = 0;
    for (uint64_t i = 1; i <= s->len; ++i) {
        uint32_t t = (h << 4) + static_cast<uint8_t>(s->data[i - 1]);
        const uint32_t g = t & 0xF0000000u;
        // Folds the top four bits back in, which the next shift would drop: t = 0x12345678 has g =
        // 0x10000000, and clearing that and mixing in 0x10 gives 0x02345668.
        if (g) t = t ^ g ^ (g >> 24);
        h = t + 31u * static_cast<uint32_t>(i);
    }
    return h;
}

// 1 stands for any difference and implies no order. Two empty strings are equal even with null
// data pointers, in keeping with the value 0 that the hash gives them.
int64_t hash_ex_len_str_comp(const void *key, const void *item_key, void *) {
    const auto *a = static_cast<const len_str *>(key);
    const auto *b = static_cast<const len_str *>(item_key);
    if (!a || !b || a->len != b->len) return 1;
    if (!a->len) return 0;
    return (a->data && b->data && std::memcmp(a->data, b->data, a->len) == 0) ? 0 : 1;
}
