/*
 * Runs the public pack_file functions against small schemas and compares exact texts, return codes
 * and log lines. Records are loaded from JSON text or built by hand, then exported, saved,
 * reloaded or converted, while URL cases go through one helper that also watches for writes behind
 * the buffer. Error cases install a log capture and count messages, so where the capture starts
 * decides which calls are counted. Files live in temporary directories, and records returned by
 * the loaders are released with pack_file_unload. The last test repeats conversion, loading,
 * export and URL building on shared definitions from four threads.
 */
#include "mpack_file/pack_file.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mcore/pack_test_support.h"
#include "mcore/test_support.h"

namespace {

using test_support::schema;

// A failed export comes back as "<fail>", so the comparison in the caller reports it instead of
// building a string from a negative length. The buffer of 1 MB bounds the records it can show.
std::string export_json(const pack_def *def, const void *rec) {
    std::vector<char> out(1 << 20);
    int64_t rc = pack_export_as_json(def, rec, out.data(), static_cast<int64_t>(out.size()));
    return rc < 0 ? "<fail>" : std::string(out.data(), static_cast<size_t>(rc));
}

void *load_text(const pack_def *def, const std::string &text) {
    return pack_file_load_json_text(def, static_cast<int64_t>(text.size()), text.data());
}

// Kept as text because the tests use it in two ways: parsed once through schema, and handed raw to
// the load and save functions that take the schema text themselves.
const char *kConfSchema = R"(<tavui_conf type="tavui_conf">
  <user type="lenstr"/><pass type="lenstr"/><profile_id type="uint32" info="resolution"/><ring type="lenstr"/>
</tavui_conf>)";

}  // namespace

TEST(PackFile, LoadTextForms) {
    schema s(R"(<cfg type="cfg"><a type="int32"/><t type="lenstr"/></cfg>)");
    const pack_def *cfg = s.get("cfg");
    ASSERT_NE(cfg, nullptr);
    // "cf" is refused although it is a prefix of "cfg", so the whole name has to match, while an
    // empty name before '(' is accepted. "} {" has both braces but in the wrong order. One loading
    // case carries a second '}' behind the record.
    struct {
        std::string text;
        bool loads;
    } cases[] = {
        {"cfg({a:1})", true},    {"({a:1})", true},        {"{a:1}", true},
        {"xx {a:1} yy", true},   {"var = {a:1};\n", true}, {"cfg({a:1}) } trailing", true},
        {"other({a:1})", false}, {"cf({a:1})", false},     {"", false},
        {"no braces", false},    {"} {", false},           {"{a:", false},
    };
    for (const auto &c : cases) {
        void *rec = load_text(cfg, c.text);
        EXPECT_EQ(rec != nullptr, c.loads) << c.text;
        if (rec) {
            // The member a comes first in the definition and so sits at offset 0 of the record.
            EXPECT_EQ(pack_rec_get<int32_t>(rec), 1) << c.text;
        }
        pack_file_unload(rec);
    }
    // Installed after the table, so the refusals above are not counted. The one call below leaves
    // two messages, one with the cause and one from the public function.
    test_support::log_capture cap;
    EXPECT_EQ(load_text(cfg, "other({a:1})"), nullptr);
    EXPECT_EQ(cap.count("name[other] not match def["), 1u) << cap.all();
    EXPECT_EQ(cap.count("] err: pack_file_load_json_text(def["), 1u);
    // A record of nothing but zeros still loads.
    void *zero = load_text(cfg, "{}");
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(export_json(cfg, zero), "{a:0,t:\"\"}");
    pack_file_unload(zero);
}

