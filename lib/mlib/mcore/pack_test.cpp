/*
 * Checks record definitions and the code that moves data in and out of packed records: a schema is
 * built into definitions, JSON text is imported into a raw buffer, and that buffer is exported,
 * sized or copied. The helpers hold the common path: import() decodes text and fills a misaligned
 * buffer, export_json() turns a record or a bare definition back into text and watches the bytes
 * behind its buffer. Expected offsets are written out by hand in several tests, so a change of a
 * member's type, count or place in a schema means recomputing them. Failures are checked by return
 * code and by the captured log, which has to be listening before the schema is built.
 */
#include "mcore/pack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <iterator>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mcore/pack_test_support.h"
#include "mcore/test_support.h"

namespace {

using test_support::schema;

// A record buffer that starts at an odd address, so that every multi-byte field is misaligned
// for real and the sanitizer's alignment check would catch a cast.
struct record_buf {
    // The vector is 8 bytes longer than asked for, so that shifting the start by one still leaves
    // the full n bytes plus 7 spare ones behind them.
    std::vector<char> mem;
    // The 0x5a fill makes untouched bytes visible: a member that import forgets to clear reads as
    // garbage and not as a plausible zero.
    explicit record_buf(size_t n) : mem(n + 8, char(0x5a)) {}
    char *data() { return mem.data() + 1; }
    int64_t size() const { return static_cast<int64_t>(mem.size() - 8); }
};

// Strings and arrays of a record are absolute pointers into buf, so the record can be read only
// while this object lives.
struct imported {
    std::unique_ptr<record_buf> buf;
    int64_t rc = 0;
    char *rec() { return buf->data(); }
};

// Returns the buffer together with the raw return code, leaving the judgement of failures to the
// caller. The size is the room offered to the import, not the size of the record.
imported import(const pack_def *def, const std::string &json, size_t size = 4096) {
    imported r;
    r.buf = std::make_unique<record_buf>(size);
    json_object *root = json_decode(json.size(), json.data());
    EXPECT_NE(root, nullptr) << json;
    r.rc = pack_import_from_json(def, root, r.buf->data(), r.buf->size());
    // The JSON tree is gone before a caller looks at the record, so a string still pointing into
    // the tree would be read after it was freed.
    json_destroy(root);
    return r;
}

// Gives "<fail>" for any negative return code; a caller that needs the code itself passes rc_out.
// A null rec asks for the template of the definition.
std::string export_json(const pack_def *def, const void *rec, int64_t size = 8192,
                        int64_t *rc_out = nullptr) {
    // Sixteen guard bytes follow the stated size, and the exporter is told only about the size in
    // front of them.
    std::vector<char> out(static_cast<size_t>(size) + 16, char(0x7e));
    int64_t rc = pack_export_as_json(def, rec, out.data(), size);
    if (rc_out) *rc_out = rc;
    // Nothing beyond the stated size is touched.
    for (size_t i = static_cast<size_t>(size); i < out.size(); ++i)
        EXPECT_EQ(out[i], char(0x7e)) << "byte " << i;
    return rc < 0 ? std::string("<fail>") : std::string(out.data(), static_cast<size_t>(rc));
}

// Packed without gaps, the members of rec give a fixed part of 130 bytes: b lies at 4, i64 at 6, s
// at 34, fix at 70, opt at 78 and tail at 126. An item takes 2 + 12 = 14 bytes. The small members
// near the front push later ones to offsets that are not multiples of their size.
const char *kRecordSchema = R"(
  <item type="item"><id type="uint16"/><tag type="lenstr"/></item>
  <rec type="rec">
    <a type="int32"/>
    <b type="int8"/>
    <u8 type="uint8"/>
    <i64 type="int64"/>
    <u64 type="uint64"/>
    <f type="float32"/>
    <d type="float64"/>
    <s type="lenstr"/>
    <raw type="bytes"/>
    <when type="date"/>
    <addr type="ip"/>
    <fix type="int16" counts="4"/>
    <opt type="item" counts="0-1"/>
    <list type="item" counts="0-4"/>
    <nums type="int32" counts="0-4"/>
    <inner><x type="uint32"/><name type="lenstr"/></inner>
    <tail type="int32"/>
  </rec>)";

}  // namespace

