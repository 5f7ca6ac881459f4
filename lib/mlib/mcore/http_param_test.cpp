/*
 * Lines are split into parameter lists and the resulting pairs compared with expected ones, either
 * written out by hand or produced by Python's own query parser. The List helper owns a ring, fills
 * it through http_param_add_line and copies it out as tuples of name, value and kind in list
 * order. The unescaper is also called directly, with its buffer limit. The Python comparison needs
 * python3 and is skipped without it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "mcore/http.h"
#include "mcore/http_internal.h"
#include "mcore/test_support.h"

namespace {

using Pair = std::tuple<std::string, std::string, uint64_t>;

struct List {
    http_param *head = nullptr;
    ~List() { http_param_destroy(head); }
    // The line may be a temporary, since each stored pair holds its own decoded copy.
    int64_t add(const std::string &line, uint32_t flag) {
        len_str l{line.size(), const_cast<char *>(line.data())};
        return http_param_add_line(&head, &l, flag);
    }
    std::vector<Pair> pairs() const {
        std::vector<Pair> out;
        // The ring has no null end, so an empty list must be ruled out before the do loop, which
        // stops on coming back to head.
        if (http_param *p = head) {
            do {
                EXPECT_EQ('\0', p->name.data[p->name.len]);
                EXPECT_EQ('\0', p->value.data[p->value.len]);
                out.emplace_back(std::string(p->name.data, p->name.len),
                                 std::string(p->value.data, p->value.len), p->kind);
                p = p->next;
            } while (p != head);
        }
        return out;
    }
};

}  // namespace

TEST(HttpParam, RequestUrlPairsByKind) {
    // "d=1" and "h=1" vanish because nothing is left behind the prefix letter, and "x=skipped"
    // because its prefix is neither h nor d.
    const std::vector<Pair> want = {{"qid", "Q", 1}, {"from_handle", "1", 1}, {"user", "a b", 2}};
    struct Case {
        const char *line;
        uint32_t flag;
    } cases[] = {
        {"hqid=Q&hfrom_handle=1&d=1&duser=a%20b", 0},
        {"hqid=Q&hfrom_handle=1&d=1&duser=a+b", 0},
        {"hqid-Q-hfrom_handle-1-d-1-duser-a_20b", http_param_sep_dash | http_param_underscore},
        {"hqid=Q;hfrom_handle=1;d=1;duser=a%20b", http_param_sep_semi},
        {" hqid=Q&\r\n\thfrom_handle=1&&d=1&duser=a%20b&x=skipped&h=1", 0},
    };
    for (const Case &c : cases) {
        List l;
        EXPECT_EQ(0, l.add(c.line, c.flag)) << c.line;
        EXPECT_EQ(want, l.pairs()) << c.line;
    }
    // The static line of the request URL writer, as in its documentation (flag 0x30).
    List st;
    EXPECT_EQ(0, st.add("hqid-Q-d-1-duser-a_20b", 0x30));
    EXPECT_EQ((std::vector<Pair>{{"qid", "Q", 1}, {"user", "a b", 2}}), st.pairs());
}

TEST(HttpParam, GivenKindKeepsNamesAndRawModeKeepsValues) {
    List l;
    // With a kind given, names keep their first letter. A bare "flag" and "e=" both end up with an
    // empty value.
    EXPECT_EQ(0, l.add("m=aa&u=x&flag&e=", 2));
    EXPECT_EQ((std::vector<Pair>{{"m", "aa", 2}, {"u", "x", 2}, {"flag", "", 2}, {"e", "", 2}}), l.pairs());
    List raw;
    // Raw mode spares only the value: "%zz+1" would fail to decode but is kept, while the name
    // "b%41" still becomes "bA".
    EXPECT_EQ(0, raw.add("a=%zz+1&b%41=c=d", 1 | http_param_raw));
    EXPECT_EQ((std::vector<Pair>{{"a", "%zz+1", 1}, {"bA", "c=d", 1}}), raw.pairs());
    // Appending to a list keeps the order.
    EXPECT_EQ(0, l.add("z=9", 3));
    EXPECT_EQ(5u, l.pairs().size());
    EXPECT_EQ((Pair{"z", "9", 3}), l.pairs().back());
}

TEST(HttpParam, FailuresAndLookUp) {
    List l;
    EXPECT_EQ(-1, http_param_add_line(nullptr, nullptr, 0));
    len_str empty{0, nullptr};
    // An empty line is an error, not a list of no pairs.
    EXPECT_EQ(-1, http_param_add_line(&l.head, &empty, 0));
    // A broken escape fails the line; the pairs before it stay.
    EXPECT_EQ(-2, l.add("a=1&b=%4", 2));
    EXPECT_EQ(-2, l.add("c=%g1", 2));
    // A broken name and a broken value have different codes in http_param_add, but
    // http_param_add_line reports -2 for both.
    EXPECT_EQ(-2, l.add("d%=1", 2));
    EXPECT_EQ((std::vector<Pair>{{"a", "1", 2}}), l.pairs());
    // Both names match "USER" when case is ignored, so the lookup must return the earlier one,
    // "me".
    EXPECT_EQ(0, l.add("user=me&User=you", 2));
    len_str key{4, const_cast<char *>("USER")};
    http_param *p = http_param_get(l.head, &key);
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("me", p->value.data);
    // A mere beginning of "user" must not match, which the length comparison ensures.
    len_str missing{3, const_cast<char *>("use")};
    EXPECT_EQ(nullptr, http_param_get(l.head, &missing));
    EXPECT_EQ(nullptr, http_param_get(nullptr, &key));
    EXPECT_EQ(nullptr, http_param_get(l.head, nullptr));
    EXPECT_EQ(nullptr, http_param_get(l.head, &empty));
    EXPECT_EQ(0, http_param_destroy(nullptr));
}

// The underscore is an escape sign only when passed as extra: "a_41" is "aA" with it and unchanged
// without. The "%00z" case builds its expected text with a length, as a plain literal would end at
// the NUL.
TEST(HttpParam, Unescape) {
    char buf[16];
    struct Case {
        std::string in;
        char extra;
        int64_t want;
        std::string out;
    } cases[] = {
        {"a%2Fb+c", 0, 5, "a/b c"}, {"%41%4a%4A", 0, 3, "AJJ"},
        {"a_41", '_', 2, "aA"},     {"a_41", 0, 4, "a_41"},
        {"%4", 0, -1, ""},          {"%", 0, -1, ""},
        {"%xy", 0, -1, ""},         {"%00z", 0, 2, std::string("\0z", 2)},
    };
    for (const Case &c : cases) {
        len_str t{c.in.size(), const_cast<char *>(c.in.data())};
        int64_t r = http_param__unescape(&t, sizeof(buf), buf, c.extra);
        EXPECT_EQ(c.want, r) << c.in;
        if (r >= 0) {
            EXPECT_EQ(c.out, std::string(buf, static_cast<size_t>(r))) << c.in;
        }
    }
    // Five characters do not fit the stated size of 4, so the call is refused before anything is
    // written.
    len_str t{5, const_cast<char *>("abcde")};
    EXPECT_EQ(-1, http_param__unescape(&t, 4, buf, 0));  // buffer smaller than the text
}

// The pairs of a query must come out as python's urllib.parse.parse_qsl reads them.
TEST(HttpParam, AgreesWithPythonParseQsl) {
    if (test_support::run_status("python3 -c 'import urllib.parse' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 missing";
    // A fixed seed brings a failing line up again on the next run.
    std::mt19937 rng(20240611);
    // None of these characters is a separator or an escape sign, so they may stand in a line as
    // they are. The underscore qualifies because the lines are added without
    // http_param_underscore.
    const std::string safe = "abcXYZ019-_.~*";
    auto enc = [&](size_t max_len, bool allow_empty) {
        std::string out;
        size_t n = std::uniform_int_distribution<size_t>(allow_empty ? 0 : 1, max_len)(rng);
        for (size_t i = 0; i < n; ++i) {
            // Any byte value can come up, but outside the safe set it is written as an escape, or
            // as "+" for a blank, so no raw separator or line end gets into a line.
            unsigned c = rng() % 256;
            int how = rng() % 4;
            if (how == 0) {
                out += safe[rng() % safe.size()];
            } else if (c == ' ' && how == 1) {
                out += '+';
            } else {
                // Room for the percent sign, two digits and the NUL; c is at most 255.
                char h[4];
                std::snprintf(h, sizeof(h), how == 2 ? "%%%02X" : "%%%02x", c);
                out += h;
            }
        }
        return out;
    };
    std::vector<std::string> lines;
    for (int i = 0; i < 300; ++i) {
        std::string line;
        int pairs = 1 + static_cast<int>(rng() % 6);
        for (int k = 0; k < pairs; ++k) {
            if (k) line += (rng() % 8 == 0) ? "&&" : "&";
            // Names are never empty, because http_param_add_line would drop such a pair.
            line += enc(8, false);
            // About one pair in five has no "=" at all, and some values hold a second "=", which
            // must stay part of the value.
            if (rng() % 5) line += "=" + enc(12, true) + ((rng() % 6 == 0) ? "=" + enc(3, true) : "");
        }
        lines.push_back(line);
    }
    test_support::temp_dir dir("http_param_qsl");
    ASSERT_FALSE(dir.path.empty());
    std::string in = dir.file("lines.txt"), script = dir.file("qsl.py");
    std::string text;
    for (auto &l : lines) text += l + "\n";
    test_support::write_file(in, text);
    // Latin-1 maps each byte to one character and back, so the comparison is byte for byte, and
    // hexadecimal output keeps decoded blanks and line ends from breaking the format.
    // keep_blank_values is needed because pairs with empty values are kept here too.
    test_support::write_file(
        script,
        "import sys, urllib.parse\n"
        "for line in open(sys.argv[1], encoding='latin-1'):\n"
        "    line = line.rstrip('\\n')\n"
        "    out = []\n"
        "    for k, v in urllib.parse.parse_qsl(line, keep_blank_values=True, encoding='latin-1'):\n"
        "        out.append(k.encode('latin-1').hex() + ':' + v.encode('latin-1').hex())\n"
        "    print(' '.join(out))\n");
    int rc = 0;
    std::vector<std::string> theirs =
        test_support::lines_of(test_support::run("python3 " + script + " " + in, &rc));
    EXPECT_EQ(0, rc);
    // Results are matched by line number, so a differing count would make the comparisons below
    // meaningless.
    ASSERT_EQ(lines.size(), theirs.size());
    using test_support::to_hex;
    for (size_t i = 0; i < lines.size(); ++i) {
        List l;
        // Kind 2 keeps names whole; kind 0 would strip or skip them by their first letter.
        ASSERT_EQ(0, l.add(lines[i], 2)) << lines[i];
        std::string ours;
        for (auto &[n, v, k] : l.pairs()) {
            if (!ours.empty()) ours += ' ';
            ours += to_hex(n) + ":" + to_hex(v);
        }
        EXPECT_EQ(theirs[i], ours) << lines[i];
    }
}
