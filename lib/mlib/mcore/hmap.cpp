/*
 * Wraps a hash_ex table in a map that allocates its own items and owns the bucket array. Callers
 * hold pointers to user data, and the functions step 8 bytes back to reach the link word in front
 * of it. That word serves twice: it chains items in the table, and it chains free slots of a fixed
 * map. An item therefore goes through hmap_malloc, hmap_add, hmap_del and hmap_free in that order.
 * Buckets grow during allocation, not during the add.
 */
#include "mcore/hmap.h"

#include <cstdlib>
#include <cstring>

#include "mcore/printf_ex.h"

// The map's messages go to the log whatever the module levels are.
#define HMAP_LOG(text) printf_ex_log("err: " text " %s:%d\r\n", MLOG_AT)

namespace {

constexpr uint64_t kBlockCap = 0x6400000;  // 100 MiB

// Link word plus the user data rounded up to 8 bytes, so that link words stay aligned in a block:
// a size of 20 gives 8 + 24 = 32.
inline uint64_t hmap__stride(const hmap *map) {
    return 8 + ((map->item_size + 7) & ~uint64_t(7));
}

inline uint64_t hmap__link(const char *item) {
    uint64_t v;
    std::memcpy(&v, item, 8);
    return v;
}

inline void hmap__set_link(char *item, uint64_t v) {
    std::memcpy(item, &v, 8);
}

// Rehashes the table into a new array of `n` buckets; the old array is freed on success.
bool hmap__rebucket(hmap *map, uint64_t n) {
    auto *nb = static_cast<uint64_t *>(std::calloc(n, sizeof(uint64_t)));
    if (!nb) {
        HMAP_LOG("malloc failed.");
        return false;
    }
    // Remembered before the update, which makes the table point to the new array; it can be freed
    // only after the items have been moved out of it.
    uint64_t *old = map->tbl->buckets;
    if (hash_ex_update(map->tbl, nb, n)) {
        HMAP_LOG("hash_ex_update failed.");
        std::free(nb);
        return false;
    }
    std::free(old);
    return true;
}

// A fixed map out of free slots: one more block with as many slots as the map has (the first
// has two), capped at 100 MiB; the buckets grow to the new slot count.
bool hmap__grow_fixed(hmap *map) {
    const uint64_t stride = hmap__stride(map);
    uint64_t k = map->slots ? map->slots : 2;
    // Keeps the block header and its slots within the cap. With 4 MiB items the stride is 4194312
    // bytes, 24 slots fit, and a doubling to 32 is cut to 24.
    if (k > (kBlockCap - 8) / stride) k = (kBlockCap - 8) / stride;
    // The first block has two slots even when they exceed the cap, matching the two buckets made
    // by hmap_create.
    if (!map->slots) k = 2;
    // An item larger than the cap makes the division above give 0; such a map then grows by one
    // slot at a time.
    if (!k) k = 1;
    if (k > (UINT64_MAX - 8) / stride) {
        HMAP_LOG("malloc failed.");
        return false;
    }
    char *block = static_cast<char *>(std::malloc(8 + k * stride));
    if (!block) {
        HMAP_LOG("malloc failed.");
        return false;
    }
    // Done before the block is linked in, so a failure can drop the block and leave the slot count
    // and free list untouched. The first block skips this, as the buckets already number two.
    if (map->slots && !hmap__rebucket(map, map->slots + k)) {
        std::free(block);
        return false;
    }
    std::memcpy(block, &map->blocks, sizeof(void *));
    map->blocks = block;
    // The block's last slot ends up first on the free list.
    for (uint64_t i = 0; i < k; ++i) {
        char *slot = block + 8 + i * stride;
        hmap__set_link(slot, reinterpret_cast<uint64_t>(map->free_list));
        map->free_list = slot;
    }
    map->slots += k;
    return true;
}

}  // namespace

hmap *hmap_create(hash_ex_value_fn get_value, hash_ex_comp_fn comp, uint64_t fixed, uint64_t key_offset) {
    auto *map = static_cast<hmap *>(std::calloc(1, sizeof(hmap)));
    if (!map) {
        HMAP_LOG("calloc failed.");
        return nullptr;
    }
    map->tbl = static_cast<hash_ex *>(std::malloc(sizeof(hash_ex)));
    auto *buckets = static_cast<uint64_t *>(std::calloc(2, sizeof(uint64_t)));
    if (!map->tbl || !buckets) {
        HMAP_LOG("malloc failed.");
        std::free(buckets);
        std::free(map->tbl);
        std::free(map);
        return nullptr;
    }
    // The link is at position 0 of an item and the key 8 bytes behind its user-data offset; the
    // null base makes positions plain addresses.
    if (hash_ex_init(map->tbl, buckets, 2, get_value, comp, 0, key_offset + 8, nullptr, nullptr)) {
        HMAP_LOG("hash_ex_init failed.");
        std::free(buckets);
        std::free(map->tbl);
        std::free(map);
        return nullptr;
    }
    map->fixed = fixed;
    return map;
}

