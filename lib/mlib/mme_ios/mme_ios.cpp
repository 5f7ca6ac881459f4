/*
 * Renders YUV pictures into an off-screen texture through a GL context of the view's own, and
 * copies that texture onto a child widget whenever Qt paints it. The widget's initializeGL starts
 * it all: it calls back into the view, which makes the drawing context, the buffer, the programs
 * and the plane textures; before that, pictures are refused and a layout only leaves its size
 * behind. From then on surface_draw fills the buffer on the calling thread and queues a repaint,
 * and on_widget_paint shows the result on the main thread. Both sides meet in the GL fields, which
 * the core's lock guards, and each use of the drawing context runs between make_current and
 * done_current. Engine calls and zoom pass straight through to core_.
 */
#include "mme_ios/mme_ios.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLTextureBlitter>
#include <QOpenGLWidget>
#include <QResizeEvent>
#include <QSurfaceFormat>
#include <cstring>
#include <mutex>

#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("lib.mlib.mme_ios.mme_ios")

namespace {

// The vertex program: the rectangle covers the screen range of the view and samples the texture
// range of the picture.
constexpr char kVertexProgram[] =
    "#version 100\n"
    "attribute highp vec4 position;\n"
    "uniform highp vec4 scrRange;\n"
    "uniform highp vec4 texRange;\n"
    "varying highp vec2 texCoord;\n"
    "void main()\n"
    "{\n"
    "    gl_Position = vec4(2.0 * scrRange.xy + (position.xy + 1.0) * scrRange.zw - 1.0, 0.0, 1.0);\n"
    "    texCoord = texRange.xy + (0.5 + 0.5 * position.xy) * texRange.zw;\n"
    "}\n";

// The fragment program: the camera's pictures are limited-range BT.601 YCbCr (8-bit Y 16..235,
// Cb and Cr 16..240 about 128). Y' = (y - 16/255) x 255/219; Cb' and Cr' = (c - 128/255) x 255/224;
// then R = Y' + 2(1 - Kr) Cr', G = Y' - 2Kb(1 - Kb)/Kg Cb' - 2Kr(1 - Kr)/Kg Cr', B = Y' + 2(1 - Kb) Cb'
// with Kr = 0.299, Kb = 0.114, Kg = 0.587; the chroma range is folded into the matrix, whose columns
// are (1, 0, 1.596027), (1, -0.391762, -0.812968), (1, 2.017232, 0) for the row vector
// (Y', u - 128/255, v - 128/255).
constexpr char kFragmentProgram[] =
    "#version 100\n"
    "#ifdef GL_FRAGMENT_PRECISION_HIGH\n"
    "precision highp float;\n"
    "#else\n"
    "precision mediump float;\n"
    "#endif\n"
    "varying vec2 texCoord;\n"
    "uniform sampler2D texturesY;\n"
    "uniform sampler2D texturesU;\n"
    "uniform sampler2D texturesV;\n"
    "void main()\n"
    "{\n"
    "    vec3 yuv = vec3((texture2D(texturesY, texCoord).r - 0.0627451) * 1.1643836,\n"
    "                    texture2D(texturesU, texCoord).r - 0.5019608,\n"
    "                    texture2D(texturesV, texCoord).r - 0.5019608);\n"
    "    vec3 rgb = yuv * mat3(1.0, 0.0, 1.5960268,\n"
    "                          1.0, -0.3917623, -0.8129676,\n"
    "                          1.0, 2.0172321, 0.0);\n"
    "    gl_FragColor = vec4(rgb, 1.0);\n"
    "}\n";

// Four corners as (x, y, 0, 1), in the order a triangle strip needs. The vertex program reads x
// and y alone and maps -1..1 onto the ranges: with scrRange (0, 0.125, 1, 0.75), y = -1 lands at 2
// x 0.125 + 0 - 1 = -0.75 and y = 1 at 0.25 + 1.5 - 1 = 0.75, so an eighth of the height stays
// free at each end.
constexpr float kVertices[16] = {-1, -1, 0, 1, 1, -1, 0, 1, -1, 1, 0, 1, 1, 1, 0, 1};
// Bytes, to match the GL_UNSIGNED_BYTE of the draw call.
constexpr unsigned char kIndices[4] = {0, 1, 2, 3};

QSurfaceFormat es2_format() {
    QSurfaceFormat f = QSurfaceFormat::defaultFormat();
    f.setRenderableType(QSurfaceFormat::OpenGLES);
    f.setVersion(2, 0);
    return f;
}

// Gives the functions of whichever context is current on the calling thread, and null when none
// is; so the GL helpers below work only after make_current, or inside the widget's own callbacks.
QOpenGLFunctions *fns() {
    QOpenGLContext *c = QOpenGLContext::currentContext();
    return c ? c->functions() : nullptr;
}

}  // namespace

