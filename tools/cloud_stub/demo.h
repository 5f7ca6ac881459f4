// The demo account of the stand-in: what `cloud_stub_server --demo` serves and what the app's
// screen tests sign in to.
//
// Account "demouser" / "demo1234" with five cameras, listed in this order: "Front door",
// "Garden" and "Hallway" online, "Garage" offline, "Office" refusing the stored password
// ("InvalidAuth"). Every camera answers its list thumbnail with a JPEG of its own colour and
// reports the firmware kDemoFirmware, the model kDemoModel and the maker kDemoMaker, whose logo (a
// JPEG of the camera's colour) the stand-in serves; Garden's SD card is not ready. The camera
// password of each is "camera1". Given the address of a
// camera peer (rtdp_peer camera), the three online cameras play, talk and replay there
// ("rtdp://HOST:PORT/live/<sn>", ".../talk/<sn>", ".../replay/<token>").
//
// Free to add (no owner): "Porch" ("demo06", online, camera password "12345": a weak one; its Wi-Fi
// interface is on with no network set) and "Shed" ("demo07", password "shed-pass-7", joined to the
// Wi-Fi network "home"; it answers its first two ccm_dev_add as offline, then as online). Besides,
// the camera's own account "1demo08" / "1234": a sign-in by camera id to the camera "1demo08",
// set up as Porch (the account's password is the camera's administrator password).
//
// Message history: "Front door" keeps 80 messages (ids 1 to 80, one every 15 minutes up to an hour
// ago): 45 alarms (codes "motion" and "io" in turn) and 35 recordings (type and code "record",
// 6 to 60 s, video token "rec_<id>"). Every alarm but each seventh carries a thumbnail token
// "<sn>_t<id>" and a full-picture token "<sn>_p<id>"; recordings carry thumbnails. "Garden" keeps
// 12 alarms and no recording. The service answers those tokens with JPEGs (160 x 90 thumbnails,
// 640 x 360 full pictures) of one colour made from the id (demo_picture_colour), so that a test
// tells them apart. install_demo_big_ids adds a camera whose ids start above 2^32.
//
// DemoPushes plays the cameras' life on the account's message queues: once the account's device
// list was answered and a queue of the account exists, alarms 81, 82 and 83 of "Front door" (the
// ids after its history, with pictures), then the next alarm id every `alarm_every_ms`; "Hallway" goes
// offline and back by device-info pushes every `hallway_every_ms`. 0 turns either off. It runs on a thread of
// its own (real time).
//
// With a DemoSetup, Garden may stream from a camera of its own (scripts/run gives it the utp
// camera, so that a session shows both tunnels) and snapshots and message pictures may be frames
// of the demo media (DemoFrames) instead of the pictures of one colour.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/cloud_stub/service.h"

namespace cloud_stub {

inline constexpr const char *kDemoUser = "demouser";
inline constexpr const char *kDemoPassword = "demo1234";
inline constexpr const char *kDemoFirmware = "13.10.01.00.00";
inline constexpr const char *kDemoModel = "MC-200";
inline constexpr const char *kDemoMaker = "Example Cameras";

struct DemoCamera {
    const char *sn;
    const char *nick;
    const char *stat;
    uint8_t red, green, blue;
};

inline constexpr const char *kDemoIdAccount = "1demo08";
inline constexpr const char *kDemoIdPassword = "1234";

// The five cameras in list order.
const std::vector<DemoCamera> &demo_cameras();

// The cameras free to add, with the passwords their QR codes carry.
struct FreeDemoCamera {
    const char *sn;
    const char *nick;
    const char *password;
};
const std::vector<FreeDemoCamera> &free_demo_cameras();
// The text of a camera's QR code: "SN:<sn>\nPassword:<password>".
std::string demo_qr_text(const FreeDemoCamera &camera);
// The serial number of the camera with that nick; empty when there is none.
std::string demo_sn(const std::string &nick);

inline constexpr int64_t kDemoHistory = 80;
inline constexpr int64_t kDemoGardenHistory = 12;

struct DemoRgb {
    uint8_t red, green, blue;
};
// The colour of the picture of message `id`: its thumbnail, or (full) its full picture.
DemoRgb demo_picture_colour(int64_t id, bool full);
// The message `id` of the demo camera `sn` as the history holds it (an alarm of the history's
// kinds when `id` lies beyond it). Pushed alarms are made the same way.
StoredMessage demo_message(const std::string &sn, int64_t id);
// The JPEG the service answers for a demo picture token ("<sn>_t<id>", "<sn>_p<id>") of the
// camera `sn`; empty for any other token.
std::string demo_picture(const std::string &sn, const std::string &token);
// Adds the camera "Attic" ("demo09", online, owned by the demo account) whose 50 messages have
// the ids 2^32 + 1 to 2^32 + 50: every fifth an alarm, the others recordings. Its serial number.
std::string install_demo_big_ids(Service &service, const std::string &media_address = "");
inline constexpr int64_t kDemoBigIdBase = int64_t(1) << 32;

// Frames of the demo cameras' media (made by scripts/run with ffmpeg): whole pictures and their
// thumbnails, the same number of each, in the order of the video.
struct DemoFrames {
    std::vector<std::string> full, thumb;  // JPEG files' bytes
    std::string logo;                      // the maker's logo (logo.jpg), empty when none was made

