// libFuzzer target of the JSON reader: any text either fails cleanly or gives a tree that the
// writer turns into text which reads back into the same tree and is written again unchanged.
// Members removed from a tree and others added leave every other node as it was (the memory of
// the removed ones is reused).
// The reader's shortcuts and vector scans must read every text as the transition table alone
// does: same result, position, line count and tree.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mcore/json.h"
#include "mcore/json_internal.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &a = {}, const std::string &b = {}) {
    std::fprintf(stderr, "json_fuzz: %s\n[%s]\n[%s]\n", what, a.c_str(), b.c_str());
    std::abort();
}

std::string encode(json_object *o, size_t hint) {
    std::vector<char> buf(hint * 4 + 64);
    for (;;) {
        int64_t r = json_encode(o, buf.data(), buf.size());
        if (r >= 0 && uint64_t(r) < buf.size()) return std::string(buf.data(), size_t(r));
        if (r != -2) fail("json_encode failed");
        buf.resize(buf.size() * 2);
    }
}

bool same_text(const len_str &a, const len_str &b) {
    return a.len == b.len && (a.len == 0 || std::memcmp(a.data, b.data, a.len) == 0);
}

bool same(json_object *a, json_object *b) {
    if (a->type != b->type || !same_text(a->name, b->name)) return false;
    if (a->type <= JSON_STRING) return same_text(a->value, b->value);
    if (a->counts != b->counts) return false;
    json_object *x = a->children, *y = b->children;
    for (uint64_t i = 0; i < a->counts; ++i, x = x->next, y = y->next) {
        if (x->parent != a || y->parent != b || x->next->prev != x) return false;
        if (!same(x, y)) return false;
    }
    return x == a->children && y == b->children;
}

// Getters and lookups must not misbehave on any value.
void exercise(json_object *o) {
    if (o->type <= JSON_STRING) {
        int64_t l;
        double d;
        len_str s;
        json_get_long(o, &l);
        json_get_long_or_zero(o, &l);
        json_get_double(o, &d);
        if (json_get_string(o, &s) != 0) fail("json_get_string refused a value");
        return;
    }
    json_object *c = o->children;
    for (uint64_t i = 0; i < o->counts; ++i, c = c->next) {
        if (c->name.len && json_get_child(o, nullptr, c->name.len, c->name.data) == nullptr)
            fail("json_get_child missed a member");
        exercise(c);
    }
}

std::string text_of(const len_str &s) {
    return s.len ? std::string(s.data, s.len) : std::string();
}

struct kept {
    json_object *node;
    std::string name, value;
};

// Replaces every third node of the tree (in walk order) by a new one of the same name, whose
// value is made up; records what every value node left and every new node must hold.
void churn(json_object *o, unsigned &k, std::vector<kept> &check) {
    std::vector<json_object *> kids;
    json_object *c = o->children;
    for (uint64_t i = 0; i < o->counts; ++i, c = c->next) kids.push_back(c);
    for (json_object *kid : kids) {
        if (++k % 3) {
            if (kid->type >= JSON_OBJECT)
                churn(kid, k, check);
            else
                check.push_back({kid, text_of(kid->name), text_of(kid->value)});
            continue;
        }
        const std::string name = text_of(kid->name);
        if (json_destroy(kid) != 0) fail("json_destroy refused a node of a whole tree");
        const std::string value(k % 131, char('a' + k % 26));
        json_object *n = k % 2 ? json_create_string(o, name.size(), name.data(), value.size(), value.data())
                               : json_create_array(o, name.size(), name.data());
        if (!n) fail("a node could not be added");
        check.push_back({n, name, k % 2 ? value : std::string()});
    }
}

struct outcome {
    int64_t code;
    const char *end;
    int64_t lines;
    const char *line_start;
    json_object *tree;
};

outcome read_once(const char *text, size_t size, bool accel, bool shortcuts) {
    json__accel_set(accel);
    json__reader_shortcuts_set(shortcuts);
    json_ref ref{0, text, 0};
    outcome o{0, text, 0, nullptr, nullptr};
    o.code = json__decode(&ref, nullptr, 0, nullptr, text + size, &o.end, &o.tree);
    o.lines = ref.lines_index;
    o.line_start = ref.line_start;
    json__accel_set(true);
    json__reader_shortcuts_set(true);
    return o;
}

void compare_readers(const char *text, size_t size) {
    outcome table = read_once(text, size, false, false);
    for (bool accel : {true, false}) {
        outcome fast = read_once(text, size, accel, true);
        if (fast.code != table.code || fast.end != table.end || fast.lines != table.lines ||
            fast.line_start != table.line_start || !fast.tree != !table.tree ||
            (fast.tree && !same(fast.tree, table.tree)))
            fail(accel ? "shortcuts with vector scans read otherwise than the table"
                       : "shortcuts with portable scans read otherwise than the table",
                 std::string(text, size));
        json_destroy(fast.tree);
    }
    json_destroy(table.tree);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("printf_ex_level", "0", 1);  // failures are expected by the thousand
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    compare_readers(text, size);
    json_object *t = json_decode(size, text);
    if (!t) return 0;
    exercise(t);

    std::string once = encode(t, size);
    json_object *back = json_decode(once.size(), once.data());
    if (!back) fail("written text does not read back", std::string(text, size), once);
    if (!same(t, back)) fail("tree changed through writing and reading", std::string(text, size), once);
    std::string twice = encode(back, once.size());
    if (twice != once) fail("second writing differs", once, twice);

    json_object *copy = json_dup(nullptr, t);
    if (!copy || !same(t, copy)) fail("json_dup differs", once);

    unsigned k = 0;
    std::vector<kept> check;
    if (copy->type >= JSON_OBJECT) churn(copy, k, check);
    for (const kept &e : check)
        if (text_of(e.node->name) != e.name ||
            (e.node->type <= JSON_STRING && text_of(e.node->value) != e.value))
            fail("a node changed when others were removed and added", once, e.name);
    if (json_destroy(copy) != 0) fail("json_destroy refused a whole tree", once);
    json_destroy(back);
    json_destroy(t);
    return 0;
}
