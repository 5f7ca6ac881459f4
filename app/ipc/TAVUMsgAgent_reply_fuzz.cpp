// The session's reading of service replies over arbitrary texts: the first byte chooses how the
// rest is used: as a whole reply (device query, sign-in, session check, gateway reply) or as the
// certificate text of a gateway reply.
#include <strings.h>

#include <cstring>
#include <string>

#include "mcore/fuzz_support.h"
#include "app/ipc/TAVUMsgAgent.h"
#include "mcore/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_support::log_off();
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    const char *text = reinterpret_cast<const char *>(data + 1);
    const size_t len = size - 1;
    json_object *root = nullptr;
    if (mode & 1) {
        // {data:{cert:"<bytes>"}} or {data:{param:[{name:"cert",value:"<bytes>"}],server:{...}}}
        root = json_create_object(nullptr, 0, nullptr);
        json_object *d = json_create_object(root, 4, "data");
        if (mode & 2) {
            json_object *p = json_create_array(d, 5, "param");
            json_object *e = json_create_object(p, 0, nullptr);
            json_create_string(e, 4, "name", 4, "cert");
            json_create_string(e, 5, "value", len, text);
        } else {
            json_create_string(d, 4, "cert", len, text);
        }
        json_object *s = json_create_array(json_create_object(d, 6, "server"), 6, "signal");
        json_create_string(s, 0, nullptr, 12, "http://x/ccm");
    } else {
        root = json_decode(len, text);
    }
    auto msg = ipc::MJsonMsg::initWithJson(root);
    ipc::ServerFacts f = ipc::TAVUMsgAgent::readServerFacts(msg.get());
    if (f.code_present && f.code.empty() && f.type && f.type->empty()) __builtin_trap();
    (void)ipc::TAVUMsgAgent::readLoginSid(msg.get());
    int verdict = ipc::TAVUMsgAgent::readSessionVerdict(msg.get());
    if (verdict < 0 || verdict > 2) __builtin_trap();
    ipc::GatewayReading g =
        ipc::TAVUMsgAgent::readGatewayReply(msg.get(), "user@example.com", mode >> 4 & 0x0f);
    if (g.server && (g.server->size() < 4 || strncasecmp(g.server->c_str(), "http", 4) != 0))
        __builtin_trap();
    if (g.cert && g.cert_dropped) __builtin_trap();
    return 0;
}