    // The frames of a folder made as scripts/run makes it: full/01.jpg, full/02.jpg, ... and
    // thumb/01.jpg, ... (numbered from 01 without a gap), and logo.jpg when it is there. Null,
    // with the reason in `error`, when the folder holds no frames or the two lists differ in
    // length.
    static std::shared_ptr<const DemoFrames> load(const std::string &folder, std::string *error);
};

// The token prefix of a camera's list thumbnail (the client asks for "p2_xxxxxxxxxx").
inline constexpr const char *kListThumbnailPrefix = "p2_";

// The picture the service answers with frames of the demo media: a message's full picture
// ("<sn>_p<id>") is frame (id - 1) mod N, its thumbnail ("<sn>_t<id>") that frame's thumbnail;
// a snapshot ("snap_<sn>_<n>") the frame of the second `now_seconds` mod N, as if the camera had
// played its media since the epoch, and the list thumbnail ("p2_...") that frame's thumbnail.
// Empty for any other token or another camera's.
std::string demo_frame_picture(const DemoFrames &frames, const std::string &sn, const std::string &token,
                               int64_t now_seconds);

// The service's picture source over the frames: demo_frame_picture at the second `clock` tells
// (default: the calendar time), each token answered once and then with the same picture, but for
// the list thumbnail, which is the frame of the moment each time.
std::function<std::string(const std::string &, const std::string &)> demo_frames_source(
    std::shared_ptr<const DemoFrames> frames, std::function<int64_t()> clock = nullptr);

// What the demo is set up with beyond the accounts: where the online cameras stream ("HOST:PORT"
// of an rtdp camera peer or "mutp://HOST:PORT" of a utp one; empty: none), the address Garden
// streams from instead (empty: the same), and the frames that answer snapshots and message
// pictures (null: pictures of one colour, demo_picture).
struct DemoSetup {
    std::string media_address;
    std::string garden_address;
    std::shared_ptr<const DemoFrames> frames;
};

// Declares the demo account and its cameras on the service; `media_address` ("HOST:PORT", empty:
// none) is where the online ones stream. Call it once the server has started: the logos' addresses
// name its port.
void install_demo(Service &service, const std::string &media_address = "");
void install_demo(Service &service, const DemoSetup &setup);

class DemoPushes {
  public:
    DemoPushes(Server &server, Service &service, int64_t alarm_every_ms, int64_t hallway_every_ms = 20000);
    ~DemoPushes();  // stops the thread
    DemoPushes(const DemoPushes &) = delete;
    DemoPushes &operator=(const DemoPushes &) = delete;

    // The alarm id pushed last (before the first: the last id of Front door's history).
    int64_t last_alarm() const;

  private:
    void run();
    bool account_queue_exists() const;
    bool push_alarm();

    Server &server_;
    Service &service_;
    int64_t alarm_every_ms_, hallway_every_ms_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    int64_t last_alarm_ = 0;
    std::thread thread_;
};

}  // namespace cloud_stub
