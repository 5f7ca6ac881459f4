/*
 * Exercises the key exchange through its public functions and compares results with Python's
 * integer arithmetic. Small helpers turn std::string values into len_str arguments and tie each
 * context to a scope. The tests cover agreement between two ends, one context serving several
 * peers, refused arguments, the length and source of the secret, and the range of remote keys.
 * Refusals are also counted in captured log lines, so the wording of those messages is part of
 * what is checked.
 */
#include "mencrypt/dh.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "mcore/mtime.h"
#include "mcore/test_support.h"

namespace {

// The 768-bit MODP group (RFC 2409 group 1), generator 2.
const std::string kPrime768 =
    "15525180923007089351309181312584817556313340494345143132023511949029662399491021072586694538765916424429"
    "1"
    "00076802888642291508037189180463426327276130312829837443808208901962885091706913165931753674695517631198"
    "4"
    "3371637221007210577919";

// Copies the text, so a result can be kept while the context remakes its key. A null record
// becomes "(null)", which lets a failed call show up as a mismatch instead of a crash.
std::string str(const len_str *s) {
    return s ? std::string(s->data, s->len) : std::string("(null)");
}

// Destroys its context at the end of the scope, also when an ASSERT leaves the test early. Copying
// is deleted because two owners would destroy the same context twice.
struct dh_ptr {
    dh_mod *m;
    explicit dh_ptr(dh_mod *mod) : m(mod) {}
    ~dh_ptr() {
        if (m) dh_destroy(m);
    }
    dh_ptr(const dh_ptr &) = delete;
    dh_ptr &operator=(const dh_ptr &) = delete;
};

// The slices need to live only during the call, because dh_create duplicates both texts; literals
// and temporaries can be passed.
dh_mod *create(const std::string &prime, const std::string &root) {
    len_str p = len_str_slice(prime.data(), prime.size());
    len_str r = len_str_slice(root.data(), root.size());
    return dh_create(&p, &r);
}

// The returned record belongs to the context and is remade by the next accepted call, so tests
// that need several keys copy them with str.
len_str *share(dh_mod *m, const std::string &remote) {
    len_str k = len_str_slice(remote.data(), remote.size());
    return dh_get_share_key(m, &k);
}

// Python does the subtraction because a 232-digit number fits no built-in integer type.
std::string dec_minus(const std::string &n, int d) {
    return test_support::python_line("print(" + n + " - (" + std::to_string(d) + "))");
}

void fixed_clock(int64_t *sec, int64_t *usec) {
    *sec = 1700000000;
    *usec = 123456;
}

TEST(DhExchange, BothEndsAgreeAndPythonReproducesTheKeys) {
    dh_ptr a(create(kPrime768, "2")), b(create(kPrime768, "2"));
    ASSERT_TRUE(a.m && b.m);
    len_str *pa = dh_get_public_key(a.m);
    len_str *pb = dh_get_public_key(b.m);
    ASSERT_TRUE(pa && pb);
    const std::string pub_a = str(pa), pub_b = str(pb);
    // Kept: the same record and text on the next call.
    EXPECT_EQ(dh_get_public_key(a.m), pa);
    EXPECT_EQ(str(dh_get_public_key(a.m)), pub_a);

    const std::string sa = str(share(a.m, pub_b));
    const std::string sb = str(share(b.m, pub_a));
    EXPECT_EQ(sa, sb);
    ASSERT_FALSE(sa.empty());
    EXPECT_NE(sa[0], '0');  // no leading zeros

    // The secrets go through int('...') because they may start with 0, which Python rejects in a
    // number literal. Public keys are written without leading zeros and can be pasted directly.
    auto py = test_support::python(
        "p=" + kPrime768 + "\nxa=int('" + str(&a.m->secret) + "')\nxb=int('" + str(&b.m->secret) +
        "')\nprint(pow(2,xa,p))\nprint(pow(2,xb,p))\nprint(pow(" + pub_b + ",xa,p))\n");
    ASSERT_EQ(py.size(), 3u);
    EXPECT_EQ(py[0], pub_a);
    EXPECT_EQ(py[1], pub_b);
    EXPECT_EQ(py[2], sa);
}

TEST(DhExchange, ShareKeyIsRemadeForEachRemoteKey) {
    dh_ptr a(create(kPrime768, "2")), b(create(kPrime768, "2")), c(create(kPrime768, "2"));
    ASSERT_TRUE(a.m && b.m && c.m);
    const std::string pb = str(dh_get_public_key(b.m)), pc = str(dh_get_public_key(c.m));
    const std::string ab = str(share(a.m, pb));
    // This points at the context's own record, while ab is a copy and still holds the first key
    // after the call.
    len_str *second = share(a.m, pc);
    ASSERT_NE(second, nullptr);
    const std::string ac = str(second);
    EXPECT_NE(ab, ac);
    EXPECT_EQ(str(&a.m->share_key), ac);  // the second replaced the first
    // The two peers reach the same values from their own side, so the keys are not merely
    // different but correct.
    EXPECT_EQ(ab, str(share(b.m, str(dh_get_public_key(a.m)))));
    EXPECT_EQ(ac, str(share(c.m, str(dh_get_public_key(a.m)))));
}

TEST(DhExchange, SmallPrimeWorksEndToEnd) {
    dh_ptr a(create("10007", "5")), b(create("10007", "5"));
    ASSERT_TRUE(a.m && b.m);
    // The length rule gives 4 down to 0 for a 5-digit prime, and each of these ends up as 4.
    EXPECT_EQ(a.m->secret.len, 4u);
    const std::string pa = str(dh_get_public_key(a.m)), pb = str(dh_get_public_key(b.m));
    EXPECT_EQ(str(share(a.m, pb)), str(share(b.m, pa)));
    auto py = test_support::python("print(pow(5,int('" + str(&a.m->secret) + "'),10007))");
    ASSERT_EQ(py.size(), 1u);
    EXPECT_EQ(py[0], pa);
}

TEST(DhCreate, RefusesShortPrimeAndMissingTexts) {
    test_support::log_capture log;
    // Four digits, one fewer than the least accepted.
    EXPECT_EQ(create("1009", "2"), nullptr);
    EXPECT_EQ(create("10007", ""), nullptr);
    EXPECT_EQ(create("", "2"), nullptr);
    len_str p = len_str_of("10007");
    EXPECT_EQ(dh_create(&p, nullptr), nullptr);
    EXPECT_EQ(dh_create(nullptr, &p), nullptr);
    EXPECT_EQ(log.count("err: dh_create(prime["), 5u);
    // The message quotes the refused prime, and only the first call passed this one.
    EXPECT_EQ(log.count("1009]}], root["), 1u);
    EXPECT_EQ(dh_destroy(nullptr), -1);
    EXPECT_EQ(log.count("err: dh_destroy(mod[(nil)]) failed with invalid param."), 1u);
}

TEST(DhCreate, SecretLengthFollowsThePrimeLength) {
    // 300 digits: prime length - 1 - (0..4) digits; over many contexts more than one length.
    const std::string prime300 = "1" + std::string(299, '3');
    // dh_create looks at the length of the prime only, so the 300-digit text need not be a real
    // prime.
    std::set<uint64_t> lengths;
    for (int i = 0; i < 60; ++i) {
        dh_ptr m(create(prime300, "2"));
        ASSERT_NE(m.m, nullptr);
        const std::string s = str(&m.m->secret);
        EXPECT_GE(s.size(), 295u);
        EXPECT_LE(s.size(), 299u);
        EXPECT_EQ(s.find_first_not_of("0123456789"), std::string::npos);
        EXPECT_EQ(s.c_str()[s.size()], '\0');
        lengths.insert(s.size());
    }
    // With five equally likely lengths, sixty equal draws have a chance of 5 to the power of -59.
    EXPECT_GT(lengths.size(), 1u);
    // 5 digits: the rule gives below 5, so the room minus one.
    for (int i = 0; i < 20; ++i) {
        dh_ptr m(create("10007", "2"));
        ASSERT_NE(m.m, nullptr);
        EXPECT_EQ(m.m->secret.len, 4u);
    }
}

// The secret must not be predictable from the clock or the process's rand() state: two
// contexts made at the same microsecond differ and rand() is neither read nor reseeded.
TEST(DhCreate, SecretDoesNotComeFromClockOrRand) {
    mtime_source_set(fixed_clock);
    // The first value after seed 7 is the reference, then the seed is set again. If dh_create
    // called rand or srand, the value read after it would no longer match.
    std::srand(7);
    const int expect_first = std::rand();
    std::srand(7);
    dh_ptr a(create(kPrime768, "2")), b(create(kPrime768, "2"));
    const int first = std::rand();
    // Restored before the first ASSERT, so a failure cannot leave the fixed clock to later tests.
    mtime_source_set(nullptr);
    ASSERT_TRUE(a.m && b.m);
    EXPECT_NE(str(&a.m->secret), str(&b.m->secret));
    EXPECT_EQ(first, expect_first);
    // Every digit turns up in a 230-digit secret drawn uniformly.
    EXPECT_EQ(std::set<char>(a.m->secret.data, a.m->secret.data + a.m->secret.len).size(), 10u);
}

TEST(DhShareKey, RefusesRemoteKeysThatFixTheResult) {
    dh_ptr a(create(kPrime768, "2"));
    ASSERT_NE(a.m, nullptr);
    const std::string p_minus_1 = dec_minus(kPrime768, 1), p_minus_2 = dec_minus(kPrime768, 2);
    ASSERT_FALSE(p_minus_1.empty());
    // Signs, blanks, letters and the empty text fail the digit test; 0, 00, 1, p - 1 and p fail
    // the range. 0002 passes because the number 2 is compared, not the text.
    struct {
        std::string key;
        bool ok;
    } cases[] = {
        {"-5", false}, {"0", false},      {"1", false},   {p_minus_1, false},  {kPrime768, false},
        {"", false},   {"12a", false},    {" 12", false}, {"+5", false},       {"00", false},
        {"2", true},   {p_minus_2, true}, {"0002", true}, {"123456789", true},
    };
    test_support::log_capture log;
    // Counted from the table, so the log checks below still hold when a row is added.
    size_t refused = 0;
    for (auto &c : cases) {
        len_str *k = share(a.m, c.key);
        EXPECT_EQ(k != nullptr, c.ok) << "remote key [" << c.key << "]";
        refused += !c.ok;
    }
    // The log counts come before the calls with null, which write further lines containing the
    // same words.
    EXPECT_EQ(log.count("err: dh_get_share_key(mod["), refused);
    EXPECT_EQ(log.count("failed with invalid param."), refused);
    EXPECT_EQ(dh_get_share_key(a.m, nullptr), nullptr);
    EXPECT_EQ(dh_get_public_key(nullptr), nullptr);
    EXPECT_EQ(log.count("err: dh_get_public_key(mod[(nil)]) failed with invalid param."), 1u);
}

TEST(DhShareKey, LongRemoteKeyIsCutInTheLogLine) {
    dh_ptr a(create("10007", "5"));
    ASSERT_NE(a.m, nullptr);
    test_support::log_capture log;
    // All digits, but far above 10007, so the range check refuses it. The line reports the full
    // length 100 beside the first 64 characters.
    const std::string key(100, '9');
    EXPECT_EQ(share(a.m, key), nullptr);
    EXPECT_EQ(log.count("{100[" + std::string(64, '9') + "...]}]) failed with invalid param."), 1u);
}

}  // namespace