TEST(PackFile, LoadTrimsToTheRecord) {
    schema s(R"(<cfg type="cfg"><a type="int32"/><t type="lenstr"/></cfg>)");
    const pack_def *cfg = s.get("cfg");
    // The long value makes the record need bytes beyond its fixed part, and the 4000 spaces
    // inflate a work buffer estimated from the text length. An untrimmed record would thus exceed
    // the limit checked below.
    const std::string text = "{a:5,t:\"" + std::string(200, 'x') + "\"}" + std::string(4000, ' ');
    void *rec = load_text(cfg, text);
    ASSERT_NE(rec, nullptr);
    // The work buffer was over 12 kB; the record needs 16 + 201 bytes (size + 32 after trimming).
    EXPECT_LE(malloc_usable_size(rec), 16u + 204u + 32u + 16u);
    // t follows the int32 at offset 4 without padding: a 4-byte length, then an 8-byte pointer,
    // which makes the fixed part 16 bytes.
    len_str t = pack_rec_str(static_cast<char *>(rec) + 4);
    ASSERT_EQ(t.len, 200u);
    EXPECT_GE(t.data, static_cast<char *>(rec));  // pointers were moved into the trimmed buffer
    EXPECT_LT(t.data, static_cast<char *>(rec) + malloc_usable_size(rec));
    // The NUL behind the 200 characters is the extra byte in the 201 counted above; trimming must
    // keep it.
    EXPECT_EQ(t.data[200], 0);
    pack_file_unload(rec);
    EXPECT_EQ(pack_file_unload(nullptr), 0);
}

TEST(PackFile, WorkBuffersGrowForDenseData) {
    // A counted array of int64 written as "0," needs 8 bytes of record per 2 bytes of text, more
    // than the first estimate of the load and convert work buffers.
    schema s(
        R"(<w type="w"><v type="int64" counts="0-1000000"/></w><w2 type="w2"><x type="int64" counts="0-9"/></w2>)");
    const pack_def *w = s.get("w"), *w2 = s.get("w2");
    std::string text = "{v:[";
    // Gives 400005 bytes of text for 1600000 bytes of values, four times as much.
    for (int i = 0; i < 200000; ++i) text += i ? ",7" : "7";
    text += "]}";
    void *rec = load_text(w, text);
    ASSERT_NE(rec, nullptr);
    // A counted array is stored as a u32 count at offset 0 and a pointer to the values at offset
    // 4. Checking the last element shows that the array was filled to its end.
    ASSERT_EQ(pack_rec_u32(rec), 200000u);
    const char *vals = static_cast<const char *>(pack_rec_ptr(static_cast<char *>(rec) + 4));
    EXPECT_EQ(pack_rec_get<int64_t>(vals + 8 * 199999), 7);

    std::vector<char> out(8 << 20);
    int64_t n = pack_file_json_convert(w, static_cast<int64_t>(text.size()), text.data(), w2,
                                       static_cast<int64_t>(out.size()), out.data(), 0);
    ASSERT_GT(n, 0);
    const std::string conv(out.data(), static_cast<size_t>(n));
    // Values of type int64 are written as quoted hexadecimal, so 7 becomes "0x7" with its quotes.
    EXPECT_EQ(conv.substr(0, 12), "{x:[\"0x7\",\"0");
    // The frame {x:[]} takes 6 bytes, and each value takes 5 plus a comma except the last. All
    // 200000 elements come through although the target definition says counts 0-9.
    EXPECT_EQ(conv.size(), 6u + 200000u * 6u - 1u);

    // Saving bytes full of NULs: each NUL before a digit is written as four characters, far more
    // than twice the record.
    schema b(R"(<b type="b"><raw type="bytes"/></b>)");
    std::string raw;
    // The two literals stay apart because "\05" would be read as a single octal escape. The
    // explicit length 2 is needed since the constructor would otherwise stop at the NUL.
    for (int i = 0; i < 100000; ++i)
        raw += std::string(
            "\0"
            "5",
            2);
    std::vector<char> r(16);
    // A record built by hand: length at offset 0, pointer at offset 4. It only borrows the bytes
    // of raw, so raw must live until the save is done, and it must not go to pack_file_unload.
    pack_rec_set_u32(r.data(), static_cast<uint32_t>(raw.size()));
    pack_rec_set_ptr(r.data() + 4, raw.data());
    test_support::temp_dir dir;
    const std::string file = dir.file("b.js");
    ASSERT_EQ(pack_file_save_json(b.get("b"), r.data(), file.c_str()), 0);
    // The frame {raw:""} is 8 bytes, and each pair takes 4 characters for the NUL plus the digit,
    // 500008 bytes in all for 200000 bytes of data.
    EXPECT_EQ(test_support::read_file(file).size(), 8u + 100000u * 5u);
    void *back = pack_file_load_json(b.get("b"), file.c_str());
    ASSERT_NE(back, nullptr);
    len_str got = pack_rec_str(back);
    ASSERT_EQ(got.len, raw.size());
    EXPECT_EQ(std::memcmp(got.data, raw.data(), raw.size()), 0);
    pack_file_unload(back);
    pack_file_unload(rec);
}

