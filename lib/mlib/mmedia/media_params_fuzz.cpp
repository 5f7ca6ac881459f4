// Parameter texts arrive from tunnel peers and service replies: read any bytes as a text, then
// check that the list's own text reads back into the same pairs and the same text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mcore/fuzz_support.h"
#include "mmedia/media_channel.h"

namespace {

std::vector<std::string> pairs_of(const media_params *p) {
    std::vector<std::string> out;
    const media_param *x = p->params;
    for (uint64_t i = 0; x && i < p->counts; ++i, x = x->next) {
        out.emplace_back(x->key.data, x->key.len);
        out.emplace_back(x->value.data, x->value.len);
    }
    return out;
}

std::string desc_of(media_params *p, size_t room) {
    std::string buf(room, '\0');
    const int64_t n = media_params_2_desc(p, buf.data(), static_cast<int64_t>(room));
    if (n < 0 || static_cast<size_t>(n) >= room || buf[static_cast<size_t>(n)] != '\0') std::abort();
    buf.resize(static_cast<size_t>(n));
    return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    const char *text = reinterpret_cast<const char *>(data);
    media_params *a = media_params_create(size, text);
    if (!a) return 0;
    // Every pair of the text takes at most its key, "=", two bytes per value byte and CR LF.
    const size_t room = 2 * size + 3 * a->counts + 8;
    const std::string desc = desc_of(a, room);
    media_params *b = media_params_create(desc.size(), desc.data());
    if (!b || pairs_of(a) != pairs_of(b) || desc_of(b, room) != desc) std::abort();

    media_params *c = media_params_dup(a);
    if (!c || pairs_of(c) != pairs_of(a)) std::abort();
    // Every key is found; removing it lowers the count by one.
    for (const media_param *x = b->params; b->counts;) {
        const std::string key(x->key.data, x->key.len);
        if (!media_params_get(c, key.size(), key.data())) std::abort();
        media_params_get_int(c, key.size(), key.data(), 0);
        const uint64_t before = b->counts;
        if (media_params_set(b, key.size(), key.data(), 0, nullptr) != 0 || b->counts != before - 1)
            std::abort();
        x = b->params;
    }
    media_params_destroy(c);
    media_params_destroy(b);
    media_params_destroy(a);
    return 0;
}