// The widget the drawn buffer shows in: it only copies that buffer onto itself.
class MMediaEngineGLWidget : public QOpenGLWidget {
  public:
    // The view is also the Qt parent, which deletes this widget. That happens in the view's base
    // destructor, after the view's own members are gone, so the destructor here must not reach
    // through owner_.
    MMediaEngineGLWidget(MMediaEngine *owner, bool es) : QOpenGLWidget(owner), owner_(owner) {
        setAttribute(Qt::WA_TransparentForMouseEvents);  // touches and pinches go to the view
        if (es) setFormat(es2_format());
    }
    ~MMediaEngineGLWidget() override {
        // The blitter's GL objects live in the widget's context, which has to be current to free
        // them. A widget that was never shown has no blitter to destroy.
        if (blitter.isCreated()) {
            makeCurrent();
            blitter.destroy();
            doneCurrent();
        }
    }
    QOpenGLTextureBlitter blitter;

  protected:
    void initializeGL() override {
        blitter.create();
        owner_->on_widget_gl();
        // on_widget_gl makes the drawing context current on this thread and then releases it, so
        // the widget's own context has to be put back before Qt goes on to paint.
        makeCurrent();
    }
    void paintGL() override { owner_->on_widget_paint(); }

  private:
    MMediaEngine *owner_;
};

MMediaEngine::MMediaEngine(QWidget *parent, const QRect &frame, platform::MainLoop *loop)
    : View(frame, parent), core_(this) {
    // A GL context: OpenGL ES 2 where the platform makes one, else the platform's default.
    {
        QOpenGLContext probe;
        probe.setFormat(es2_format());
        // create() may succeed with a desktop context although ES was asked for, so the kind of
        // context obtained is checked too. The probe is dropped at once; only the answer is kept
        // for the widget's format.
        want_es_ = probe.create() && probe.isOpenGLES();
    }
    if (!want_es_) {
        QOpenGLContext probe;
        gl_possible_ = probe.create();
    } else {
        gl_possible_ = true;
    }
    if (!gl_possible_) {
        MLOG(1, "err: initInner failed when create context.\n");
    } else {
        // Pictures are drawn on the engine's threads, with a context that belongs to none.
        QCoreApplication::setAttribute(Qt::AA_DontCheckOpenGLContextThreadAffinity);
        widget_ = new MMediaEngineGLWidget(this, want_es_);
        widget_->setGeometry(rect());
    }
    // With no widget to paint black, the view's own background does it.
    if (!widget_) set_background(Qt::black);
    if (loop)
        add_gesture(std::make_unique<platform::ui::PinchGesture>(
            *loop, [this](platform::ui::PinchGesture &g) { handlePinch(g); }));
}

MMediaEngine::~MMediaEngine() {
    // The engine goes first, because its pictures are drawn with the objects gles_uninit frees.
    // gles_uninit takes the context lock itself, so the lock must not be held here.
    core_.engine_destroy();
    gles_uninit();
}

QOpenGLWidget *MMediaEngine::drawing_widget() const {
    return widget_;
}

