/*
 * Checks the AMF0 tree code through three paths: trees built by hand and encoded, byte strings
 * decoded and encoded again, and getters run against a known tree. The small builders make nodes,
 * and one sample command tree serves the encoding, round-trip and getter tests. Expected bytes
 * come from a separate Python writer or from hex literals, so an error shared by the encoder and
 * decoder does not go unnoticed. Trees are raw owned pointers: a successful append hands a node to
 * its container, and whatever stays outside a container is held by a scope guard. The later tests
 * cover refusals, truncated input, framing, cursor movement and the nesting limit, counting log
 * lines where the number of messages matters.
 */
#include "mrtmp/rtmp_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "mcore/test_support.h"

using test_support::from_hex;
using test_support::to_hex;

namespace {

// Owns a tree for the length of a test.
struct tree_ptr {
    amf_node *n;
    explicit tree_ptr(amf_node *p) : n(p) {}
    // The pointer may be null, as after a refused decode: amf__free accepts null and returns 0,
    // which a test below pins down.
    ~tree_ptr() { amf__free(n); }
    // Copying is forbidden because two guards on one tree would free it twice.
    tree_ptr(const tree_ptr &) = delete;
    tree_ptr &operator=(const tree_ptr &) = delete;
    amf_node *operator->() const { return n; }
    amf_node *get() const { return n; }
};

amf_node *str(const std::string &s) {
    return amf__new_node(amf_kind_string, s.data(), static_cast<uint32_t>(s.size()));
}
// The parameter type matters: a call such as num(1) is converted to double here, before the value
// reaches the node builder.
amf_node *num(double d) {
    return amf__new_node(amf_kind_number, d);
}
// The pair takes over v. Passing nullptr gives a pair without a value, which can be appended but
// not encoded.
amf_node *pair(const std::string &name, amf_node *v) {
    return amf__new_node(amf_kind_pair, name.data(), static_cast<uint32_t>(name.size()), v);
}

// Gives the encoded bytes as a string, or the word "FAIL" when the writer returns a negative
// value. An empty result is therefore distinct from a failure. On success the writer's return
// value must equal the length it stores, and the buffer it allocated is freed here after copying.
std::string encode(const amf_node *t, bool amf3 = false) {
    uint8_t *buf = nullptr;
    uint64_t len = 0;
    int64_t r = amf3 ? amf3__tree2buf(t, &buf, &len) : amf0__tree2buf(t, &buf, &len);
    if (r < 0) return "FAIL";
    EXPECT_EQ(static_cast<uint64_t>(r), len);
    std::string out(reinterpret_cast<char *>(buf), len);
    free(buf);
    return out;
}

// The size is passed explicitly, so zero bytes inside the payload are ordinary data. The caller
// owns the returned root, which is null when the decode is refused.
amf_node *decode(const std::string &bytes) {
    return amf0__buf2tree(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

std::string dump(const amf_node *t) {
    char *text = nullptr;
    size_t size = 0;
    FILE *fp = open_memstream(&text, &size);
    amf__dump_tree1(fp, t, 0);
    // The stream must be closed before text and size are read, since open_memstream brings them up
    // to date on flush or close. The buffer then belongs to the caller and is released with free.
    fclose(fp);
    std::string out(text, size);
    free(text);
    return out;
}

// The command ["connect", 1.0, {app: "live", fpad: false, caps: 15.0}, null, undefined,
// ecma{a: 1, b: "x", c: true}, strict[2.5, "y"]].
amf_node *sample_tree() {
    // Append order fixes the positions the getter test relies on, counted from 1: the string is 1,
    // the object 3, null 4 and the strict array 7. Objects and ECMA arrays take pairs, while the
    // root and strict arrays take bare values.
    amf_node *root = amf__new_node(amf_kind_root);
    amf__append(root, str("connect"));
    amf__append(root, num(1.0));
    amf_node *obj = amf__new_node(amf_kind_object);
    amf__append(obj, pair("app", str("live")));
    amf__append(obj, pair("fpad", amf__new_node(amf_kind_boolean, 0)));
    amf__append(obj, pair("caps", num(15.0)));
    amf__append(root, obj);
    amf__append(root, amf__new_node(amf_kind_null));
    amf__append(root, amf__new_node(amf_kind_undefined));
    amf_node *ecma = amf__new_node(amf_kind_ecma_array);
    amf__append(ecma, pair("a", num(1)));
    amf__append(ecma, pair("b", str("x")));
    amf__append(ecma, pair("c", amf__new_node(amf_kind_boolean, 1)));
    amf__append(root, ecma);
    amf_node *arr = amf__new_node(amf_kind_strict_array);
    amf__append(arr, num(2.5));
    amf__append(arr, str("y"));
    amf__append(root, arr);
    return root;
}

// The same values encoded by an independent AMF0 writer.
const char *sample_oracle = R"(
import struct
def s(t): return b'\x02' + struct.pack('>H', len(t)) + t
def n(d): return b'\x00' + struct.pack('>d', d)
def k(t): return struct.pack('>H', len(t)) + t
end = b'\x00\x00\x09'
out = s(b'connect') + n(1.0)
out += b'\x03' + k(b'app') + s(b'live') + k(b'fpad') + b'\x01\x00' + k(b'caps') + n(15.0) + end
out += b'\x05' + b'\x06'
out += b'\x08' + struct.pack('>I', 0) + k(b'a') + n(1.0) + k(b'b') + s(b'x') + k(b'c') + b'\x01\x01' + end
out += b'\x0a' + struct.pack('>I', 2) + n(2.5) + s(b'y')
print(out.hex())
)";

}  // namespace

// The expected bytes write 0 as the ECMA array's count although it has three properties; its end
// is marked by the 00 00 09 trailer. The strict array has no trailer, so its count must be the
// real one, 2.
TEST(RtmpAmf, EncodesCommandLikeIndependentWriter) {
    tree_ptr t(sample_tree());
    ASSERT_NE(t.get(), nullptr);
    std::string bytes = encode(t.get());
    EXPECT_EQ(to_hex(bytes), test_support::python_line(sample_oracle));
    // The size is computed without encoding and must match exactly. For this tree both give 110
    // bytes, to which the root itself adds none.
    EXPECT_EQ(amf__sizeof(t.get()), static_cast<int64_t>(bytes.size()));
    // The root has no marker: the command starts with the string's own marker.
    EXPECT_EQ(bytes.substr(0, 10), from_hex("0200") + std::string("\x07", 1) + "connect");
    // The string takes 1 marker byte, 2 length bytes and 7 text bytes, so the number starts at
    // offset 10: marker 00, then 1.0 as a big-endian double.
    EXPECT_EQ(to_hex(bytes.substr(10, 9)), "003ff0000000000000");
    // AMF3 framing adds one leading format byte.
    std::string framed = encode(t.get(), true);
    EXPECT_EQ(framed, std::string(1, '\0') + bytes);
}

// Equal bytes show that nothing was lost in the round trip, and the dump shows that the tree has
// the right shape: each level indents by eight more columns, with a pair's value one level below
// its name.
TEST(RtmpAmf, DecodeRoundTripKeepsValuesAndDump) {
    tree_ptr t(sample_tree());
    std::string bytes = encode(t.get());
    tree_ptr back(decode(bytes));
    ASSERT_NE(back.get(), nullptr);
    EXPECT_EQ(encode(back.get()), bytes);
    EXPECT_EQ(dump(back.get()),
              "<root>\n"
              "|-------<string>connect</string>\n"
              "|-------<number>1.000000</number>\n"
              "|-------<object>\n"
              "        |-------<app>\n"
              "                |-------<string>live</string>\n"
              "        |-------<fpad>\n"
              "                |-------<boolean>false</boolean>\n"
              "        |-------<caps>\n"
              "                |-------<number>15.000000</number>\n"
              "|-------<null/>\n"
              "|-------<undefined/>\n"
              "|-------<ecma array>\n"
              "        |-------<a>\n"
              "                |-------<number>1.000000</number>\n"
              "        |-------<b>\n"
              "                |-------<string>x</string>\n"
              "        |-------<c>\n"
              "                |-------<boolean>true</boolean>\n"
              "|-------<strict array>\n"
              "        |-------<number>2.500000</number>\n"
              "        |-------<string>y</string>\n");
    // The same bytes behind an AMF3 format byte.
    std::string framed = std::string(1, '\0') + bytes;
    tree_ptr back3(amf3__buf2tree(reinterpret_cast<const uint8_t *>(framed.data()), framed.size()));
    ASSERT_NE(back3.get(), nullptr);
    // Re-encoding as plain AMF0 gives the input without its format byte, so the framing leaves no
    // trace in the tree.
    EXPECT_EQ(encode(back3.get()), bytes);
}

TEST(RtmpAmf, GettersFindByPositionAndExactName) {
    tree_ptr t(sample_tree());
    amf_node *c = nullptr;
    ASSERT_EQ(amf__get_kchild(t.get(), 4, &c), 0);
    EXPECT_EQ(c->kind, amf_kind_null);
    ASSERT_EQ(amf__get_kchild(t.get(), 1, &c), 0);
    const char *text = nullptr;
    // On success the string getter returns the text length, here 7 for "connect". A node of
    // another kind gives -1, as the number getter shows just below.
    EXPECT_EQ(amf__get_str(c, &text), 7);
    EXPECT_STREQ(text, "connect");
    double d = 0;
    EXPECT_EQ(amf__get_num(c, &d), -1);
    // The root has seven children, so position 8 is past the end. That has its own result code,
    // separate from the -1 for a container that does not answer by position.
    EXPECT_EQ(amf__get_kchild(t.get(), 8, &c), amf_kchild_too_few);
    ASSERT_EQ(amf__get_kchild(t.get(), 7, &c), 0);
    amf_node *in_arr = nullptr;
    ASSERT_EQ(amf__get_kchild(c, 2, &in_arr), 0);  // strict arrays answer by position too
    EXPECT_EQ(amf__get_str(in_arr, &text), 1);

    amf_node *obj = nullptr;
    ASSERT_EQ(amf__get_kchild(t.get(), 3, &obj), 0);
    EXPECT_EQ(amf__get_kchild(obj, 1, &c), -1);  // objects are read by name only
    amf_node *v = nullptr;
    ASSERT_EQ(amf__get_obj_child(obj, "caps", 4, &v), 0);
    ASSERT_EQ(amf__get_num(v, &d), 0);
    EXPECT_EQ(d, 15.0);
    EXPECT_EQ(amf__get_str(v, &text), -1);
    // Exact match: neither case nor a prefix nor a longer name.
    for (const char *name : {"App", "ap", "apps"}) {
        // Starts from a non-null dummy so that the check below proves the getter itself stores
        // null on a miss.
        v = reinterpret_cast<amf_node *>(1);
        // A missing name is not an error: the call returns 0 and the output is null. Callers must
        // test the output pointer as well as the result.
        EXPECT_EQ(amf__get_obj_child(obj, name, strlen(name), &v), 0) << name;
        EXPECT_EQ(v, nullptr) << name;
    }
    EXPECT_EQ(amf__get_obj_child(t.get(), "app", 3, &v), -1);
}

TEST(RtmpAmf, BuildersRefuseBadKindsAndMismatches) {
    // Kind 1 is the gap between number (0) and boolean (2), and 11 is one past the last kind, so a
    // plain range check would let the first through.
    EXPECT_EQ(amf__new_node(1), nullptr);
    EXPECT_EQ(amf__new_node(11), nullptr);
    EXPECT_EQ(amf__new_node(amf_kind_string, static_cast<const char *>(nullptr), 0u), nullptr);
    EXPECT_EQ(amf__new_node(amf_kind_pair, static_cast<const char *>(nullptr), 0u,
                            static_cast<amf_node *>(nullptr)),
              nullptr);
    // Each node has its own guard because every append below is refused, and a refused node stays
    // with its caller. Had one succeeded, the node would be freed twice.
    tree_ptr root(amf__new_node(amf_kind_root));
    tree_ptr obj(amf__new_node(amf_kind_object));
    tree_ptr p(pair("k", num(1)));
    tree_ptr n(num(2));
    // The refusals in turn: a pair in a root, a bare value in an object, a child under a number,
    // and a null container. The counts checked afterwards show that the containers were left
    // unchanged.
    EXPECT_EQ(amf__append(root.get(), p.get()), -1);
    EXPECT_EQ(amf__append(obj.get(), n.get()), -1);
    EXPECT_EQ(amf__append(n.get(), p.get()), -1);
    EXPECT_EQ(amf__append(nullptr, n.get()), -1);
    EXPECT_EQ(root->value.counts, 0u);
    EXPECT_EQ(obj->value.counts, 0u);
    EXPECT_EQ(amf__sizeof(nullptr), -1);
    EXPECT_EQ(amf__free(nullptr), 0);

    // A boolean keeps its byte as given; only 0 is false.
    tree_ptr b(amf__new_node(amf_kind_boolean, 0x1202));
    // Of 0x1202 the low byte 0x02 is kept and written back as it is, not normalised to 1.
    EXPECT_EQ(to_hex(encode(b.get())), "0102");
}

TEST(RtmpAmf, EncodingFailsForUnwritableTrees) {
    // A pair without a value.
    tree_ptr obj(amf__new_node(amf_kind_object));
    // A valueless pair is accepted by append; the refusal comes at encoding time.
    ASSERT_EQ(amf__append(obj.get(), pair("k", nullptr)), 0);
    EXPECT_EQ(encode(obj.get()), "FAIL");
    // A text too long for the 16-bit length field would desynchronise the peer's reader.
    std::string big(65536, 'a');
    tree_ptr s(str(big));
    EXPECT_EQ(encode(s.get()), "FAIL");
    tree_ptr ok(str(std::string(65535, 'b')));
    // 65535 is the largest length that fits in 16 bits: 1 marker byte, 2 length bytes and 65535
    // text bytes make 65538.
    EXPECT_EQ(encode(ok.get()).size(), 65538u);
    tree_ptr named(amf__new_node(amf_kind_object));
    // Property names carry the same 16-bit length field, so the limit holds for them too.
    ASSERT_EQ(amf__append(named.get(), pair(big, num(1))), 0);
    EXPECT_EQ(encode(named.get()), "FAIL");
    // A damaged kind anywhere in the tree.
    tree_ptr root(amf__new_node(amf_kind_root));
    // Kept as a bare pointer because the root owns the node after the append, and the test still
    // needs to reach its kind.
    amf_node *bad = num(1);
    ASSERT_EQ(amf__append(root.get(), bad), 0);
    bad->kind = 12;
    EXPECT_EQ(amf__sizeof(root.get()), -1);
    EXPECT_EQ(encode(root.get()), "FAIL");
    // The valid kind is put back before the guard frees the tree, so the release meets an ordinary
    // number node.
    bad->kind = amf_kind_number;
}

// Decoding cases from hex: whether a root comes back and, when it does, its re-encoding.
TEST(RtmpAmf, DecodeTable) {
    // The length field 0x1000 is 4096, exactly amf_max_text_len, and 8192 hex digits make 4096
    // bytes. The next string claims 0x1001 and is one byte over the limit.
    std::string s4096 = "021000" + std::string(8192, '6');  // 4096 x 'f'
    std::string s4097 = "021001" + std::string(8194, '6');
    struct row {
        const char *what;
        std::string hex;
        bool ok;
        std::string reencoded;  // expected hex when ok ("=" same as input)
    } rows[] = {
        {"empty payload", "", true, "="},
        {"number", "003ff0000000000000", true, "="},
        {"short number", "003ff00000000000", false, ""},
        {"boolean byte 2 kept", "0102", true, "="},
        {"boolean missing byte", "01", false, ""},
        {"string 4096", s4096, true, "="},
        {"string 4097", s4097, false, ""},
        {"string longer than buffer", "0200056162", false, ""},
        {"string length cut", "0200", false, ""},
        {"object ends at its last property", "0300016105", true, "0300016105000009"},
        {"object end marker cut to two bytes", "03000161050000", false, ""},
        {"object empty name not end", "0300000500", false, ""},
        {"object name longer than buffer", "030009616263", false, ""},
        {"ecma array count rewritten", "0800000003000161050001620600016301010000 09", true,
         "080000000000016105000162060001630101000009"},
        {"ecma array short count", "080000", false, ""},
        {"strict array empty", "0a00000000", true, "="},
        {"strict array of two", "0a000000020506", true, "="},
        {"strict array short of values", "0a000000030506", false, ""},
        {"strict array short count", "0a0000", false, ""},
        {"value marker 0x09", "09", false, ""},
        {"reference marker", "07", false, ""},
        {"movieclip marker", "04", false, ""},
        {"high marker", "ff", false, ""},
        {"second value fails", "0511", false, ""},
    };
    // Two rows come back changed. 03 0001 61 05 ends right after its property, and encoding adds
    // the missing 00 00 09. The ECMA array arrives with a count of 3 and is written with 0,
    // because its properties are read up to the end marker.
    for (auto &r : rows) {
        std::string hex;
        // Drops the space one row uses for legibility, so that the hex parser and the "="
        // comparison both see bare digits.
        for (char c : r.hex)
            if (c != ' ') hex.push_back(c);
        tree_ptr t(decode(from_hex(hex)));
        EXPECT_EQ(t.get() != nullptr, r.ok) << r.what;
        if (!t.get() || !r.ok) continue;
        EXPECT_EQ(t->kind, amf_kind_root) << r.what;
        EXPECT_EQ(to_hex(encode(t.get())), r.reencoded == "=" ? hex : r.reencoded) << r.what;
    }
}

TEST(RtmpAmf, ObjectWithoutEndMarkerIsCompletedWithWarning) {
    test_support::log_capture cap;
    // An object holding a = 1.0, with the input ending exactly where the next property name would
    // start. A marker cut in the middle is refused instead, as the table above shows.
    tree_ptr t(decode(from_hex("03000161003ff0000000000000")));
    cap.stop();
    ASSERT_NE(t.get(), nullptr);
    EXPECT_EQ(cap.count("warn: amf0__buf2tree1() meet wrong. [object] node less obj_end_marker. system "
                        "auto-complete obj_end_marker."),
              1u);
    EXPECT_EQ(cap.lines.at(0).rfind("[", 0), 0u);  // time form
}

TEST(RtmpAmf, PropertyWhoseValueFailsStaysWithoutValue) {
    // {a: <bad marker 0x07>, b: null} then end: the pair "a" stays, valueless; reading goes on.
    tree_ptr t(
        decode(from_hex("03000161070001620500"
                        "0009")));
    ASSERT_NE(t.get(), nullptr);
    amf_node *obj = nullptr;
    ASSERT_EQ(amf__get_kchild(t.get(), 1, &obj), 0);
    // The valueless pair counts as a child: the decoder has stepped over the bad marker 07 and
    // reads 00 01 62 as the next name, "b".
    EXPECT_EQ(obj->value.counts, 2u);
    amf_node *v = reinterpret_cast<amf_node *>(1);
    ASSERT_EQ(amf__get_obj_child(obj, "a", 1, &v), 0);
    // The result is the same as for an absent name, 0 with a null output, so this getter cannot
    // tell the two cases apart.
    EXPECT_EQ(v, nullptr);
    ASSERT_EQ(amf__get_obj_child(obj, "b", 1, &v), 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->kind, amf_kind_null);
    // Such a tree can be read but not written back, because a pair without a value makes the
    // encoder fail.
    EXPECT_EQ(encode(t.get()), "FAIL");
}

TEST(RtmpAmf, Amf3FramingEdges) {
    const uint8_t one[1] = {0};
    // The format byte alone is a valid AMF3 payload with no values. Without that byte the decode
    // is refused, whereas an empty AMF0 payload gives an empty root.
    tree_ptr empty(amf3__buf2tree(one, 1));
    ASSERT_NE(empty.get(), nullptr);
    EXPECT_EQ(empty->value.counts, 0u);
    EXPECT_EQ(amf3__buf2tree(one, 0), nullptr);
    tree_ptr e0(amf0__buf2tree(one, 0));
    ASSERT_NE(e0.get(), nullptr);
    EXPECT_EQ(e0->value.counts, 0u);
}

TEST(RtmpAmf, CursorAdvancesAlsoOnFailure) {
    std::string bytes = from_hex("0200ff41");  // string claims 255 bytes, has 1
    const uint8_t *cur = reinterpret_cast<const uint8_t *>(bytes.data());
    uint64_t remain = bytes.size();
    EXPECT_EQ(amf0__buf2tree1(&cur, &remain), nullptr);
    // Bytes consumed plus bytes remaining must still make the original 4, so cursor and count move
    // together even when the value is refused. The next check requires that some input was
    // consumed, which keeps a caller's loop from standing still.
    EXPECT_EQ(remain + static_cast<uint64_t>(cur - reinterpret_cast<const uint8_t *>(bytes.data())),
              bytes.size());
    EXPECT_LT(remain, bytes.size());
}

// Nesting from the network is bounded, so a hostile payload cannot exhaust the stack; the first
// value nested too deep ends the decode of the whole payload with one log line, however many levels
// lie below it (a property that fails otherwise leaves a valueless pair and reading goes on behind
// it, which for nesting would meet the next level's failure at every level).
TEST(RtmpAmf, DeepNestingIsRefused) {
    // Each level is a strict array with a count of 1, five bytes long, and a null sits in the
    // innermost one.
    auto nested = [](uint64_t depth) {
        std::string b;
        for (uint64_t i = 0; i < depth; ++i) b += from_hex("0a00000001");
        b += from_hex("05");
        return b;
    };
    // Exactly 64 arrays are accepted, so neither the root nor the innermost null uses up a level.
    // The first row below has 65 and is refused.
    tree_ptr ok(decode(nested(amf_max_depth)));
    EXPECT_NE(ok.get(), nullptr);
    // Parses the hex once and then appends the bytes n times, which keeps the large payloads cheap
    // to build.
    auto repeat = [](const std::string &hex, int n) {
        std::string b, one = from_hex(hex);
        for (int i = 0; i < n; ++i) b += one;
        return b;
    };
    // A connect command whose object nests 10,000 levels, each closed by its end marker.
    const std::string deep_connect = from_hex("020007") + "connect" + from_hex("003ff0000000000000") +
                                     from_hex("030003617070") +
                                     repeat(
                                         "03"
                                         "000161",
                                         10000) +
                                     from_hex("05") + repeat("000009", 10001);
    // Apart from the first row, the payloads go far past the limit, so a decoder that logged or
    // carried on at each level would show up as thousands of lines. The alternating row opens two
    // containers per repeat, since objects and arrays must share one depth count.
    const struct {
        const char *what;
        std::string bytes;
    } rows[] = {
        {"strict arrays one level too deep", nested(amf_max_depth + 1)},
        {"objects without end markers", repeat("03000161", 100000)},
        {"ecma arrays", repeat("08000000000001"
                               "61",
                               20000)},
        {"strict arrays", repeat("0a00000001", 20000)},
        {"objects in strict arrays in objects", repeat("030001610a00000001", 20000)},
        {"connect", deep_connect},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // A new capture for each row keeps the line count separate. It is stopped before the
        // checks, so their own output is not counted.
        test_support::log_capture cap;
        tree_ptr t(decode(r.bytes));
        cap.stop();
        EXPECT_EQ(t.get(), nullptr);
        // The total must be 1 as well as the count of the nesting message, which rules out extra
        // lines such as the missing end marker warning. The failure text is cut to 2000
        // characters.
        EXPECT_EQ(cap.size(), 1u) << cap.all().substr(0, 2000);
        EXPECT_EQ(cap.count("nesting deeper than 64"), 1u);
    }
    // The same through the AMF3 framing and the one-value reader.
    const std::string deep = repeat("03000161", 1000);
    // One capture spans both calls below. Each must log a single line, hence the expected total of
    // 2.
    test_support::log_capture cap;
    const std::string framed = std::string(1, '\0') + deep;
    EXPECT_EQ(amf3__buf2tree(reinterpret_cast<const uint8_t *>(framed.data()), framed.size()), nullptr);
    const uint8_t *cur = reinterpret_cast<const uint8_t *>(deep.data());
    uint64_t remain = deep.size();
    // Called directly, without a root around it, the one-value reader still enforces the depth
    // limit.
    EXPECT_EQ(amf0__buf2tree1(&cur, &remain), nullptr);
    cap.stop();
    EXPECT_EQ(cap.count("nesting deeper than 64"), 2u);
    EXPECT_EQ(cap.size(), 2u) << cap.all().substr(0, 2000);
}