// The number types hash a class byte and their size in bits, high byte first: int32 is 01 00 00 00
// 20. Signed and unsigned types of one size therefore share a signature, as bytes and lenstr do,
// and only the kind tells them apart.
TEST(PackDef, BaseTypesAndSignatures) {
    // Signatures recomputed independently: CRC-32 (zlib) of the 5-byte header for the numbers,
    // and of the 18 bytes of a structure with one single int32 member.
    auto py = test_support::python(R"(import zlib, struct
for cls, size in [(1,1),(1,2),(1,4),(1,8),(1,1),(1,2),(1,4),(1,8),(2,4),(2,8)]:
    print('%08X' % zlib.crc32(bytes([cls]) + struct.pack('>I', size * 8)))
int32 = zlib.crc32(bytes([1]) + struct.pack('>I', 32))
one = bytes([3]) + struct.pack('>I', 32) + bytes([0]) + struct.pack('>III', 1, 1, int32)
print('%08X' % zlib.crc32(one))
)");
    ASSERT_EQ(py.size(), 11u);

    // Without a schema the list still holds the built-in types.
    pack_def_list *list = pack_def_list_create(nullptr);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->counts, 14u);
    // The rows stand in the order of the ring, which the loop below follows in step, so a new base
    // type has to be entered at its place.
    struct {
        const char *name;
        uint64_t kind, size;
        std::string sig;
    } want[] = {
        {"int8", 1, 1, py[0]},       {"int16", 3, 2, py[1]},        {"int32", 5, 4, py[2]},
        {"int64", 7, 8, py[3]},      {"uint8", 0, 1, py[4]},        {"uint16", 2, 2, py[5]},
        {"uint32", 4, 4, py[6]},     {"uint64", 6, 8, py[7]},       {"float32", 10, 4, py[8]},
        {"float64", 11, 8, py[9]},   {"bytes", 14, 12, "B4ABDF8B"}, {"lenstr", 15, 12, "B4ABDF8B"},
        {"date", 16, 8, "0FA0F3C7"}, {"ip", 17, 4, "27BE8CD6"},
    };
    const pack_def *d = list->defs;
    for (const auto &w : want) {
        EXPECT_STREQ(d->name.data, w.name);
        EXPECT_EQ(d->kind, w.kind) << w.name;
        EXPECT_EQ(d->size, w.size) << w.name;
        char sig[9];
        std::snprintf(sig, sizeof sig, "%08X", d->signature);
        EXPECT_EQ(sig, w.sig) << w.name;
        EXPECT_EQ(d->field_counts, 0u);
        d = d->next;
    }
    EXPECT_EQ(d, list->defs);  // exactly fourteen, in a closed ring
    pack_def_list_destroy(list);

    // A structure's signature also covers its members' counts and signatures, here one int32 with
    // counts 1 and 1.
    schema s(R"(<s type="one"><v type="int32"/></s>)");
    ASSERT_NE(s.get("one"), nullptr);
    char sig[9];
    std::snprintf(sig, sizeof sig, "%08X", s.get("one")->signature);
    EXPECT_EQ(sig, py[10]);
}

// Covers the defaults and odd forms of a schema: a missing type means int32, reversed bounds such
// as 5-2 are put in order, and an element without children defines nothing even when it names a
// type.
TEST(PackDef, SchemaLayout) {
    schema s(R"(<?xml version="1.0"?>
<!-- app settings -->
  <conf type="tavui_conf">
    <user type="lenstr"/>
    <profile_id type="uint32" info="resolution profile"/>
    <flags counts="3"/>
    <opt type="date" counts="1-0"/>
    <list type="uint8" counts="5-2"/>
    <none type="int64" counts="0"/>
    <sub><a type="int8"/><b type="int16"/></sub>
    <pt type="point"><x type="int32"/><y type="int32"/></pt>
    <pt2 type="point"/>
  </conf>
  <leaf type="not_a_definition"/>)");
    ASSERT_NE(s.list, nullptr);
    const pack_def *conf = s.get("tavui_conf");
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(s.get("not_a_definition"), nullptr);
    const pack_def *point = s.get("point");
    ASSERT_NE(point, nullptr);
    EXPECT_EQ(point->size, 8u);
    // The named structure came first (built before the enclosing one), the unnamed one after it.
    EXPECT_EQ(s.list->counts, 14u + 3u);
    // The list is a ring, so stepping back from its head starts at the newest entry: first the
    // unnamed structure of sub, then conf, then point.
    EXPECT_EQ(s.list->defs->prev->prev, conf);
    EXPECT_EQ(s.list->defs->prev->prev->prev, point);

    // Each offset is the sum of the sizes before it. An optional member takes 8 bytes for a
    // pointer, and a counted one 12 for a 4-byte count and a pointer, whatever its element type.
    // So list at 36 ends at 48, none adds nothing, and sub starts at 48 too, with 1 + 2 bytes.
    struct {
        const char *name, *type;
        uint64_t offset, size, min, max, storage;
    } want[] = {
        {"user", "lenstr", 0, 12, 1, 1, PACK_STORAGE_SINGLE},
        {"profile_id", "uint32", 12, 4, 1, 1, PACK_STORAGE_SINGLE},
        {"flags", "int32", 16, 12, 3, 3, PACK_STORAGE_FIXED},
        {"opt", "date", 28, 8, 0, 1, PACK_STORAGE_OPTIONAL},
        {"list", "uint8", 36, 12, 2, 5, PACK_STORAGE_COUNTED},
        {"none", "int64", 48, 0, 0, 0, PACK_STORAGE_FIXED},
        {"sub", "", 48, 3, 1, 1, PACK_STORAGE_SINGLE},
        {"pt", "point", 51, 8, 1, 1, PACK_STORAGE_SINGLE},
        {"pt2", "point", 59, 8, 1, 1, PACK_STORAGE_SINGLE},
    };
    // The walk below goes by the table and the ring never ends, so a wrong member count must stop
    // the test here.
    ASSERT_EQ(conf->field_counts, std::size(want));
    const pack_field *f = conf->fields;
    for (const auto &w : want) {
        EXPECT_STREQ(f->name.data, w.name);
        // The type of an unnamed structure may have a null name, which cannot be given to
        // std::string.
        EXPECT_EQ(std::string(f->type->name.data ? f->type->name.data : ""), w.type) << w.name;
        EXPECT_EQ(f->offset, w.offset) << w.name;
        EXPECT_EQ(f->size, w.size) << w.name;
        EXPECT_EQ(f->min_counts, w.min) << w.name;
        EXPECT_EQ(f->max_counts, w.max) << w.name;
        EXPECT_EQ(f->storage, w.storage) << w.name;
        f = f->next;
    }
    // The last member starts at 59 and takes 8 bytes; no padding is added at the end.
    EXPECT_EQ(conf->size, 67u);
    EXPECT_STREQ(pack_def_field(conf, "profile_id")->info.data, "resolution profile");
    EXPECT_EQ(pack_def_field(conf, "user")->info.len, 0u);
    EXPECT_EQ(pack_def_field(conf, "sub")->type->kind, PACK_KIND_STRUCT);
}