bool MMediaEngine::gl_ready() const {
    std::lock_guard<std::mutex> g(core_.lock());
    // The context alone is not enough: the programs or the frame buffer can fail after it is made,
    // and their ids are then 0.
    return gl_ && program_ && frame_buffer_;
}

// ---- the engine side

int MMediaEngine::engine_create(const std::string &settings, void *refer, MMediaEngineEventMethod on_event) {
    // A view of 320x240 gives 1.333; one without height gives 0 instead of a division by zero.
    const double aspect = height() > 0 ? double(width()) / double(height()) : 0.0;
    return int(core_.engine_create(settings, refer, std::move(on_event), aspect,
                                   QCoreApplication::applicationName().toStdString()));
}

int64_t MMediaEngine::chl_create(const std::string &text) {
    return core_.chl_create(text);
}

int64_t MMediaEngine::chl_destroy(int64_t chl_id) {
    return core_.chl_destroy(chl_id);
}

MMediaEngineEventPtr MMediaEngine::ctrl(int64_t chl_id, const std::string &method,
                                        const std::string &params) {
    return core_.ctrl(chl_id, method, params);
}

int MMediaEngine::engine_destroy() {
    return int(core_.engine_destroy());
}

int64_t MMediaEngine::onEvent(mec_event *event) {
    return core_.onEvent(event);
}

int64_t MMediaEngine::onPack(mec_pack *pack) {
    return core_.onPack(pack);
}

void MMediaEngine::micThreadDo() {
    core_.micThreadDo();
}

// ---- zoom

float MMediaEngine::scale() const {
    return core_.scale();
}

float MMediaEngine::scale_max() const {
    return core_.scale_max();
}

float MMediaEngine::scale_min() const {
    return core_.scale_min();
}

void MMediaEngine::setScale(float s) {
    core_.setScale(s);
}

void MMediaEngine::setScale_max(float x) {
    core_.setScale_max(x);
}

void MMediaEngine::setScale_min(float x) {
    core_.setScale_min(x);
}

void MMediaEngine::handlePinch(platform::ui::PinchGesture &pinch) {
    core_.pinch(pinch.scale());
    // Setting the gesture back to 1 makes the next call carry only the change since this one,
    // which is what core_.pinch is given each time.
    pinch.set_scale(1);
}

bool MMediaEngine::zoom_step(double factor, QPointF, bool) {
    // A step takes the same path as a pinch; where it happened and whether it is the last make no
    // difference here.
    core_.pinch(factor);
    return true;
}

// ---- layout

void MMediaEngine::resizeEvent(QResizeEvent *e) {
    View::resizeEvent(e);
    if (widget_) widget_->setGeometry(rect());
    layoutSubviews();
}

void MMediaEngine::layoutSubviews() {
    const double dpr = devicePixelRatioF();
    // The core gets the size twice: in Qt's logical units and in device pixels, rounded to the
    // nearest. A width of 321 at a ratio of 1.25 is 401.25, plus 0.5 and cut to 401.
    core_.layout(width(), height(), int64_t(width() * dpr + 0.5), int64_t(height() * dpr + 0.5));
}

// ---- the surface of the core (context lock held)

int64_t MMediaEngine::surface_draw(const mme_ios_picture &picture, const mme_ios_ranges &ranges) {
    return gles_onVideoPack(picture, ranges);
}

int64_t MMediaEngine::surface_resize(int64_t width, int64_t height) {
    // Kept before the GL check, so that a layout arriving ahead of the context still decides the
    // buffer's size in on_widget_gl.
    want_width_ = int(width);
    want_height_ = int(height);
    if (!gl_ || !make_current()) return 0;  // the buffer is made at the widget's size when it comes
    gles_resizeFromLayer(want_width_, want_height_);
    QOpenGLFunctions *f = fns();
    // The new storage has undefined contents, so it is made black; the view shows that until the
    // next picture is drawn.
    f->glClearColor(0, 0, 0, 1);
    f->glClear(GL_COLOR_BUFFER_BIT);
    f->glFinish();
    done_current();
    show_later();
    return 0;
}

