// The device-list file reader over arbitrary text; what it read renders and reads back the same.
#include <cstdlib>
#include <string_view>

#include "mcore/fuzz_support.h"
#include "app/ipc/MDeviceList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    using ipc::MDeviceList;
    MDeviceList::InfoTable t;
    MDeviceList::parse_file(std::string_view(reinterpret_cast<const char *>(data), size), t);
    if (t.empty()) return 0;
    ipc::Text text = MDeviceList::render_file(t);
    if (!text) std::abort();
    MDeviceList::InfoTable back;
    MDeviceList::parse_file(*text, back);
    if (back.size() != t.size()) std::abort();
    for (const auto &[sn, info] : t) {
        const auto &b = *back.at(sn);
        if (b.maxMsgID != info->maxMsgID || b.minMsgID != info->minMsgID ||
            b.readedMsgID != info->readedMsgID || b.nick.value_or("") != info->nick.value_or("") ||
            b.firmwareVersion.value_or("") != info->firmwareVersion.value_or(""))
            std::abort();
    }
    return 0;
}
