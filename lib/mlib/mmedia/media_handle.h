// Registry of live handles, shared by the channel families.
//
// Whatever reaches a family as a number (a value of a parameter text, the user word of a tunnel
// callback) is never taken as an address: the owner of the memory registers it here and hands on
// the id; the receiver looks the id up on use. An id that was never given, that was dropped, or
// that names something of another kind reaches no memory: the lookup gives null.
//
// An entry holds a kind, a pointer, an optional size and an optional channel. The channel is held
// (its record stays in memory) for as long as the entry lives, and a lookup may hand it back held
// as well, so that a callback of another thread can run a routine in that channel. Ids count up
// from 1 and are never given twice in a process.
//
// Kinds are 64-bit numbers made of a family's four letters and a number (media_handle_kind), so
// that every family picks its own without a list shared by all of them. The kinds every family
// may use are below.
//
// Thread safety: every function may be called from any thread, with or without a channel lock
// (the registry's own lock is taken last and briefly; the global media lock is taken only to hold
// or release a channel, never with the registry's lock held). The registry keeps what a pointer
// points to alive no more than a number would: an owner drops its id before it frees the memory,
// and a user that got the pointer uses it only while the owner cannot free it (typically inside
// the owner's own call).
#pragma once
#include <cstdint>

struct media_channel;
struct media_params;

// The family part of a kind: four characters in the top 32 bits.
constexpr uint64_t media_handle_family(const char (&family)[5]) {
    return (uint64_t(uint8_t(family[0])) << 56) | (uint64_t(uint8_t(family[1])) << 48) |
           (uint64_t(uint8_t(family[2])) << 40) | (uint64_t(uint8_t(family[3])) << 32);
}
// A kind of a family: its four characters and a number of the family's own.
constexpr uint64_t media_handle_kind(const char (&family)[5], uint32_t n) {
    return media_handle_family(family) | n;
}

// A completion callback: `ptr` names a media_handle_callback_rec owned by whoever registered it.
// A channel that is given the id in a parameter calls fn(user, channel, text) when the event the
// parameter names happens (with no lock of the graph held).
inline constexpr uint64_t media_handle_callback = media_handle_kind("hndl", 1);
struct media_handle_callback_rec {
    int64_t (*fn)(void *user, media_channel *channel, const char *text);
    void *user;
};
// Bytes handed to a channel by a control: registered with their length (media_handle_put_sized);
// the channel reads no more than that length.
inline constexpr uint64_t media_handle_bytes = media_handle_kind("hndl", 2);

// Registers `ptr` (may be null: the id names nothing until media_handle_set gives it a pointer)
// under `kind`, holding `channel` when given. The new id, or 0 when memory runs out (nothing is
// held then).
uint64_t media_handle_put(uint64_t kind, void *ptr, media_channel *channel);
// The same with the size of the memory at `ptr` in bytes.
uint64_t media_handle_put_sized(uint64_t kind, void *ptr, uint64_t size, media_channel *channel);
// The pointer registered under `id` when the entry is of `kind` and its pointer is set, else null.
// With `channel` and a result, *channel gets the entry's channel (null when it has none), held:
// the caller lets it go with media_handle_release_channel.
void *media_handle_get(uint64_t kind, uint64_t id, media_channel **channel);
// As media_handle_get; `size` (optional) gets the registered size (0 when none was given).
void *media_handle_get_sized(uint64_t kind, uint64_t id, uint64_t *size, media_channel **channel);
// Sets the pointer of an entry (nothing for an unknown id).
void media_handle_set(uint64_t id, void *ptr);
// Removes an entry and lets its channel go (nothing for an unknown id).
void media_handle_drop(uint64_t id);
// Lets go of a channel handed back held by media_handle_get.
void media_handle_release_channel(media_channel *channel);
// The pointer of the first entry of `kind` registered with `channel` whose pointer is set and is
// not `skip`, or null. Entries are searched in no particular order.
void *media_handle_find(uint64_t kind, const media_channel *channel, const void *skip);
// The channel of the first entry of `kind` whose pointer is `ptr` (and that has a channel), held
// (media_handle_release_channel lets it go); null when there is none.
media_channel *media_handle_channel_of(uint64_t kind, const void *ptr);
// An id parameter: present, not empty and a valid number (decimal or "0x" hexadecimal, as
// media_params_get_int reads it). False otherwise, *out untouched.
bool media_handle_param(media_params *params, const char *key, uint64_t *out);
// Live entries whose kind belongs to `family` (media_handle_family), or all of them for 0.
uint64_t media_handle_counts(uint64_t family);
