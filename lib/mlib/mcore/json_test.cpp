#include "mcore/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mcore/json_internal.h"
#include "mcore/printf_ex.h"
#include "mcore/test_support.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Helpers

// Each case collects the logger's lines from its start to its end.
struct Json : ::testing::Test {
    test_support::log_capture cap;
};

using Tree = json_ptr;

Tree decode(const std::string &s) {
    return Tree(json_decode(s.size(), s.data()));
}

// Result code of one reader run over the whole text (json_decode only tells null or not).
int64_t decode_code(const std::string &s, Tree *out = nullptr) {
    json_ref ref{0, s.data(), 0};
    const char *p = s.data();
    json_object *o = nullptr;
    int64_t r = json__decode(&ref, nullptr, 0, nullptr, s.data() + s.size(), &p, &o);
    if (out)
        out->reset(o);
    else
        json_destroy(o);
    return r;
}

std::string encode(json_object *o) {
    std::vector<char> buf(1 << 16);
    for (;;) {
        int64_t r = json_encode(o, buf.data(), buf.size());
        if (r >= 0 && uint64_t(r) < buf.size()) return std::string(buf.data(), size_t(r));
        if (r != -2) return "<encode " + std::to_string(r) + ">";
        buf.resize(buf.size() * 2);
    }
}

std::string str(const len_str &s) {
    return s.data ? std::string(s.data, s.len) : std::string();
}

// Readable structural form: kind letter, name in <>, value or children.
std::string dump(json_object *o) {
    static const char kinds[] = "NNSOA";  // integer and number texts are one kind to reader and writer
    std::string out(1, o->type >= 0 && o->type <= 4 ? kinds[o->type] : '?');
    if (o->name.data) out += "<" + str(o->name) + ">";
    if (o->type <= JSON_STRING) return out + "=" + str(o->value);
    out += o->type == JSON_OBJECT ? "{" : "[";
    if (json_object *f = o->children) {
        json_object *c = f;
        do {
            if (c != f) out += ",";
            out += dump(c);
            c = c->next;
        } while (c != f);
    }
    return out + (o->type == JSON_OBJECT ? "}" : "]");
}

json_object *child(json_object *o, const char *name) {
    return json_get_child(o, nullptr, std::strlen(name), name);
}

std::string value_of(json_object *o) {
    len_str v{};
    return o && json_get_string(o, &v) == 0 ? str(v) : "<none>";
}

std::string unescape(const std::string &s) {
    std::string d(s.size() + 1, '\0');
    len_str out{0, d.data()};
    json__unescape(&out, s.size(), s.data(), 1);
    EXPECT_EQ(out.data[out.len], '\0');
    return std::string(out.data, out.len);
}

using test_support::to_hex;

// ---------------------------------------------------------------------------------------------
// Reader

TEST_F(Json, TextsWithoutValueGiveNullSilently) {
    for (std::string s :
         {std::string(), std::string(" \t\r\n "), std::string("}"), std::string("]"),
          std::string("\0{a:1}", 6), std::string("// only a comment"), std::string("/* c */ ")}) {
        EXPECT_EQ(decode(s), nullptr) << s;
    }
    EXPECT_TRUE(cap.lines.empty()) << cap.lines.front();
    EXPECT_EQ(json_decode(0, nullptr), nullptr);
    EXPECT_EQ(json_decode(5, nullptr), nullptr);
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_NE(cap.lines[0].find("err: json_decode(text_len[5], text[]) invalid param."), std::string::npos)
        << cap.lines[0];
}

TEST_F(Json, FirstValueOnlyIsRead) {
    struct {
        const char *text, *tree;
    } cases[] = {
        {"{a:1} junk", "O{N<a>=1}"},
        {"1 2", "N=1"},
        {"  true", "N=true"},
        {"'x' y", "S=x"},
        {"[1,\"2\",'3',{}]", "A[N=1,S=2,S=3,O{}]"},
        {"{'a':x,\"b\":\"y\",c:[]}", "O{N<a>=x,S<b>=y,A<c>[]}"},
        {"{a:1,a:2}", "O{N<a>=1,N<a>=2}"},
        {"{\n a : 1 ,\r\n b:\t2\n}", "O{N<a>=1,N<b>=2}"},
        {"-1.5e+3", "N=-1.5e+3"},
        {"[1 ]", "A[N=1]"},
        {"\xc3\xa9t\xc3\xa9", "N=\xc3\xa9t\xc3\xa9"},
    };
    for (auto &c : cases) {
        Tree t = decode(c.text);
        ASSERT_NE(t, nullptr) << c.text;
        EXPECT_EQ(dump(t.get()), c.tree) << c.text;
    }
    EXPECT_TRUE(cap.lines.empty());
}

TEST_F(Json, ResultCodesOfTheReader) {
    struct {
        const char *text;
        int64_t code;
    } cases[] = {
        {"[1,2,]", -7},   {"{a:1,}", -7},  {"{a:1", -8},      {"\"abc", -8},        {"'abc", -8},
        {"\"a\nb\"", -7}, {"{a:1/x}", -7}, {"{a:/", -8},      {"[1,/", -8},         {"{a:,b:1}", -7},
        {"[,1]", -7},     {"{a b:1}", -7}, {"{a:1 b:2}", -7}, {"[1 2]", -7},        {"{:1}", -7},
        {"{a:1]", -7},    {"ab\"c", -7},   {"a:b", -7},       {"{a:1/*", -8},       {"{a:1/* x *", -8},
        {"[1,2", -8},     {"{\"a", -8},    {"{a", -8},        {"{a:{b:[1,{c:", -8}, {"\"a\\\nb\"", 0},
        {"{a:}", 0},      {"[]", 0},       {"{}", 0},
    };
    for (auto &c : cases) EXPECT_EQ(decode_code(c.text), c.code) << c.text;
    // Every failure is logged once by its level and json_decode reports it as null.
    cap.lines.clear();
    EXPECT_EQ(decode("{a:1,}"), nullptr);
    ASSERT_EQ(cap.lines.size(), 2u);
    EXPECT_NE(cap.lines[0].find("failed meet err json string[5: }]."), std::string::npos) << cap.lines[0];
    EXPECT_NE(cap.lines[1].find("err: json_decode(text_len[6], text[{a:1,}]) decode failed."),
              std::string::npos)
        << cap.lines[1];
    cap.lines.clear();
    EXPECT_EQ(decode("{a:1"), nullptr);
    EXPECT_TRUE(cap.any_contains(") not complete. json.cpp:")) << cap.lines[0];
}

TEST_F(Json, SyntaxErrorNamesLineAndColumn) {
    EXPECT_EQ(decode_code("{a:1,\n b:2,\n  c:x y}"), -7);
    ASSERT_FALSE(cap.lines.empty());
    EXPECT_NE(cap.lines.back().find("lines_index[2]"), std::string::npos) << cap.lines.back();
    EXPECT_NE(cap.lines.back().find("string[6: y}]"), std::string::npos) << cap.lines.back();
}

TEST_F(Json, MissingValueBeforeClosingBraceIsLeftOut) {
    Tree t = decode("{a:}");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(encode(t.get()), "{}");
    t = decode("{a:1,b:}");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(encode(t.get()), "{a:1}");
}

