/*
 * Runs the translator's public calls against the schema files of the source tree, and against
 * small bundles put together inside a test. In the fixture, one flag stands for the kind of
 * server, so the same translator can pass messages through or convert them. Requests go in as a
 * type text and a data text that are rewritten in place; replies are decoded into a message whose
 * data tree is swapped or dropped, then read back by member path or encoded whole for an exact
 * comparison. Because the tables are built on first need, several tests also check the build
 * count: 0 when no schema was needed or found, 1 however many conversions or threads followed.
 */
#include "app/ipc/TAVUMsgTranslator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "mcore/test_support.h"
#include "mcore/xml.h"
#include "platform/platform.h"

using namespace ipc;

namespace {

std::string bundle_dir() {
    return test_support::source_dir() + "/app/bundle";
}

// The value text of a member path ("a.b.c") of a tree; "<none>" when absent.
std::string at(json_object *node, const std::string &path) {
    for (const std::string &name : test_support::split(path, '.')) {
        node = node ? json_get_child(node, nullptr, name.size(), name.c_str()) : nullptr;
        if (!node) return "<none>";
    }
    len_str v{};
    // A node that yields no text of its own, such as an object or a list, gets its own marker, so
    // it can't be mistaken for an absent member or for an empty text.
    if (json_get_string(node, &v) != 0) return "<container>";
    return std::string(len_str_view(v));
}

struct Tree {
    json_ptr root;
    explicit Tree(const std::string &text) : root(json_decode(text.size(), text.data())) {}
    std::string operator[](const std::string &path) const { return at(root.get(), path); }
};

MJsonMsgPtr reply(const std::string &text) {
    return MJsonMsg::initWithJson(json_decode(text.size(), text.data()));
}

std::string data_text(const MJsonMsgPtr &msg) {
    if (!msg->data()) return "<none>";
    // The 64 KiB buffer must hold the whole encoded tree. A negative result becomes "<fail>",
    // which matches none of the expected texts, so an encoding failure shows up as a mismatch.
    std::string buf(1 << 16, '\0');
    int64_t n = json_encode(msg->data(), buf.data(), buf.size());
    return n < 0 ? "<fail>" : buf.substr(0, size_t(n));
}

struct TranslatorTest : ::testing::Test {
    // The order of these members matters: the translator keeps a reference to the platform's paths
    // and its lambda reads the flag, so both must be constructed before it and destroyed after it.
    std::unique_ptr<platform::TestPlatform> p = make();
    std::atomic<bool> spv{false};
    TAVUMsgTranslator t{p->paths(), [this] { return spv.load(); }};

