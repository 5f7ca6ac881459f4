// The agent's handling of queue replies over arbitrary texts. The first byte chooses the reply
// kind: even, a pick's reply (its reading and pacing, the filter, the queue's own replies and the
// pushed items, which update the listed cameras and reach a screen); odd, a device-list reply
// (the list rebuilt from "devs"). Nothing leaves the process: the platform's URL loader refuses
// every transfer, so thumbnail and logo tasks fail at once.
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "mcore/fuzz_support.h"
#include "app/ipc/TAVUAgent.h"

namespace {

struct RefuseAll final : platform::UrlLoader {
    platform::UrlResponse get(const platform::UrlRequest &) override {
        platform::UrlResponse r;
        r.error = platform::UrlError::connect;
        return r;
    }
};

struct Listener final : ipc::TAVUAgentDelegate {
    size_t heard = 0;
    bool respondsTo(ipc::TAVUCallback) const override { return true; }
    void TAVU_MMQInfo(const ipc::AlarmInfoPtr &info) override { heard += info->sn.size(); }
    void TAVU_DeviceList(ipc::MDeviceList &list) override { heard += size_t(list.counts()); }
};

// The agent's home: a folder of this process's own, removed when the process ends.
char g_home[] = "/tmp/ipc_push_fuzz_XXXXXX";
const char *scratch_home() {
    if (!mkdtemp(g_home)) return nullptr;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_home, ec);
    });
    return g_home;
}

struct Env {
    std::unique_ptr<platform::Platform> p;
    platform::RunLoop *loop = nullptr;
    std::shared_ptr<ipc::TAVUAgent> agent;
    std::shared_ptr<Listener> screen = std::make_shared<Listener>();

    Env() {
        const char *home = scratch_home();
        platform::PlatformParts parts;
        parts.clock = std::make_unique<platform::ManualClock>();
        parts.paths =
            std::make_unique<platform::DirPaths>(home ? home : "/tmp/ipc_push_fuzz", "/nonexistent");
        parts.url_loader = std::make_unique<RefuseAll>();
        auto l = std::make_unique<platform::RunLoop>(*parts.clock);
        loop = l.get();
        parts.main_loop = std::move(l);
        p = std::make_unique<platform::Platform>(std::move(parts));
        p->defaults().set_bool("srvSpv", true);
        agent = ipc::TAVUAgent::create(*p);
        agent->addRegTask(screen);
    }

    void list(const char *sn) {
        if (agent->devList().getDevice(sn)) return;
        auto d = std::make_shared<ipc::MDevice>();
        d->serialNumber = sn;
        d->setStatus("online");
        agent->devList().addDevice(d);
    }
};

Env &env() {
    static Env *e = new Env();  // kept to the end of the process
    return *e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    if (size == 0) return 0;
    Env &e = env();
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    ipc::MJsonMsgPtr msg = e.agent->utils()->dataToMsg(text);
    if ((data[0] & 1) == 0) {
        e.list("c1");
        e.list("c2");
        ipc::MMQPickReading r = ipc::MJsonMsgAgent::readPickReply(msg.get());
        if (r.kind == ipc::MMQPickReading::ack && r.failure && r.pickAtOnce && r.result && r.result->empty())
            abort();  // an empty result is a good acknowledgement
        ipc::MJsonMsgAgent::checkField("sn", "c1", msg->data());
        e.agent->onMMQ(msg);
        e.agent->onMMQRsp(msg);
    } else {
        e.agent->onccm_devs_getRet(msg);
    }
    // Thumbnail tasks started by a list end here: their main-thread steps are given up.
    e.agent->operation().cancel_all();
    e.agent->operation().wait_idle(5000);
    e.loop->pump();
    return 0;
}
