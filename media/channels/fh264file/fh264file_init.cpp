// The family data and the test seam.
#include <cstdio>
#include <new>

#include "fh264file/_fh264file.h"
#include "mcore/printf_ex.h"
#include "mmedia/media_internal.h"

// Allocates the family's data when the factory gets "create" and frees it on "destroy", leaving
// obj.data null afterwards.
PRINTF_EX_MODULE("media.channels.fh264file.fh264file_init")

int64_t fh264file_factory_on_create(media_factory *factory, media_event *event) {
    if (!factory) return -1;
    // The parentheses zero the struct, so both class pointers are null until registration fills
    // them; a "destroy" after a half-done "create" can tell which class was made.
    auto *fd = new (std::nothrow) fh264file_factory_data();
    if (!fd) {
        MLOG_T(
            1,
            "err: fh264file_factory_on_create(factory[%p], event[%s]) failed when malloc(%d) factory data. "
            "%s:%d\n",
            static_cast<void *>(factory), media__event_str(event).s,
            static_cast<int>(sizeof(fh264file_factory_data)), MLOG_AT);
        return -1;
    }
    factory->obj.data = fd;
    return 0;
}

int64_t fh264file_factory_on_destroy(media_factory *factory, media_event *) {
    // With no factory there is nothing to free, so this counts as success, unlike in "create".
    if (!factory) return 0;
    // The classes are the module's: it destroys them.
    delete static_cast<fh264file_factory_data *>(factory->obj.data);
    factory->obj.data = nullptr;
    return 0;
}
