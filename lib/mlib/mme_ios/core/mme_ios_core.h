// The media view's engine side, without a UI toolkit: the context record of one media view, the
// engine it owns with the audio session set-up, the channels with their sound devices (speaker
// for play channels, microphone and its thread for talk channels), control calls, the engine's
// callbacks and the teardown, plus the zoom record and the checks of the pictures it draws.
//
// The view (mme_ios.h) puts a drawing surface under it; tests put a fake one. The core draws
// nothing itself: a picture that passes its checks goes to the surface, with the zoom ranges,
// under the context lock.
//
// Threads: the owner calls creation, channels, control, layout, zoom and teardown on its main
// thread. The engine calls `mme_ios__on_event` and `mme_ios__on_pack` on its own threads; the
// microphone thread is the core's own. The context lock serialises drawing against resizing, zoom
// changes and the start of teardown; it is never held while the core calls into the engine, whose
// threads take it in the callbacks.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mcore/len_str.h"
#include "mmec/mec.h"

struct mdsp_device;

// ---------------------------------------------------------------------------------------------
// Events

// The object form of an engine event or of a control answer; it owns its texts.
class MMediaEngineEvent {
  public:
    // From an event of `engine` (`init:evt:`): type and code when not empty, status and chl id,
    // the parameters as relaxed JSON text when the event has any.
    MMediaEngineEvent(mec_obj *engine, const mec_event *evt);
    const std::optional<std::string> &type() const { return type_; }
    int64_t status() const { return status_; }
    const std::optional<std::string> &code() const { return code_; }
    int64_t chl_id() const { return chl_id_; }
    const std::optional<std::string> &data() const { return data_; }

  private:
    std::optional<std::string> type_;
    int64_t status_ = 0;
    std::optional<std::string> code_;
    int64_t chl_id_ = 0;
    std::optional<std::string> data_;
};
using MMediaEngineEventPtr = std::shared_ptr<MMediaEngineEvent>;

// The owner's event method: called with each engine event on the thread that raised it; the
// owner hands the event on to its main thread itself.
using MMediaEngineEventMethod = std::function<void(MMediaEngineEventPtr event)>;

// ---------------------------------------------------------------------------------------------
// Drawing

// Where a picture goes in the view (screen range) and which part of it shows (texture range),
// each (x, y, width, height) in units of the view and of the picture.
struct mme_ios_ranges {
    float scr[4];
    float tex[4];
};

// A YUV 4:2:0 picture whose planes lie in the pack's data: Y of width x height bytes, U and V of
// (width / 2) x (height / 2) each, rows one after another, the first row shown at the bottom.
struct mme_ios_picture {
    int64_t width = 0;
    int64_t height = 0;
    const uint8_t *y = nullptr;
    const uint8_t *u = nullptr;
    const uint8_t *v = nullptr;
};

// The largest picture side the view takes.
constexpr int64_t kMmeIosMaxSide = 16384;

// The picture of a canvas pack: "video" "yuv/420p" whose data holds the Y, U and V lengths its
// type declares (V as long as U when the type gives two planes), and those cover width x height
// and (width / 2) x (height / 2). 0, or -1 (nothing filled).
int64_t mme_ios__picture_of(const mec_pack *pack, mme_ios_picture *out);

// ---------------------------------------------------------------------------------------------
// Channel descriptions

// A channel description made ready for the engine: whether it is a talk channel, and its text
// with a missing side completed.
struct mme_ios_chl_plan {
    bool talk = false;
    std::string text;
};

// Classifies a description and completes a missing side with {url:"data:/",thread:"istream"}.
// A talk channel has a camera url in "dst" and no "src", or a "src" with a "data:" url; any other
// channel plays. 0; -2 not JSON or neither "src" nor "dst"; -3 no usable side; -4 the completed
// text could not be written. Failures are logged.
int64_t mme_ios__chl_plan(const std::string &text, mme_ios_chl_plan *out);

// ---------------------------------------------------------------------------------------------
// Drawing surface

// What the core draws on. Both calls come with the context lock held.
class mme_ios_surface {
  public:
    virtual ~mme_ios_surface() = default;
    // Draws one picture on the delivering thread. 0, or -1 when nothing could be drawn.
    virtual int64_t surface_draw(const mme_ios_picture &picture, const mme_ios_ranges &ranges) = 0;
    // The view's new size in pixels, on the main thread: the drawing buffer follows it.
    virtual int64_t surface_resize(int64_t width, int64_t height) = 0;
};