// A single bad member makes the whole list fail, and the log has to name the cause once and then
// the failed append. In the messages child numbers start at 0, and stray text counts as a child.
// An unnamed structure shows an empty name, as in [.back]. The oversized case needs 300000000 * 8
// = 2.4 billion bytes.
TEST(PackDef, BuildFailures) {
    struct {
        const char *xml, *log;
    } cases[] = {
        {R"(<d type="d"><a/><a type="int8"/></d>)", "err: child name[a] exist."},
        {R"(<d type="d"><a type="nosuch"/></d>)", "err: definition [d.a] invalid field type[nosuch]."},
        {R"(<d type="d"><a counts="0-0"/></d>)", "err: invalid counts string[0-0] with max[0] counts info."},
        {R"(<d type="d"><a counts="x"/></d>)", "err: invalid counts string[x]."},
        {R"(<d type="d"><a counts="1-"/></d>)", "err: invalid counts string[1-]."},
        {R"(<d type="d"><a counts="4294967296"/></d>)", "err: invalid counts string[4294967296]."},
        {R"(<d type="d"><a/>stray text<b/></d>)", "err: definition [d] miss child[1]'s name."},
        {R"(<d type="d"><s><x/><x/></s></d>)", "err: definition [d] build unnamed field[0] failed."},
        // A member of the type being defined would have no final size and recurse for ever.
        {R"(<d type="d"><v/><self type="d"/></d>)", "err: definition [d.self] invalid field type[d]."},
        {R"(<d type="d"><u><back type="d"/></u></d>)", "err: definition [.back] invalid field type[d]."},
        {R"(<d type="d"><big type="int64" counts="300000000"/></d>)", "size beyond"},
    };
    for (const auto &c : cases) {
        // The capture comes before the schema because the messages are written while the schema is
        // being constructed.
        test_support::log_capture cap;
        schema s(c.xml);
        // The XML itself parses, so the missing list is the work of the definition builder and not
        // of the XML reader.
        EXPECT_NE(s.root, nullptr) << c.xml;
        EXPECT_EQ(s.list, nullptr) << c.xml;
        EXPECT_EQ(cap.count(c.log), 1u) << c.xml << "\n" << cap.all();
        EXPECT_EQ(cap.count("err: append packet definition into list failed."), 1u) << c.xml;
    }
}

// A name may be defined twice if the second definition agrees with the first, which then stays in
// force. Any difference in member names, types or counts fails the build.
TEST(PackDef, Redefinition) {
    {
        schema s(R"(<d type="d"><x type="int8"/><y counts="0-3"/></d>)");
        ASSERT_NE(s.list, nullptr);
        const pack_def *first = s.get("d");
        xml_node *again = xml_create(R"(<d type="d"><x type="int8"/><y counts="0-3"/></d>)");
        const uint64_t before = s.list->counts;
        EXPECT_EQ(pack_def_list_append(s.list, again), 0);
        EXPECT_EQ(s.list->counts, before);
        // The same pointer must come back, since callers may hold on to a definition across an
        // append.
        EXPECT_EQ(s.get("d"), first);
        xml_destroy(again);
    }
    // In the messages the new definition stands before the old one: [z!=x] means z was read where
    // x was known. A member missing from the new definition shows as an empty name, as in [!=y].
    struct {
        const char *xml, *log;
    } differ[] = {
        {R"(<d type="d"><x type="int8"/></d><d type="d"><x type="uint8"/></d>)",
         "err: type name not same[uint8!=int8]."},
        {R"(<d type="d"><x type="int8"/></d><d type="d"><z type="int8"/></d>)",
         "err: type[d]'s child name not same[z!=x]."},
        {R"(<d type="d"><x counts="2"/></d><d type="d"><x counts="3"/></d>)",
         "counts info not same[3-3 != 2-2]"},
        {R"(<d type="d"><x/><y/></d><d type="d"><x/></d>)", "err: type[d]'s child name not same[!=y]."},
        {R"(<d type="d"><s><v/></s></d><d type="d"><s><w/></s></d>)", "err: type[d.s] at child[s] not same."},
    };
    for (const auto &c : differ) {
        test_support::log_capture cap;
        schema s(c.xml);
        EXPECT_EQ(s.list, nullptr) << c.xml;
        EXPECT_EQ(cap.count(c.log), 1u) << c.xml << "\n" << cap.all();
        EXPECT_EQ(cap.count("exist, but struct not same."), 1u) << c.xml;
    }
    // Extra trailing members are accepted (the first definition stays) but reported.
    test_support::log_capture cap;
    // Only members added at the end are tolerated; the first definition keeps its single member,
    // so the size of existing records does not change.
    schema s(R"(<d type="d"><x/></d><d type="d"><x/><more/></d>)");
    ASSERT_NE(s.list, nullptr);
    EXPECT_EQ(s.get("d")->field_counts, 1u);
    EXPECT_EQ(cap.count("warn: definition[d] redefined with [1] more member(s)"), 1u) << cap.all();
}

