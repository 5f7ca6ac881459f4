// Every completion of the agent over arbitrary reply texts. The first byte chooses the completion;
// the rest is the reply's body as the transport hands it over. Each waiting key holds a screen that
// checks what it is told. Nothing leaves the process: the platform's URL loader refuses every
// transfer, so snapshot and thumbnail downloads fail at once.
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "mcore/fuzz_support.h"
#include "app/ipc/TAVUAgent.h"

namespace {

// Answers on the spot with a connect error, so a download task ends without touching the network
// and has no image to hand on. The abort in TAVU_SnapshotDone rests on this.
struct RefuseAll final : platform::UrlLoader {
    platform::UrlResponse get(const platform::UrlRequest &) override {
        platform::UrlResponse r;
        r.error = platform::UrlError::connect;
        return r;
    }
};

// What every screen may rely on, whatever the reply.
struct Checker final : ipc::TAVUAgentDelegate {
    size_t heard = 0;
    // Claims every callback, so the agent has no ground to skip one and each check below can be
    // reached.
    bool respondsTo(ipc::TAVUCallback) const override { return true; }
    void TAVU_LoginDone(bool ok, const ipc::Text &t) override {
        if (ok && t) abort();  // success comes without text
        ++heard;
    }
    // The text must be present either way: empty on failure, filled on success. A missing one
    // aborts even when ok is false.
    void TAVU_PlayDone(bool ok, const ipc::Text &url) override {
        if (!url || ok == url->empty()) abort();  // a URL exactly on success
        ++heard;
    }
    void TAVU_AddDeviceDone(bool ok, const ipc::Text &t) override {
        if (ok == t.has_value()) abort();  // a text exactly on failure
        ++heard;
    }
    void TAVU_ChangePasswordDone(bool ok, const ipc::Text &t) override {
        if (ok == t.has_value()) abort();
        ++heard;
    }
    void TAVU_RegisterDone(bool, const ipc::Text &) override { ++heard; }
    void TAVU_RecoveryPasswordDone(bool, const ipc::Text &) override { ++heard; }
    void TAVU_DelDeviceDone(bool) override { ++heard; }
    void TAVU_SnapshotDone(const platform::ImagePtr &img) override {
        if (img) abort();  // nothing can be downloaded here
        ++heard;
    }
    void TAVU_RecordDone(bool, const ipc::Text &) override { ++heard; }
    // A failure must come with bound false and an empty list. On success bound may be either.
    void TAVU_GetRecordListDone(bool ok, const std::vector<ipc::AlarmInfoPtr> &list, bool bound) override {
        if (!ok && (bound || !list.empty())) abort();
        for (auto &e : list)
            if (e->length == 0) abort();  // recordings without length are dropped
        ++heard;
    }
    // The mirror image of the record list: here a failure must come with bound true, still with an
    // empty list.
    void TAVU_GetInfoListDone(bool ok, const std::vector<ipc::AlarmInfoPtr> &list, bool bound) override {
        if (!ok && (!bound || !list.empty())) abort();
        for (auto &e : list)
            if (e->msg_id == 0) abort();
        ++heard;
    }
    // Looser than TAVU_PlayDone: on failure the text may be missing or empty, but success needs a
    // filled one.
    void TAVU_ReplayDone(bool ok, const ipc::Text &url) override {
        if (ok != (url && !url->empty())) abort();
        ++heard;
    }
    // Parameters come exactly on success, and then there are five of them.
    void TAVU_GetVideoSourceDone(bool ok, const std::optional<ipc::TAVUParams> &params) override {
        if (ok != params.has_value() || (params && params->size() != 5)) abort();
        ++heard;
    }
    void TAVU_SetVideoSourceDone(bool, const ipc::Text &t) override {
        if (!t) abort();
        ++heard;
    }
};

// The agent's home: a folder of this process's own, removed when the process ends.
char g_home[] = "/tmp/ipc_completion_fuzz_XXXXXX";
// mkdtemp writes the final name into g_home itself, which is why that is a writable array and why
// this may run once only: a second call would find no XXXXXX left and fail. Returns null on
// failure, and then no removal is scheduled.
const char *scratch_home() {
    if (!mkdtemp(g_home)) return nullptr;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_home, ec);
    });
    return g_home;
}

// Built once and shared by all inputs, so the camera list and callback table carry over from one
// input to the next. The loop and threads pointers are borrowed; the platform owns both objects.
struct Env {
    std::unique_ptr<platform::Platform> p;
    platform::RunLoop *loop = nullptr;
    platform::SystemThreads *threads = nullptr;
    std::shared_ptr<ipc::TAVUAgent> agent;
    std::shared_ptr<Checker> screen = std::make_shared<Checker>();

