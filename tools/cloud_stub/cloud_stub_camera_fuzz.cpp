// The camera requests' handlers with arbitrary request data: the first byte picks the row, the
// rest is "key=value" lines. Whatever the data, a handler answers "" or an error code with the
// reason, the reply data is a JSON object, a refused set leaves the camera's documents as they were, and
// every stored document reads back as an object whose get answers again.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mcore/fuzz_support.h"
#include "tools/cloud_stub/camera_handlers.h"

namespace {

using namespace cloud_stub;

std::string handle(const CameraRow &row, const Request &req, Camera &cam, CameraWorld &world) {
    json_ptr root(json_create_object(nullptr, 0, nullptr));
    CameraCall call{req, row.of_camera ? &cam : nullptr, "u", "k", root.get(), world, {}};
    const std::string code = row.handler(call);
    if (!code.empty() && call.detail.empty()) __builtin_trap();  // a refusal says why
    if (json_text(root.get()).empty()) __builtin_trap();
    return code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    if (size < 1) return 0;
    const std::vector<CameraRow> &rows = camera_rows();
    const CameraRow &row = rows[data[0] % rows.size()];
    Request req;
    req.type = row.type;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t pos = 0;
    while (pos <= text.size() && req.data.size() < 64) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(pos, nl - pos);
        const size_t eq = line.find('=');
        if (eq != std::string::npos) req.data.emplace(line.substr(0, eq), line.substr(eq + 1));
        pos = nl + 1;
    }
    req.data["sess_sn"] = "1cam";

    std::map<std::string, Camera> cameras;
    std::map<std::string, CameraKeys> keys;
    std::map<std::string, std::vector<StoredMessage>> messages;
    std::map<std::string, std::string> tokens;
    uint64_t snapshots = 0;
    std::vector<Subscription> subscriptions;
    DeviceFacts device;
    CameraWorld world{cameras, keys, messages, tokens, snapshots, subscriptions, device, 1000};
    Camera &cam = cameras["1cam"];
    cam.sn = "1cam";
    cam.owner = "u";
    messages["1cam"].push_back(StoredMessage{});

    const std::map<std::string, std::string> before = cam.settings;
    const std::string code = handle(row, req, cam, world);
    if (code == kParamInvalid && cam.settings != before) __builtin_trap();
    for (const auto &[resource, doc] : cam.settings) {
        json_ptr t(json_decode(doc.size(), doc.data()));
        if (!t || t->type != JSON_OBJECT) __builtin_trap();
    }
    // What a set stored is what the gets answer: every resource's get answers once more.
    for (const char *get :
         {"ccm_video_srcs_get", "ccm_record_task_get", "ccm_alert_dev_get", "ccm_alert_action_get",
          "ccm_mic_get", "ccm_speaker_get", "ccm_misc_get", "ccm_ntp_get", "ccm_date_get", "ccm_net_get",
          "ccm_osd_get", "ccm_disk_get", "ccm_upgrade_get"}) {
        Request g;
        g.type = get;
        g.data["sess_sn"] = "1cam";
        g.data["token"] = "ao0";
        if (!handle(*camera_row(get), g, cam, world).empty()) __builtin_trap();
    }
    return 0;
}