TEST(PackFile, SaveWritesTheExportText) {
    schema s(kConfSchema);
    const pack_def *conf = s.get("tavui_conf");
    // ring is left out on purpose; the expected text below shows it as an empty string. The quote
    // inside pass checks that escaping survives saving and loading.
    void *rec = load_text(conf, R"({user:"me",pass:"p\"w",profile_id:3})");
    ASSERT_NE(rec, nullptr);
    test_support::temp_dir dir;
    const std::string file = dir.file("config.js");
    test_support::write_file(file, std::string(5000, '#'));  // longer earlier content is replaced whole
    ASSERT_EQ(pack_file_save_json(conf, rec, file.c_str()), 0);
    const std::string want = export_json(conf, rec);
    EXPECT_EQ(want, R"({user:"me",pass:"p\"w",profile_id:3,ring:""})");
    EXPECT_EQ(test_support::read_file(file), want);
    EXPECT_EQ(test_support::entries_count(dir.path), 1u);  // no temporary file left behind

    // The same through the schema text, and back.
    const std::string file2 = dir.file("config2.js");
    ASSERT_EQ(pack_file_save_json2(kConfSchema, "tavui_conf", rec, file2.c_str()), 0);
    EXPECT_EQ(test_support::read_file(file2), want);
    void *again = pack_file_load_json2(kConfSchema, "tavui_conf", file2.c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(export_json(conf, again), want);
    pack_file_unload(again);

    // One capture serves all failures below. The messages differ by the step that failed, so each
    // count of 1 also shows that the other calls did not end at that step.
    test_support::log_capture cap;
    EXPECT_EQ(pack_file_load_json2(kConfSchema, "nosuch", file2.c_str()), nullptr);
    EXPECT_EQ(cap.count("failed when pack_def_get()."), 1u) << cap.all();
    EXPECT_EQ(pack_file_load_json2("<broken", "tavui_conf", file2.c_str()), nullptr);
    EXPECT_EQ(cap.count("failed when xml_create()."), 1u);
    EXPECT_EQ(pack_file_load_json(conf, dir.file("missing.js").c_str()), nullptr);
    EXPECT_EQ(cap.count("failed when file_load()."), 1u);
    EXPECT_EQ(pack_file_save_json(conf, rec, dir.file("no/such/dir/x.js").c_str()), -1);
    EXPECT_EQ(cap.count("failed when file_save() with syserr["), 1u);
    EXPECT_EQ(pack_file_save_json(conf, nullptr, file.c_str()), -1);
    EXPECT_EQ(cap.count("failed with invalid param."), 1u);
    // Released only here because the saves above, the failing one included, still read the record.
    pack_file_unload(rec);
}

TEST(PackFile, FailedSaveKeepsTheOldFile) {
    schema s(R"(<b type="b"><t type="lenstr"/></b>)");
    const pack_def *b = s.get("b");
    test_support::temp_dir dir;
    const std::string file = dir.file("keep.js");
    const std::string old = "{t:\"old content\"}";
    test_support::write_file(file, old);
    // 64 kB against a limit of 16 kB, so the write has to fail after it has begun and not when the
    // file is opened.
    std::string big(64 * 1024, 'n');
    std::vector<char> rec(12);
    pack_rec_set_u32(rec.data(), static_cast<uint32_t>(big.size()));
    pack_rec_set_ptr(rec.data() + 4, big.data());

    // A file size limit makes the write stop half-way (EFBIG instead of the signal).
    test_support::file_size_limit limit;
    ASSERT_TRUE(limit.ok());
    ASSERT_TRUE(limit.set(16 * 1024));
    const int64_t rc = pack_file_save_json(b, rec.data(), file.c_str());
    // Lifted before the checks, so that the later save and anything else the process writes is not
    // cut off as well.
    limit.lift();

    EXPECT_EQ(rc, -1);
    EXPECT_EQ(test_support::read_file(file), old);
    // The old text is intact and the directory holds one entry, so the unfinished data was neither
    // put in place nor left behind under another name.
    EXPECT_EQ(test_support::entries_count(dir.path), 1u);
    // Without the limit the same save goes through.
    EXPECT_EQ(pack_file_save_json(b, rec.data(), file.c_str()), 0);
    // The 6 bytes are the frame {t:""} around the text.
    EXPECT_EQ(test_support::read_file(file).size(), big.size() + 6);
}

