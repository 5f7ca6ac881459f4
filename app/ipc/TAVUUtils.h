// TAVUUtils: the stored configuration record and the app's small utilities (documents path,
// the QR text printed on a camera, message texts, {n, v} parameter lists of replies, the camera
// hotspot check, the client context sent at sign-in, the frame-rate budget, server addresses).
//
// Nothing here is process-wide: the configuration path, the cached record, the message table and
// the build date belong to one TAVUUtils made from the platform. The session agent owns one and
// hands it to the screens.
//
// Threads: every member may be called from any thread. The record is loaded and saved under one
// mutex; TAVU_LoadConf hands out copies, so a save on another thread never pulls a record from
// under a caller, and TAVU_UpdateConf changes fields of the stored record without losing a change
// another thread saved meanwhile. The message table and the build date are made once.
//
// Files: "config.js" holds the password digest, so it is written with mode 0600 in a folder of
// mode 0700 (private_file.h), atomically; its text is logged at debug level only.
//
// Log module "app.ipc.tavua.TAVUUtils".
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/ipc/MJsonMsg.h"
#include "mcore/json.h"
#include "mcore/len_str.h"
#include "platform/platform.h"

namespace ipc {

// The stored configuration record "tavui_conf" as a value. A default record is the all-zero
// record callers start from when none is stored.
struct TavuiConf {
    std::string user;          // account name of the last sign-in
    std::string password;      // plain password; the client only ever clears it
    std::string password_md5;  // the 16 raw bytes of the password's MD5 when remembered, else empty
    std::string server;        // server address the user typed, empty for the default service
    uint32_t profile_id = 0;   // 0 auto, 1 160x90, 2 320x180, 3 640x360, 4 1280x720
    uint32_t dis_audio = 0;    // 1: no alarm sound
    uint32_t dis_vibrate = 0;  // 1: no vibration on alarms
    uint32_t buf = 0;          // play-out buffer in ms (0, 5000, 10000, 15000)
    std::string version;       // not used by the client
    std::string exSrv;         // cached gateway address of the server lookup
    uint32_t ring = 0;         // alarm sound "msg<ring>.mp3"

    bool operator==(const TavuiConf &) const = default;
};

class TAVUUtils {
  public:
    // The record's schema (11 members, a 92-byte fixed part).
    static const char *const kConfSchema;
    static constexpr const char *kConfFileName = "config.js";

    explicit TAVUUtils(platform::Platform &platform);
    TAVUUtils(const TAVUUtils &) = delete;
    TAVUUtils &operator=(const TAVUUtils &) = delete;

    platform::Platform &platform() const { return p_; }

    // The full path of `name` in the documents folder.
    std::string TAVU_GetDocumentPath(std::string_view name) const;

    // Computes the configuration path once; logs the file's current text (debug level).
    void TAVU_InitConfPath();
    // The configuration path ("config.js" in the documents folder).
    std::string confPath();

    // A copy of the stored record; none when "config.js" is missing or does not load (the next
    // call tries again). Cached until the next save.
    std::optional<TavuiConf> TAVU_LoadConf();
    // Writes the record to "config.js" atomically (mode 0600) and drops the cache, so that the
    // next load reads the file again. 0; -1 when the file was not written (it keeps what it held).
    int64_t TAVU_SaveConf(const TavuiConf &conf);
    // Read-modify-write under the lock: `change` gets the stored record (the all-zero record
    // when none) and the result is saved. The result of the save. Whoever changes some fields
    // (a settings page, the server lookup's exSrv) uses this, so that changes made on other
    // threads between a load and a save are not lost.
    int64_t TAVU_UpdateConf(const std::function<void(TavuiConf &conf)> &change);

    // Reads the QR text of a camera. The outputs are cleared (password_md5 only when given) and
    // then point into `text`. 0, or -1 for a 13-character serial-number line that is no device id
    // (the id stays empty).
    static int64_t TAVU_ParseQRText(len_str text, len_str *id, len_str *password, len_str *password_md5);

    // The text key (or, for time zones, the localised text) of prefix + code; the code itself when
    // the table has no such key.
    std::string TAVU_GetMsgText(std::string_view prefix, std::string_view code);

    // Lookups in a parameter list [{n, v}...] or [{name, value}...].
    static json_object *TAVU_FindParam(json_object *params, uint64_t name_len, const char *name);
    static std::string TAVU_GetParamString(json_object *params, uint64_t name_len, const char *name);
    static int64_t TAVU_GetParamInt(json_object *params, uint64_t name_len, const char *name);
    static json_object *TAVU_FindParam(json_object *params, std::string_view name) {
        return TAVU_FindParam(params, name.size(), name.data());
    }
    static std::string TAVU_GetParamString(json_object *params, std::string_view name) {
        return TAVU_GetParamString(params, name.size(), name.data());
    }
    static int64_t TAVU_GetParamInt(json_object *params, std::string_view name) {
        return TAVU_GetParamInt(params, name.size(), name.data());
    }

    // The current Wi-Fi network's name and (in *bssid) its base station id; each none when
    // unknown or empty.
    Text TAVU_GetCurrentSSID(Text *bssid) const;
    // The device id of the camera whose own hotspot the phone is on, or none.
    Text TAVU_GetConnectedIPCDevID() const;

    // The app's compile date as "YYYY-MM-DD", made once.
    const char *TAVU_GetBuildDate();
    // "YYYY-MM-DD" of a compile-date text "Mmm dd yyyy"; empty when it does not read.
    static std::string build_date_from(const char *compile_date);

    // The client context of a sign-in: the document (see client_context_text) encrypted under the
    // key and written as a base64 data URL. None when it cannot be made.
    Text TAVU_BuildClientContext(const Text &user, const Text &key);
    // The client context document before encryption, or none.
    Text client_context_text(const Text &user);

    // The frame-rate budget of this device model for a picture of that size.
    int64_t TAVU_GetFpsBudget(int64_t width, int64_t height) const;

    // "http://" in front unless present, "/ccm" behind unless present; none stays none, the empty
    // text stays empty.
    static Text TAVU_NormalizeServerURL(const Text &server);

  private:
    std::optional<TavuiConf> load_locked();
    int64_t save_locked(const TavuiConf &conf);
    void build_msg_table();

    platform::Platform &p_;

    std::mutex conf_m_;
    std::string conf_path_;
    std::optional<TavuiConf> cached_;

    std::once_flag msg_once_;
    std::map<std::string, std::string, std::less<>> msg_table_;

    std::once_flag date_once_;
    std::string build_date_;
};

}  // namespace ipc