    // Static because it runs as the initializer of the first member, before the rest of the
    // fixture exists.
    static std::unique_ptr<platform::TestPlatform> make() {
        platform::TestConfig cfg;
        cfg.bundle = bundle_dir();
        return platform::TestPlatform::create(std::move(cfg));
    }
};

// Member names are unquoted and fps is a bare number; after conversion it is read back as the text
// "15".
const char *kPlay =
    R"({sess:{nid:"N-1",sn:"1abcdef"},setup:{stream:"RTP_Unicast",fps:15,trans:{proto:"rtdp"}},)"
    R"(token:"p1"})";

TEST_F(TranslatorTest, NewServersGetEverythingAsItIs) {
    spv = true;
    Text type = "ccm_play", data = kPlay;
    EXPECT_TRUE(t.checkMsgRqt(type, data));
    EXPECT_EQ(type, Text("ccm_play"));
    EXPECT_EQ(data, Text(kPlay));
    MJsonMsgPtr r = reply(R"({type:"GetStreamUriResponse",data:{MediaUri:{Uri:"rtdp://x"}}})");
    // Comparing the node's address, not its text, also rules out a rebuilt tree with equal
    // content.
    json_object *before = r->data();
    t.checkMsgRsp(r);
    EXPECT_EQ(r->data(), before);
    EXPECT_EQ(t.buildCount(), 0) << "nothing needed the schemas";
}

TEST_F(TranslatorTest, RequestsGoOutUnderOlderNamesWithTheirValues) {
    Text type = "ccm_play", data = kPlay;
    ASSERT_TRUE(t.checkMsgRqt(type, data));
    EXPECT_EQ(type, Text("GetStreamUriRequest"));
    ASSERT_TRUE(data);
    Tree old(*data);
    EXPECT_EQ(old["Session.Nid"], "N-1");
    EXPECT_EQ(old["Session.SerialNumber"], "1abcdef");
    EXPECT_EQ(old["Setup.Stream"], "RTP_Unicast");
    EXPECT_EQ(old["Setup.Fps"], "15");
    EXPECT_EQ(old["Setup.Trans.Proto"], "rtdp");
    EXPECT_EQ(old["Token"], "p1");
    // The older data replaces the current members; it isn't added beside them.
    EXPECT_EQ(old["sess"], "<none>");

    // Members the schema does not know are dropped; members missing from the data stay missing.
    type = "ccm_dev_del";
    data = R"({sess:{nid:"",sn:"s"},sn:"s",extra:"x"})";
    ASSERT_TRUE(t.checkMsgRqt(type, data));
    EXPECT_EQ(type, Text("CcmDelSubDeviceRequest"));
    // The exact text shows that an empty nid survives as "" where a missing member would be left
    // out, and that the outer sn is renamed independently of the one inside sess.
    EXPECT_EQ(data, Text(R"({Session:{Nid:"",SerialNumber:"s"},SerialNumber:"s"})"));

    // Types outside the table go out as they are.
    type = "cacs_passwd_req";
    // The data has a sess member just like the types of the table, so leaving it alone shows that
    // the type decides about conversion, not the look of the data.
    data = R"({sess:{nid:"x"},old:"a",pwd:"b"})";
    ASSERT_TRUE(t.checkMsgRqt(type, data));
    EXPECT_EQ(type, Text("cacs_passwd_req"));
    EXPECT_EQ(data, Text(R"({sess:{nid:"x"},old:"a",pwd:"b"})"));

    // A request without data is only renamed.
    type = "ccm_reboot";
    data = std::nullopt;
    ASSERT_TRUE(t.checkMsgRqt(type, data));
    EXPECT_EQ(type, Text("SystemRebootRequest"));
    EXPECT_EQ(data, std::nullopt);
}

TEST_F(TranslatorTest, DataThatDoesNotConvertFailsTheRequest) {
    test_support::log_capture cap;
    Text type = "ccm_play", data = "{sess:{nid:\"x\"";  // cut off
    EXPECT_FALSE(t.checkMsgRqt(type, data));
    EXPECT_EQ(t.def_n2o("ccm_play", data), std::nullopt);
    // The log names the type by its current name, even though the request would have gone out as
    // GetStreamUriRequest.
    EXPECT_TRUE(cap.any_contains("checkMsgRqt(type[ccm_play]) failed")) << cap.all();
    EXPECT_EQ(t.def_n2o(std::nullopt, data), std::nullopt);
    EXPECT_EQ(t.def_n2o("ccm_play", std::nullopt), std::nullopt);
}

TEST_F(TranslatorTest, RepliesReadAsTheCurrentDefinition) {
    MJsonMsgPtr r = reply(
        R"({type:"GetStreamUriResponse",data:{Result:{Code:""},MediaUri:{Uri:"rtdp://10.0.0.1:9/s?a=b"},X:1}})");
    t.checkMsgRsp(r);
    EXPECT_EQ(r->type(), Text("GetStreamUriResponse")) << "the type stays";
    ASSERT_NE(r->data(), nullptr);
    EXPECT_EQ(at(r->data(), "uri.url"), "rtdp://10.0.0.1:9/s?a=b");
    EXPECT_EQ(at(r->data(), "ret.code"), "");
    // X has no place in the definition and is gone, while the empty Code is kept as "".
    EXPECT_EQ(data_text(r), R"({ret:{code:""},uri:{url:"rtdp://10.0.0.1:9/s?a=b"}})");

    // A device list with its parameter lists in the older {name, value} form.
    r = reply(
        R"({type:"CcmGetSubDevicesResponse",data:{Result:{Code:""},Devs:[{SerialNumber:"a",Status:"Online",)"
        R"(FirmwareVersion:"13.1",Nick:"Door",Param:[{name:"s.model",value:"C1"}]},{SerialNumber:"b"}]}})");
    t.checkMsgRsp(r);
    ASSERT_NE(r->data(), nullptr);
    // Missing members are tracked per list element: the second device carried only SerialNumber
    // and comes back as {sn:"b"}, with no empty members filled in.
    EXPECT_EQ(data_text(r), R"({ret:{code:""},devs:[{sn:"a",stat:"Online",img_ver:"13.1",nick:"Door",)"
                            R"(p:[{n:"s.model",v:"C1"}]},{sn:"b"}]})");

    // Replies of types outside the table keep their data as it came.
    r = reply(R"({type:"cacs_login_ack",data:{result:"",Whatever:[1,2]}})");
    json_object *before = r->data();
    t.checkMsgRsp(r);
    EXPECT_EQ(r->data(), before);
    EXPECT_EQ(data_text(r), R"({result:"",Whatever:[1,2]})");
    r = reply(R"({type:"ccm_play_ack",data:{uri:{url:"u"}}})");  // a current name, not an older one
    t.checkMsgRsp(r);
    EXPECT_EQ(data_text(r), R"({uri:{url:"u"}})");

    // No data, no type, no reply.
    r = reply(R"({type:"GetStreamUriResponse"})");
    t.checkMsgRsp(r);
    EXPECT_EQ(r->data(), nullptr);
    r = reply(R"({data:{a:1}})");
    t.checkMsgRsp(r);
    EXPECT_EQ(data_text(r), "{a:1}");
    t.checkMsgRsp(nullptr);
}

// Replies recorded from older servers whose data the schemas cannot carry: the microphone's
// settings (a block named by the camera, or a list) and the network reply's result code, which the
// network page reads as "ret"."Code".
TEST_F(TranslatorTest, MicrophoneSettingsAndNetworkCodeOfOlderRepliesAreConvertedByHand) {
    struct Case {
        const char *what;
        const char *recorded;
        const char *current;  // the data after the conversion
    };
    // What the expected texts pin down: with named blocks, only the first (asc3) is kept under the
    // camera's own name, and Gain, asc4 and Extra are dropped. A list has no block names, so the
    // first element's Token, dev3, becomes the name, its bare 55 turns into the text "55", and
    // dev4 is dropped. In the network reply Code keeps its capital letter while Reason becomes
    // reason.
    const Case cases[] = {
        {"microphone, settings block named by the camera",
         R"({type:"GetAudioSourceConfigurationsResponse",data:{Result:{Code:"",Sub:"",Reason:""},)"
         R"(Configurations:{asc3:{Entity:{Name:"asc3",UseCounts:"0",Token:"asc3"},Token:"dev3",Level:"40",)"
         R"(Silent:"0",Gain:"7"},asc4:{Level:"90"}},Extra:1}})",
         R"({ret:{code:"",sub:"",reason:""},conf:{asc3:{entity:{name:"asc3",use_counts:"0",token:"asc3"},)"
         R"(token:"dev3",level:"40",silent:"0"}}})"},
        {"microphone, settings as a list with a bare level",
         R"({type:"GetAudioSourceConfigurationsResponse",data:{Result:{Code:""},)"
         R"(Configurations:[{Token:"dev3",Level:55},{Token:"dev4",Level:"1"}]}})",
         R"({ret:{code:""},conf:{dev3:{token:"dev3",level:"55"}}})"},
        {"microphone, refused",
         R"({type:"GetAudioSourceConfigurationsResponse",data:{Result:{Code:"permission.denied"}}})",
         R"({ret:{code:"permission.denied"}})"},
        {"network, failed", R"({type:"CcmGetNetworkInfoResponse",data:{Result:{Code:"dev.offline"}}})",
         R"({ret:{Code:"dev.offline"}})"},
        {"network, interfaces",
         R"({type:"CcmGetNetworkInfoResponse",data:{Result:{Code:"",Reason:"ok"},Info:{Ifs:[{Token:"ra0",)"
         R"(Enabled:"1",WifiClient:{Conf:{Ssid:"home",Key:"k",Quality:"80"}}}]}}})",
         R"({ret:{Code:"",reason:"ok"},info:{ifs:[{token:"ra0",enabled:"1",wifi_client:{conf:{ssid:"home",)"
         R"(key:"k",quality:"80"}}}]}})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MJsonMsgPtr r = reply(c.recorded);
        const Text type = r->type();
        t.checkMsgRsp(r);
        EXPECT_EQ(r->type(), type) << "the type stays";
        EXPECT_EQ(data_text(r), c.current);
    }
    // The first block's level is where the microphone page reads it; a new server's reply is
    // left as it is.
    MJsonMsgPtr r = reply(cases[0].recorded);
    t.checkMsgRsp(r);
    json_object *conf = json_get_child(r->data(), nullptr, 4, "conf");
    ASSERT_TRUE(conf && conf->children);
    // Reads the first child whatever it is called, since the block's name varies with the camera.
    EXPECT_EQ(at(conf->children, "level"), "40");
    // The tables are already built at this point; the lambda reads the flag each time it is
    // called, so the switch takes effect without a new translator.
    spv = true;
    r = reply(R"({type:"ccm_net_get_ack",data:{ret:{Code:"x"}}})");
    t.checkMsgRsp(r);
    EXPECT_EQ(data_text(r), R"({ret:{Code:"x"}})");
}

TEST_F(TranslatorTest, EveryPairIsDefinedOnBothSidesAndRoundTrips) {
    const auto &table = TAVUMsgTranslator::nameTable();
    std::set<std::string> news, olds;
    for (const auto &pair : table) {
        // Names must be unique on both sides, because the lookups run in both directions and a
        // repeated name would have two answers in one of them.
        EXPECT_TRUE(news.insert(pair.new_name).second) << pair.new_name;
        EXPECT_TRUE(olds.insert(pair.old_name).second) << pair.old_name;
        EXPECT_STREQ(TAVUMsgTranslator::oldNameOf(pair.new_name), pair.old_name);
        EXPECT_STREQ(TAVUMsgTranslator::newNameOf(pair.old_name), pair.new_name);
    }
    EXPECT_EQ(news.size(), 106u);
    EXPECT_EQ(olds.size(), 106u);

    // The definition list is used after the XML tree is destroyed, so it must not depend on that
    // tree. A load failure returns null, which the assertion after the two calls catches; ASSERT
    // macros can't be used in a lambda that returns a value.
    auto load = [](const char *file) {
        std::string text = test_support::read_file(bundle_dir() + "/" + file);
        xml_node *root = xml_create(text.c_str());
        EXPECT_NE(root, nullptr) << file;
        pack_def_list *list = root ? pack_def_list_create(root) : nullptr;
        xml_destroy(root);
        return list;
    };
    pack_def_list *nl = load("tavui_new_def.pdef"), *ol = load("tavui_old_def.pdef");
    ASSERT_TRUE(nl && ol);

    // A sample record of a definition: every member present, distinct texts, two list elements.
    int counter = 0;
    // A std::function, so that the lambda can call itself for nested structures; a definition
    // containing itself would never end. The counter isn't reset between definitions, so a value
    // landing in the wrong member shows up. Members that aren't structures are assumed to hold
    // text.
    std::function<std::string(const pack_def *)> sample = [&](const pack_def *def) {
        std::string out = "{";
        const pack_field *f = def->fields;
        for (uint64_t i = 0; i < def->field_counts; ++i, f = f->next) {
            if (i) out += ",";
            out += std::string(len_str_view(f->name)) + ":";
            auto one = [&] {
                // The first such member becomes "v1 \"q\"": the inner quotes make the round trip
                // cover escaping as well.
                return f->type->kind == PACK_KIND_STRUCT ? sample(f->type)
                                                         : "\"v" + std::to_string(++counter) + " \\\"q\\\"\"";
            };
            // C++ doesn't fix which of the two calls runs first, so a list may hold v2 before v1;
            // it only matters that they differ.
            out += f->storage == PACK_STORAGE_COUNTED ? "[" + one() + "," + one() + "]" : one();
        }
        return out + "}";
    };
    for (const auto &pair : table) {
        const pack_def *nd = pack_def_get(nl, strlen(pair.new_name), pair.new_name);
        const pack_def *od = pack_def_get(ol, strlen(pair.old_name), pair.old_name);
        ASSERT_NE(nd, nullptr) << pair.new_name;
        ASSERT_NE(od, nullptr) << pair.old_name;
        EXPECT_EQ(pack_def_compatible(nd, od, 0), 0) << pair.new_name;
        const std::string s = sample(nd);
        Text old = t.def_n2o(pair.new_name, s);
        ASSERT_TRUE(old) << pair.new_name;
        // The device query's reply already used its member names on older servers.
        if (std::string(pair.new_name) != "ccm_info_get_ack") {
            // def_n2o hands back its input when a type has no definitions, and this comparison
            // catches that case.
            EXPECT_NE(*old, s) << pair.new_name;
        }
        // Equality of the whole text covers member order, escaping and both list elements at once.
        EXPECT_EQ(t.def_o2n(pair.old_name, *old), Text(s)) << pair.new_name;
    }
    pack_def_list_destroy(nl);
    pack_def_list_destroy(ol);
    // 106 pairs converted in both directions make 212 conversions on one build. The two lists
    // loaded here belong to the test and don't count.
    EXPECT_EQ(t.buildCount(), 1);
}

// Regenerates both schemas into a temporary directory and compares whole files, so editing a
// bundled schema without its generator, or the reverse, fails here. It needs python3 on the
// machine.
TEST_F(TranslatorTest, SchemaFilesMatchTheirGenerator) {
    test_support::temp_dir d("defs");
    int rc = 0;
    test_support::run("python3 '" + test_support::source_dir() + "/scripts/gen_msg_defs.py' '" + d.path + "'",
                      &rc);
    ASSERT_EQ(rc, 0);
    for (const char *f : {"tavui_new_def.pdef", "tavui_old_def.pdef"})
        EXPECT_EQ(test_support::read_file(d.file(f)), test_support::read_file(bundle_dir() + "/" + f)) << f;
}

TEST(TranslatorSchema, MissingSchemaRenamesOnlyAndIsLookedForAgain) {
    auto p = platform::TestPlatform::create();  // an empty bundle
    TAVUMsgTranslator t(p->paths(), [] { return false; });
    Text type = "ccm_play", data = kPlay;
    EXPECT_TRUE(t.checkMsgRqt(type, data));
    EXPECT_EQ(type, Text("GetStreamUriRequest"));
    // The request goes out with the older name but current-schema data, because def_n2o returns
    // its input when there are no schemas. Replies differ: def_o2n returns none, so their data is
    // dropped.
    EXPECT_EQ(data, Text(kPlay));
    MJsonMsgPtr r = reply(R"({type:"GetStreamUriResponse",data:{MediaUri:{Uri:"x"}}})");
    t.checkMsgRsp(r);
    EXPECT_EQ(r->data(), nullptr) << "a reply of the table loses its data";
    r = reply(R"({type:"cacs_login_ack",data:{result:""}})");
    t.checkMsgRsp(r);
    EXPECT_NE(r->data(), nullptr);
    EXPECT_EQ(t.buildCount(), 0);

    // Only one of the two: still nothing.
    std::filesystem::copy_file(bundle_dir() + "/tavui_new_def.pdef",
                               p->paths().bundle() + "/tavui_new_def.pdef");
    // A failed build must leave nothing behind that blocks a later one: the same translator
    // succeeds once the second file is there.
    EXPECT_FALSE(t.create_def_list());
    std::filesystem::copy_file(bundle_dir() + "/tavui_old_def.pdef",
                               p->paths().bundle() + "/tavui_old_def.pdef");
    // The first request rewrote the type to its older name, so it has to be set again before
    // another conversion.
    type = "ccm_play";
    data = kPlay;
    EXPECT_TRUE(t.checkMsgRqt(type, data));
    EXPECT_EQ(Tree(*data)["Setup.Fps"], "15") << "converted now";
    EXPECT_EQ(t.buildCount(), 1);
}

TEST(TranslatorSchema, ReplyOfTheTableWhoseDataDoesNotConvertLosesIt) {
    // A bundle whose pair differs in layout: the conversion is refused.
    auto p = platform::TestPlatform::create();
    // The two sides disagree on their single member, a text here and a uint32 in the older
    // definition.
    test_support::write_file(p->paths().bundle() + "/tavui_new_def.pdef",
                             R"(<ccm_play_ack type="ccm_play_ack"><url type="lenstr"/></ccm_play_ack>)");
    test_support::write_file(
        p->paths().bundle() + "/tavui_old_def.pdef",
        R"(<GetStreamUriResponse type="GetStreamUriResponse"><Uri type="uint32"/></GetStreamUriResponse>)");
    TAVUMsgTranslator t(p->paths(), [] { return false; });
    test_support::log_capture cap;
    MJsonMsgPtr r = reply(R"({type:"GetStreamUriResponse",data:{Uri:"x"}})");
    t.checkMsgRsp(r);
    EXPECT_EQ(r->data(), nullptr);
    EXPECT_TRUE(cap.any_contains("checkMsgRsp(type[GetStreamUriResponse]")) << cap.all();
    // Types the schemas do not define pass unchanged.
    Text type = "ccm_reboot", data = "{sess:{nid:\"n\"}}";
    EXPECT_TRUE(t.checkMsgRqt(type, data));
    EXPECT_EQ(data, Text("{sess:{nid:\"n\"}}"));
    EXPECT_EQ(type, Text("SystemRebootRequest"));
}

TEST(TranslatorConcurrency, FirstConversionsAtOnceBuildTheTablesOnce) {
    platform::TestConfig cfg;
    cfg.bundle = bundle_dir();
    auto p = platform::TestPlatform::create(std::move(cfg));
    TAVUMsgTranslator t(p->paths(), [] { return false; });
    std::atomic<int> ready{0};
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            // Holds every thread until all eight have started, so that the first conversions
            // overlap. The 8 in the wait must equal the loop bound; with fewer threads the wait
            // would never end.
            ready.fetch_add(1);
            while (ready.load() < 8) std::this_thread::yield();
            Text type = i % 2 ? "ccm_play" : "ccm_devs_get";
            Text data = i % 2 ? Text(kPlay) : Text(R"({sess:{nid:"n",sn:"s"},start:0,counts:128})");
            if (t.checkMsgRqt(type, data) && data && data->find("Session:{Nid:\"") != std::string::npos) ok++;
            MJsonMsgPtr r = reply(R"({type:"GetStreamUriResponse",data:{MediaUri:{Uri:"x"}}})");
            t.checkMsgRsp(r);
            if (r->data() && at(r->data(), "uri.url") == "x") ok++;
        });
    }
    // The threads use the translator and the counters by reference, so they must finish before the
    // counters are read and the locals go away.
    for (auto &th : threads) th.join();
    // Eight threads with one request and one reply check each make 16.
    EXPECT_EQ(ok.load(), 16);
    EXPECT_EQ(t.buildCount(), 1);
}

}  // namespace