TEST_F(Json, CommentsWhereStatesSkipBlanks) {
    struct {
        const char *text, *out;
    } cases[] = {
        {"{a:1// note\n,b:2}", "{a:1,b:2}"},
        {"{/* x */a:1}", "{a:1}"},
        {"/*/ 7", "7"},  // the star of the opener already counts
        {"[1/**/,/* a\nb */2]", "[1,2]"},
        {"{a/*n*/:/*v*/1}", "{a:1}"},
        {"// head\n[1]", "[1]"},
        {"{a:'x'// tail\n}", "{a:\"x\"}"},
        {"{a:1}//", "{a:1}"},
    };
    for (auto &c : cases) {
        Tree t = decode(c.text);
        ASSERT_NE(t, nullptr) << c.text;
        EXPECT_EQ(encode(t.get()), c.out) << c.text;
    }
}

TEST_F(Json, StringsAndNamesAreDecodedAsStated) {
    Tree t = decode("{n:'x\\tA'}");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(value_of(child(t.get(), "n")), "x\tA");

    // A quoted name is kept as written for a scalar member and decoded for a container.
    t = decode("{'a\\tb':1,'a\\tb':{},'a\\tb':[]}");
    ASSERT_NE(t, nullptr);
    json_object *first = t->children;
    EXPECT_EQ(str(first->name), "a\\tb");
    EXPECT_EQ(str(first->next->name), "a\tb");
    EXPECT_EQ(str(first->next->next->name), "a\tb");

    t = decode("['\\101',\"\\u00e9\",x]");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(value_of(t->children), "A");
    EXPECT_EQ(value_of(t->children->next), "\xc3\xa9");
}