TEST(PackFile, Convert) {
    schema s(R"(<new type="new"><user type="lenstr"/><pass type="lenstr"/></new>
                <old type="old"><u type="lenstr"/><p type="lenstr"/></old>
                <n2 type="n2"><id type="int32"/><o type="int8" counts="0-1"/><c type="int8" counts="0-3"/><f type="int8" counts="2"/></n2>
                <o2 type="o2"><ID type="uint32"/><O type="int8" counts="0-1"/><C type="int8" counts="0-3"/><F type="int8" counts="2"/></o2>
                <o3 type="o3"><x type="int16"/><y type="int16"/></o3>)");
    const pack_def *nw = s.get("new"), *old = s.get("old"), *n2 = s.get("n2"), *o2 = s.get("o2");
    char buf[256];
    // Returns the code together with the text, which is filled only for a positive code, so
    // failures compare by first alone. The size argument can be made smaller than buf to force an
    // overflow.
    auto convert = [&](const pack_def *a, const std::string &json, const pack_def *b, int64_t loose,
                       int64_t size = sizeof buf) {
        int64_t n =
            pack_file_json_convert(a, static_cast<int64_t>(json.size()), json.data(), b, size, buf, loose);
        return std::make_pair(n, n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string());
    };
    EXPECT_EQ(convert(nw, R"({user:"x",pass:"y"})", old, 0),
              std::make_pair(int64_t(13), std::string(R"({u:"x",p:"y"})")));
    EXPECT_EQ(buf[13], 0);
    // Members are matched by name on reading, so their order in the text does not matter and the
    // unknown one is dropped; the output follows the order of the target definition.
    EXPECT_EQ(convert(nw, R"({pass:"y",extra:1,user:"x"})", old, 0).second, R"({u:"x",p:"y"})");
    EXPECT_EQ(convert(old, R"({u:"back"})", nw, 0).second, R"({user:"back",pass:""})");
    // Missing optional and counted members stay missing; single and fixed ones appear as zeros.
    EXPECT_EQ(convert(n2, "{c:[1,2]}", o2, 1).second, "{ID:0,C:[1,2],F:[0,0]}");
    EXPECT_EQ(convert(n2, "{o:4}", o2, 0).first, -4);  // int32 against uint32 only when loose
    // A loose comparison still refuses strings against int16. The three cases that follow pass the
    // definition check but fail on the data: an array instead of an object, and a result longer
    // than 10 bytes, both -2, then an empty text, which counts as a bad parameter.
    EXPECT_EQ(convert(nw, "{}", s.get("o3"), 1).first, -4);
    EXPECT_EQ(convert(nw, "[1]", old, 0).first, -2);
    EXPECT_EQ(convert(nw, "{user:\"a long text\"}", old, 0, 10).first, -2);
    EXPECT_EQ(convert(nw, "", old, 0).first, -1);
    test_support::log_capture cap;
    EXPECT_EQ(convert(nw, "{}", nullptr, 0).first, -1);
    EXPECT_EQ(convert(n2, "{}", o2, 0).first, -4);
    EXPECT_EQ(cap.count("invalid param."), 1u);
    EXPECT_EQ(cap.count("type incompatible."), 1u);
}