bool MMediaEngine::make_current() {
    // A context can be current on one thread at a time, and pictures and layouts may come on
    // different threads. Callers therefore hold the context lock from here until done_current.
    return gl_ && offscreen_ && gl_->makeCurrent(offscreen_);
}

void MMediaEngine::done_current() {
    if (gl_) gl_->doneCurrent();
}

void MMediaEngine::show_later() {
    // The flag folds requests together: three pictures drawn between two paints queue one update.
    // The call is queued because widgets may be touched only on the main thread, and waiting for
    // it under the context lock would deadlock with on_widget_paint, which takes that lock.
    if (widget_ && !show_pending_.exchange(true))
        QMetaObject::invokeMethod(widget_, "update", Qt::QueuedConnection);
}

// ---- the widget's side (main thread)

void MMediaEngine::on_widget_gl() {
    QOpenGLContext *shared = widget_->context();
    std::lock_guard<std::mutex> g(core_.lock());
    if (gl_ || !shared) return;
    auto *ctx = new QOpenGLContext;
    ctx->setFormat(shared->format());
    // Sharing lets the widget's context sample the colour texture that this context draws into.
    ctx->setShareContext(shared);
    ctx->setScreen(shared->screen());
    if (!ctx->create()) {
        delete ctx;
        MLOG(1, "err: initInner failed when create context.\n");
        return;
    }
    // The surface is made here because Qt wants off-screen surfaces created on the main thread,
    // while the drawing happens on others.
    auto *surface = new QOffscreenSurface(shared->screen());
    surface->setFormat(ctx->format());
    surface->create();
    // Both fields are set before make_current, which tests them. If it then fails, frame_buffer_
    // and program_ stay 0, so pictures are refused and the widget paints black.
    gl_ = ctx;
    offscreen_ = surface;
    const double dpr = widget_->devicePixelRatioF();
    // A size from an earlier layout wins; otherwise the widget's logical size is turned into
    // pixels.
    backing_width_ = want_width_ > 0 ? want_width_ : int(widget_->width() * dpr + 0.5);
    backing_height_ = want_height_ > 0 ? want_height_ : int(widget_->height() * dpr + 0.5);
    if (!make_current()) {
        MLOG(1, "err: initInner failed when create context.\n");
        return;
    }
    gles_init();
    QOpenGLFunctions *f = fns();
    f->glClearColor(0, 0, 0, 1);
    f->glClear(GL_COLOR_BUFFER_BIT);
    f->glFinish();
    done_current();
}

void MMediaEngine::on_widget_paint() {
    // Cleared before the buffer is read: a picture finished during or after this paint can then
    // queue another update. Cleared at the end, the flag could swallow that request and leave the
    // old picture showing.
    show_pending_.store(false);
    QOpenGLFunctions *f = fns();
    if (!f) return;
    // Held through the copy, so no picture is drawn into the buffer while it is being sampled.
    std::lock_guard<std::mutex> g(core_.lock());
    if (!color_texture_ || !frame_buffer_) {
        f->glClearColor(0, 0, 0, 1);
        f->glClear(GL_COLOR_BUFFER_BIT);
        return;
    }
    // The buffer covers the whole widget: it is copied over whatever was there.
    widget_->blitter.bind();
    // The identity matrix fills the whole viewport. The origin is bottom left because the texture
    // was rendered by GL, whose first row is the lowest.
    widget_->blitter.blit(color_texture_, QMatrix4x4(), QOpenGLTextureBlitter::OriginBottomLeft);
    widget_->blitter.release();
    // Black paints made without a buffer return earlier and are not counted.
    ++presented_;
}

// ---- OpenGL