TEST(JsonUnescape, EscapeTable) {
    struct {
        const char *in;
        std::string out;
    } cases[] = {
        {"\\\"\\'\\/\\\\", "\"'/\\"},
        {"\\b\\f\\n\\r\\t", "\b\f\n\r\t"},
        {"\\101", "A"},
        {"\\400", " 0"},  // a third digit only while the value stays below 256
        {"\\377", "\xff"},
        {"\\0", std::string(1, '\0')},
        {"\\08", std::string("\0"
                             "8",
                             2)},
        {"\\x41\\x6a", "Aj"},
        {"\\x4", "\\x4"},
        {"\\xg1", "\\xg1"},
        {"\\u0041", "A"},
        {"\\u00e9", "\xc3\xa9"},  // two bytes below U+0800
        {"\\u07FF", "\xdf\xbf"},
        {"\\u4e2d", "\xe4\xb8\xad"},             // three above
        {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},  // a surrogate pair is one character
        {"\\ud83d", "\xef\xbf\xbd"},             // a lone surrogate becomes U+FFFD
        {"\\ud83dx", "\xef\xbf\xbdx"},
        {"\\ud83d\\u0041",
         "\xef\xbf\xbd"
         "A"},
        {"\\ude00\\ud83d", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\\u12", "\\u12"},
        {"\\u12G4", "\\u12G4"},
        {"\\q", "\\q"},
        {"end\\", "end\\"},
        {"a\\\\u0041", "a\\u0041"},
    };
    for (auto &c : cases) EXPECT_EQ(to_hex(unescape(c.in)), to_hex(c.out)) << c.in;

    // Without the flag the bytes are copied.
    char room[8];
    len_str d{0, room};
    EXPECT_EQ(json__unescape(&d, 4, "a\\tb", 0), 4u);
    EXPECT_STREQ(room, "a\\tb");
}

TEST_F(Json, HostileNestingIsASyntaxErrorNotACrash) {
    EXPECT_EQ(decode(std::string(100000, '[')), nullptr);
    std::string objs;
    for (int i = 0; i < 100000; ++i) objs += "{a:";
    EXPECT_EQ(decode(objs), nullptr);
    std::string mixed;
    for (int i = 0; i < 50000; ++i) mixed += "[{a:";
    EXPECT_EQ(decode(mixed), nullptr);

    // The limit itself: 512 levels are read, 513 are refused with -7.
    auto nested = [](int n) { return std::string(size_t(n), '[') + "1" + std::string(size_t(n), ']'); };
    Tree t;
    EXPECT_EQ(decode_code(nested(int(JSON_DECODE_MAX_DEPTH)), &t), 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(encode(t.get()), nested(int(JSON_DECODE_MAX_DEPTH)));
    EXPECT_EQ(decode_code(nested(int(JSON_DECODE_MAX_DEPTH) + 1)), -7);
}

// ---------------------------------------------------------------------------------------------
// Writer

TEST_F(Json, EncodeWritesCompactText) {
    Tree t(json_create_object(nullptr, 0, nullptr));
    json_create_string(t.get(), 4, "user", 3, "a\"b");
    json_create_int(t.get(), 1, "n", 5);
    json_create_array(t.get(), 4, "list");
    EXPECT_EQ(encode(t.get()), "{user:\"a\\\"b\",n:5,list:[]}");

    Tree v(json_create_array(nullptr, 0, nullptr));
    json_create_string(v.get(), 0, nullptr, 2,
                       std::string("\0"
                                   "7",
                                   2)
                           .data());
    json_create_string(v.get(), 0, nullptr, 2,
                       std::string("\0"
                                   "a",
                                   2)
                           .data());
    json_create_string(v.get(), 0, nullptr, 11, "\b\t\n\f\r'\\/\x01\x80z");
    json_create_string(v.get(), 0, nullptr, 0, "ignored");
    json_create_long(v.get(), 0, nullptr, INT64_MIN);
    json_create_double(v.get(), 0, nullptr, -0.25);
    EXPECT_EQ(
        encode(v.get()),
        "[\"\\x007\",\"\\0a\",\"\\b\\t\\n\\f\\r\\'\\\\/\x01\x80z\",\"\",-9223372036854775808,-0.250000]");

    // A member without a name and an empty bare value both stay readable.
    Tree e(json_create_object(nullptr, 0, nullptr));
    json_create_int(e.get(), 0, "", 1);
    json__new_object(e.get(), JSON_NUMBER, 1, "b", 0);
    EXPECT_EQ(encode(e.get()), "{\"\":1,b:\"\"}");
    // A bare value that a bare word cannot hold is written as a string; bare control bytes stay.
    json_object *w = json__new_object(e.get(), JSON_NUMBER, 1, "w", 0);
    static char with_blank[] = "a b";  // the node does not own a text put in from outside
    w->value.data = with_blank;
    w->value.len = 3;
    Tree ctl = decode("[a\bb\fc]");
    ASSERT_NE(ctl, nullptr);
    EXPECT_EQ(encode(ctl.get()), "[a\bb\fc]");
    EXPECT_EQ(encode(e.get()), "{\"\":1,b:\"\",w:\"a b\"}");
    Tree back = decode(encode(e.get()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->counts, 3u);
}

TEST_F(Json, EncodeArgumentsAndRoom) {
    Tree t(json_create_object(nullptr, 0, nullptr));
    char buf[8];
    EXPECT_EQ(json_encode(t.get(), buf, 0), -1);
    EXPECT_EQ(json_encode(t.get(), nullptr, 8), -1);
    EXPECT_EQ(json_encode(nullptr, buf, 8), -1);
    EXPECT_EQ(json_encode(t.get(), buf, 2), -2);
    EXPECT_EQ(json_encode(t.get(), buf, 3), 2);
    EXPECT_STREQ(buf, "{}");
    EXPECT_TRUE(cap.any_contains("with invalid param. json.cpp:"));
    EXPECT_TRUE(cap.any_contains("buffer overflow. json.cpp:"));
    EXPECT_TRUE(cap.any_contains("failed when json__format. json.cpp:"));

    // A string whose escapes fill the buffer exactly: the text is returned without its NUL.
    Tree s(json_create_string(nullptr, 0, nullptr, 2, "\"\""));
    char six[7] = "######";
    EXPECT_EQ(json_encode(s.get(), six, 6), 6);
    EXPECT_EQ(std::string(six, 6), "\"\\\"\\\"\"");
    EXPECT_EQ(six[6], 0);  // untouched: it lies beyond the size
}

// Below the size a tree needs the writer fails with -2; from the first size that fits on, the
// text is complete. The room rules (a name plus 8 bytes, a value plus 3) ask a few bytes more
// than the text. At no size is anything written at or beyond it.
TEST_F(Json, EncodeNeverWritesBeyondTheSize) {
    Tree t = decode(
        "{dev:[{sn:'1jfiegbq',nick:'cam \\'a\\'\\u00e9',ver:'v3.2.1',on:1,n:[1,2,{}]},"
        "{sn:'x',nick:'\\x00\\x01\\x007'}],'with blank':{'q\"':'\\\\'},empty:[]}");
    ASSERT_NE(t, nullptr);
    std::string full = encode(t.get());
    ASSERT_GT(full.size(), 40u);
    uint64_t first_fit = 0;
    for (uint64_t size = 1; size <= full.size() + 16; ++size) {
        std::vector<char> buf(size + 16, '#');
        int64_t r = json_encode(t.get(), buf.data(), size);
        for (size_t i = size; i < buf.size(); ++i) ASSERT_EQ(buf[i], '#') << "size " << size;
        if (r == -2) {
            ASSERT_EQ(first_fit, 0u) << "size " << size << " fails after " << first_fit << " fitted";
            continue;
        }
        ASSERT_EQ(r, int64_t(full.size())) << "size " << size;
        EXPECT_EQ(std::string(buf.data(), full.size()), full);
        EXPECT_EQ(buf[full.size()], 0);
        if (!first_fit) first_fit = size;
    }
    EXPECT_GT(first_fit, full.size());
    EXPECT_LE(first_fit, full.size() + 9);
}

TEST_F(Json, MemberNamesAreQuotedOnlyWhenNeededAndReadBack) {
    // Normal names stay bare; others are quoted so that the text reads back into the same names,
    // whatever the member's kind.
    std::vector<std::string> names = {"sn",         "nick_name", "a-b.c+1", "\xc3\xa9t\xc3\xa9",
                                      "with blank", "a:b",       "a,b",     "q\"uote",
                                      "s'ingle",    "x\\ty",     "{[]}",    "sl/ash",
                                      "tab\t",      "//",        "/*"};
    Tree t(json_create_object(nullptr, 0, nullptr));
    for (auto &n : names) {
        json_create_string(t.get(), n.size(), n.data(), 1, "v");
        json_create_object(t.get(), n.size(), n.data());
        json_create_array(t.get(), n.size(), n.data());
        json_create_long(t.get(), n.size(), n.data(), 7);
    }
    std::string text = encode(t.get());
    EXPECT_EQ(text.rfind("{sn:\"v\",sn:{},sn:[],sn:7,nick_name:\"v\",", 0), 0u) << text;
    EXPECT_NE(text.find(",a-b.c+1:\"v\","), std::string::npos);
    EXPECT_NE(text.find(",\"with blank\":\"v\","), std::string::npos);
    Tree back = decode(text);
    ASSERT_NE(back, nullptr) << text;
    EXPECT_EQ(dump(back.get()), dump(t.get()));
    EXPECT_EQ(encode(back.get()), text);
}

// A member with a string or bare value keeps its name as written between the quotes, so a name
// holding a line feed, a NUL, both kinds of quotes or a trailing backslash cannot come back
// byte for byte there. The text still reads back; containers keep the exact name, the others
// get the escaped form, which is stable from then on.
TEST_F(Json, NamesThatCannotStayRawComeBackEscaped) {
    struct {
        std::string name, escaped;
    } cases[] = {
        {"both\"'", "both\\\"\\'"},
        {"back\\", "back\\\\"},
        {"line\nfeed", "line\\nfeed"},
        {std::string("n\0l", 3), "n\\0l"},
    };
    for (auto &c : cases) {
        Tree t(json_create_object(nullptr, 0, nullptr));
        json_create_object(t.get(), c.name.size(), c.name.data());
        json_create_string(t.get(), c.name.size(), c.name.data(), 1, "v");
        std::string text = encode(t.get());
        Tree back = decode(text);
        ASSERT_NE(back, nullptr) << text;
        EXPECT_EQ(str(back->children->name), c.name);
        EXPECT_EQ(str(back->children->next->name), c.escaped);
        std::string again = encode(back.get());
        Tree third = decode(again);
        ASSERT_NE(third, nullptr);
        EXPECT_EQ(encode(third.get()), again);
    }
}

TEST_F(Json, NumbersIgnoreTheProcessLocale) {
    const char *saved = std::setlocale(LC_ALL, nullptr);
    std::string keep = saved ? saved : "C";
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8") && !std::setlocale(LC_ALL, "de_DE.utf8")) {
        GTEST_SKIP() << "no German locale installed";
    }
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    EXPECT_STREQ(probe, "1,5");  // the locale is really in force

    Tree t(json_create_object(nullptr, 0, nullptr));
    json_create_double(t.get(), 1, "d", 1.5);
    json_create_long(t.get(), 1, "l", 1234567);
    std::string text = encode(t.get());
    Tree back = decode("{d:2.25}");
    double d = 0;
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(json_get_double(back->children, &d), 0);
    std::setlocale(LC_ALL, keep.c_str());
    EXPECT_EQ(text, "{d:1.500000,l:1234567}");
    EXPECT_EQ(d, 2.25);
}

// ---------------------------------------------------------------------------------------------
// Nodes

TEST_F(Json, CreateFunctions) {
    Tree root(json_create_object(nullptr, 0, nullptr));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->parent, nullptr);
    EXPECT_EQ(root->prev, nullptr);
    EXPECT_EQ(root->name.data, nullptr);

    json_object *s = json_create_string(root.get(), 5, "value", 0, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->value.data, nullptr);
    EXPECT_EQ(s->value.len, 0u);
    ASSERT_NE(s->name.data, nullptr);
    EXPECT_EQ(std::string(s->name.data), "value");  // a NUL-terminated copy
    json_object *nn = json_create_object(root.get(), 9, nullptr);
    EXPECT_EQ(nn->name.len, 0u);
    EXPECT_EQ(nn->name.data, nullptr);

    struct {
        int64_t v;
        const char *text;
    } longs[] = {{0, "0"},
                 {-5, "-5"},
                 {42, "42"},
                 {INT64_MIN, "-9223372036854775808"},
                 {INT64_MAX, "9223372036854775807"}};
    for (auto &l : longs) {
        json_object *o = json_create_long(root.get(), 1, "l", l.v);
        EXPECT_EQ(o->type, JSON_INTEGER);
        EXPECT_EQ(str(o->value), l.text);
        int64_t back = 1;
        EXPECT_EQ(json_get_long(o, &back), 0);
        EXPECT_EQ(back, l.v);
    }
    struct {
        double v;
        const char *text;
    } doubles[] = {{0, "0.000000"},
                   {1.5, "1.500000"},
                   {-2.0 / 3, "-0.666667"},
                   {1e23, "99999999999999991611392.000000"}};
    for (auto &d : doubles) {
        json_object *o = json_create_double(root.get(), 1, "d", d.v);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->type, JSON_NUMBER);
        EXPECT_EQ(str(o->value), d.text);
    }
    // Beyond 32 bytes of text there is no node (and nothing leaks).
    uint64_t before = root->counts;
    EXPECT_NE(json_create_double(root.get(), 1, "d", 1e24), nullptr);  // 31 characters still fit
    before = root->counts;
    EXPECT_EQ(json_create_double(root.get(), 1, "d", 1e25), nullptr);
    EXPECT_EQ(json_create_double(root.get(), 1, "d", -1e24), nullptr);
    EXPECT_EQ(json_create_double(root.get(), 1, "d", -1e300), nullptr);
    EXPECT_EQ(root->counts, before);

    // Only objects and arrays take children.
    cap.lines.clear();
    EXPECT_EQ(json_create_int(s, 1, "x", 1), nullptr);
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_NE(cap.lines[0].find("err: json__new_object() failed with invalid parent type. json.cpp:"),
              std::string::npos);
}

