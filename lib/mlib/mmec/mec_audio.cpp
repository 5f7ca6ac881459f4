// The engine's audio thread: mixed speaker frames from the mixer to on_pack.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "maud_mixer/aud_mixer.h"
#include "mcore/printf_ex.h"
#include "mmec/mec.h"
#include "mmec/mec_audio.h"
#include "mmec/mec_internal.h"
#include "mmec/mec_module.h"

PRINTF_EX_MODULE("lib.mlib.mmec.mec")

namespace {

std::atomic<int64_t> g_running{0};

// aud_mixer_get_frame's result when the mixer was destroyed while it waited.
constexpr int64_t kMixerGone = -2;

// The thread owns nothing of the engine while it runs: mec_destroy stops and joins it before the
// mixer and the buffer go, or, called on this thread, leaves both to it.
void mec_aud_play_routine(mec_obj *e) {
    mec__lock(MLOG_AT);
    aud_mixer_obj *mixer = e->mixer;
    void *buf = e->audio_buf;
    const auto size = static_cast<int64_t>(e->audio_buf_size);
    e->audio_thread_id = static_cast<int64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()) | 1);
    mec__unlock(MLOG_AT);
    bool frees = false;
    for (;;) {
        {
            mec__lock_guard g(MLOG_AT);
            if (!e->run || !e->mixer) break;
        }
        int64_t got = 0;
        int64_t ts = 0;
        const int64_t r = aud_mixer_get_frame(mixer, 100, buf, size, &got, &ts);
        if (r == kMixerGone) break;
        if (r < 0) {
            MLOG_T(1, "err: mec_aud_play_routine(mec[%p]) failed when aud_mixer_get_frame(). %s:%d\n",
                   static_cast<void *>(e), MLOG_AT);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (!got) continue;
        mec__lock(MLOG_AT);
        if (!e->run) {
            mec__unlock(MLOG_AT);
            break;
        }
        // The callback gets its own pack record over the thread's buffer.
        mec_pack_type type = e->audio_pack_type;
        mec_pack pack = e->audio_pack;
        pack.type = &type;
        pack.chl_id = 0;
        pack.data = buf;
        pack.data_len = static_cast<uint64_t>(got);
        pack.time_stamp = static_cast<uint64_t>(ts);
        const mec_on_pack_fn fn = e->on_pack;
        void *ref = e->ref;
        ++e->cb_audio_packs;
        ++e->cb_all;
        mec__engine_hold(e);
        mec__callback_enter(e);
        mec__unlock(MLOG_AT);
        if (fn) fn(e, &pack, ref);
        mec__lock(MLOG_AT);
        --e->cb_audio_packs;
        --e->cb_all;
        mec__callback_leave(e);
        frees = e->audio_thread_frees != 0;
        if (frees) {
            // Destroyed from inside the callback: the record lives until this hold goes.
            aud_mixer_destroy(mixer);
            mec__free(buf);
            e->audio_thread_id = 0;
            mec__engine_release(e);
            mec__unlock(MLOG_AT);
            --g_running;
            return;
        }
        mec__engine_release(e);
        mec__unlock(MLOG_AT);
    }
    {
        mec__lock_guard g(MLOG_AT);
        if (e->audio_thread_frees) {
            aud_mixer_destroy(mixer);
            mec__free(buf);
        }
        e->audio_thread_id = 0;
    }
    --g_running;
}

}  // namespace

int64_t mec__audio_thread_start(mec_obj *e) {
    ++g_running;
    try {
        e->audio_thread = new std::thread(mec_aud_play_routine, e);
    } catch (...) {
        --g_running;
        e->audio_thread = nullptr;
        return -1;
    }
    return 0;
}

int64_t mec__audio_threads() {
    return g_running.load();
}

bool mec__audio_thread_stop(mec_obj *e) {
    e->run = 0;
    auto *t = static_cast<std::thread *>(e->audio_thread);
    if (!t) return true;
    e->audio_thread = nullptr;
    if (t->get_id() == std::this_thread::get_id()) {
        // Called from the thread's own callback: it cannot wait for itself. It frees the mixer and
        // the buffer when the callback returns, and holds the engine record until then.
        e->audio_thread_frees = 1;
        t->detach();
        delete t;
        return false;
    }
    aud_mixer_obj *mixer = e->mixer;
    const uint64_t frame = e->audio_buf_size;
    {
        mec__unlock_guard unlocked(MLOG_AT);
        // A frame of silence wakes the thread from its wait for the mixer at once.
        if (aud_mixer_line *line = mixer ? aud_mixer_line_create(mixer) : nullptr) {
            std::vector<unsigned char> silence(frame ? frame : 2, 0);
            aud_mixer_line_add_data(line, 0, 16, 16000, 1, static_cast<int64_t>(silence.size()),
                                    silence.data());
            aud_mixer_line_destroy(line);
        }
        t->join();
    }
    delete t;
    return true;
}