// pack_def_compatible gives 0 for a match, 1 for a difference and -1 for a null definition. Its
// last argument selects the loose comparison, in which signed and unsigned integers of one size
// match, and lenstr matches bytes.
TEST(PackDef, CompatibilityAndAliases) {
    test_support::log_capture cap;
    schema s(R"(
      <a type="a"><user type="lenstr"/><n type="int32"/><l type="int8" counts="0-9"/></a>
      <b type="b"><u type="lenstr"/><k type="int32"/><m type="int8" counts="0-2"/></b>
      <c type="c" alias="a"><u type="bytes"/><k type="uint32"/><m type="uint8" counts="0-2"/></c>
      <d type="d" alias="a"><u type="lenstr"/><k type="int64"/></d>
      <e type="e"><u type="lenstr"/><k type="int32"/><m type="int8" counts="0-1"/></e>)");
    ASSERT_NE(s.list, nullptr);
    const pack_def *a = s.get("a"), *b = s.get("b"), *c = s.get("c"), *d = s.get("d"), *e = s.get("e");
    // Names and counted-array bounds do not enter the signature.
    EXPECT_EQ(a->signature, b->signature);
    // An equal signature does not imply a strict match: these two differ in kinds, as the strict
    // comparison below shows.
    EXPECT_EQ(a->signature, c->signature);
    EXPECT_EQ(pack_def_compatible(a, b, 0), 0);
    EXPECT_EQ(pack_def_compatible(a, c, 0), 1);  // int32/uint32 and lenstr/bytes: twins only when loose
    EXPECT_EQ(pack_def_compatible(a, c, 1), 0);
    EXPECT_EQ(pack_def_compatible(a, d, 1), 1);
    // Counts of 0-1 are stored as a bare pointer and 0-2 as a count with a pointer, so the layouts
    // differ although both members hold int8 values.
    EXPECT_EQ(pack_def_compatible(a, e, 1), 1);  // optional against counted
    EXPECT_NE(a->signature, e->signature);
    EXPECT_EQ(pack_def_compatible(s.get("int8"), s.get("uint8"), 0), 1);
    EXPECT_EQ(pack_def_compatible(s.get("int8"), s.get("uint8"), 1), 0);
    EXPECT_EQ(pack_def_compatible(s.get("int8"), s.get("uint16"), 1), 1);
    EXPECT_EQ(pack_def_compatible(a, nullptr, 0), -1);
    // The alias holds although a and c match only loosely.
    EXPECT_EQ(c->alias, a);
    // An alias that does not match is dropped with messages, but the definition and the list stay
    // usable.
    EXPECT_EQ(d->alias, nullptr);
    EXPECT_EQ(cap.count("err: definition[d] alias type[a] not matched."), 1u);
    EXPECT_EQ(cap.count("warn: definition[d:d] alias type[a] invalid."), 1u);

    // Neither an empty name nor a missing list finds anything, and both are reported, which gives
    // the two messages counted below.
    EXPECT_EQ(pack_def_get(s.list, 0, "a"), nullptr);
    EXPECT_EQ(pack_def_get(nullptr, 1, "a"), nullptr);
    EXPECT_EQ(cap.count("err: pack_def_get(list["), 2u);
    EXPECT_EQ(pack_def_get(s.list, 1, "abc"), a);  // exactly the given bytes
}

// Misaligned members are reported but do not stop the build. Here h lies at 1, w at 3 and t at 7.
// A date asks only for 2-byte alignment and an int64 for 4.
TEST(PackDef, AlignmentWarnings) {
    test_support::log_capture cap;
    schema s(R"(<d type="d"><c type="int8"/><h type="int16"/><w type="int32"/><t type="date"/>
                <n><q type="int64"/></n></d>)");
    ASSERT_NE(s.list, nullptr);
    EXPECT_EQ(cap.count("warn: def[d].[h] not align [2] bytes."), 1u) << cap.all();
    EXPECT_EQ(cap.count("warn: def[d].[w] not align [4] bytes."), 1u);
    EXPECT_EQ(cap.count("warn: def[d].[t] not align [2]bytes[date]."), 1u);
    EXPECT_EQ(cap.count("warn: def[].[q] not align [4] bytes."), 1u);  // offset 15 inside d
    // The total makes sure that no further warning appears, for example for the int8 member at
    // offset 0.
    EXPECT_EQ(cap.count("warn:"), 4u);
}