int MMediaEngine::gles_init() {
    // Results of the steps are not passed on: a step that fails leaves its ids at 0, and gl_ready
    // and gles_onVideoPack test those.
    gles_createFramebuffer();
    QOpenGLFunctions *f = fns();
    if (f) f->glGenTextures(3, textures_);
    gles_createShaders();
    gles_createVBOs();
    return 0;
}

int MMediaEngine::gles_createFramebuffer() {
    QOpenGLFunctions *f = gl_ ? fns() : nullptr;
    if (!f) return -1;
    f->glGenFramebuffers(1, &frame_buffer_);
    // The buffer is backed by a texture because contexts share textures but not frame buffer
    // objects; the widget gets at the picture through color_texture_ alone.
    f->glGenTextures(1, &color_texture_);
    f->glBindFramebuffer(GL_FRAMEBUFFER, frame_buffer_);
    f->glBindTexture(GL_TEXTURE_2D, color_texture_);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // OpenGL ES 2 samples a texture whose sides are not powers of two, such as 320x240, only with
    // edge clamping and a filter without mipmaps; otherwise it reads as black.
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    f->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, backing_width_, backing_height_, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                    nullptr);
    f->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, color_texture_, 0);
    const GLenum status = f->glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        MLOG(1, "err: Failed to make complete framebuffer object %x.\n", unsigned(status));
        // Frees both objects and zeroes their ids, so a half-made buffer is never taken for a
        // usable one.
        gles_destroyFramebuffer();
        return -1;
    }
    f->glViewport(0, 0, backing_width_, backing_height_);
    return 0;
}

int MMediaEngine::gles_destroyFramebuffer() {
    QOpenGLFunctions *f = fns();
    if (f && frame_buffer_) f->glDeleteFramebuffers(1, &frame_buffer_);
    if (f && color_texture_) f->glDeleteTextures(1, &color_texture_);
    frame_buffer_ = color_texture_ = 0;
    return 0;
}

// Returns 0 on any failure, having logged the compiler's message and deleted the shader; otherwise
// the caller owns the result. The length is passed explicitly, so the text need not end in a zero.
unsigned MMediaEngine::gles_compileShader(const char *text, int length, unsigned type) {
    QOpenGLFunctions *f = fns();
    if (!f || !text) return 0;
    const GLuint shader = f->glCreateShader(type);
    if (!shader) return 0;
    const GLint len = length;
    f->glShaderSource(shader, 1, &text, &len);
    f->glCompileShader(shader);
    GLint ok = 0;
    f->glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char info[256] = {0};
        GLsizei n = 0;
        f->glGetShaderInfoLog(shader, sizeof info - 1, &n, info);
        MLOG(1, "err: compile-err:%s.\n", info);
        f->glDeleteShader(shader);
        return 0;
    }
    return shader;
}

int MMediaEngine::gles_createShaders() {
    QOpenGLFunctions *f = fns();
    if (!f) return -1;
    vertex_shader_ = gles_compileShader(kVertexProgram, int(sizeof kVertexProgram - 1), GL_VERTEX_SHADER);
    fragment_shader_ =
        gles_compileShader(kFragmentProgram, int(sizeof kFragmentProgram - 1), GL_FRAGMENT_SHADER);
    // One of the two may have compiled; gles_destroyShaders skips ids that are 0 and frees the
    // other.
    if (!vertex_shader_ || !fragment_shader_) {
        gles_destroyShaders();
        return -1;
    }
    program_ = f->glCreateProgram();
    f->glAttachShader(program_, vertex_shader_);
    f->glAttachShader(program_, fragment_shader_);
    f->glLinkProgram(program_);
    GLint ok = 0;
    f->glGetProgramiv(program_, GL_LINK_STATUS, &ok);
    if (!ok) {
        char info[256] = {0};
        GLsizei n = 0;
        f->glGetProgramInfoLog(program_, sizeof info - 1, &n, info);
        MLOG(1, "err: link-err:%s.\n", info);
        gles_destroyShaders();
        return -1;
    }
    // Locations exist only once the program is linked, and hold for that program alone; a new link
    // needs them read again.
    loc_scr_range_ = f->glGetUniformLocation(program_, "scrRange");
    loc_tex_range_ = f->glGetUniformLocation(program_, "texRange");
    loc_textures_[0] = f->glGetUniformLocation(program_, "texturesY");
    loc_textures_[1] = f->glGetUniformLocation(program_, "texturesU");
    loc_textures_[2] = f->glGetUniformLocation(program_, "texturesV");
    loc_position_ = f->glGetAttribLocation(program_, "position");
    return 0;
}

