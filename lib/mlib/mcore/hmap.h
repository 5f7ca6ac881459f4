// hmap: an owning map over hash_ex. It allocates the items itself, one by one, or, for a map of
// one item size ("fixed"), from blocks that double in slots (up to 100 MiB a block) with a free
// list.
//
// Layout that other layers walk directly: an item is a 64-bit chain link followed by the user
// data, and callers only ever see the user data; the bucket array of `tbl` holds plain item
// addresses (0 for an empty bucket), each chain continuing through the link words; the key
// lies at the key offset within the user data (`tbl->key_pos` = key offset + 8).
#pragma once
#include <cstdint>

#include "mcore/hash_ex.h"

struct hmap {
    hash_ex *tbl;        // buckets owned by the map, not by the table; 2 at the start
    uint64_t fixed;      // non-zero: every item has the same size and comes from blocks
    uint64_t item_size;  // user-data size of a fixed map, set by its first allocation
    uint64_t slots;      // slots allocated so far in a fixed map
    void *blocks;        // allocated blocks, each starting with its link to the next
    void *free_list;     // free slots, each slot's link word pointing at the next free one
};

// New map, or null. Null callbacks: the key is the 64-bit value at `key_offset`.
hmap *hmap_create(hash_ex_value_fn get_value, hash_ex_comp_fn comp, uint64_t fixed, uint64_t key_offset);
// Frees every item still in the table (maps that are not fixed), the buckets, the table, the
// blocks and the map. Items of a map that is not fixed that are not in the table stay with the
// caller. 0, or -1 for null.
int64_t hmap_destroy(hmap *map);
// User data of a new item that is not yet in the table (zero-filled by hmap_calloc), or null.
void *hmap_malloc(hmap *map, uint64_t size);
void *hmap_calloc(hmap *map, uint64_t size);
int64_t hmap_add(hmap *map, void *user_data);
// User data of the first item with the key, or null.
void *hmap_get(hmap *map, const void *key);
// Unlinks the first item with the key and returns its user data (still allocated: give it to
// hmap_free), or null.
void *hmap_del(hmap *map, const void *key);
// Gives back an item that is not in the table. 0 / -1.
int64_t hmap_free(hmap *map, void *user_data);
// Rehashes every item in place after the caller changed keys. 0 / -1.
int64_t hmap_update(hmap *map);