// Walks one record with deliberately mismatched input: a list for a single value, a single value
// for a list, too many values, quoted numbers and members out of order. None of these makes the
// import fail.
TEST(PackRecord, ImportCases) {
    schema s(kRecordSchema);
    const pack_def *rec = s.get("rec");
    ASSERT_NE(rec, nullptr);
    // Gives the address of a top-level member. It may be misaligned, so values are read through
    // the pack_rec helpers or memcpy and not through a typed pointer.
    auto field = [&](imported &r, const char *name) { return r.rec() + pack_def_field(rec, name)->offset; };

    // An array into a single member takes its first element; members in any order.
    imported r = import(rec, R"({tail:7, a:[11,12], b:"-3", u8:300, fix:[1,2,3,4,5,6], i64:"-0x10",
                                  u64:"0xFFFFFFFFFFFFFFFF", s:"hi", nums:9, list:[{id:1,tag:"x"},{id:2}], d:"1.0e5",
                                  f:"-2.5", when:"2015-03-07 08:05:03", addr:"10.0.0.1"})");
    ASSERT_GT(r.rc, static_cast<int64_t>(rec->size));
    EXPECT_EQ(pack_rec_get<int32_t>(field(r, "a")), 11);
    EXPECT_EQ(pack_rec_get<int8_t>(field(r, "b")), -3);
    // 300 - 256 = 44: only the low byte is kept, with no clamping to 255.
    EXPECT_EQ(pack_rec_get<uint8_t>(field(r, "u8")), 44);  // stored truncated
    EXPECT_EQ(pack_rec_get<int64_t>(field(r, "i64")), -16);
    EXPECT_EQ(pack_rec_get<uint64_t>(field(r, "u64")), UINT64_MAX);
    EXPECT_EQ(pack_rec_get<float>(field(r, "f")), -2.5f);
    EXPECT_EQ(pack_rec_get<double>(field(r, "d")), 100000.0);
    EXPECT_EQ(pack_rec_get<int32_t>(field(r, "tail")), 7);
    // Six values into a fixed array of four: the first four, the neighbours untouched.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pack_rec_get<int16_t>(field(r, "fix") + 2 * i), i + 1);
    EXPECT_EQ(pack_rec_get<uint8_t>(field(r, "fix") + 8), 0);  // first byte of "opt": absent, null
    EXPECT_EQ(pack_rec_ptr(field(r, "opt")), nullptr);
    // A scalar into a counted array gives one element.
    EXPECT_EQ(pack_rec_u32(field(r, "nums")), 1u);
    // A counted member is a 4-byte count followed by a pointer to the elements, hence the + 4.
    EXPECT_EQ(pack_rec_get<int32_t>(pack_rec_ptr(field(r, "nums") + 4)), 9);
    len_str str = pack_rec_str(field(r, "s"));
    ASSERT_EQ(str.len, 2u);
    // Three bytes are compared on purpose: the length is 2, but a terminating zero is stored
    // behind the text.
    EXPECT_EQ(std::string(str.data, 3), std::string("hi\0", 3));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(str.data) % 4, 0u);  // blocks start on multiples of 4
    // The text has to lie in the variable area, behind the fixed part and before the end that the
    // import returned.
    EXPECT_GE(str.data, r.rec() + rec->size);
    EXPECT_LT(str.data, r.rec() + r.rc);
    pack_date dt;
    std::memcpy(&dt, field(r, "when"), sizeof dt);
    EXPECT_EQ(dt.year, 2015);
    EXPECT_EQ(dt.day, 7);
    EXPECT_EQ(dt.second, 3);
    // The address is stored in the order it is written, first number first, independent of the
    // machine's byte order.
    EXPECT_EQ(std::memcmp(field(r, "addr"), "\x0a\x00\x00\x01", 4), 0);
    // Counted arrays keep every element, with their own variable data behind.
    ASSERT_EQ(pack_rec_u32(field(r, "list")), 2u);
    const char *items = static_cast<const char *>(pack_rec_ptr(field(r, "list") + 4));
    EXPECT_EQ(pack_rec_get<uint16_t>(items), 1);
    EXPECT_EQ(len_str_view(pack_rec_str(items + 2)), "x");
    // The second item begins 14 bytes after the first, and its tag 2 bytes further on, at 16.
    EXPECT_EQ(pack_rec_get<uint16_t>(items + 14), 2);
    EXPECT_EQ(pack_rec_str(items + 16).len, 0u);
    // A string missing from the input becomes length 0 with a null pointer, not a pointer to an
    // empty text.
    EXPECT_EQ(pack_rec_str(items + 16).data, nullptr);
    // The calculated size is an upper bound and not necessarily the exact size the import used.
    EXPECT_LE(r.rc, pack_calc_size(rec, r.rec()));
}

