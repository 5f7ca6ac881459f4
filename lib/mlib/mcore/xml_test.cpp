/*
 * Parses short texts with xml_create and compares either a compact dump of the tree or the logged
 * message with what is expected. dump_doc ties the helpers together: it parses, checks the links
 * of the whole tree, then dumps it, and gives "<null>" when parsing failed. A parsed tree is held
 * by Doc, whose deleter expects xml_destroy to accept the root, so a successful parse tests
 * freeing as well. Captured log lines pile up within a test, so cases clear them where earlier
 * lines could satisfy a later check.
 */
#include "mcore/xml.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mcore/printf_ex.h"
#include "mcore/test_support.h"

namespace {

// Each case collects the logger's lines from its start to its end.
struct Xml : ::testing::Test {
    test_support::log_capture cap;
};

// unique_ptr skips its deleter for a null pointer, so a failed parse never hands xml_destroy a
// null, which it would refuse with -1.
struct DocDeleter {
    void operator()(xml_node *n) const { EXPECT_EQ(xml_destroy(n), 0); }
};
using Doc = std::unique_ptr<xml_node, DocDeleter>;

Doc parse(const std::string &s) {
    return Doc(xml_create(s.c_str()));
}

// Missing text and empty text both become an empty string here, so callers that care about the
// difference look at data first.
std::string str(const len_str &s) {
    return s.data ? std::string(s.data, s.len) : std::string();
}

// Follows next until the ring closes, but stops once count + 1 nodes are collected. A ring that is
// too long or never returns to first therefore still ends, with a size that differs from count,
// which check_links reports.
std::vector<xml_node *> list_of(xml_node *first, uint64_t count) {
    std::vector<xml_node *> out;
    if (!first) return out;
    xml_node *n = first;
    do {
        out.push_back(n);
        n = n->next;
    } while (n != first && out.size() <= count);
    return out;
}

// Compact structural form: name, attributes in (), text in "", children in {}.
// Text and CDATA children appear as #"text".
std::string dump(xml_node *n) {
    // The root, text nodes and CDATA nodes have no name and appear as "#".
    std::string out = n->name.data ? str(n->name) : "#";
    auto attrs = list_of(n->attrs, n->attr_counts);
    if (!attrs.empty()) {
        out += "(";
        for (auto *a : attrs) out += str(a->name) + "=" + str(a->text) + (a == attrs.back() ? "" : ",");
        out += ")";
    }
    // Only nodes with a parent show their text, so whatever the root may hold there never reaches
    // the expected strings.
    if (n->text.data && n->parent) out += "\"" + str(n->text) + "\"";
    auto kids = list_of(n->children, n->child_counts);
    if (!kids.empty()) {
        out += "{";
        for (auto *k : kids) out += dump(k) + (k == kids.back() ? "" : ",");
        out += "}";
    }
    return out;
}

// Every list is a ring whose count matches, every node names its parent.
void check_links(xml_node *n) {
    auto kids = list_of(n->children, n->child_counts);
    ASSERT_EQ(kids.size(), n->child_counts);
    for (auto *k : kids) {
        EXPECT_EQ(k->parent, n);
        EXPECT_EQ(k->next->prev, k);
        check_links(k);
    }
    auto attrs = list_of(n->attrs, n->attr_counts);
    ASSERT_EQ(attrs.size(), n->attr_counts);
    for (auto *a : attrs) {
        EXPECT_EQ(a->parent, n);
        EXPECT_EQ(a->next->prev, a);
        // Even an empty value such as x='' needs a buffer with its NUL, while elements and CDATA
        // nodes may have no text pointer at all.
        ASSERT_NE(a->text.data, nullptr);
        EXPECT_EQ(a->text.data[a->text.len], 0);
    }
    if (n->name.data) {
        EXPECT_EQ(n->name.data[n->name.len], 0);
    }
}

std::string dump_doc(const std::string &text) {
    Doc d = parse(text);
    if (!d) return "<null>";
    check_links(d.get());
    return dump(d.get());
}

// Text shows up twice in the dumps: once as a child node, and once on the element itself, which
// repeats its first non-empty piece. So "<a>x<b/>y</a>" gives a"x" although "y" is kept as the
// last child. White space before text is dropped and white space after it is kept, and comments
// leave no node behind.
TEST_F(Xml, ElementsAttributesAndText) {
    struct {
        const char *text, *tree;
    } cases[] = {
        {"<a x='1' y=\"2\">hi</a>", "#{a(x=1,y=2)\"hi\"{#\"hi\"}}"},
        {"<a>  hi  </a>", "#{a\"hi  \"{#\"hi  \"}}"},
        {"<a>\n\t hi\n</a>", "#{a\"hi\n\"{#\"hi\n\"}}"},
        {"<a/>", "#{a}"},
        {"<a></a>", "#{a}"},
        {"<a />", "#{a}"},
        {"<a><b/><c>t</c></a>", "#{a{b,c\"t\"{#\"t\"}}}"},
        {"<a>x<b/>y</a>", "#{a\"x\"{#\"x\",b,#\"y\"}}"},
        {"<a x = '1' >t</a >", "#{a(x=1)\"t\"{#\"t\"}}"},
        {"<a x='' y=\"&lt;\"/>", "#{a(x=,y=<)}"},
        {"<a\nx='1'\n/>", "#{a(x=1)}"},
        {"<?xml version=\"1.0\" encoding='UTF-8'?>\n<r/>", "#{?xml(version=1.0,encoding=UTF-8),r}"},
        {"<?pi?><r/>", "#{?pi,r}"},
        {"  <!-- c -->\n<r/>  <!-- tail -->\n", "#{r}"},
        {"<r><!-- inner --><a/><!----></r>", "#{r{a}}"},
        {"<r><!-- a > b -- c --></r>", "#{r}"},
        {"<a>1 &gt; 0 &amp;&amp; b</a>", "#{a\"1 > 0 && b\"{#\"1 > 0 && b\"}}"},
        {"<a><![CDATA[x < y &amp; z]]></a>", "#{a\"x < y &amp; z\"{#\"x < y &amp; z\"}}"},
        {"<a><![cdata[]]>t</a>", "#{a\"t\"{#,#\"t\"}}"},  // an empty CDATA section has no text
        {"<a><![CDATA[]>]]]></a>", "#{a\"]>]\"{#\"]>]\"}}"},
        {"<a/><b/>", "#{a,b}"},
        {"<a/></b><c/>", "#{a}"},  // a stray end tag ends the document
        {"\xef\xbb\xbf<a/>", "#{a}"},
        {"<a:b c:d='1'/>", "#{a:b(c:d=1)}"},
        {"<n>caf\xc3\xa9</n>", "#{n\"caf\xc3\xa9\"{#\"caf\xc3\xa9\"}}"},
    };
    for (auto &c : cases) EXPECT_EQ(dump_doc(c.text), c.tree) << c.text;
    // Good input must log nothing. The streamed front() is evaluated only when the check fails,
    // and then lines has at least one entry.
    EXPECT_TRUE(cap.lines.empty()) << cap.lines.front();
}

// The ">" characters within the bracketed part, the comment and the quoted values must not end the
// declaration early, or the rest of it would be parsed as content. The second text shows that the
// keyword is also taken in lower case and without brackets.
TEST_F(Xml, DocumentTypeDeclarationIsSkipped) {
    const char *text =
        "<?xml version='1.0'?>\n"
        "<!DOCTYPE note [\n"
        "  <!ELEMENT note (to,from)>\n"
        "  <!-- a comment with > and < inside -->\n"
        "  <!ENTITY writer \"Donald > Duck\">\n"
        "  <!ATTLIST note id CDATA '>'>\n"
        "]>\n"
        "<note id='1'><to>t</to></note>";
    EXPECT_EQ(dump_doc(text), "#{?xml(version=1.0),note(id=1){to\"t\"{#\"t\"}}}");
    EXPECT_EQ(dump_doc("<!doctype html><p/>"), "#{p}");

    cap.lines.clear();
    // The declaration is accepted only outside elements. Within one it is an unknown node and the
    // whole parse fails.
    EXPECT_EQ(dump_doc("<a><!DOCTYPE x></a>"), "<null>");
    EXPECT_TRUE(
        cap.any_contains("err: xml__parse_node() failed meet unknown node at line[1][!DOCTYPE x></a>]."));
    EXPECT_EQ(dump_doc("<a><!x></a>"), "<null>");
}

// Each input is tried as an attribute value and as element text, and both must decode alike. Zero,
// surrogates and numbers above 0x10FFFF become U+FFFD (bytes ef bf bd), also when the number would
// overflow 64 bits, as the 20-digit one does. References without digits and unknown names stay as
// written. Decoding runs once, so "&amp;lt;" ends as "&lt;" and not as "<".
TEST_F(Xml, EntitiesAndCharacterReferences) {
    struct {
        const char *in, *out;
    } cases[] = {
        {"&lt;&gt;&amp;&quot;&apos;", "<>&\"'"},
        {"&lt&gt&amp&quot&apos", "<>&\"'"},  // the semicolon is optional
        {"&#x41;&#65;&#x41&#65", "AAAA"},
        {"&#X41;", "&#X41;"},
        {"&#233;", "\xc3\xa9"},
        {"&#x4e2d;", "\xe4\xb8\xad"},
        {"&#x1F600;", "\xf0\x9f\x98\x80"},
        {"&#x110000;", "\xef\xbf\xbd"},
        {"&#99999999999999999999;", "\xef\xbf\xbd"},
        {"&#xD800;", "\xef\xbf\xbd"},
        {"&#0;x", "\xef\xbf\xbdx"},
        {"&#;", "&#;"},
        {"&#x;", "&#x;"},
        {"&foo;", "&foo;"},
        {"a &; b", "a & b"},
        {"a & b", "a & b"},
        {"&amp;lt;", "&lt;"},
        {"x&", "x&"},
    };
    for (auto &c : cases) {
        std::string text = std::string("<a v='") + c.in + "'>" + c.in + "</a>";
        Doc d = parse(text);
        ASSERT_NE(d, nullptr) << text;
        xml_node *a = d->children;
        EXPECT_EQ(str(a->attrs->text), c.out) << c.in;
        EXPECT_EQ(str(a->text), c.out) << c.in;
        // strlen is a fair measure because "&#0;" turns into U+FFFD and so puts no NUL inside the
        // text.
        EXPECT_EQ(a->text.len, std::strlen(c.out));
    }
    // Names are decoded too.
    EXPECT_EQ(dump_doc("<a&amp;b/>"), "#{a&b}");
}

// A failure must leave no tree, log the specific message with its line, and end with the summary
// line of xml_create.
TEST_F(Xml, ParseErrors) {
    struct {
        const char *text, *message;
    } cases[] = {
        {"<a></b>", "failed with unmatch endtag[a] at line[1]"},
        {"<a><b></a></b>", "failed with unmatch endtag[b] at line[1]"},
        {"<a>text", "meet error at line[1]"},
        {"<a>", "meet error at line[1]"},
        {"< a/>", "meet error at line[1]"},
        {"text<a/>", "meet error at line[1]"},
        {"<a/>text", "meet error at line[1]"},
        {"<a?>", "failed when check ?(ask-mark) at line[1]"},
        {"<a x/>", "meet error at line[1]"},
        {"<a x=1/>", "meet error at line[1]"},
        {"<a x='1/>", "meet error at line[1]"},
        {"<a><!-- open</a>", "meet error at line[1]"},
        {"<a><![CDATA[open</a>", "meet error at line[1]"},
        {"<!DOCTYPE x [ <!ELEMENT a>", "meet error at line[1]"},
        // "/" in a start tag must be followed by ">".
        {"<a/", "meet error at line[1][/]"},
        {"<a/x>", "meet error at line[1][/x>]"},
        {"<a/ >", "meet error at line[1][/ >]"},
        {"<r><a/", "meet error at line[1][/]"},
    };
    for (auto &c : cases) {
        // Without this, a message left over from an earlier case could satisfy the check for the
        // present one.
        cap.lines.clear();
        EXPECT_EQ(parse(c.text), nullptr) << c.text;
        EXPECT_TRUE(cap.any_contains(c.message)) << c.text << "\n"
                                                 << (cap.lines.empty() ? "" : cap.lines.front());
        // back() on an empty vector would be undefined, so the test stops here when nothing was
        // logged.
        ASSERT_FALSE(cap.lines.empty());
        EXPECT_NE(cap.lines.back().find("err: xml_create(text["), std::string::npos) << cap.lines.back();
    }
    EXPECT_EQ(parse(""), nullptr);
    EXPECT_EQ(xml_create(nullptr), nullptr);
    EXPECT_TRUE(cap.any_contains("failed with invalid param."));
}

TEST_F(Xml, ErrorsReportTheirLine) {
    EXPECT_EQ(parse("<a>\n<b>\n</c></a>"), nullptr);
    EXPECT_TRUE(cap.any_contains("unmatch endtag[b] at line[3][>")) << cap.lines.front();
    EXPECT_TRUE(cap.any_contains("err: xml_create(text["));
    EXPECT_TRUE(cap.any_contains("failed at line[3]"));

    // Names that end at line breaks count each line once.
    cap.lines.clear();
    EXPECT_EQ(parse("<a\n>\n<b\n/>\n<c\nx='1'\n>\n</d>"), nullptr);
    EXPECT_TRUE(cap.any_contains("unmatch endtag[c] at line[8]")) << cap.lines.front();

    cap.lines.clear();
    EXPECT_EQ(parse("<a x='1\n2\n3'>\n<b/>\n<c?>\n</a>"), nullptr);
    EXPECT_TRUE(cap.any_contains("check ?(ask-mark) at line[5][?>]")) << cap.lines.front();
}

TEST_F(Xml, NestingIsLimited) {
    auto nested = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "<e>";
        s += "x";
        for (int i = 0; i < n; ++i) s += "</e>";
        return s;
    };
    Doc d = parse(nested(int(XML_MAX_DEPTH)));
    ASSERT_NE(d, nullptr);
    int depth = 0;
    // The innermost child is the text node "x", which has no name, so the loop ends there and
    // counts elements only.
    for (xml_node *n = d->children; n && n->name.data; n = n->children) ++depth;
    EXPECT_EQ(depth, int(XML_MAX_DEPTH));

