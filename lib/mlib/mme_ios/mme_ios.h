// MMediaEngine: the media view. A view of the UI layer over one media engine, with the speaker and,
// while talk-back runs, the microphone (the engine side is MMediaEngineCore, mme_ios_core.h), whose
// drawing surface is an OpenGL widget: each YUV 4:2:0 picture the engine hands over is drawn as one
// textured rectangle, converted to RGB by a fragment program, and a pinch zooms into it.
//
// Drawing stays on the thread that delivers the picture: under the context lock it renders, through
// a GL context shared with the widget's, into a frame buffer of the view's size in pixels, then asks
// the widget (queued, never waited for) to show that buffer. The programs are GLSL ES 1.00, run in
// an OpenGL ES 2 context where the platform gives one and in desktop GL (Mesa's ES 2 compatibility)
// otherwise. Where no GL context can be made the view draws nothing and still holds its engine.
//
// Threads: everything but the engine's callbacks and the microphone thread is called on the main
// thread. Engine events reach the owner's method on the engine's threads; the owner hands them on.
#pragma once
#include <QRect>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "mme_ios/core/mme_ios_core.h"
#include "platform/main_loop.h"
#include "platform/ui/view.h"

class QOpenGLContext;
class QOffscreenSurface;
class QOpenGLWidget;
class MMediaEngineGLWidget;

class MMediaEngine : public platform::ui::View, private mme_ios_surface {
  public:
    // A view at `frame` of `parent`. The pinch is the UI layer's PinchGesture, which needs the main
    // loop for the end of a wheel's zoom; without one the view zooms by the steps alone.
    MMediaEngine(QWidget *parent, const QRect &frame, platform::MainLoop *loop = nullptr);
    // Tears the engine down, then frees the GL objects.
    ~MMediaEngine() override;

    // Whether a GL context could be made at all (else the view draws nothing).
    bool valid() const { return gl_possible_; }

    // The engine side (see MMediaEngineCore): the engine description takes the view's aspect and
    // the application's name as its container url.
    int engine_create(const std::string &settings, void *refer, MMediaEngineEventMethod on_event);
    int64_t chl_create(const std::string &text);
    int64_t chl_destroy(int64_t chl_id);
    MMediaEngineEventPtr ctrl(int64_t chl_id, const std::string &method, const std::string &params = {});
    int engine_destroy();

    // The engine's callbacks and the microphone thread's body (the plain routines reach them).
    int64_t onEvent(mec_event *event);
    int64_t onPack(mec_pack *pack);
    void micThreadDo();

    // Zoom (main thread).
    float scale() const;
    float scale_max() const;
    float scale_min() const;
    void setScale(float s);
    void setScale_max(float x);
    void setScale_min(float x);
    void handlePinch(platform::ui::PinchGesture &pinch);

    // The canvas told of the view's aspect, the drawing buffer made of its new size.
    void layoutSubviews();

    // ---- OpenGL (the context lock held by the caller, except gles_init and gles_uninit) ----
    int gles_init();
    int gles_createFramebuffer();
    int gles_destroyFramebuffer();
    unsigned gles_compileShader(const char *text, int length, unsigned type);
    int gles_createShaders();
    int gles_destroyShaders();
    int gles_createVBOs();
    int gles_destroyVBOs();
    int gles_resizeFromLayer(int width, int height);
    int gles_loadTexture(unsigned texture, int width, int height, const void *data);
    // Draws a checked picture (mme_ios__picture_of) with the zoom ranges, on the calling thread.
    int gles_onVideoPack(const mme_ios_picture &picture, const mme_ios_ranges &ranges);
    int gles_uninit();

    MMediaEngineCore &core() { return core_; }
    // The widget the pictures show in (null without GL); tests read its frame buffer.
    QOpenGLWidget *drawing_widget() const;
    // Whether the GL objects are made (after the widget first showed).
    bool gl_ready() const;
    // How many times the widget has shown the drawn buffer.
    uint64_t presented() const { return presented_.load(); }

  protected:
    void resizeEvent(QResizeEvent *e) override;
    bool zoom_step(double factor, QPointF at, bool end) override;

  private:
    friend class MMediaEngineGLWidget;
    int64_t surface_draw(const mme_ios_picture &picture, const mme_ios_ranges &ranges) override;
    int64_t surface_resize(int64_t width, int64_t height) override;
    // The widget's context is ready (main thread, that context current): the drawing context.
    void on_widget_gl();
    // The widget paints (main thread, its context current).
    void on_widget_paint();
    void show_later();
    bool make_current();
    void done_current();

    MMediaEngineCore core_;
    MMediaEngineGLWidget *widget_ = nullptr;
    bool gl_possible_ = false;
    bool want_es_ = false;
    std::atomic<bool> show_pending_{false};
    std::atomic<uint64_t> presented_{0};
    // GL state (under the context lock).
    QOpenGLContext *gl_ = nullptr;
    QOffscreenSurface *offscreen_ = nullptr;
    unsigned frame_buffer_ = 0, color_texture_ = 0;
    int backing_width_ = 0, backing_height_ = 0;
    int want_width_ = 0, want_height_ = 0;  // the size a layout asked for
    unsigned vertex_shader_ = 0, fragment_shader_ = 0, program_ = 0;
    unsigned textures_[3] = {0, 0, 0};
    int texture_sizes_[3][2] = {};  // the storage each texture has
    unsigned vertex_buffer_ = 0, index_buffer_ = 0;
    int loc_scr_range_ = -1, loc_tex_range_ = -1, loc_textures_[3] = {-1, -1, -1}, loc_position_ = -1;
};