// The offsets used below follow from the packed order: i at 0, u at 4, f at 6, t at 14, p at 22
// and c at 26. Text that is no number gives 0 and a message, while the import as a whole still
// succeeds.
TEST(PackRecord, ScalarConversions) {
    schema s(
        R"(<d type="d"><i type="int32"/><u type="uint16"/><f type="float64"/><t type="date"/><p type="ip"/>
                  <c type="int8" counts="0-4"/></d>)");
    const pack_def *d = s.get("d");
    ASSERT_NE(d, nullptr);
    // An exponent is taken only after a decimal point: 1.0e5 is 100000, but 1e5 is refused and
    // stored as 0. An integer member drops the fraction, so 1.5 becomes 1.
    struct {
        const char *json;
        int32_t i;
        double f;
        const char *log;  // expected message, or null for none
    } cases[] = {
        {"{i:1.5}", 1, 0, nullptr},
        {"{i:\"0x1F\"}", 31, 0, nullptr},
        {"{i:abc}", 0, 0, "err: convert dec string to number meet invalid number string[       abc]."},
        {"{i:{x:1}}", 0, 0, nullptr},  // an object where a number is expected
        {"{i:-7}", -7, 0, nullptr},
        {"{f:1.0e5}", 0, 100000, nullptr},
        {"{f:1e5}", 0, 0, "err: convert dec string to number meet invalid number string[       1e5]."},
        {"{f:\"0x10\"}", 0, 16, nullptr},
        {"{f:\"0xZ\"}", 0, 0, "err: convert hex string to number meet invalid number string[       0xZ]."},
        {"{f:-.25}", 0, -0.25, nullptr},
        {"{f:2.5e-1}", 0, 0.25, nullptr},
        {"{f:1.5E+2}", 0, 150, nullptr},
        {"{f:0.1}", 0, 0.1, nullptr},  // the nearest double, not a sum of tenths
        {"{f:\"\"}", 0, 0, nullptr},
    };
    for (const auto &c : cases) {
        test_support::log_capture cap;
        imported r = import(d, c.json);
        // None of these inputs has strings or arrays, so the returned size is exactly the fixed
        // part.
        ASSERT_EQ(r.rc, static_cast<int64_t>(d->size)) << c.json;
        EXPECT_EQ(pack_rec_get<int32_t>(r.rec()), c.i) << c.json;
        EXPECT_EQ(pack_rec_get<double>(r.rec() + 6), c.f) << c.json;
        if (c.log) {
            EXPECT_EQ(cap.count(c.log), 1u) << c.json << "\n" << cap.all();
        } else {
            EXPECT_EQ(cap.count("err:"), 0u) << c.json << "\n" << cap.all();
        }
    }
    // Bad dates and addresses store zeros; a counted array takes all elements, past its maximum.
    imported r = import(d, "{t:\"2015-3\",p:\"1.2.3\",c:[1,2,3,4,5,6]}");
    ASSERT_GT(r.rc, 0);
    // Bytes 14 to 25 are the date and the address together; the buffer was filled with 0x5a, so
    // these zeros were really written.
    for (int i = 14; i < 26; ++i) EXPECT_EQ(r.rec()[i], 0) << i;
    // The maximum of 4 in the schema does not limit the import, so a reader must go by the stored
    // count.
    EXPECT_EQ(pack_rec_u32(r.rec() + 26), 6u);
}

// Tells two failures apart: -2 when the variable data does not fit, where a larger buffer can
// help, and -1 when the fixed part does not fit or the arguments are unusable.
TEST(PackRecord, ImportLimits) {
    schema s(kRecordSchema);
    const pack_def *rec = s.get("rec");
    const std::string json = R"({s:"a long enough text to need room",list:[{tag:"abc"},{tag:"def"}]})";
    // What the record needs in a buffer aligned like the ones below.
    int64_t need = 0;
    {
        std::vector<char> big(4096);
        json_object *root = json_decode(json.size(), json.data());
        // Blocks are aligned by their absolute address, so the padding, and with it the size
        // needed, depends on where the buffer starts. An odd start as in record_buf could give
        // another number.
        need = pack_import_from_json(rec, root, big.data(), 4096);
        json_destroy(root);
    }
    // The text takes 32 bytes with its end mark, the two items 28 and their tags 4 each: 68 bytes
    // behind the fixed part, enough for the loop to cut into every kind of block.
    ASSERT_GT(need, static_cast<int64_t>(rec->size) + 40);
    // Every smaller buffer fails cleanly (never writes past its end), from the text on.
    for (int64_t size = need - 1; size > static_cast<int64_t>(rec->size); --size) {
        // Allocated at exactly the tested size, so that a sanitizer build notices even one byte
        // written past the end.
        auto buf = std::make_unique<char[]>(static_cast<size_t>(size));
        json_object *root = json_decode(json.size(), json.data());
        EXPECT_EQ(pack_import_from_json(rec, root, buf.get(), size), -2) << size;
        json_destroy(root);
    }
    json_object *root = json_decode(json.size(), json.data());
    char small[8];
    EXPECT_EQ(pack_import_from_json(rec, root, small, sizeof small), -1);  // not even the fixed part
    EXPECT_EQ(pack_import_from_json(nullptr, root, small, sizeof small), -1);
    json_object *arr = json_decode(5, "[1,2]");
    std::vector<char> big(4096);
    EXPECT_EQ(pack_import_from_json(rec, arr, big.data(), 4096), -1);  // the root must be an object
    json_destroy(arr);
    json_destroy(root);
    // An empty object is an all-zero record.
    imported zero = import(rec, "{}");
    EXPECT_EQ(zero.rc, static_cast<int64_t>(rec->size));
    for (uint64_t i = 0; i < rec->size; ++i) ASSERT_EQ(zero.rec()[i], 0) << i;
}

