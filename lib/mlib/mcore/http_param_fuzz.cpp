// Splits arbitrary lines with every flag combination and checks the pairs it keeps.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mcore/fuzz_support.h"
#include "mcore/http.h"
#include "mcore/http_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    if (size < 1) return 0;
    const uint32_t flag = data[0] & 0x7b;  // kind, separators and value mode
    len_str line{size - 1, reinterpret_cast<char *>(const_cast<uint8_t *>(data + 1))};
    http_param *list = nullptr;
    int64_t r = http_param_add_line(&list, &line, flag);
    if (r != 0 && r != -1 && r != -2) __builtin_trap();
    if (list) {
        http_param *p = list;
        uint64_t total = 0;
        do {
            // Decoding never grows a text; both texts are NUL-terminated.
            if (!p->name.len || p->name.data[p->name.len] != 0 || p->value.data[p->value.len] != 0)
                __builtin_trap();
            total += p->name.len + p->value.len;
            if (p->next->prev != p) __builtin_trap();
            if ((flag & 3) && p->kind != (flag & 3)) __builtin_trap();
            if (!(flag & 3) && p->kind != 1 && p->kind != 2) __builtin_trap();
            if (!http_param_get(list, &p->name)) __builtin_trap();
            p = p->next;
        } while (p != list);
        if (total > line.len) __builtin_trap();
    }
    http_param_destroy(list);
    // The unescaper alone, with a buffer of exactly the text's size.
    char buf[512];
    if (line.len <= sizeof(buf)) {
        int64_t n = http_param__unescape(&line, line.len, buf, (data[0] & 0x80) ? '_' : 0);
        if (n > static_cast<int64_t>(line.len)) __builtin_trap();
    }
    return 0;
}