TEST_F(Json, RingKeepsInsertionOrderAndCounts) {
    Tree root(json_create_array(nullptr, 0, nullptr));
    std::vector<json_object *> kids;
    for (int i = 0; i < 4; ++i) kids.push_back(json_create_int(root.get(), 0, nullptr, i));
    EXPECT_EQ(root->counts, 4u);
    EXPECT_EQ(root->children, kids[0]);
    EXPECT_EQ(kids[0]->prev, kids[3]);
    EXPECT_EQ(kids[3]->next, kids[0]);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(kids[size_t(i)]->parent, root.get());

    // Destroying inner nodes unlinks them: first, middle, last, then the only one left.
    EXPECT_EQ(json_destroy(kids[0]), 0);
    EXPECT_EQ(root->children, kids[1]);
    EXPECT_EQ(json_destroy(kids[2]), 0);
    EXPECT_EQ(encode(root.get()), "[1,3]");
    EXPECT_EQ(json_destroy(kids[3]), 0);
    EXPECT_EQ(kids[1]->next, kids[1]);
    EXPECT_EQ(kids[1]->prev, kids[1]);
    EXPECT_EQ(json_destroy(kids[1]), 0);
    EXPECT_EQ(root->children, nullptr);
    EXPECT_EQ(root->counts, 0u);
    EXPECT_EQ(json_destroy(nullptr), 0);
}

TEST_F(Json, DestroyRefusesBrokenNodes) {
    Tree root(json_create_object(nullptr, 0, nullptr));
    json_object *a = json_create_int(root.get(), 1, "a", 1);
    a->type = 9;
    EXPECT_EQ(json_destroy(root.get()), -3);
    EXPECT_TRUE(cap.any_contains("{type[9]}) failed with invalid object type."));
    a->type = JSON_INTEGER;

    // A node that names a parent whose ring is empty.
    json_object *orphan = json_create_int(nullptr, 1, "o", 1);
    Tree other(json_create_object(nullptr, 0, nullptr));
    orphan->parent = other.get();
    EXPECT_EQ(json_destroy(orphan), -4);
    EXPECT_TRUE(cap.any_contains("failed with invalid parent-data."));
    orphan->parent = nullptr;
    EXPECT_EQ(json_destroy(orphan), 0);
}

TEST_F(Json, GetChildWalksTheRingOnceFromTheStartNode) {
    Tree t = decode("{a:1,b:2,c:3,b:4,ab:5}");
    ASSERT_NE(t, nullptr);
    json_object *b1 = json_get_child(t.get(), nullptr, 1, "b");
    ASSERT_NE(b1, nullptr);
    EXPECT_EQ(value_of(b1), "2");
    json_object *b2 = json_get_child(t.get(), b1, 1, "b");
    EXPECT_EQ(value_of(b2), "4");
    EXPECT_EQ(json_get_child(t.get(), b2, 1, "b"), b1);  // round the ring
    json_object *c = json_get_child(t.get(), nullptr, 1, "c");
    EXPECT_EQ(json_get_child(t.get(), c, 1, "c"), c);  // the start node is compared last
    EXPECT_EQ(value_of(json_get_child(t.get(), nullptr, 2, "ab")), "5");
    EXPECT_EQ(json_get_child(t.get(), nullptr, 1, "ab"), t->children);  // length 1: "a"
    EXPECT_EQ(json_get_child(t.get(), nullptr, 1, "A"), nullptr);       // case matters
    EXPECT_EQ(json_get_child(t.get(), nullptr, 0, "a"), nullptr);
    EXPECT_EQ(json_get_child(t.get(), nullptr, 1, nullptr), nullptr);
    EXPECT_EQ(json_get_child(t->children, nullptr, 1, "a"), nullptr);  // not a container
    EXPECT_EQ(json_get_child(nullptr, nullptr, 1, "a"), nullptr);

    Tree arr = decode("[a,b]");
    EXPECT_EQ(json_get_child(arr.get(), nullptr, 1, "a"), nullptr);  // array children have no names
    Tree empty = decode("{}");
    EXPECT_EQ(json_get_child(empty.get(), nullptr, 1, "a"), nullptr);
}

TEST_F(Json, GetStringRefusesContainers) {
    Tree t = decode("{s:'txt',n:12,o:{}}");
    len_str v{};
    EXPECT_EQ(json_get_string(child(t.get(), "s"), &v), 0);
    EXPECT_EQ(str(v), "txt");
    EXPECT_EQ(v.data, child(t.get(), "s")->value.data);
    EXPECT_EQ(json_get_string(child(t.get(), "n"), &v), 0);
    EXPECT_EQ(str(v), "12");
    EXPECT_EQ(json_get_string(child(t.get(), "o"), &v), -1);
    EXPECT_EQ(json_get_string(nullptr, &v), -1);
    EXPECT_EQ(json_get_string(t->children, nullptr), -1);
}

TEST_F(Json, LongGetter) {
    struct {
        const char *text;
        int64_t code, value;
    } cases[] = {
        {"0x1F", 0, 31},
        {"0X1f", 0, 31},
        {"-12.9", 0, -12},
        {"12a", -5, 777},
        {"-", 0, 0},
        {"0x", -5, 777},
        {"-0x10", 0, -16},
        {"0x1g", -5, 777},
        {"1.x", 0, 1},
        {"+1", -5, 777},
        {" 1", -5, 777},
        {"9223372036854775807", 0, INT64_MAX},
        {"-9223372036854775808", 0, INT64_MIN},
        // No range check: values beyond 64 bits wrap, and must not be undefined behaviour.
        {"18446744073709551617", 0, 1},
        {"0x10000000000000001", 0, 1},
        {"99999999999999999999999999999999999999", 0, 687399551400673279},
    };
    for (auto &c : cases) {
        Tree t(json_create_string(nullptr, 0, nullptr, std::strlen(c.text), c.text));
        int64_t out = 777;
        EXPECT_EQ(json_get_long(t.get(), &out), c.code) << c.text;
        EXPECT_EQ(out, c.value) << c.text;
        int64_t z = 777;
        EXPECT_EQ(json_get_long_or_zero(t.get(), &z), c.code) << c.text;
        EXPECT_EQ(z, c.code ? 0 : c.value) << c.text;
    }
    EXPECT_TRUE(
        cap.any_contains("err: convert dec string to number meet invalid number string[         a]."));
    EXPECT_TRUE(cap.any_contains("err: convert hex string to number meet invalid number string["));

    // Unusable nodes leave the output alone.
    Tree o = decode("{e:'',a:[]}");
    int64_t out = 5;
    EXPECT_EQ(json_get_long(child(o.get(), "e"), &out), -1);
    EXPECT_EQ(json_get_long(child(o.get(), "a"), &out), -1);
    EXPECT_EQ(json_get_long_or_zero(child(o.get(), "a"), &out), -1);
    EXPECT_EQ(json_get_long(nullptr, &out), -1);
    EXPECT_EQ(json_get_long(o.get(), nullptr), -1);
    EXPECT_EQ(out, 5);
}