// Builds the record by hand instead of importing it, so that an error shared by import and export
// cannot hide. The members lie at 0, 8, 16, 24, 28, 40, 52, 56, 64, 68 and 76.
TEST(PackRecord, ExportValues) {
    schema s(R"(<d type="d"><i64 type="int64"/><u64 type="uint64"/><t type="date"/><p type="ip"/>
                  <b type="bytes"/><s type="lenstr"/><f type="float32"/><g type="float64"/><n type="int16" counts="2"/>
                  <o type="int8" counts="0-1"/><c type="int8" counts="0-3"/></d>)");
    const pack_def *d = s.get("d");
    ASSERT_NE(d, nullptr);
    record_buf r(256);
    char *p = r.data();
    // Clears what is not set below: o stays a null pointer and c an empty array, and both must be
    // missing from the text.
    std::memset(p, 0, d->size);
    pack_rec_set<int64_t>(p, -1);
    pack_rec_set<uint64_t>(p + 8, 255);
    pack_date dt{2015, 3, 7, 8, 5, 3, 0};
    std::memcpy(p + 16, &dt, 8);
    std::memcpy(p + 24, "\xc0\xa8\x01\x02", 4);
    // Holds zero bytes at the start, inside and at the end, so code that stops at the first zero
    // loses data. The one before the digit is expected as \x00 and the others as the short \0; the
    // round trip below shows that the digit survives.
    static const char bytes[] = {0, '1', 0, 'a', '"', '\\', '\t', '\n', '\r', '\f', 'z', 0};
    pack_rec_set_u32(p + 28, sizeof bytes);
    pack_rec_set_ptr(p + 32, bytes);
    pack_rec_set_u32(p + 40, 3);
    pack_rec_set_ptr(p + 44, "a'b");
    pack_rec_set<float>(p + 52, 1.5f);
    pack_rec_set<double>(p + 56, -0.125);
    pack_rec_set<int16_t>(p + 64, -32768);
    pack_rec_set<int16_t>(p + 66, 32767);
    // 64-bit integers are written as quoted hex with the sign in front, so -1 is "-0x1". Dates
    // carry no leading zeros and floats have six decimals.
    const std::string want =
        R"({i64:"-0x1",u64:"0xff",t:"2015-3-7 8:5:3",p:"192.168.1.2",b:"\x001\0a\"\\\t\n\r\fz\0",s:"a'b",)"
        R"(f:1.500000,g:-0.125000,n:[-32768,32767]})";
    EXPECT_EQ(export_json(d, p), want);

    // Written text reads back to the same record.
    json_object *root = json_decode(want.size(), want.data());
    ASSERT_NE(root, nullptr);
    record_buf back(512);
    ASSERT_GT(pack_import_from_json(d, root, back.data(), back.size()), 0);
    json_destroy(root);
    EXPECT_EQ(export_json(d, back.data()), want);
    len_str b = pack_rec_str(back.data() + 28);
    // The text comparison alone could miss an error made both ways, so the imported bytes are
    // compared with the original too.
    ASSERT_EQ(b.len, sizeof bytes);
    EXPECT_EQ(std::memcmp(b.data, bytes, sizeof bytes), 0);

    // Extremes of the 64-bit forms.
    pack_rec_set<int64_t>(p, INT64_MIN);
    pack_rec_set<uint64_t>(p + 8, 0);
    EXPECT_NE(export_json(d, p).find(R"({i64:"-0x8000000000000000",u64:"0x0",)"), std::string::npos);
}

// In this form 1e300 has 301 digits and 6 decimals, so the whole text is 3 + 308 + 6 = 317 bytes
// long. A size of 300 must therefore fail.
TEST(PackRecord, ExportRoomAndFloats) {
    schema s(R"(<d type="d"><g type="float64"/><s type="lenstr"/></d>)");
    const pack_def *d = s.get("d");
    record_buf r(64);
    std::memset(r.data(), 0, d->size);
    pack_rec_set<double>(r.data(), 1e300);
    // 1e300 in "%f" form needs over 300 bytes: a small buffer fails, never overruns.
    for (int64_t size : {16, 64, 200, 300}) {
        int64_t rc = 0;
        export_json(d, r.data(), size, &rc);
        EXPECT_EQ(rc, -1) << size;
    }
    int64_t rc = 0;
    std::string text = export_json(d, r.data(), 400, &rc);
    ASSERT_GT(rc, 0);
    EXPECT_EQ(text.substr(0, 9), "{g:100000");
    EXPECT_NE(text.find(".000000,s:\"\"}"), std::string::npos);
    // Every buffer size from too small to just enough either fails or gives the whole text.
    const std::string full = text;
    // Near the exact length the exporter may still refuse, so success is not demanded here; what
    // may not happen is a success with shortened text.
    for (int64_t size = 16; size <= static_cast<int64_t>(full.size()) + 1; ++size) {
        std::string got = export_json(d, r.data(), size, &rc);
        if (rc >= 0) {
            EXPECT_EQ(got, full) << size;
        }
    }
    // With 40 bytes to spare the export has to succeed, which limits how much extra room the
    // exporter may ask for.
    EXPECT_EQ(export_json(d, r.data(), static_cast<int64_t>(full.size()) + 40), full);
    EXPECT_EQ(export_json(d, r.data(), 15, &rc), "<fail>");
}

// Under this locale printf writes 1,5 for 1.5, and in the record text a comma separates members,
// so the output would no longer read back.
TEST(PackRecord, ExportFloatsIgnoreLocale) {
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) {
        GTEST_SKIP() << "locale de_DE.UTF-8 is not installed (scripts/bootstrap installs it)";
    }
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    EXPECT_STREQ(probe, "1,5");  // the locale really is in force
    schema s(R"(<d type="d"><f type="float32"/><g type="float64"/></d>)");
    const pack_def *d = s.get("d");
    imported r = import(d, "{f:1.5,g:-2.25}");
    std::string text = export_json(d, r.rec());
    // The locale belongs to the whole process, so it is put back for the tests that follow.
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(text, "{f:1.500000,g:-2.250000}");
}