int MMediaEngine::gles_destroyShaders() {
    QOpenGLFunctions *f = fns();
    if (f && program_) f->glDeleteProgram(program_);
    if (f && vertex_shader_) f->glDeleteShader(vertex_shader_);
    if (f && fragment_shader_) f->glDeleteShader(fragment_shader_);
    program_ = vertex_shader_ = fragment_shader_ = 0;
    return 0;
}

int MMediaEngine::gles_createVBOs() {
    QOpenGLFunctions *f = fns();
    if (!f) return -1;
    f->glGenBuffers(1, &vertex_buffer_);
    f->glBindBuffer(GL_ARRAY_BUFFER, vertex_buffer_);
    f->glBufferData(GL_ARRAY_BUFFER, sizeof kVertices, kVertices, GL_STATIC_DRAW);
    f->glGenBuffers(1, &index_buffer_);
    f->glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, index_buffer_);
    f->glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof kIndices, kIndices, GL_STATIC_DRAW);
    return 0;
}

int MMediaEngine::gles_destroyVBOs() {
    QOpenGLFunctions *f = fns();
    if (f && vertex_buffer_) f->glDeleteBuffers(1, &vertex_buffer_);
    if (f && index_buffer_) f->glDeleteBuffers(1, &index_buffer_);
    vertex_buffer_ = index_buffer_ = 0;
    return 0;
}

int MMediaEngine::gles_resizeFromLayer(int width, int height) {
    QOpenGLFunctions *f = fns();
    // Without a buffer the recorded size stays as it was too.
    if (!f || !color_texture_) return 0;
    backing_width_ = width;
    backing_height_ = height;
    f->glBindTexture(GL_TEXTURE_2D, color_texture_);
    // Only the storage is replaced. The texture keeps its name and its attachment, so the frame
    // buffer need not be rebuilt, but the old picture is lost and the caller has to clear or
    // redraw.
    f->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    f->glBindFramebuffer(GL_FRAMEBUFFER, frame_buffer_);
    f->glViewport(0, 0, width, height);
    return 0;
}

int MMediaEngine::gles_loadTexture(unsigned texture, int width, int height, const void *data) {
    QOpenGLFunctions *f = fns();
    if (!f) return -1;
    f->glBindTexture(GL_TEXTURE_2D, texture);
    // A texture keeps its storage while pictures keep their size: only the samples are loaded.
    int slot = 0;
    while (slot < 3 && textures_[slot] != texture) ++slot;
    // Sizes start at 0x0, so the first 320x240 plane allocates below, the next of that size only
    // loads samples here, and a change to 640x480 allocates again. A texture that is none of the
    // three planes ends with slot 3 and allocates every time.
    if (slot < 3 && texture_sizes_[slot][0] == width && texture_sizes_[slot][1] == height) {
        f->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_LUMINANCE, GL_UNSIGNED_BYTE, data);
        return 0;
    }
    // Linear filtering smooths the zoomed picture and spreads the half-size chroma planes over the
    // luma samples.
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // GL_LUMINANCE stores one byte per sample and returns it in the red channel, which the
    // fragment program reads.
    f->glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, width, height, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE, data);
    if (slot < 3) {
        texture_sizes_[slot][0] = width;
        texture_sizes_[slot][1] = height;
    }
    return 0;
}