TEST_F(Json, DoubleGetter) {
    struct {
        const char *text;
        int64_t code;
        double value;
    } cases[] = {
        {"-1.5e2", 0, -150},    {"2e-1", 0, 0.2},
        {"1.", 0, 1},           {".5", 0, 0.5},
        {"+3", 0, 3},           {"0x10", 0, 16},
        {"-0x1F", 0, -31},      {"1e+5", 0, 1e5},
        {"1E5", 0, 1e5},        {"1e-+2", 0, 0.01},
        {"1e5e-3", 0, 1e5},     {"12", 0, 12},
        {"0.1", 0, 0.1},        {"123456.789e3", 0, 123456789},
        {"1e400", 0, HUGE_VAL}, {"1e-400", 0, 0},
        {"1.5x", -6, 0},        {"1e5x", -6, 0},
        {"0xg", -6, 0},         {"1e5E+3", -6, 0},
        {"--1", -6, 0},         {"1.2.3", -6, 0},
        {"0.000001e6", 0, 1},
    };
    for (auto &c : cases) {
        Tree t(json_create_string(nullptr, 0, nullptr, std::strlen(c.text), c.text));
        double out = 777;
        EXPECT_EQ(json_get_double(t.get(), &out), c.code) << c.text;
        EXPECT_EQ(out, c.value) << c.text;
    }
    // A huge exponent costs no more than a small one, and saturates.
    std::string big = "1e" + std::string(200000, '9');
    Tree t(json_create_string(nullptr, 0, nullptr, big.size(), big.data()));
    double out = 0;
    EXPECT_EQ(json_get_double(t.get(), &out), 0);
    EXPECT_EQ(out, HUGE_VAL);
    std::string tiny = "0." + std::string(500, '0') + "1";
    Tree u(json_create_string(nullptr, 0, nullptr, tiny.size(), tiny.data()));
    EXPECT_EQ(json_get_double(u.get(), &out), 0);
    EXPECT_EQ(out, 0);
}