namespace {

// Builds one URL and checks the buffer rules on the way. A null argument is passed with length 0,
// null data means no tree, and a failure is returned as text such as "<-2>" so that it can stand
// in a comparison.
std::string url(const char *srv, const char *to, int64_t to_handle, const char *qid, int64_t from_handle,
                const char *type, const char *data, int64_t is_static = 0, int64_t size = 4096,
                int64_t *rc_out = nullptr) {
    json_ptr tree(data ? json_decode(std::strlen(data), data) : nullptr);
    if (data) {
        EXPECT_NE(tree, nullptr) << data;
    }
    // Eight guard bytes lie behind the size given to the function. The loop after the call expects
    // them unchanged, so a write past the end is reported even where the URL itself looks right.
    std::vector<char> buf(static_cast<size_t>(size) + 8, char(0x7e));
    int64_t rc = pack_file_json_export_as_http_url(
        srv ? static_cast<int64_t>(std::strlen(srv)) : 0, srv, to ? static_cast<int64_t>(std::strlen(to)) : 0,
        to, to_handle, qid ? static_cast<int64_t>(std::strlen(qid)) : 0, qid, from_handle,
        type ? static_cast<int64_t>(std::strlen(type)) : 0, type, tree.get(), is_static, size, buf.data());
    if (rc_out) *rc_out = rc;
    for (size_t i = static_cast<size_t>(size); i < buf.size(); ++i) EXPECT_EQ(buf[i], char(0x7e));
    if (rc < 0) return "<" + std::to_string(rc) + ">";
    if (rc < size) {
        EXPECT_EQ(buf[static_cast<size_t>(rc)], 0);
    }
    return std::string(buf.data(), static_cast<size_t>(rc));
}

}  // namespace

