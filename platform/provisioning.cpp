/*
 * Reads the release mode once per object and answers later calls from the cached value.
 */
#include "platform/provisioning.h"

#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("app.platform.provisioning")

namespace platform {

int64_t ProvisioningProfile::release_mode() const {
    // Concurrent first callers wait here until the read is done, so mode_ needs no lock.
    std::call_once(once_, [this] {
        mode_ = read_release_mode();
        MLOG_T(4, "info: provisioning profile release mode [%ld]. %s:%d\n", long(mode_), MLOG_AT);
    });
    return mode_;
}

}  // namespace platform
