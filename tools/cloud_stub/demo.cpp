/*
 * Fills a Service with demo accounts, cameras, message histories and pictures, then keeps pushing
 * events to it from a background thread. Messages and one-colour pictures are computed from the
 * message id alone, so a token handed out by demo_message is enough for demo_picture or
 * demo_frame_picture to answer it later. install_demo chooses one of those two picture sources,
 * adds the cameras and then their histories. DemoPushes has to be built after that, because it
 * takes its first alarm id from the stored history. Its mutex guards only the stop flag and the
 * last alarm id, while each picture cache has a lock of its own.
 */
#include "tools/cloud_stub/demo.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

#include "platform/image.h"

namespace cloud_stub {

const std::vector<DemoCamera> &demo_cameras() {
    // Serial numbers sort in list order: the service lists an account's cameras by serial number.
    static const std::vector<DemoCamera> cams = {
        {"demo01", "Front door", "online", 200, 64, 48},   {"demo02", "Garden", "online", 56, 160, 72},
        {"demo03", "Hallway", "online", 64, 96, 200},      {"demo04", "Garage", "offline", 150, 150, 150},
        {"demo05", "Office", "InvalidAuth", 220, 180, 40},
    };
    return cams;
}

// install_demo repeats these serial numbers in its own table and looks the password up here by sn,
// so a camera added here needs an entry there too.
const std::vector<FreeDemoCamera> &free_demo_cameras() {
    static const std::vector<FreeDemoCamera> cams = {{"demo06", "Porch", "12345"},
                                                     {"demo07", "Shed", "shed-pass-7"}};
    return cams;
}

std::string demo_qr_text(const FreeDemoCamera &camera) {
    return std::string("SN:") + camera.sn + "\nPassword:" + camera.password;
}

std::string demo_sn(const std::string &nick) {
    for (auto &c : demo_cameras())
        if (nick == c.nick) return c.sn;
    for (auto &c : free_demo_cameras())
        if (nick == c.nick) return c.sn;
    // Attic is in neither list because install_demo_big_ids adds it separately.
    if (nick == "Attic") return "demo09";
    return {};
}

static std::string picture_of(const DemoCamera &c) {
    // 160 x 90 in the camera's colour with a lighter band, so that the thumbnail is not flat.
    platform::Image img;
    img.width = 160;
    img.height = 90;
    img.rgba.resize(size_t(img.width * img.height * 4));
    for (int64_t y = 0; y < img.height; ++y)
        for (int64_t x = 0; x < img.width; ++x) {
            uint8_t *p = &img.rgba[size_t((y * img.width + x) * 4)];
            // Rows 30 to 49 form the band. There each channel is moved halfway to white: 200
            // becomes (200 + 255) / 2 = 227. The sum is computed as int, so it can't overflow the
            // byte.
            const bool band = y >= 30 && y < 50;
            p[0] = band ? uint8_t((c.red + 255) / 2) : c.red;
            p[1] = band ? uint8_t((c.green + 255) / 2) : c.green;
            p[2] = band ? uint8_t((c.blue + 255) / 2) : c.blue;
            p[3] = 255;
        }
    // A failed encoding gives an empty picture instead of an error.
    return platform::encode_jpeg(img, 0.85).value_or("");
}

// The maker's logo when the demo has no drawn one (scripts/run draws the maker's name): 96 x 32, a
// lens ring in the maker's blue beside two lines of the camera's colour, on white.
static std::string logo_of(const DemoCamera &c) {
    platform::Image img;
    img.width = 96;
    img.height = 32;
    img.rgba.resize(size_t(img.width * img.height * 4));
    for (int64_t y = 0; y < img.height; ++y)
        for (int64_t x = 0; x < img.width; ++x) {
            uint8_t *p = &img.rgba[size_t((y * img.width + x) * 4)];
            // Squared distance from the ring's centre (16, 16), compared with squared radii 8 and
            // 12 so that no square root is needed. The ring ends at x = 28 and the lines begin at
            // x = 34, so the two never overlap.
            const int64_t dx = x - 16, dy = y - 16, d2 = dx * dx + dy * dy;
            const bool ring = d2 >= 8 * 8 && d2 <= 12 * 12;
            const bool line = x >= 34 && x < 88 && ((y >= 9 && y < 14) || (y >= 18 && y < 23 && x < 72));
            p[0] = ring ? 31 : line ? c.red : 255;
            p[1] = ring ? 95 : line ? c.green : 255;
            p[2] = ring ? 168 : line ? c.blue : 255;
            p[3] = 255;
        }
    return platform::encode_jpeg(img, 0.9).value_or("");
}

// A demo camera with its pictures and its maker's logo (served by the service).
static Camera demo_camera(Service &service, const DemoCamera &c) {
    // Owner, password and media address are left for the caller to set, since they differ between
    // the owned, the free and the camera-account cameras.
    Camera cam;
    cam.sn = c.sn;
    cam.nick = c.nick;
    cam.stat = c.stat;
    cam.img_ver = kDemoFirmware;
    cam.picture = picture_of(c);
    cam.model = kDemoModel;
    cam.mfc = kDemoMaker;
    // The Wi-Fi guide and board join the network chosen with whatever key the owner types: the
    // demo has no real network whose key it could check.
    cam.set_setting("net", "ra0.any_key", "1");
    // install_demo builds the same resource name to put a drawn logo in place of this one, so the
    // two spellings must stay equal.
    const std::string logo = std::string("logo_") + c.sn + ".jpg";
    service.set_resource(logo, logo_of(c));
    cam.logo = service.resource_url(logo);
    return cam;
}

DemoRgb demo_picture_colour(int64_t id, bool full) {
    // Unsigned arithmetic makes the products wrap in a defined way for very large ids. Each
    // channel lies between 40 and 215. Red repeats only after 176 ids, because 67 and 176 share no
    // factor, so messages with nearby ids get different colours.
    const uint64_t u = uint64_t(id);
    const DemoRgb c{uint8_t(40 + (u * 67) % 176), uint8_t(40 + (u * 29 + 90) % 176),
                    uint8_t(40 + (u * 113 + 20) % 176)};
    if (!full) return c;
    // The full picture is the inverse of the thumbnail, which tells the two apart for the same id.
    // For id 1 the thumbnail is (107, 159, 173) and the full picture (148, 96, 82).
    return DemoRgb{uint8_t(255 - c.red), uint8_t(255 - c.green), uint8_t(255 - c.blue)};
}

// A flat picture of the colour, as a JPEG.
static std::string flat_jpeg(int64_t width, int64_t height, DemoRgb c) {
    platform::Image img;
    img.width = width;
    img.height = height;
    img.rgba.resize(size_t(width * height * 4));
    for (size_t i = 0; i < img.rgba.size(); i += 4) {
        img.rgba[i] = c.red;
        img.rgba[i + 1] = c.green;
        img.rgba[i + 2] = c.blue;
        img.rgba[i + 3] = 255;
    }
    return platform::encode_jpeg(img, 0.9).value_or("");
}

// Whether message `id` of the camera is a recording: 35 of Front door's 80 (7 of every 16 ids),
// none of Garden's, four of every five on Attic.
static bool is_recording(const std::string &sn, int64_t id) {
    if (sn == "demo02") return false;
    // Counted from the base: base + 1 to base + 4 are recordings and base + 5 is an alarm.
    if (id > kDemoBigIdBase) return (id - kDemoBigIdBase) % 5 != 0;
    // Multiplying by 7 spreads the recordings through each run of 16 ids instead of bunching them.
    // Id 1 gives 7, an alarm; id 3 gives 21 % 16 = 5, a recording.
    return (uint64_t(id) * 7) % 16 < 7;
}

// The place of alarm `id` among the camera's alarms (1 for the first).
static int64_t alarm_number(const std::string &sn, int64_t id) {
    // Large ids are counted from their own base; starting at 1 would walk through more than four
    // billion ids.
    const int64_t first = id > kDemoBigIdBase ? kDemoBigIdBase + 1 : 1;
    int64_t n = 0;
    for (int64_t i = first; i <= id; ++i) n += !is_recording(sn, i);
    return n;
}

// Everything but the date follows from sn and id, so the same message can be made again at any
// time. For Front door, id 11 is the seventh alarm: its code is "motion" and it has no picture
// tokens.
StoredMessage demo_message(const std::string &sn, int64_t id) {
    StoredMessage m;
    m.msg_id = id;
    const int64_t history = sn == "demo02" ? kDemoGardenHistory : kDemoHistory;
    // Steps of 15 minutes back from the newest message: Front door's id 80 has age 0 and id 1 has
    // age 79. Ids past the history would come out negative and are clamped to 0 below, which dates
    // them an hour ago.
    const int64_t age = id > kDemoBigIdBase ? 50 - (id - kDemoBigIdBase) : history - id;
    m.date = int64_t(std::time(nullptr)) - 3600 - std::max<int64_t>(age, 0) * 900;
    const std::string ids = std::to_string(id);
    // Ids after the history but below the large range, such as 81, are made alarms whatever
    // is_recording says.
    const bool beyond = id <= kDemoBigIdBase && id > history;
    if (!beyond && is_recording(sn, id)) {
        m.type = "record";
        m.code = "record";
        m.video_token = "rec_" + ids;
        // The remainder runs from 0 to 54, giving 6000 to 60000. Id 3 gives 39, so 45000.
        m.video_length = (6 + int64_t(uint64_t(id) * 13 % 55)) * 1000;
        m.img_thumb_token = sn + "_t" + ids;
        return m;
    }
    // Beyond the history the id itself sets the parity, so 81, 82 and 83 become "motion", "io" and
    // "motion".
    const int64_t n = beyond ? id : alarm_number(sn, id);
    m.type = "alarm";
    m.code = n % 2 ? "motion" : "io";
    if (beyond || n % 7 != 0) {
        m.img_thumb_token = sn + "_t" + ids;
        m.img_token = sn + "_p" + ids;
    }
    return m;
}

std::string demo_picture(const std::string &sn, const std::string &token) {
    const std::string head = sn + "_";
    // The two extra characters are the kind letter and at least one digit.
    if (token.size() < head.size() + 2 || token.compare(0, head.size(), head) != 0) return {};
    const char kind = token[head.size()];
    const std::string digits = token.substr(head.size() + 1);
    // Eighteen digits always fit in int64_t, so the strtoll below can't overflow.
    if ((kind != 't' && kind != 'p') || digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return {};
    const int64_t id = std::strtoll(digits.c_str(), nullptr, 10);
    // Made once per token: the serving thread asks again for every download.
    static std::mutex m;
    static std::map<std::string, std::string> made;
    // Held during the encoding as well, so that two requests for the same new token don't both
    // make it. Entries stay until the program ends.
    std::lock_guard<std::mutex> g(m);
    auto it = made.find(token);
    if (it == made.end()) {
        const bool full = kind == 'p';
        it = made.emplace(token, flat_jpeg(full ? 640 : 160, full ? 360 : 90, demo_picture_colour(id, full)))
                 .first;
    }
    return it->second;
}

static void install_history(Service &service, const std::string &sn, int64_t first, int64_t last) {
    // Ascending order leaves the highest id last, where the DemoPushes constructor looks for it.
    for (int64_t id = first; id <= last; ++id) service.add_message(sn, demo_message(sn, id));
}

// Creates no account: the owner kDemoUser is the one install_demo adds. The camera keeps the plain
// logo from demo_camera.
std::string install_demo_big_ids(Service &service, const std::string &media_address) {
    Camera cam = demo_camera(service, DemoCamera{"demo09", "Attic", "online", 110, 80, 60});
    cam.owner = kDemoUser;
    cam.password = "camera1";
    cam.media_address = media_address;
    service.add_camera(std::move(cam));
    install_history(service, "demo09", kDemoBigIdBase + 1, kDemoBigIdBase + 50);
    return "demo09";
}

// Reads numbered pairs until a number has neither file, so frames after a gap are not loaded: with
// 01, 02 and 04 present, two are kept. `error` is written without a null check and only on
// failure, so callers must pass a valid pointer.
std::shared_ptr<const DemoFrames> DemoFrames::load(const std::string &folder, std::string *error) {
    auto frames = std::make_shared<DemoFrames>();
    auto read = [](const std::string &path, std::string *bytes) {
        std::ifstream f(path, std::ios::binary);
        if (!f) return false;
        bytes->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        // An empty file counts as absent.
        return !bytes->empty();
    };
    for (int n = 1;; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "%02d.jpg", n);
        std::string full, thumb;
        const bool has_full = read(folder + "/full/" + name, &full);
        const bool has_thumb = read(folder + "/thumb/" + name, &thumb);
        if (!has_full && !has_thumb) break;
        // Both lists are indexed by the same frame number, so half a pair is refused rather than
        // letting them drift apart.
        if (has_full != has_thumb) {
            *error = std::string("frame ") + name + " has no " + (has_full ? "thumbnail" : "whole picture") +
                     " in " + folder;
            return nullptr;
        }
        frames->full.push_back(std::move(full));
        frames->thumb.push_back(std::move(thumb));
    }
    if (frames->full.empty()) {
        *error = "no frames (full/01.jpg, thumb/01.jpg, ...) in " + folder;
        return nullptr;
    }
    // The logo is optional; when it is empty, install_demo leaves the plain one in place.
    if (!read(folder + "/logo.jpg", &frames->logo)) frames->logo.clear();
    return frames;
}

std::string demo_frame_picture(const DemoFrames &frames, const std::string &sn, const std::string &token,
                               int64_t now_seconds) {
    const uint64_t n = frames.full.size();
    // Protects the modulo from division by zero and the shared index from running past the shorter
    // list.
    if (n == 0 || frames.thumb.size() != n) return {};
    // A clock before the epoch counts as second 0. With 10 frames, second 1003 picks index 3,
    // which is file 04.jpg.
    const uint64_t second = uint64_t(now_seconds < 0 ? 0 : now_seconds) % n;
    const std::string snap = "snap_" + sn + "_";
    if (token.size() > snap.size() && token.compare(0, snap.size(), snap) == 0) return frames.full[second];
    // This token carries no serial number to compare, so `sn` is not checked here.
    if (token.rfind(kListThumbnailPrefix, 0) == 0) return frames.thumb[second];
    const std::string head = sn + "_";
    if (token.size() < head.size() + 2 || token.compare(0, head.size(), head) != 0) return {};
    const char kind = token[head.size()];
    const std::string digits = token.substr(head.size() + 1);
    if ((kind != 't' && kind != 'p') || digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return {};
    const uint64_t id = std::strtoull(digits.c_str(), nullptr, 10);
    // Ids start at 1 and frames at index 0. Id 0 is handled separately, since subtracting 1 would
    // wrap to a huge unsigned value. With 10 frames, id 11 is back at index 0.
    const uint64_t at = (id == 0 ? 0 : id - 1) % n;
    return kind == 'p' ? frames.full[at] : frames.thumb[at];
}

std::function<std::string(const std::string &, const std::string &)> demo_frames_source(
    std::shared_ptr<const DemoFrames> frames, std::function<int64_t()> clock) {
    if (!clock) clock = [] { return int64_t(std::time(nullptr)); };
    // A token keeps the picture it was first answered with: a snapshot is fetched again by whoever
    // opens it later.
    auto made = std::make_shared<std::pair<std::mutex, std::map<std::string, std::string>>>();
    return [frames = std::move(frames), clock = std::move(clock), made](const std::string &sn,
                                                                        const std::string &token) {
        // The list's thumbnail is what the camera shows when it is asked: never kept.
        if (token.rfind(kListThumbnailPrefix, 0) == 0) return demo_frame_picture(*frames, sn, token, clock());
        std::lock_guard<std::mutex> g(made->first);
        auto it = made->second.find(token);
        if (it != made->second.end()) return it->second;
        std::string pic = demo_frame_picture(*frames, sn, token, clock());
        // Empty answers are not kept, so a token that was refused is worked out again next time.
        if (!pic.empty()) made->second.emplace(token, pic);
        return pic;
    };
}

void install_demo(Service &service, const std::string &media_address) {
    // The empty garden address makes Garden use the common one, and the null frames select
    // demo_picture.
    install_demo(service, DemoSetup{media_address, {}, nullptr});
}

void install_demo(Service &service, const DemoSetup &setup) {
    const std::string &media_address = setup.media_address;
    service.add_account(kDemoUser, kDemoPassword);
    // Both sources take (sn, token) and return JPEG bytes, so the service needn't know which one
    // is in use.
    if (setup.frames)
        service.set_picture_source(demo_frames_source(setup.frames));
    else
        service.set_picture_source(demo_picture);
    // The maker's logo drawn for the demo, when there is one, in place of the plain one.
    auto logo = [&](const Camera &cam) {
        // Runs after demo_camera has stored the plain logo under this name. In the other order the
        // plain one would replace the drawn one.
        if (setup.frames && !setup.frames->logo.empty())
            service.set_resource(std::string("logo_") + cam.sn + ".jpg", setup.frames->logo);
    };
    for (auto &c : demo_cameras()) {
        Camera cam = demo_camera(service, c);
        logo(cam);
        cam.owner = kDemoUser;
        cam.password = "camera1";
        // Cameras that are not "online" keep an empty media address.
        if (std::string(c.stat) == "online")
            cam.media_address = std::string(c.nick) == "Garden" && !setup.garden_address.empty()
                                    ? setup.garden_address
                                    : media_address;
        if (std::string(c.nick) == "Garden") cam.set_setting("record", "sd_ready", "0");
        // Front door records on weekdays from 08:00 to 18:00.
        if (std::string(c.nick) == "Front door")
            cam.settings["record"] =
                "{sd_ready:\"1\",task:{keep:\"\",sch:{enable:\"1\",full_time:\"0\","
                "times:[{wday:62,start:28800,end:64800}]}}}";
        service.add_camera(std::move(cam));
    }
    // Free to add. Porch, and the camera of the camera's own account, have no Wi-Fi network set.
    const DemoCamera more[] = {{"demo06", "Porch", "online", 120, 90, 160},
                               {"demo07", "Shed", "online", 90, 140, 110},
                               {kDemoIdAccount, kDemoIdAccount, "online", 180, 110, 70}};
    for (const DemoCamera &c : more) {
        Camera cam = demo_camera(service, c);
        logo(cam);
        cam.media_address = media_address;
        // Of these three, only this camera gets an owner; the other two stay unowned so that an
        // account can add them.
        if (cam.sn == kDemoIdAccount) {
            cam.owner = kDemoIdAccount;
            cam.password = kDemoIdPassword;
        }
        // Takes the password from the list behind the QR text, so that a scanned code matches the
        // camera.
        for (const FreeDemoCamera &f : free_demo_cameras())
            if (cam.sn == f.sn) cam.password = f.password;
        if (cam.nick == "Shed") {
            cam.offline_adds = 2;
        } else {
            // On, set to no network, and not scanned yet (its first scan finds nothing).
            for (const char *m : {"ssid", "key", "stat"}) cam.set_setting("net", std::string("ra0.") + m, "");
            cam.set_setting("net", "ra0.scans", "0");
            cam.set_setting("net", "ra0.found", "0");
        }
        service.add_camera(std::move(cam));
    }
    service.add_account(kDemoIdAccount, kDemoIdPassword);
    // The histories follow the add_camera calls for the cameras they belong to.
    install_history(service, "demo01", 1, kDemoHistory);
    install_history(service, "demo02", 1, kDemoGardenHistory);
}

DemoPushes::DemoPushes(Server &server, Service &service, int64_t alarm_every_ms, int64_t hallway_every_ms)
    : server_(server),
      service_(service),
      alarm_every_ms_(alarm_every_ms),
      hallway_every_ms_(hallway_every_ms) {
    // The pushed alarms go on after the history.
    const std::vector<StoredMessage> kept = service_.messages(demo_sn("Front door"));
    // After install_demo this is 80, so the first pushed alarm is 81; without a history the ids
    // start at 1.
    last_alarm_ = kept.empty() ? 0 : kept.back().msg_id;
    // Started last, since run() uses the members set above. The server and service are held by
    // reference and must outlive this object.
    thread_ = std::thread([this] { run(); });
}

DemoPushes::~DemoPushes() {
    {
        // Released before join(): run() takes this mutex again at the end of each pass, so joining
        // while holding it would deadlock.
        std::lock_guard<std::mutex> g(m_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

int64_t DemoPushes::last_alarm() const {
    std::lock_guard<std::mutex> g(m_);
    return last_alarm_;
}

bool DemoPushes::account_queue_exists() const {
    for (auto &q : service_.queues().queues())
        if (q.valid && q.owner == kDemoUser) return true;
    return false;
}

// Called only from the run() thread, so nothing else can claim the same id between the two locks.
// The caller must not hold m_, which is not recursive.
bool DemoPushes::push_alarm() {
    int64_t id;
    {
        std::lock_guard<std::mutex> g(m_);
        id = last_alarm_ + 1;
    }
    StoredMessage m = demo_message(demo_sn("Front door"), id);
    // demo_message would date an id beyond the history an hour ago, but a pushed alarm happens
    // now.
    m.date = int64_t(std::time(nullptr));
    service_.push_message(demo_sn("Front door"), m);
    std::lock_guard<std::mutex> g(m_);
    // Set after the push, so an id seen through last_alarm() has already been handed to the
    // service.
    last_alarm_ = id;
    return true;
}

void DemoPushes::run() {
    using clock = std::chrono::steady_clock;
    const std::string hallway = demo_sn("Hallway");
    bool started = false;
    // Matches Hallway's "online" in demo_cameras, so the first push takes it offline.
    bool hallway_online = true;
    // The maximum time point is never reached, so an interval of 0 leaves that event switched off.
    auto next_alarm = clock::time_point::max();
    auto next_hallway = clock::time_point::max();
    std::unique_lock<std::mutex> lk(m_);
    while (!stop_) {
        // Wakes about every 100 ms to poll, or at once when the destructor notifies. An early
        // wake-up only causes an extra check. Events can therefore come up to about 100 ms after
        // they are due.
        cv_.wait_for(lk, std::chrono::milliseconds(100));
        if (stop_) break;
        // Unlocked for the work below because push_alarm locks m_ itself, and so that last_alarm()
        // and the destructor needn't wait for the service.
        lk.unlock();
        const auto now = clock::now();
        if (!started) {
            // The first alarms wait for a listed account with a queue to carry them.
            if (!server_.requests("ccm_devs_get").empty() && account_queue_exists()) {
                started = true;
                for (int i = 0; i < 3; ++i) push_alarm();
                if (alarm_every_ms_ > 0) next_alarm = now + std::chrono::milliseconds(alarm_every_ms_);
                if (hallway_every_ms_ > 0) next_hallway = now + std::chrono::milliseconds(hallway_every_ms_);
            }
        } else {
            if (now >= next_alarm) {
                push_alarm();
                // Counted from this pass and not from the missed due time, so a delay doesn't
                // cause a burst of alarms to catch up.
                next_alarm = now + std::chrono::milliseconds(alarm_every_ms_);
            }
            if (now >= next_hallway) {
                hallway_online = !hallway_online;
                service_.push_device_state(hallway, hallway_online ? "online" : "offline");
                next_hallway = now + std::chrono::milliseconds(hallway_every_ms_);
            }
        }
        lk.lock();
    }
}

}  // namespace cloud_stub