    Env() {
        const char *home = scratch_home();
        platform::PlatformParts parts;
        parts.clock = std::make_unique<platform::ManualClock>();
        parts.paths =
            std::make_unique<platform::DirPaths>(home ? home : "/tmp/ipc_completion_fuzz", "/nonexistent");
        parts.url_loader = std::make_unique<RefuseAll>();
        auto t = std::make_unique<platform::SystemThreads>();
        // Taken before the move below empties t; wait() needs it to count detached threads.
        threads = t.get();
        parts.threads = std::move(t);
        parts.capture = std::make_unique<platform::FixedCaptureAccess>();
        // The loop keeps using this clock. Moving parts moves the owning pointer and not the
        // clock, so its address stays good.
        auto l = std::make_unique<platform::RunLoop>(*parts.clock);
        loop = l.get();
        parts.main_loop = std::move(l);
        p = std::make_unique<platform::Platform>(std::move(parts));
        p->defaults().set_bool("srvSpv", true);
        agent = ipc::TAVUAgent::create(*p);
        auto d = std::make_shared<ipc::MDevice>();
        // The same serial number that the "_sn" keys carry, so completions that look up their
        // camera find one.
        d->serialNumber = "c1";
        d->setStatus("online");
        agent->devList().addDevice(d);
    }

    // Drains what a completion started, so that it can't spill into the next input. Cancelling is
    // repeated in each round because a step run by pump() may start new tasks. After 5000 rounds
    // it gives up without an abort.
    void wait() {
        for (int i = 0; i < 5000; ++i) {
            agent->operation().cancel_all();
            loop->pump();
            if (threads->live_detached() == 0 && agent->operation().wait_idle(1)) break;
            usleep(1000);
        }
        // Runs what a worker posted between the last round's pump and its end.
        loop->pump();
    }
};

Env &env() {
    static Env *e = new Env();  // kept to the end of the process
    return *e;
}

using Done = void (ipc::TAVUAgent::*)(const ipc::MJsonMsgPtr &);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    if (size == 0) return 0;
    Env &e = env();
    // Completions that take the message alone. onRecord also needs a serial number, so it stays
    // out of the table and gets the index just past its end.
    static const Done kDone[] = {
        &ipc::TAVUAgent::onLoginRet,
        &ipc::TAVUAgent::onTAVU_PlayDone,
        &ipc::TAVUAgent::TAVU_delDeviceDone,
        &ipc::TAVUAgent::TAVU_addDeviceDone,
        &ipc::TAVUAgent::TAVU_changePasswordDone,
        &ipc::TAVUAgent::TAVU_ResetPasswordDone,
        &ipc::TAVUAgent::TAVU_RegisterDone,
        &ipc::TAVUAgent::TAVU_recoveryPasswordDone,
        &ipc::TAVUAgent::TAVU_getVideoSourceDone,
        &ipc::TAVUAgent::TAVU_setVideoSourceDone,
        &ipc::TAVUAgent::getSnapshotURL,
        &ipc::TAVUAgent::getRecordStatus,
        &ipc::TAVUAgent::keepRecordDone,
        &ipc::TAVUAgent::TAVU_getRecordListDone,
        &ipc::TAVUAgent::TAVU_getInfoListDone,
        &ipc::TAVUAgent::TAVU_replay,
    };
    constexpr size_t kCount = sizeof kDone / sizeof kDone[0];
    // With 16 entries the divisor is 17: byte 15 picks TAVU_replay, 16 picks onRecord, and 17
    // wraps round to onLoginRet.
    const size_t choice = data[0] % (kCount + 1);
    ipc::TAVUAgent &a = *e.agent;
    e.agent->addRegTask(e.screen);
    // Filled in again for every input, so a completion finds its screen whatever the previous
    // input did to the table.
    for (const char *key : {"play", "delete", "add", "change", "reset", "register", "recovery", "snapshot",
                            "record", "recordlist", "replay", "info", "bright"})
        a.callbackRef()[key] = ipc::TAVUAgentDelegatePtr(e.screen);
    for (const char *key : {"snapshot_sn", "record_sn", "recordlist_sn", "info_sn"})
        a.callbackRef()[key] = std::string("c1");
    // A one-byte input gives an empty text, which still goes through the chosen completion.
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    ipc::MJsonMsgPtr msg = a.utils()->dataToMsg(text);
    if (choice == kCount)
        a.onRecord(msg, "c1");
    else
        (a.*kDone[choice])(msg);
    // Drops this function's reference before waiting, so work still under way lives on whatever
    // references it holds itself.
    msg.reset();
    e.wait();
    return 0;
}