    cap.lines.clear();
    // One level more than the limit turns the same shape of document into an error.
    EXPECT_EQ(parse(nested(int(XML_MAX_DEPTH) + 1)), nullptr);
    EXPECT_TRUE(cap.any_contains("nesting deeper than 256"));

    std::string hostile;
    // None of these tags is closed. The result must be a plain null, however deep the input
    // pretends to go.
    for (int i = 0; i < 100000; ++i) hostile += "<a>";
    EXPECT_EQ(parse(hostile), nullptr);
}

TEST_F(Xml, LargeDocumentsSpanManyBlocks) {
    // Texts larger than a block and more blocks than one step of the block list.
    std::string text = "<r>";
    // Lengths run from 3000 to 4797 bytes and the letter changes with each element, so a text that
    // was cut, moved or overwritten shows up as a wrong length or first byte. Element 27, for
    // example, holds 3081 times 'b'.
    for (int i = 0; i < 600; ++i)
        text += "<e i='" + std::to_string(i) + "'>" + std::string(size_t(3000 + i * 3), char('a' + i % 26)) +
                "</e>";
    text += "<big>" + std::string(20000, 'z') + "</big></r>";
    Doc d = parse(text);
    ASSERT_NE(d, nullptr);
    xml_node *r = d->children;
    // These are the 600 numbered elements plus the final big one.
    ASSERT_EQ(r->child_counts, 601u);
    auto kids = list_of(r->children, r->child_counts);
    for (int i = 0; i < 600; ++i) {
        xml_node *e = kids[size_t(i)];
        ASSERT_EQ(str(e->attrs->text), std::to_string(i));
        ASSERT_EQ(e->text.len, size_t(3000 + i * 3));
        ASSERT_EQ(e->text.data[0], char('a' + i % 26));
        // Text lengths grow in steps of 3, so a node placed straight behind a text without
        // rounding up would soon be misaligned.
        ASSERT_EQ(reinterpret_cast<uintptr_t>(e) % alignof(xml_node), 0u);
    }
    EXPECT_EQ(kids.back()->text.len, 20000u);
}