// ---------------------------------------------------------------------------------------------
// The context record

struct MMediaEngineCtx;

// The plain routines the engine and the thread library call, with the core as reference.
int64_t mme_ios__on_event(mec_obj *engine, mec_event *event, void *ref);
int64_t mme_ios__on_pack(mec_obj *engine, mec_pack *pack, void *ref);
void *mme_ios__mic_thread(void *ref);

// Audio process flags read from the settings text's "audio" object.
enum : uint64_t {
    MME_IOS_AUDIO_AEC = 1,
    MME_IOS_AUDIO_EQ = 2,
    MME_IOS_AUDIO_AGC = 4,
    MME_IOS_AUDIO_ANS = 8,
    MME_IOS_AUDIO_DEBUG = 0x1d0,
};

class MMediaEngineCore {
  public:
    // `surface` (may be null: pictures are then refused) outlives the core.
    explicit MMediaEngineCore(mme_ios_surface *surface = nullptr);
    // Tears the engine down (engine_destroy) and frees the record.
    ~MMediaEngineCore();
    MMediaEngineCore(const MMediaEngineCore &) = delete;
    MMediaEngineCore &operator=(const MMediaEngineCore &) = delete;

    // Sets the audio session up and creates the engine: a YUV 4:2:0 canvas of `aspect` (view width
    // over height, rows bottom-up, padded to 8), the container url, and the settings text (empty:
    // none), whose "audio" object gives the audio process flags. `refer` is kept for the owner,
    // whose `on_event` receives every event. 0, or -1 (an engine exists, the view was torn down, or
    // the engine could not be made).
    int64_t engine_create(const std::string &settings, void *refer, MMediaEngineEventMethod on_event,
                          double aspect, const std::string &container_url);
    // A channel from a description text (relaxed JSON): a talk channel (a camera url in "dst", the
    // app's data source) opens the microphone and starts its thread, any other channel opens the
    // speaker once; a missing side gets {url:"data:/",thread:"istream"}. The channel id (> 0), -1
    // without an engine, -2 text not JSON or neither "src" nor "dst", -3 no usable side, -4 the
    // completed text could not be written, or the engine's negative result.
    int64_t chl_create(const std::string &text);
    // Stops the microphone first when the channel is the talk channel. The engine's result, -1
    // without an engine.
    int64_t chl_destroy(int64_t chl_id);
    // A control call on the engine (chl 0) or a channel; `params` relaxed JSON or empty. The answer,
    // or null without an engine or without an answer.
    MMediaEngineEventPtr ctrl(int64_t chl_id, const std::string &method, const std::string &params = {});
    // Tears down, in this order: the context is marked (callbacks from now on do nothing), the
    // microphone thread ends, the microphone goes, the engine goes, the speaker goes, the owner is
    // let go. 0, also when there is nothing (left) to tear down.
    int64_t engine_destroy();

    // The engine's callbacks (through the plain routines) and the microphone thread's body.
    int64_t onEvent(mec_event *event);
    int64_t onPack(mec_pack *pack);
    void micThreadDo();

    // The view's size changed: "canvas.resize" with the new aspect to the engine (logged when
    // there is none), then the surface's buffer follows, under the context lock.
    void layout(double width, double height, int64_t pixel_width, int64_t pixel_height);

    // Zoom. scale is kept within [scale_min, scale_max] and [0.25, 8]; 1 and above shows the
    // centre 1/scale of the picture over the whole view, below 1 the whole picture at that size
    // about the view's centre. The ranges show from the next picture on.
    float scale() const;
    float scale_max() const;
    float scale_min() const;
    void setScale(float s);
    void setScale_max(float x);
    void setScale_min(float x);
    // One pinch step: the zoom times `factor`.
    void pinch(double factor);
    mme_ios_ranges ranges() const;

    // The context lock (the view's painting takes it to show the drawn buffer).
    std::mutex &lock() const;

    // For tests and the view.
    mec_obj *engine() const;
    mdsp_device *microphone() const;
    mdsp_device *speaker() const;
    int64_t microphone_thread() const;
    uint64_t audio_flags() const;
    std::string audio_debug() const;
    bool live() const;
    // Called at each teardown step, after it: "microphone thread", "microphone", "engine",
    // "speaker".
    void set_teardown_observer(std::function<void(const char *step)> observer);

  private:
    void stop_microphone(bool from_event);
    int64_t open_device(bool talk);
    std::unique_ptr<MMediaEngineCtx> ctx_;
};