int64_t hmap_destroy(hmap *map) {
    if (!map) {
        HMAP_LOG("param invalid.");
        return -1;
    }
    hash_ex *tbl = map->tbl;
    // Items of a fixed map lie inside the blocks and must not be freed singly.
    if (!map->fixed) {
        for (uint64_t i = 0; i < tbl->bucket_counts; ++i) {
            for (uint64_t pos = tbl->buckets[i]; pos;) {
                char *item = reinterpret_cast<char *>(pos);
                // The link is read before the item that holds it is freed.
                pos = hmap__link(item);
                std::free(item);
            }
        }
    }
    std::free(tbl->buckets);
    std::free(tbl);
    for (char *b = static_cast<char *>(map->blocks); b;) {
        char *next;
        std::memcpy(&next, b, sizeof next);
        std::free(b);
        b = next;
    }
    std::free(map);
    return 0;
}

void *hmap_malloc(hmap *map, uint64_t size) {
    if (!map) {
        HMAP_LOG("param invalid.");
        return nullptr;
    }
    if (!map->fixed) {
        hash_ex *tbl = map->tbl;
        // Doubling the item count is never zero here, since the map starts with two buckets and so
        // has at least two items when this applies.
        if (tbl->counts >= tbl->bucket_counts && !hmap__rebucket(map, tbl->counts * 2)) return nullptr;
        if (size > UINT64_MAX - 8) {
            HMAP_LOG("malloc failed.");
            return nullptr;
        }
        char *item = static_cast<char *>(std::malloc(8 + size));
        if (!item) {
            HMAP_LOG("malloc failed.");
            return nullptr;
        }
        hmap__set_link(item, 0);
        return item + 8;
    }
    if (!map->slots) {
        if (size > UINT64_MAX / 4) {
            HMAP_LOG("malloc failed.");
            return nullptr;
        }
        map->item_size = size;
        if (!hmap__grow_fixed(map)) {
            // Forgets the size again, so that a later call may still choose another one.
            map->item_size = 0;
            return nullptr;
        }
    } else if (size != map->item_size) {
        HMAP_LOG("Map is fixed, but size of user_data is diffrently.");
        return nullptr;
    } else if (!map->free_list && !hmap__grow_fixed(map)) {
        return nullptr;
    }
    char *slot = static_cast<char *>(map->free_list);
    // Takes the first free slot; its link word names the next, and is then cleared before the slot
    // leaves the list.
    map->free_list = reinterpret_cast<void *>(hmap__link(slot));
    hmap__set_link(slot, 0);
    return slot + 8;
}

void *hmap_calloc(hmap *map, uint64_t size) {
    void *p = hmap_malloc(map, size);
    if (p) std::memset(p, 0, size);
    return p;
}

int64_t hmap_add(hmap *map, void *user_data) {
    if (!map || !user_data) {
        HMAP_LOG("param invalid.");
        return -1;
    }
    if (hash_ex_add(map->tbl, static_cast<char *>(user_data) - 8)) {
        HMAP_LOG("hash_ex_add failed.");
        return -1;
    }
    return 0;
}

void *hmap_get(hmap *map, const void *key) {
    if (!map || !key) {
        HMAP_LOG("param invalid.");
        return nullptr;
    }
    char *item = static_cast<char *>(hash_ex_get(map->tbl, key));
    return item ? item + 8 : nullptr;
}

void *hmap_del(hmap *map, const void *key) {
    if (!map || !key) {
        HMAP_LOG("param invalid.");
        return nullptr;
    }
    char *item = static_cast<char *>(hash_ex_del(map->tbl, key));
    return item ? item + 8 : nullptr;
}

int64_t hmap_free(hmap *map, void *user_data) {
    if (!map || !user_data) {
        HMAP_LOG("param invalid.");
        return -1;
    }
    // The item must already be out of the table: its link word is overwritten or freed here, which
    // would cut a live chain.
    char *item = static_cast<char *>(user_data) - 8;
    if (map->fixed) {
        hmap__set_link(item, reinterpret_cast<uint64_t>(map->free_list));
        map->free_list = item;
    } else {
        std::free(item);
    }
    return 0;
}

int64_t hmap_update(hmap *map) {
    if (!map) {
        HMAP_LOG("param invalid.");
        return -1;
    }
    // Passing the current array rehashes in place, so nothing is allocated.
    if (hash_ex_update(map->tbl, map->tbl->buckets, map->tbl->bucket_counts)) {
        HMAP_LOG("hash_ex_update failed.");
        return -1;
    }
    return 0;
}