TEST(PackFileUrl, RequestForms) {
    const char *data = R"({user:"a b",list:[1,2],sess:{nid:"x"}})";
    // Covers an escaped space, an array and a nested object. The first array element appears as
    // dlist=1, the second as dlist_1=2, and dsess=1 announces the object before its member.
    EXPECT_EQ(
        url("S", nullptr, 0, "Q", 1, "ccm_info_get", data),
        "S/"
        "ccm_info_get.js?hqid=Q&hfrom_handle=1&d=1&duser=a%20b&dlist__x_countz_=2&dlist=1&dlist_1=2&dsess=1&"
        "dsess_nid=x");
    // The same pairs with '-' as both separators and '_' as the escape sign, so the space turns
    // into _20. Underscores in names are written as they are, since only values are escaped.
    EXPECT_EQ(
        url("S", nullptr, 0, "Q", 1, "ccm_info_get", data, 1),
        "S/ccm_info_get/-hqid-Q-hfrom_handle-1-d-1-duser-a_20b-dlist__x_countz_-2-dlist-1-dlist_1-2-dsess-1-"
        "dsess_nid-x");
    // The rows vary one part at a time: a server with its own slash, an empty and a null server,
    // an empty request id, a negative handle and one above 32 bits, bytes that need escaping,
    // arrays at the top and inside an object, empty containers, and a bare value, which has no
    // path and becomes d=x.
    struct {
        const char *srv, *to;
        int64_t to_handle;
        const char *qid;
        int64_t from_handle;
        const char *data, *want;
    } cases[] = {
        {"http://h/", nullptr, 0, nullptr, 0, nullptr, "http://h/t.js?"},
        {"", nullptr, 0, nullptr, 0, "{}", "/t.js?"},
        {nullptr, "peer", 7, "", -3, "{}", "/peer/t.js?hfrom_handle=-3&hto_handle=7&"},
        {"S", nullptr, 0, "q1", 0x100000001LL, "{v:\"\xc3\xa9-_.~ \"}",
         "S/t.js?hqid=q1&hfrom_handle=1&d=1&dv=%c3%a9%2d%5f.%7e%20"},
        {"S", nullptr, 0, nullptr, 0, "[a,b,c]", "S/t.js?d__x_countz_=3&d=a&d1=b&d2=c"},
        {"S", nullptr, 0, nullptr, 0, "{p:[1,2,3]}", "S/t.js?d=1&dp__x_countz_=3&dp=1&dp_1=2&dp_2=3"},
        {"S", nullptr, 0, nullptr, 0, "{p:[{a:1},{a:2}],e:[],o:{}}",
         "S/t.js?d=1&dp__x_countz_=2&dp=1&dp_a=1&dp_1=1&dp_1_a=2"},
        {"S", nullptr, 0, nullptr, 0, "{s:\"\",n:0}", "S/t.js?d=1&ds=&dn=0"},
        {"S", nullptr, 0, nullptr, 0, "x", "S/t.js?d=x"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(url(c.srv, c.to, c.to_handle, c.qid, c.from_handle, "t", c.data), c.want) << c.want;
    // A NUL-led request id is no id.
    const char nul_qid[] = "\0abc";
    char buf[64];
    // 7 is the length of "S/t.js?". The id has length 4, but its first byte is NUL, so no hqid
    // pair is written.
    EXPECT_EQ(
        pack_file_json_export_as_http_url(1, "S", 0, nullptr, 0, 4, nul_qid, 0, 1, "t", nullptr, 0, 64, buf),
        7);
    EXPECT_STREQ(buf, "S/t.js?");
}

TEST(PackFileUrl, PairsDecodeBack) {
    // Python's own query parser reads the pairs back to the flat values.
    const char *data =
        R"({user:"a b&c=d%",list:[1,"two words"],sess:{nid:"x-y_z",deep:{k:"\u00e9\u4e2d"}},e:"",n:-1.5})";
    const std::string u = url("http://srv", nullptr, 0, "Q", 0, "t", data);
    // Cuts behind the first '?', which ends the type part.
    const std::string query = u.substr(u.find('?') + 1);
    test_support::temp_dir dir;
    test_support::write_file(dir.file("q"), query);
    // strict_parsing makes the parser raise an error on a malformed pair, and keep_blank_values
    // keeps the empty "de". The values are printed in hex so that spaces and non-ASCII bytes
    // survive the trip through text lines.
    auto lines = test_support::python(
        "from urllib.parse import parse_qsl\n"
        "for k, v in parse_qsl(open('" +
        dir.file("q") +
        "').read(), keep_blank_values=True, "
        "strict_parsing=True):\n"
        "    print(k + '=' + v.encode('utf-8').hex())\n");
    auto hex = [](const std::string &s) { return test_support::to_hex(s.data(), s.size()); };
    // The order matters: pairs are expected in document order, each container's own pair ahead of
    // its children.
    const std::vector<std::string> want = {
        "hqid=" + hex("Q"),
        "d=" + hex("1"),
        "duser=" + hex("a b&c=d%"),
        "dlist__x_countz_=" + hex("2"),
        "dlist=" + hex("1"),
        "dlist_1=" + hex("two words"),
        "dsess=" + hex("1"),
        "dsess_nid=" + hex("x-y_z"),
        "dsess_deep=" + hex("1"),
        "dsess_deep_k=" + hex("\xc3\xa9\xe4\xb8\xad"),
        "de=",
        "dn=" + hex("-1.5"),
    };
    EXPECT_EQ(lines, want) << query;
}

TEST(PackFileUrl, Limits) {
    const char *data = R"({user:"a b",list:[1,2],sess:{nid:"x"}})";
    const std::string full = url("S", nullptr, 0, "Q", 1, "ccm_info_get", data);
    // Every buffer size either holds the whole URL or fails: -1 while the routing part does not
    // fit, -2 when the pairs do not; never a write past the buffer.
    const size_t routing = std::string("S/ccm_info_get.js?hqid=Q&hfrom_handle=1&").size();
    for (size_t size = 1; size <= full.size() + 1; ++size) {
        int64_t rc = 0;
        std::string got =
            url("S", nullptr, 0, "Q", 1, "ccm_info_get", data, 0, static_cast<int64_t>(size), &rc);
        if (rc >= 0) {
            EXPECT_EQ(got, full.substr(0, static_cast<size_t>(rc))) << size;
            EXPECT_EQ(static_cast<size_t>(rc), full.size()) << size;
        } else {
            // A size equal to routing still gives -1, because the final '&' must leave one byte
            // behind it. One byte more lets the routing part through, and then the prefix "d"
            // finds no room, which gives -2.
            EXPECT_EQ(rc, size <= routing ? -1 : -2) << size;
        }
    }
    int64_t rc = 0;
    // "S/t" takes 3 of the 7 bytes and ".js?" needs all 4 that remain, so it is refused. With size
    // 8 it fits and the last byte takes the NUL.
    url("S", nullptr, 0, nullptr, 0, "t", "{}", 0, 7, &rc);
    EXPECT_EQ(rc, -1);  // every piece must leave room behind it
    EXPECT_EQ(url("S", nullptr, 0, nullptr, 0, "t", "{}", 0, 8), "S/t.js?");
    // A path of 1023 characters or more cannot be built.
    test_support::log_capture cap;
    // 1022 characters is the longest path that passes. One more character fails, and so does the
    // same name below "a", where the path would be 1 + 1 + 1022 = 1024.
    const std::string name(1022, 'n');
    EXPECT_EQ(url("S", nullptr, 0, nullptr, 0, "t", ("{" + name + ":1}").c_str(), 0, 8192),
              "S/t.js?d=1&d" + name + "=1");
    EXPECT_EQ(url("S", nullptr, 0, nullptr, 0, "t", ("{" + name + "x:1}").c_str(), 0, 8192), "<-2>");
    EXPECT_EQ(url("S", nullptr, 0, nullptr, 0, "t", ("{a:{" + name + ":1}}").c_str(), 0, 8192), "<-2>");
    // Two failing URLs give two messages, also for the nested one: only the level that finds the
    // overflow reports it, and the outer levels pass the code on.
    EXPECT_EQ(cap.count("failed with path overflow."), 2u) << cap.all();
    EXPECT_EQ(cap.count("failed when pack_file_json_export_as_http_param()."), 2u);
    // Bad calls.
    char buf[16];
    // Four calls that are each wrong in one way: a server length without a server, a receiver
    // length without a receiver, a type of length 0, and a buffer of size 0.
    EXPECT_EQ(pack_file_json_export_as_http_url(1, nullptr, 0, nullptr, 0, 0, nullptr, 0, 1, "t", nullptr, 0,
                                                16, buf),
              -1);
    EXPECT_EQ(pack_file_json_export_as_http_url(0, nullptr, 1, nullptr, 0, 0, nullptr, 0, 1, "t", nullptr, 0,
                                                16, buf),
              -1);
    EXPECT_EQ(pack_file_json_export_as_http_url(0, nullptr, 0, nullptr, 0, 0, nullptr, 0, 0, "t", nullptr, 0,
                                                16, buf),
              -1);
    EXPECT_EQ(pack_file_json_export_as_http_url(0, nullptr, 0, nullptr, 0, 0, nullptr, 0, 1, "t", nullptr, 0,
                                                0, buf),
              -1);
    EXPECT_EQ(cap.count("failed with invalid param."), 4u);
}

TEST(PackFileConcurrency, SharedDefinitionsManyThreads) {
    // A finished list is only read: threads import, export, convert and write URLs at once.
    schema s(R"(<new type="new"><user type="lenstr"/><n type="int32" counts="0-9"/><f type="float64"/></new>
                <old type="old"><u type="lenstr"/><k type="int32" counts="0-9"/><g type="float64"/></old>)");
    const pack_def *nw = s.get("new"), *old = s.get("old");
    ASSERT_NE(old, nullptr);
    // Sized before the threads start and not resized while they run. Each thread writes its own
    // slot, so no lock is needed, and the slots are read after the joins.
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run; the
        // rest is shared by reference and outlives them through the joins below.
        threads.emplace_back([&, t] {
            std::string last;
            for (int i = 0; i < 200; ++i) {
                const std::string json =
                    "{user:\"t" + std::to_string(t) + "\",n:[1,2," + std::to_string(i) + "],f:0.5}";
                char buf[256];
                int64_t n = pack_file_json_convert(nw, static_cast<int64_t>(json.size()), json.data(), old,
                                                   sizeof buf, buf, 0);
                void *rec = load_text(old, std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
                json_ptr tree(json_decode(json.size(), json.data()));
                char u[512];
                int64_t ul = pack_file_json_export_as_http_url(1, "S", 0, nullptr, 0, 1, "Q", 1, 1, "t",
                                                               tree.get(), 0, sizeof u, u);
                // The URL is read up to its NUL, which has room in the 512 bytes. Overwriting last
                // each round leaves the text of i = 199, the number expected below.
                last = (rec ? export_json(old, rec) : "<none>") + " " + (ul > 0 ? std::string(u) : "<none>");
                pack_file_unload(rec);
            }
            results[static_cast<size_t>(t)] = last;
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < 4; ++t) {
        const std::string id = std::to_string(t);
        // The record part carries the names of the target definition, while the URL part is built
        // from the source text and keeps user, n and f. For the same reason 0.5 stays as written
        // in the URL but is exported from the record as 0.500000.
        EXPECT_EQ(results[static_cast<size_t>(t)],
                  "{u:\"t" + id + "\",k:[1,2,199],g:0.500000} S/t.js?hqid=Q&hfrom_handle=1&d=1&duser=t" + id +
                      "&dn__x_countz_=3&dn=1&dn_1=2&dn_2=199&df=0.5");
    }
}
