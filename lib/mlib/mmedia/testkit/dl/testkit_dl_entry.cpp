// A channel family built as a shared library, loaded by file name: its entry appends the type of
// every event it gets to testkit_dl_events ("create,start,stop,destroy,").
#include <cstring>

#include "mmedia/media_channel.h"

extern "C" {

char testkit_dl_events[256];

int64_t media_factory_entry(media_factory *, media_event *event) {
    const size_t used = std::strlen(testkit_dl_events);
    const size_t n = event->type.data ? event->type.len : 0;
    if (used + n + 2 < sizeof testkit_dl_events) {
        std::memcpy(testkit_dl_events + used, event->type.data, n);
        testkit_dl_events[used + n] = ',';
        testkit_dl_events[used + n + 1] = '\0';
    }
    return 0;
}
}
