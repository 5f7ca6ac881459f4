// A message entry made of any JSON text (and of the nodes inside it).
#include <cstdlib>

#include "mcore/fuzz_support.h"
#include "app/ipc/AlarmInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    json_ptr hold(json_decode(size, reinterpret_cast<const char *>(data)));
    json_object *root = hold.get();
    ipc::AlarmInfo a(root);
    if (a.ns_length.size() < 5) std::abort();
    if (root && (root->type == JSON_OBJECT || root->type == JSON_ARRAY) && root->children) {
        json_object *c = root->children;
        for (uint64_t i = 0; i < root->counts; ++i, c = c->next) ipc::AlarmInfo inner(c);
    }
    return 0;
}