// The template, exported from a null record, shows an optional member and one element of a counted
// array, so that a reader sees each member's form. A real record leaves both out when they are
// empty.
TEST(PackRecord, AbsentMembersAndTemplate) {
    schema s(R"(<t type="t"><a type="int32"/><s type="lenstr"/><d type="date"/><ip type="ip"/>
                  <list type="int8" counts="0-8"/></t>
                <u type="u"><o type="int8" counts="0-1"/><c type="int8" counts="0-3"/><z type="int32" counts="0"/>
                  <f type="uint64" counts="2"/><n><x type="float32"/></n><tail type="int8"/></u>)");
    const pack_def *t = s.get("t"), *u = s.get("u");
    EXPECT_EQ(export_json(t, nullptr), R"({a:0,s:"",d:"2000-01-01 00:00:00",ip:"0.0.0.0",list:[0]})");
    // A fixed array of no elements is left out of the template as it is of a record (the text
    // stays well-formed).
    const std::string tmpl = export_json(u, nullptr);
    // The member z with counts 0 is missing, while f shows both of its elements. Numbers are a
    // plain 0 here, even for the uint64 that a record writes as "0x0".
    EXPECT_EQ(tmpl, "{o:0,c:[0],f:[0,0],n:{x:0},tail:0}");
    json_object *root = json_decode(tmpl.size(), tmpl.data());
    ASSERT_NE(root, nullptr);
    // The five members are o, c, f, n and tail. A stray comma or a name without a value in place
    // of z would upset this count or the decoding.
    EXPECT_EQ(root->counts, 5u);
    json_destroy(root);
    // A null optional member and an empty counted array are left out of a record.
    imported r = import(u, "{tail:1,c:[]}");
    EXPECT_EQ(export_json(u, r.rec()), "{f:[\"0x0\",\"0x0\"],n:{x:0.000000},tail:1}");
    int64_t rc = 0;
    // This schema serves only to reach the built-in int32, which is a valid definition but has no
    // members to export.
    schema base(R"(<e type="e"><x/></e>)");
    char buf[64];
    EXPECT_EQ(pack_export_as_json(base.get("int32"), r.rec(), buf, sizeof buf), -1);  // not a structure
    export_json(t, nullptr, 15, &rc);
    EXPECT_EQ(rc, -1);
}

// The third argument of pack_copy sets the pointer form of the result and the last one that of the
// source: null stands for offsets from the start, the buffer itself for absolute pointers. The
// return value counts the variable bytes only, without the fixed part.
TEST(PackRecord, SizeAndCopy) {
    schema s(kRecordSchema);
    const pack_def *rec = s.get("rec");
    imported r =
        import(rec, R"({s:"text",raw:"\0\1",opt:{id:5,tag:"opt"},list:[{tag:"one"},{tag:"two"},{id:3}],
                                  nums:[1,2,3],inner:{name:"in"}})");
    ASSERT_GT(r.rc, 0);
    const int64_t need = pack_calc_size(rec, r.rec());
    EXPECT_GE(need, r.rc);
    // The bound may exceed the real size by some alignment padding, but not by more than 64 bytes
    // here.
    EXPECT_LE(need, r.rc + 64);
    const std::string text = export_json(rec, r.rec());

    // To offsets from the buffer start, then back to absolute pointers elsewhere.
    std::vector<char> rel(static_cast<size_t>(need));
    // With offsets in place of pointers the record no longer depends on where it lies, so it can
    // be moved as plain bytes.
    const int64_t var = pack_copy(rec, rel.data(), nullptr, need, 0, r.rec(), r.rec());
    ASSERT_GE(var, 0);
    EXPECT_LE(static_cast<int64_t>(rec->size) + var, need);
    // The pointer field, 4 bytes behind the length, now holds an offset. It must point behind the
    // fixed part and inside the buffer.
    const uint64_t off =
        reinterpret_cast<uint64_t>(pack_rec_ptr(rel.data() + pack_def_field(rec, "s")->offset + 4));
    EXPECT_GE(off, rec->size);
    EXPECT_LT(off, static_cast<uint64_t>(need));
    // At an odd address the alignment padding differs: a little more room.
    record_buf abs(static_cast<size_t>(need) + 8);
    ASSERT_GE(pack_copy(rec, abs.data(), abs.data(), need + 8, 0, rel.data(), nullptr), 0);
    std::fill(r.buf->mem.begin(), r.buf->mem.end(), char(0x33));  // the copy owns its data
    EXPECT_EQ(export_json(rec, abs.data()), text);

    // Too small a destination fails at every size below what is needed.
    for (int64_t size = static_cast<int64_t>(rec->size) + var - 1; size >= static_cast<int64_t>(rec->size);
         --size) {
        // Again allocated at the exact size. The value of var was measured in a vector too, so one
        // byte less than the fixed part plus var is already too little.
        std::vector<char> small(static_cast<size_t>(size));
        EXPECT_EQ(pack_copy(rec, small.data(), small.data(), size, 0, abs.data(), abs.data()), -1) << size;
    }
    std::vector<char> dst(512);
    // Where the other calls pass 0, the 8 states the room for the fixed part. That is less than
    // its 130 bytes, so the copy is refused although the buffer has 512.
    EXPECT_EQ(pack_copy(rec, dst.data(), dst.data(), 512, 8, abs.data(), abs.data()),
              -1);  // fixed part too small
    EXPECT_EQ(pack_calc_size(nullptr, abs.data()), -1);
}