TEST_F(Xml, DestroyTakesOnlyARoot) {
    Doc d = parse("<a><b/></a>");
    ASSERT_NE(d, nullptr);
    // A child and a grandchild are both tried, so being high in the tree is not enough to pass as
    // a root.
    EXPECT_EQ(xml_destroy(d->children), -1);
    EXPECT_EQ(xml_destroy(d->children->children), -1);
    EXPECT_EQ(xml_destroy(nullptr), -1);
    EXPECT_TRUE(cap.any_contains("failed with a invalid xml-root."));
    // The document is untouched and is freed by its root (ASan would report a double free or
    // a leak otherwise).
    EXPECT_EQ(str(d->children->name), "a");
    EXPECT_EQ(str(d->children->children->name), "b");
}

// Well-formedness of the fixtures as xmllint sees it: the good ones parse with both, the bad
// ones fail with both.
bool xmllint_ok(const std::string &path) {
    std::string cmd = "xmllint --noout '" + path + "' >/dev/null 2>&1";
    return test_support::run_status(cmd) == 0;
}

TEST_F(Xml, FixturesAgreeWithXmllint) {
    // Checked first, because without the tool xmllint_ok would be false for every file and the bad
    // fixtures would seem to agree.
    ASSERT_EQ(test_support::run_status("xmllint --version >/dev/null 2>&1"), 0)
        << "xmllint (libxml2-utils) is needed";
    std::string base = test_support::source_dir() + "/lib/mlib/mcore/testdata/xml";
    auto good = test_support::files_with_suffix(base + "/good", ".xml");
    auto bad = test_support::files_with_suffix(base + "/bad", ".xml");
    // A wrong directory gives empty lists, and the loops below would then pass without testing
    // anything.
    ASSERT_GE(good.size(), 3u) << base;
    ASSERT_GE(bad.size(), 3u) << base;
    for (auto &f : good) {
        EXPECT_TRUE(xmllint_ok(f)) << f;
        Doc d = parse(test_support::read_file(f));
        EXPECT_NE(d, nullptr) << f;
        // EXPECT_NE does not stop the test, so a failed parse has to be kept away from
        // check_links.
        if (d) check_links(d.get());
    }
    for (auto &f : bad) {
        EXPECT_FALSE(xmllint_ok(f)) << f;
        EXPECT_EQ(parse(test_support::read_file(f)), nullptr) << f;
    }
}

}  // namespace