int MMediaEngine::gles_onVideoPack(const mme_ios_picture &picture, const mme_ios_ranges &ranges) {
    if (!gl_) {
        MLOG(1, "err: gles_onVideoPack() failed with nil ctx\n");
        return -1;
    }
    // Checked before the context is taken, so a refused picture needs no done_current.
    if (!program_ || !frame_buffer_ || backing_width_ <= 0 || backing_height_ <= 0) return -1;
    if (!make_current()) return -1;
    QOpenGLFunctions *f = fns();
    f->glBindFramebuffer(GL_FRAMEBUFFER, frame_buffer_);
    f->glViewport(0, 0, backing_width_, backing_height_);
    // A picture smaller than the view leaves black around it.
    if (ranges.scr[0] > 0 || ranges.scr[1] > 0 || ranges.scr[2] < 1 || ranges.scr[3] < 1) {
        f->glClearColor(0, 0, 0, 1);
        f->glClear(GL_COLOR_BUFFER_BIT);
    }
    f->glUseProgram(program_);
    f->glUniform4fv(loc_scr_range_, 1, ranges.scr);
    f->glUniform4fv(loc_tex_range_, 1, ranges.tex);
    // Rows of odd widths are not padded to 4 bytes.
    f->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    const int w = int(picture.width), h = int(picture.height);
    const uint8_t *planes[3] = {picture.y, picture.u, picture.v};
    for (int i = 0; i < 3; ++i) {
        // The unit is chosen before gles_loadTexture, whose bind goes to the active unit; the
        // sampler is then given the unit's number i, not the texture's id.
        f->glActiveTexture(GL_TEXTURE0 + i);
        // Chroma has half the size each way: a 322x240 picture has 161x120 chroma planes. With
        // GL's default alignment of 4 each 161-byte row would be read as 164 bytes, and the
        // colours would slant.
        gles_loadTexture(textures_[i], i ? w / 2 : w, i ? h / 2 : h, planes[i]);
        f->glUniform1i(loc_textures_[i], i);
    }
    f->glBindBuffer(GL_ARRAY_BUFFER, vertex_buffer_);
    // The null pointer means offset 0 in the buffer bound just above; 16 bytes is one corner of
    // four floats.
    f->glVertexAttribPointer(GLuint(loc_position_), 4, GL_FLOAT, GL_FALSE, 16, nullptr);
    f->glEnableVertexAttribArray(GLuint(loc_position_));
    f->glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, index_buffer_);
    // Four indices in a strip make two triangles, 0-1-2 and 1-2-3, which together cover the
    // rectangle.
    f->glDrawElements(GL_TRIANGLE_STRIP, 4, GL_UNSIGNED_BYTE, nullptr);
    f->glDisableVertexAttribArray(GLuint(loc_position_));
    f->glActiveTexture(GL_TEXTURE0);
    // Done before the widget samples the buffer from its own context.
    f->glFinish();
    // Released while the caller still holds the lock, so the next picture or layout can take the
    // context on another thread.
    done_current();
    show_later();
    return 0;
}

int MMediaEngine::gles_uninit() {
    std::lock_guard<std::mutex> g(core_.lock());
    // Makes a second call, or one on a view that was never shown, do nothing.
    if (!gl_) return 0;
    if (make_current()) {
        gles_destroyVBOs();
        gles_destroyShaders();
        QOpenGLFunctions *f = fns();
        // The three names are generated together, so the first one stands for all.
        if (f && textures_[0]) f->glDeleteTextures(3, textures_);
        textures_[0] = textures_[1] = textures_[2] = 0;
        // The sizes have to go with the textures: new ones without storage would otherwise match
        // an old size and get only glTexSubImage2D.
        std::memset(texture_sizes_, 0, sizeof texture_sizes_);
        gles_destroyFramebuffer();
        done_current();
    }
    delete gl_;
    gl_ = nullptr;
    delete offscreen_;
    offscreen_ = nullptr;
    return 0;
}