TEST_F(Json, DupCopiesDeeplyAndIndependently) {
    Tree t = decode("{'a\\tb':{x:[1,'2',{}]},s:'v',n:null}");
    ASSERT_NE(t, nullptr);
    Tree copy(json_dup(nullptr, t.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(dump(copy.get()), dump(t.get()));
    EXPECT_EQ(encode(copy.get()), encode(t.get()));
    EXPECT_NE(copy->children, t->children);
    EXPECT_NE(child(copy.get(), "s")->value.data, child(t.get(), "s")->value.data);

    // Appended to a parent at its end.
    Tree holder = decode("[0]");
    json_object *inner = json_dup(holder.get(), child(t.get(), "s"));
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(holder->counts, 2u);
    EXPECT_EQ(encode(holder.get()), "[0,\"v\"]");
    EXPECT_EQ(json_dup(nullptr, nullptr), nullptr);
    EXPECT_EQ(json_dup(child(t.get(), "s"), t.get()), nullptr);  // a string takes no children
    EXPECT_TRUE(cap.any_contains("err: json_dup(parent["));
}

// ---------------------------------------------------------------------------------------------
// Destroying and the tree's memory

TEST_F(Json, RefusedDestroyLeavesTheTreeWhole) {
    Tree t = decode("{a:{b:[1,{c:2}],d:x},e:'y'}");
    ASSERT_NE(t, nullptr);
    const std::string before = dump(t.get());
    json_object *c = child(child(t.get(), "a")->children->children->next, "c");
    ASSERT_NE(c, nullptr);
    c->type = 7;  // deep inside
    EXPECT_EQ(json_destroy(t.get()), -3);
    EXPECT_EQ(json_destroy(child(t.get(), "a")), -3);
    EXPECT_EQ(cap.count("{type[7]}) failed with invalid object type."), 2u);
    c->type = JSON_NUMBER;
    EXPECT_EQ(dump(t.get()), before);  // nothing was freed or unlinked
    EXPECT_EQ(json_destroy(child(t.get(), "a")), 0);
    EXPECT_EQ(dump(t.get()), "O{S<e>=y}");
}

// Each live member's value is a pattern of its own, so that two nodes sharing memory show.
std::string pattern(uint32_t id, size_t len) {
    std::string v(len, '\0');
    for (size_t i = 0; i < len; ++i) v[i] = char('a' + (id * 7 + i) % 26);
    return v;
}

TEST_F(Json, LongLivedTreeReusesTheMemoryOfRemovedMembers) {
    // A tree that keeps adding and removing members of mixed sizes, some above the size the
    // free lists keep (those come from malloc one by one), some with children of their own.
    Tree root(json_create_object(nullptr, 0, nullptr));
    std::vector<std::pair<json_object *, std::string>> live;
    uint32_t rng = 12345;
    auto next = [&rng](uint32_t n) { return (rng = rng * 1103515245u + 12345u) / 65536u % n; };
    auto check_all = [&] {
        for (auto &[node, value] : live) ASSERT_EQ(value_of(node), value);
        ASSERT_EQ(root->counts, live.size());
    };
    uint64_t warm = 0;
    for (uint32_t i = 0; i < 30000; ++i) {
        if (live.size() > 40 || (live.size() > 20 && next(2))) {
            size_t k = next(uint32_t(live.size()));
            json_object *gone = live[k].first->parent == root.get() ? live[k].first : live[k].first->parent;
            ASSERT_EQ(json_destroy(gone), 0);
            // Removing a holder removes its child too.
            live.erase(std::remove_if(live.begin(), live.end(),
                                      [&](auto &e) { return e.first == gone || e.first->parent == gone; }),
                       live.end());
        }
        const uint32_t kind = next(10);
        const size_t len = kind == 0 ? 1100 + next(3000) : next(300);
        std::string name = "m" + std::to_string(next(100000));
        std::string value = pattern(i, len);
        json_object *parent = root.get();
        if (kind == 1) {
            parent = json_create_object(root.get(), name.size(), name.data());
            ASSERT_NE(parent, nullptr);
        }
        json_object *o = json_create_string(parent, name.size(), name.data(), value.size(), value.data());
        ASSERT_NE(o, nullptr);
        live.emplace_back(o, value);
        if (i % 1000 == 999) check_all();
        if (i == 5000) warm = json__tree_bytes(root.get());
    }
    check_all();
    // After the warm-up the tree holds what its largest state needed, not what it ever held.
    const uint64_t end = json__tree_bytes(root.get());
    EXPECT_LE(end, warm * 2) << "warm " << warm << ", end " << end;
    EXPECT_LT(end, uint64_t(1) << 20);
}

TEST_F(Json, FreedSlotsAndTextsServeLaterNodes) {
    Tree root(json_create_array(nullptr, 0, nullptr));
    // Fill the first blocks, then free a run of nodes with large values in the middle.
    std::vector<json_object *> big;
    for (int i = 0; i < 200; ++i)
        big.push_back(json_create_string(root.get(), 0, nullptr, 900, pattern(uint32_t(i), 900).data()));
    json_object *tail = json_create_string(root.get(), 0, nullptr, 3, "end");
    for (json_object *o : big) ASSERT_EQ(json_destroy(o), 0);
    uint64_t free_before = 0, free_after = 0;
    const uint64_t held = json__tree_bytes(root.get(), &free_before);
    ASSERT_GE(free_before, 200u * (sizeof(json_object) + 896));
    // New nodes take the freed slots, and their texts are cut from the freed ones (room for far
    // more than they need), each taking its size in steps of 8 bytes, before any other memory.
    std::vector<std::pair<json_object *, std::string>> small;
    uint64_t taken = 0;
    for (int i = 0; i < 200; ++i) {
        std::string v = pattern(uint32_t(i), size_t(i % 40));
        small.emplace_back(json_create_string(root.get(), 0, nullptr, v.size(), v.data()), v);
        taken += sizeof(json_object) + (v.empty() ? 0 : (v.size() + 1 + 7) / 8 * 8);
    }
    EXPECT_EQ(json__tree_bytes(root.get(), &free_after), held);
    EXPECT_EQ(free_before - free_after, taken);
    for (auto &[node, value] : small) ASSERT_EQ(value_of(node), value);
    EXPECT_EQ(value_of(tail), "end");
    EXPECT_EQ(root->counts, 201u);
}

TEST_F(Json, LargeValuesInCreatedReadAndCopiedTrees) {
    // Values above the free lists' sizes, also ones whose escaped text is above and whose
    // decoded text is below that size (their node moves), at the root and inside.
    std::string escaped, plain;
    for (int i = 0; i < 150; ++i) {
        escaped += "ab\\ncd";
        plain += "ab\ncd";
    }
    for (std::string text : {"'" + escaped + "'", "[0,'" + escaped + "',1]", "{k:'" + escaped + "',z:[]}",
                             "{k:\"0123456789" + escaped + escaped + "\"}"}) {
        Tree t = decode(text);
        ASSERT_NE(t, nullptr) << text.substr(0, 20);
        std::string got = t->type == JSON_STRING  ? value_of(t.get())
                          : t->type == JSON_ARRAY ? value_of(t->children->next)
                                                  : value_of(child(t.get(), "k"));
        if (got.size() > plain.size()) {
            EXPECT_EQ(got, "0123456789" + plain + plain);
        } else {
            EXPECT_EQ(got, plain);
        }
        Tree back = decode(encode(t.get()));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(dump(back.get()), dump(t.get()));
        Tree copy(json_dup(nullptr, t.get()));
        EXPECT_EQ(dump(copy.get()), dump(t.get()));
        if (t->type != JSON_STRING) {
            json_object *s = t->children->type == JSON_STRING ? t->children : t->children->next;
            EXPECT_EQ(json_destroy(s), 0);
        }
    }
    Tree root(json_create_object(nullptr, 0, nullptr));
    std::string huge = pattern(1, 70000);
    json_object *h = json_create_string(root.get(), 1, "h", huge.size(), huge.data());
    json_create_int(root.get(), 1, "i", 1);
    EXPECT_EQ(value_of(h), huge);
    EXPECT_EQ(json_destroy(h), 0);
    EXPECT_EQ(encode(root.get()), "{i:1}");
}

// ---------------------------------------------------------------------------------------------
// The reader's shortcuts and vector scans against the table read one byte at a time

struct read_result {
    int64_t code = 0;
    long consumed = 0, lines = 0, line_start = 0;
    std::string tree;
    std::vector<std::string> log;
    bool operator==(const read_result &) const = default;
};

std::ostream &operator<<(std::ostream &o, const read_result &r) {
    o << "code " << r.code << ", consumed " << r.consumed << ", lines " << r.lines << "@" << r.line_start
      << ", tree " << r.tree;
    for (auto &l : r.log) o << "\n  " << l;
    return o;
}

// Modes: 0 shortcuts and vector scans, 1 shortcuts and portable scans, 2 the table alone.
read_result read_in_mode(test_support::log_capture &cap, const std::string &s, int mode) {
    const bool old_accel = json__accel_set(mode == 0);
    const bool old_short = json__reader_shortcuts_set(mode != 2);
    cap.clear();
    json_ref ref{0, s.data(), 0};
    const char *p = s.data();
    json_object *o = nullptr;
    read_result r;
    r.code = json__decode(&ref, nullptr, 0, nullptr, s.data() + s.size(), &p, &o);
    r.consumed = long(p - s.data());
    r.lines = long(ref.lines_index);
    r.line_start = long(ref.line_start - s.data());
    r.tree = o ? dump(o) : "-";
    json_destroy(o);
    // The parent pointer differs from tree to tree; everything else in a line must not.
    for (std::string l : cap.lines) {
        size_t at = l.find("parent[");
        if (at != std::string::npos) l.erase(at + 7, l.find(']', at) - at - 7);
        r.log.push_back(l);
    }
    json__accel_set(old_accel);
    json__reader_shortcuts_set(old_short);
    return r;
}

void expect_modes_agree(test_support::log_capture &cap, const std::string &s) {
    const read_result table = read_in_mode(cap, s, 2);
    EXPECT_EQ(read_in_mode(cap, s, 0), table) << to_hex(s);
    EXPECT_EQ(read_in_mode(cap, s, 1), table) << to_hex(s);
}

TEST_F(Json, ShortcutsReadAsTheTableDoes) {
    std::string deep;
    for (int i = 0; i <= JSON_DECODE_MAX_DEPTH + 1; ++i) deep += i % 2 ? "{a:" : "[";
    std::string long_escaped = "{\"k\":\"";
    for (int i = 0; i < 200; ++i) long_escaped += "x\\t\\u00e9";
    const char *const texts[] = {
        "{\"a\":1,\"b\":\"x\",\"c\":{\"d\":[1,2,{\"e\":null}]},\"f\":[],\"g\":{}}",
        "{a:1,b:'x',c:{d:[1,2,[]]},'e':{}}",
        "{ \"a\" : 1 ,\n \"b\":\t[ 1 , 2 ] ,\r\n c :{}}\n",
        "{/*c*/a:1,// x\nb:[1/**/,2]}",
        "{\"a\\tb\":\"x\\ny\",'c\\\\':{\"d\\\"\":1},e\\f:2}",
        "{a:'x\\\ny',b:\n'p\\\nq',c:x y}",
        "{a:'x\\\ny',c:x y}",
        "['\\\n\\\n',x y]",
        "['\\u00', \"\\x4\", '\\1', \"\\ud83d\", \"\\ud83d\\ude00\", '\\400', \"\\q\", '\\0a']",
        "[\"a\\",
        "[\"a\\\"]",
        "{\"a\":\"x",
        "[\"a\nb\"]",
        "{a:'x\\\n",
        "{\"a\\\n\":1}",
        "{a:1\"}",
        "[1,2,]",
        "{a:1,}",
        "{\"a\" :1}",
        "{\"a\":}",
        "{a:,b:1}",
        "{a b:1}",
        "[1 2]",
        "{a:1/x}",
        "{a:/",
        "{\"a\":[\"b\",{\"c\":\"d\"",
        "[1,2",
        "{'a':'b'",
        "{\"\":\"\",'':''}",
        "[{},[],{\"a\":[]},[{}]]",
        "{a:{b:{c:{}}}}x",
        "[1]]]",
        "  \"top\"  ",
        "top",
        "{a:x]",
        "{a:\"x\"y}",
        "[\"x\"y]",
        "{a:1,'b",
        "{a:1,b",
        "{'a\\",
        "{a:[1,'2',{b:3,c:[4]}],d:'5'}",
    };
    for (const char *t : texts) expect_modes_agree(cap, t);
    expect_modes_agree(cap, deep);
    expect_modes_agree(cap, long_escaped + "\"}");
    expect_modes_agree(cap, long_escaped + "\\\nz\",x y}");  // an escaped line feed, then an error
    expect_modes_agree(cap, long_escaped);
    expect_modes_agree(cap, std::string("[\"a\0b\"]", 7));
    expect_modes_agree(cap, std::string("{a:'x\0", 6));
    expect_modes_agree(cap, std::string("{\"a\0\":1}", 8));
}

TEST_F(Json, ScansFindEveryStopAtEveryOffset) {
    // Each byte that stops a quoted text, at every offset of strings up to 40 bytes, as value,
    // name, element and whole text: the 16-byte vector steps, the 8-byte words and the bytes
    // after them.
    for (char stop : {'"', '\'', '\\', '\n', '\0', 'x'}) {
        for (size_t len = 0; len <= 40; ++len) {
            for (size_t at = 0; at <= len; ++at) {
                std::string body(len, 'a');
                if (at < len) body[at] = stop;
                for (const std::string &t : {"[\"" + body + "\",1]", "{\"" + body + "\":1}", "'" + body + "'",
                                             "{k:\"" + body + "\"}", "[\"" + body})
                    expect_modes_agree(cap, t);
            }
        }
    }
}

TEST_F(Json, WriterGivesTheSameTextWithAnyRoomAndScan) {
    // Every byte that is escaped or may stop the vector scan, at every offset of values up to 40
    // bytes: written into roomy buffers (16 bytes at a time, or one by one with the portable
    // scans) and into buffers just large enough (room counted byte by byte), the text is the same.
    const char specials[] = {'"',  '\'',   '\\',   '\n',   '\t', '\b', '\f',
                             '\r', '\x01', '\x1f', '\x7f', '\0', '/'};
    for (char sp : specials) {
        for (size_t len = 0; len <= 40; ++len) {
            for (size_t at = 0; at <= len; ++at) {
                std::string v(len, 'q');
                if (at < len) v[at] = sp;
                if (at + 1 < len && sp == '\0') v[at + 1] = '3';  // NUL before an octal digit
                Tree t(json_create_array(nullptr, 0, nullptr));
                json_create_string(t.get(), 0, nullptr, v.size(), v.data());
                std::vector<char> roomy(4 * len + 64);
                const bool old = json__accel_set(true);
                const int64_t n = json_encode(t.get(), roomy.data(), roomy.size());
                ASSERT_GT(n, 0);
                const std::string text(roomy.data(), size_t(n));
                json__accel_set(false);
                EXPECT_EQ(json_encode(t.get(), roomy.data(), roomy.size()), n);
                EXPECT_EQ(std::string(roomy.data(), size_t(n)), text);
                json__accel_set(old);
                // Just room for the text and its NUL; one byte less gives the text without NUL
                // or nothing; a few bytes less, nothing.
                std::vector<char> tight(size_t(n) + 1);
                EXPECT_EQ(json_encode(t.get(), tight.data(), tight.size()), n) << to_hex(v);
                EXPECT_EQ(std::string(tight.data(), size_t(n)), text);
                tight.pop_back();
                const int64_t r = json_encode(t.get(), tight.data(), tight.size());
                EXPECT_TRUE(r < 0 || (r == n && std::string(tight.data(), size_t(n)) == text)) << r;
                tight.resize(tight.size() - 3);
                EXPECT_LT(json_encode(t.get(), tight.data(), tight.size()), 0);
                Tree back = decode(text);
                ASSERT_NE(back, nullptr) << text;
                EXPECT_EQ(to_hex(value_of(back->children)), to_hex(v));
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Texts from outside in log lines

TEST_F(Json, ErrorLinesShowControlBytesEscaped) {
    // The failing level is the member's: its name, its text and the syntax error's place.
    const std::string bad = "{\"\x1b[31mred\x07\":{a:\x7f\x01x y}}";
    EXPECT_EQ(decode(bad), nullptr);
    ASSERT_EQ(cap.lines.size(), 2u);
    for (const std::string &l : cap.lines)
        for (char c : {'\x1b', '\x07', '\x7f', '\x01'}) EXPECT_EQ(l.find(c), std::string::npos) << l;
    EXPECT_NE(cap.lines[0].find("{\\x1b[31mred\\x07}], text_end["), std::string::npos) << cap.lines[0];
    EXPECT_NE(cap.lines[0].find("{{a:\\x7f\\x01x y}}}]) failed meet err json string[20: y}}]."),
              std::string::npos)
        << cap.lines[0];
    EXPECT_NE(cap.lines[1].find("text[{\"\\x1b[31mred\\x07\":{a:\\x7f\\x01x y}}]) decode failed."),
              std::string::npos)
        << cap.lines[1];
    cap.lines.clear();
    EXPECT_EQ(decode("{\"\x1b\":'\x1b"), nullptr);
    EXPECT_TRUE(cap.any_contains("not complete")) << cap.lines[0];
    for (const std::string &l : cap.lines) EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;

    cap.lines.clear();
    Tree t = decode("['1\x1b[2J',\"0x\x1b]0;\"]");
    ASSERT_NE(t, nullptr);
    int64_t v = 0;
    EXPECT_EQ(json_get_long(t->children, &v), -5);
    EXPECT_EQ(json_get_long(t->children->next, &v), -5);
    ASSERT_EQ(cap.lines.size(), 2u);
    // The field keeps its width of ten.
    EXPECT_NE(cap.lines[0].find("invalid number string[   \\x1b[2J]."), std::string::npos) << cap.lines[0];
    EXPECT_NE(cap.lines[1].find("invalid number string[   \\x1b]0;]."), std::string::npos) << cap.lines[1];
}

TEST(JsonArgv, CountAndValue) {
    const char *argv[] = {"a", "X", nullptr, "b", "X"};
    EXPECT_EQ(argv_count(5, argv, "X"), 2);
    EXPECT_EQ(argv_count(5, argv, "x"), 0);
    EXPECT_EQ(argv_count(2, argv, "X"), 1);
    EXPECT_STREQ(argv_get_value(5, argv, "X"), nullptr);  // behind the first X stands null
    const char *argv2[] = {"a", "X", "b", "X"};
    EXPECT_STREQ(argv_get_value(4, argv2, "X"), "b");
    EXPECT_EQ(argv_get_value(4, argv2, "b"), argv2[3]);
    EXPECT_EQ(argv_get_value(1, argv2, "a"), nullptr);  // last
    EXPECT_EQ(argv_get_value(4, argv2, "c"), nullptr);
    EXPECT_EQ(argv_count(4, nullptr, "X"), 0);
    EXPECT_EQ(argv_get_value(4, argv2, nullptr), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Python's json module as the oracle for strict JSON fixtures: same tree, same texts once the
// escapes are decoded. Names of scalar members are kept as written by our reader, so they are
// decoded here before the comparison.

using test_support::files_with_suffix;
using test_support::read_file;
using test_support::source_dir;

// One line per node: depth, kind (O, A, S, N), hex name, hex value.
void canon(json_object *o, int depth, std::string *out) {
    const char kind = o->type == JSON_OBJECT   ? 'O'
                      : o->type == JSON_ARRAY  ? 'A'
                      : o->type == JSON_STRING ? 'S'
                                               : 'N';
    std::string name = str(o->name);
    if (o->parent && o->parent->type == JSON_OBJECT && o->type <= JSON_STRING) name = unescape(name);
    *out += std::to_string(depth) + " " + kind + " " + to_hex(name) + " " +
            (o->type <= JSON_STRING ? to_hex(str(o->value)) : "") + "\n";
    if (o->type >= JSON_OBJECT && o->children) {
        json_object *c = o->children;
        do {
            canon(c, depth + 1, out);
            c = c->next;
        } while (c != o->children);
    }
}

const char *kOracle = R"PY(
import json, sys
def fix(s):  # lone surrogates become U+FFFD, as in our reader
    return s.encode('utf-16', 'surrogatepass').decode('utf-16', 'replace').encode('utf-8').hex()
out = []
def walk(v, depth, name):
    if isinstance(v, tuple) and v[0] == 'O':
        out.append('%d O %s ' % (depth, name))
        for k, x in v[1]:
            walk(x, depth + 1, fix(k))
    elif isinstance(v, list):
        out.append('%d A %s ' % (depth, name))
        for x in v:
            walk(x, depth + 1, '')
    elif isinstance(v, str):
        out.append('%d S %s %s' % (depth, name, fix(v)))
    elif isinstance(v, tuple) and v[0] == 'N':
        out.append('%d N %s %s' % (depth, name, v[1].encode().hex()))
    else:
        lit = {True: 'true', False: 'false', None: 'null'}[v]
        out.append('%d N %s %s' % (depth, name, lit.encode().hex()))
num = lambda s: ('N', s)
for path in sys.argv[1:]:  # one run for all fixtures, each answer behind a "==" line
    out = []
    with open(path, 'rb') as f:
        v = json.loads(f.read().decode('utf-8'), object_pairs_hook=lambda p: ('O', p),
                       parse_int=num, parse_float=num, parse_constant=num)
    walk(v, 0, '')
    sys.stdout.write('==\n' + '\n'.join(out) + '\n')
)PY";

// Python's canonical form of each file, in order; empty when python fails.
std::vector<std::string> run_oracle(const std::vector<std::string> &paths) {
    test_support::temp_dir d("json_oracle");
    std::string script = d.file("json_oracle.py");
    test_support::write_file(script, kOracle);
    std::string cmd = "python3 '" + script + "'";
    for (auto &p : paths) cmd += " '" + p + "'";
    int rc = 0;
    std::string out = test_support::run(cmd, &rc);
    if (rc != 0) return {};
    std::vector<std::string> parts;
    size_t at = 0;
    while ((at = out.find("==\n", at)) != std::string::npos) {
        at += 3;
        size_t next = out.find("==\n", at);
        parts.push_back(out.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next == std::string::npos ? out.size() : next;
    }
    return parts;
}

TEST_F(Json, AgreesWithPythonOnStrictJsonFixtures) {
    auto files = files_with_suffix(source_dir() + "/lib/mlib/mcore/testdata/json", ".json");
    ASSERT_GE(files.size(), 5u) << "fixtures not found under " << source_dir();
    std::vector<std::string> python = run_oracle(files);
    ASSERT_EQ(python.size(), files.size()) << "python3 failed on the fixtures";
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string &f = files[i];
        std::string text = read_file(f);
        Tree t = decode(text);
        ASSERT_NE(t, nullptr) << f;
        std::string ours;
        canon(t.get(), 0, &ours);
        EXPECT_EQ(ours, python[i]) << f;
        // What we write reads back into the same tree.
        Tree back = decode(encode(t.get()));
        ASSERT_NE(back, nullptr) << f;
        EXPECT_EQ(dump(back.get()), dump(t.get())) << f;
    }
}

}  // namespace

namespace {

// What the writer makes of every seed of the fuzz corpus reads back into the same tree and is
// then written unchanged.
TEST_F(Json, WritingIsStableOverTheFuzzCorpus) {
    auto files = files_with_suffix(source_dir() + "/lib/mlib/mcore/fuzz_corpus/json_fuzz", "");
    ASSERT_GE(files.size(), 5u);
    for (auto &f : files) {
        std::string text = read_file(f);
        Tree t = decode(text);
        ASSERT_NE(t, nullptr) << f;
        std::string once = encode(t.get());
        Tree back = decode(once);
        ASSERT_NE(back, nullptr) << f << ": " << once;
        EXPECT_EQ(dump(back.get()), dump(t.get())) << f;
        EXPECT_EQ(encode(back.get()), once) << f;
    }
}

// Large trees read and freed on several threads at once, each with texts of its own: the blocks
// a freed tree leaves to the next large one (taken on another thread as often as not) hold only
// the new tree's nodes and texts, never the old one's.
TEST(JsonConcurrency, LargeTreesReadAndFreedOnManyThreadsHoldTheirOwnValues) {
    constexpr int kThreads = 4, kRounds = 6, kItems = 12000;  // about 0.5 MB of text, 1 MB of nodes
    std::vector<int> bad(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &bad] {
            for (int r = 0; r < kRounds; ++r) {
                const int tag = t * 100 + r;
                std::string text = "[";
                for (int i = 0; i < kItems; ++i) {
                    if (i) text += ',';
                    text += "{\"n\":" + std::to_string(tag * 1000000 + i) + ",\"s\":\"t" +
                            std::to_string(tag) + "-" + std::to_string(i) + "\"}";
                }
                text += ']';
                json_object *root = json_decode(text.size(), text.data());
                if (!root || root->counts != uint64_t(kItems)) {
                    ++bad[size_t(t)];
                    json_destroy(root);
                    continue;
                }
                int i = 0;
                for (json_object *o = root->children; i < kItems; o = o->next, ++i) {
                    int64_t n = -1;
                    len_str sv{0, nullptr};
                    const std::string want = "t" + std::to_string(tag) + "-" + std::to_string(i);
                    if (json_get_long(json_get_child(o, nullptr, 1, "n"), &n) != 0 ||
                        n != int64_t(tag) * 1000000 + i ||
                        json_get_string(json_get_child(o, nullptr, 1, "s"), &sv) != 0 ||
                        std::string(sv.data, sv.len) != want) {
                        ++bad[size_t(t)];
                        break;
                    }
                }
                if (json_destroy(root) != 0) ++bad[size_t(t)];
            }
        });
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[size_t(t)], 0) << "thread " << t;
}

}  // namespace
