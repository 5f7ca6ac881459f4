// hash_ex: an intrusive chained hash table. The caller's records carry the chain link and the
// key; the table holds only the bucket array. Positions are relative to `base_addr` (or plain
// addresses when it is null), so a table can index records inside one relocatable block.
#pragma once
#include <cstdint>

// Hash of the key at `key` (the item's key position when looking items up).
typedef uint64_t (*hash_ex_value_fn)(const void *key, void *ref);
// 0 when the looked-for key equals the item's key.
typedef int64_t (*hash_ex_comp_fn)(const void *key, const void *item_key, void *ref);

struct hash_ex {
    char tag[8];             // "hash    "
    uint64_t owns_buckets;   // 1: the table allocated its buckets and resizes itself
    uint64_t update_counts;  // rehashes done
    uint64_t key_pos;        // byte position of the key inside an item
    uint64_t next_pos;       // byte position of the 64-bit chain link inside an item
    uint64_t bucket_counts;
    uint64_t *buckets;           // per bucket: position of its first item, 0 when empty
    uint64_t counts;             // items in the table
    hash_ex_value_fn get_value;  // null: the key is the 64-bit value at key_pos
    hash_ex_comp_fn comp;        // null: the 64-bit values are compared
    void *base_addr;
    void *ref;  // passed to both callbacks
};

// Clears the record and the bucket array and sets the tag; null `buckets` makes the table
// allocate (and own) an array of `bucket_counts`. 0, or -1 for a null record, 0 buckets or no
// memory.
int64_t hash_ex_init(hash_ex *tbl, uint64_t *buckets, uint64_t bucket_counts, hash_ex_value_fn get_value,
                     hash_ex_comp_fn comp, uint64_t next_pos, uint64_t key_pos, void *base_addr, void *ref);
// Puts the item at the front of its bucket (equal keys are allowed). A table that owns its
// buckets then resizes to 4 * floor(3 * counts / 8) + 13 buckets when that is below half or
// above the current count. 0 (also when such a resize fails), or -1 for a bad table or item.
int64_t hash_ex_add(hash_ex *tbl, void *item);
// First item with the key in chain order, or null.
void *hash_ex_get(hash_ex *tbl, const void *key);
// Unlinks the first item with the key (its link cleared) and returns it, or null.
void *hash_ex_del(hash_ex *tbl, const void *key);
// Results of hash_ex_update (the others fail with HASH_EX_ERR_PARAM).
enum : int64_t {
    HASH_EX_ERR_PARAM = -1,   // bad arguments, or a table that owns its buckets
    HASH_EX_ERR_MEMORY = -2,  // no memory
    HASH_EX_ERR_ITEM = -3,    // a corrupt table (an item below the base address); then unusable
    HASH_EX_ERR_COUNTS = -4,  // a corrupt table (the items found differ from its count); then unusable
};
// Moves every item into `buckets` (which may be the current array) for a table whose buckets
// the caller owns; the caller frees a replaced array. 0, or a HASH_EX_ERR_* code.
int64_t hash_ex_update(hash_ex *tbl, uint64_t *buckets, uint64_t bucket_counts);

// Callbacks for keys of type len_str.
uint64_t hash_ex_len_str_value(const void *key, void *ref);
int64_t hash_ex_len_str_comp(const void *key, const void *item_key, void *ref);
