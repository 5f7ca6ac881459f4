#include "tools/cloud_stub/service.h"

#include <gtest/gtest.h>

#include <cstring>

#include "mcore/json.h"
#include "mcore/test_support.h"
#include "mencrypt/nid.h"
#include "msigned_record/signed_record.h"
#include "msigned_record/test_keys.h"
#include "platform/url_loader.h"
#include "tools/cloud_stub/protocol.h"

using namespace cloud_stub;

namespace {

// Base64 with '_' and '.' for 62 and 63, no pads: python as the independent writer.
std::string py_dot64(const std::string &bytes) {
    // The bytes travel as hex, so NULs, quotes and other characters special to the shell reach
    // python unchanged. The empty end= keeps a newline out of the captured text.
    return test_support::run("python3 -c \"import base64,sys;print(base64.b64encode(bytes.fromhex('" +
                             to_hex(bytes) +
                             "')).decode().rstrip('=').replace('+','_').replace('/','.'),end='')\"");
}

// The same from the standard alphabet (checked against python above).
std::string dot64(const std::string &bytes) {
    // Starts from the standard alphabet, drops the pads and then swaps the two characters that
    // differ.
    std::string t = base64_encode(bytes);
    while (!t.empty() && t.back() == '=') t.pop_back();
    for (char &c : t) c = c == '+' ? '_' : c == '/' ? '.' : c;
    return t;
}

// The client's own writer of node ids.
std::string client_nid(uint64_t flag, uint64_t counter, uint64_t value, uint64_t link,
                       const std::string &key) {
    nid_info n{};
    n.flag = flag;
    n.counter = counter;
    n.value = value;
    n.link_id = link;
    n.key = len_str_slice(key.data(), key.size());
    char buf[128];
    // A result of zero or less becomes the empty string, which nid_decode refuses as nid_bad_text,
    // so a failed encode shows up as a failed decode in the tests.
    int64_t r = nid_encode(&n, sizeof buf, buf);
    return r > 0 ? std::string(buf, size_t(r)) : std::string();
}

// Single DES in CBC mode by the openssl command. The key is the first 8 bytes of the MD5 of the
// key text, and -nopad means the input must already be whole 8-byte blocks. DES sits in OpenSSL's
// legacy provider, and naming a provider stops the default one from loading by itself, so both are
// named.
std::string openssl_des(const std::string &plain, const std::string &key_text, bool decrypt) {
    test_support::temp_dir dir;
    test_support::write_file(dir.file("in"), plain);
    Digest d = md5(key_text);
    std::string k = to_hex(std::string(reinterpret_cast<const char *>(d.data()), 8));
    return test_support::run("openssl enc -des-cbc -provider legacy -provider default -nopad " +
                             std::string(decrypt ? "-d " : "") + "-K " + k + " -iv 0000000000000000 -in " +
                             dir.file("in") + " 2>/dev/null");
}

}  // namespace

TEST(StandInProtocol, NodeIdsAsTheProtocolWritesThem) {
    // counter 1, link id 0x1234, sealed with a key: '0', the seal, 0x41 0x01, 0x62 0x12 0x34.
    const std::string key = "31415926";
    std::string parts = std::string("\x41\x01\x62\x12\x34", 5);
    // The seal covers the parts, then one byte with the key's length (0x08 here), then the key
    // itself. The leading version character is not part of it.
    Digest seal = md5(parts + std::string(1, char(key.size())) + key);
    std::string token = "0" + std::string(reinterpret_cast<const char *>(seal.data()), 16) + parts;
    const std::string text = py_dot64(token);
    // 1 version byte, 16 seal bytes and 5 bytes of parts make 22 bytes, or 176 bits; at 6 bits a
    // character that is 30 characters without pads.
    ASSERT_EQ(text.size(), 30u);
    EXPECT_EQ(dot64(token), text);
    NidToken t;
    ASSERT_EQ(nid_decode(text, &t), nid_ok);
    EXPECT_EQ(t.counter, 1u);
    EXPECT_EQ(t.link_id, 0x1234u);
    EXPECT_FALSE(t.value);
    EXPECT_TRUE(nid_seal_matches(t, key));
    // A longer key and an empty one must both fail, since the seal takes in the key's length as
    // well as its bytes.
    EXPECT_FALSE(nid_seal_matches(t, key + "1"));
    EXPECT_FALSE(nid_seal_matches(t, ""));
    EXPECT_EQ(text, client_nid(0x26, 1, 0, 0x1234, key)) << "the client writes the same token";

    // The client's tokens read back with every part, whatever their sizes.
    struct {
        uint64_t flag, counter, value, link;
    } cases[] = {
        {0x26, 0xffffffff, 0, 0xffffffffffffffffull},
        {0x2E, 1, 2, 7001},
        {0x2E, 0x100000000ull, 2, 1},
        {0x26, 256, 0, 0x10000},
    };
    // The encoder's output is decoded directly; an encoder failure would arrive here as empty text
    // and fail the assertion.
    for (auto &c : cases) {
        NidToken r;
        ASSERT_EQ(nid_decode(client_nid(c.flag, c.counter, c.value, c.link, key), &r), nid_ok) << c.counter;
        // Only the low 32 bits of the counter survive: 0x100000000 is expected back as 0, and
        // 0xffffffff unchanged.
        EXPECT_EQ(r.counter, uint32_t(c.counter));
        EXPECT_EQ(r.link_id, c.link);
        // Bit 0x08 of the flag decides whether a value is written. 0x2E has it, so the value 2
        // comes back; 0x26 lacks it, so the field must be absent rather than 0.
        EXPECT_EQ(r.value, c.flag & 0x08 ? std::optional<uint32_t>(uint32_t(c.value)) : std::nullopt);
        EXPECT_TRUE(nid_seal_matches(r, key));
    }
}

TEST(StandInProtocol, MalformedNodeIdsAreRefused) {
    // An arbitrary seal is enough, because nid_decode looks only at the layout; the well-formed
    // token at the end of this test is accepted with it. Checking the seal is the separate step
    // nid_seal_matches.
    const std::string seal(16, 'S');
    // Puts the version and the filler seal before the given parts. The low half of a tag byte is
    // the length of its part, so 0x45 announces five bytes and 0x64 announces four where only two
    // follow.
    auto tok = [&](const std::string &rest, char version = '0') { return dot64(version + seal + rest); };
    // The cases run in the order of the decoder's layers: text, version, parts. '+' belongs to the
    // standard alphabet only, a single character holds too few bits for a byte, and 300 valid
    // characters are still refused as text. "0short" has the right version character but no room
    // for a seal, and counts as a bad version.
    struct {
        std::string text;
        int64_t want;
    } cases[] = {
        {"", nid_bad_text},
        {"AAAA+AAA", nid_bad_text},
        {"A", nid_bad_text},
        {std::string(300, 'A'), nid_bad_text},
        {dot64("0short"), nid_bad_version},
        {tok("\x41\x01", '1'), nid_bad_version},
        {tok(std::string("\x45\x01\x02\x03\x04\x05", 6)), nid_bad_part},  // a counter of 5 bytes
        {tok(std::string("\x60", 1)), nid_bad_part},                      // a link id of no bytes
        {tok(std::string("\x62\x12\x34\x41\x01", 5)), nid_bad_part},      // counter after the link id
        {tok(std::string("\x41\x01\x41\x02", 4)), nid_bad_part},          // counter twice
        {tok(std::string("\x64\x01\x02", 3)), nid_bad_part},              // cut short
        {tok(std::string("\xA5\x01\x02", 3)), nid_bad_part},              // bytes cut short
        {tok(std::string("\x30", 1)), nid_bad_part},                      // unknown tag
    };
    for (auto &c : cases) {
        NidToken t;
        // Set beforehand, so that a decoder returning early without clearing its output is caught.
        t.counter = 9;
        EXPECT_EQ(nid_decode(c.text, &t), c.want) << c.text;
        EXPECT_FALSE(t.counter) << "cleared on failure";
    }
    NidToken ok;
    // 0x40 is a counter of no bytes, which reads as 0, whereas a link id of no bytes was refused
    // above. 0xA2 announces the two bytes "xy".
    EXPECT_EQ(nid_decode(tok(std::string("\x40\xA2xy", 4)), &ok), nid_ok) << "counter 0, two bytes";
    EXPECT_EQ(ok.counter, 0u);
    EXPECT_EQ(ok.bytes, "xy");
}

TEST(StandInProtocol, DesProofsAndContextsAgreeWithOpenssl) {
    const std::string key = "12345678901234567890";
    const std::string plain = "0123456789abcdef";  // two blocks
    // Each direction is checked against openssl rather than against the other, so two matching
    // mistakes cannot cancel out.
    EXPECT_EQ(des_encrypt(plain, key), openssl_des(plain, key, false));
    EXPECT_EQ(des_decrypt(openssl_des(plain, key, false), key), plain);
    // Five bytes are no whole number of 8-byte blocks, so there is nothing to decrypt.
    EXPECT_EQ(des_decrypt("short", key), std::nullopt);

    // A password proof: the digest, encrypted, as hex.
    Digest d = password_digest("pw");
    // An MD5 digest is 16 bytes, exactly two DES blocks, so the proof needs no padding.
    std::string digest(reinterpret_cast<const char *>(d.data()), 16);
    auto back = proof_digest(to_hex(openssl_des(digest, key, false)), key);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);
    // The first text has the right 32 characters but two are not hex digits; the second is valid
    // hex but gives 15 bytes, one short of a digest.
    EXPECT_EQ(proof_digest("zz" + std::string(30, '0'), key), std::nullopt);
    EXPECT_EQ(proof_digest(std::string(30, '0'), key), std::nullopt);

    // A client context: P, P - 1 bytes 0xFF, the document, then Base64 behind the prefix.
    const std::string doc = "{user:\"u\"}";  // 10 bytes: P = 6
    // 1 count byte, 5 filler bytes and the 10 of the document make 16, two whole blocks. The count
    // includes itself, so the document starts at offset 6.
    std::string padded = std::string(1, '\x06') + std::string(5, '\xff') + doc;
    std::string ctx =
        "data:application/octet-stream;base64," + base64_encode(openssl_des(padded, key, false));
    EXPECT_EQ(context_document(ctx, key), doc);
    EXPECT_EQ(context_document(ctx, key + "x"), std::nullopt) << "another key unpads to nothing";
    // Still 16 bytes with a count of 6, but the last filler byte is 'x' instead of 0xFF. Only the
    // filler check can refuse this one.
    std::string bad = std::string(1, '\x06') + std::string(4, '\xff') + "x" + doc;
    EXPECT_EQ(context_document(
                  "data:application/octet-stream;base64," + base64_encode(openssl_des(bad, key, false)), key),
              std::nullopt);
    EXPECT_EQ(context_document("data:text/plain;base64,AAAA", key), std::nullopt);
}

TEST(StandInProtocol, SignedRecordsReadWithTheBuiltInKey) {
    // The private key numbered 5 must be the partner of the built-in public key 5 queried below.
    std::string pem = test_support::read_file(test_keys::path(5));
    ASSERT_FALSE(pem.empty());
    // Longer than one block of a 1024-bit key.
    std::string plain = "{user:\"alice\",name:\"n\",signal:[\"" + std::string(150, 'h') + "\"]}";
    auto cert = sign_record(pem, plain);
    ASSERT_TRUE(cert);
    int64_t bits = 0, len = 0;
    const char *key = builtin_pubkey_query(5, &bits, &len);
    ASSERT_TRUE(key);
    json_object *rec = signed_record_decode(bits, len, key, int64_t(cert->size()), cert->data());
    ASSERT_NE(rec, nullptr);
    len_str u{0, nullptr};
    json_get_string(json_get_child(rec, nullptr, 4, "user"), &u);
    EXPECT_EQ(std::string(u.data, u.len), "alice");
    signed_record_destroy(rec);
    int64_t bits6 = 0, len6 = 0;
    const char *other = builtin_pubkey_query(6, &bits6, &len6);
    // The same certificate read with public key 6 must give no record at all.
    EXPECT_EQ(signed_record_decode(bits6, len6, other, int64_t(cert->size()), cert->data()), nullptr);
    EXPECT_EQ(sign_record("not a key", plain), std::nullopt);

    // The certified server key: no byte that would end or escape a JSON string, and OpenSSL reads
    // it as a PKCS#1 public key.
    const std::string &der = server_key_der();
    ASSERT_FALSE(der.empty());
    // The explicit length 4 keeps the NUL in the searched set; as a plain C string the literal
    // would end there and lose the newline too.
    EXPECT_EQ(der.find_first_of(std::string("\"\\\0\n", 4)), std::string::npos);
    // Compares addresses, not contents: both calls must return the same object.
    EXPECT_EQ(&der, &server_key_der()) << "made once";
    test_support::temp_dir dir;
    test_support::write_file(dir.file("k.der"), der);
    int rc = 0;
    std::string text = test_support::run(
        "openssl rsa -RSAPublicKey_in -inform DER -in " + dir.file("k.der") + " -text -noout", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(text.find("Public-Key: (1023 bit)"), std::string::npos) << text;
}

TEST(StandInService, GatewayAnswersWithACertificateForTheAskingUser) {
    // The server is started before the Service is attached to it. Being declared first, it is also
    // destroyed last, so it outlives the Service that uses it.
    Server server;
    ASSERT_EQ(server.start(), 0);
    Service svc(server);
    ASSERT_TRUE(svc.ready());
    platform::CurlUrlLoader loader;
    platform::UrlRequest req;
    req.url =
        server.url("/gw/ctavugw_get_req.js?hfrom_handle=4&d=1&dclient=1&dclient_mode=user&dclient_id=bob");
    platform::UrlResponse resp = loader.get(req);
    ASSERT_TRUE(resp.ok());
    // The holder owns the decoded tree. The children and strings taken from it below are used
    // while it is still in scope.
    json_ptr hold_root(json_decode(resp.body.size(), resp.body.data()));
    json_object *root = hold_root.get();
    ASSERT_NE(root, nullptr) << resp.body;
    json_object *data = json_get_child(root, nullptr, 4, "data");
    len_str cert{0, nullptr}, type{0, nullptr};
    json_get_string(json_get_child(root, nullptr, 4, "type"), &type);
    EXPECT_EQ(std::string(type.data, type.len), "ctavugw_get_ack");
    ASSERT_EQ(json_get_string(json_get_child(data, nullptr, 4, "cert"), &cert), 0);
    int64_t bits = 0, len = 0;
    const char *key = builtin_pubkey_query(5, &bits, &len);
    json_object *rec = signed_record_decode(bits, len, key, int64_t(cert.len), cert.data);
    ASSERT_NE(rec, nullptr);
    len_str user{0, nullptr}, pubk{0, nullptr};
    json_get_string(json_get_child(rec, nullptr, 4, "user"), &user);
    json_get_string(json_get_child(rec, nullptr, 4, "pubk"), &pubk);
    // The name can only come from dclient_id in the query, so this proves that the certificate was
    // made for the asking user.
    EXPECT_EQ(std::string(user.data, user.len), "bob");
    // The DER bytes stand raw inside the record's JSON string, which is why the protocol test
    // demands a key without quote, backslash, NUL or newline.
    EXPECT_EQ(std::string(pubk.data, pubk.len), server_key_der());
    signed_record_destroy(rec);
    // One request leaves one verdict, and its detail says that this URL carried no client
    // parameters.
    ASSERT_EQ(svc.verdicts().size(), 1u);
    EXPECT_EQ(svc.verdicts()[0].detail, "no client parameters");

    // A request of the camera family without a session is refused with the session error.
    req.url = server.url("/ccm/ccm_reboot.js?hfrom_handle=5&d=1&dsess=1&dsess_nid=AAAA&dsess_sn=1x");
    resp = loader.get(req);
    EXPECT_NE(resp.body.find("accounts.nid.invalid"), std::string::npos) << resp.body;
    req.url = server.url("/ccm/ccm_reboot.js?hfrom_handle=6&d=1&dsess=1&dsess_sn=1x");
    resp = loader.get(req);
    EXPECT_NE(resp.body.find("accounts.sid.invalid"), std::string::npos) << resp.body;
}

// Files of the makers' sites (a camera's logo) are served by name without a session; an unknown
// name is a 404.
TEST(StandInService, ResourcesByNameWithoutASession) {
    Server server;
    ASSERT_EQ(server.start(), 0);
    Service svc(server);
    ASSERT_TRUE(svc.ready());
    // The explicit length 7 keeps the NUL after the first two bytes, so the comparison below also
    // shows that the body is not cut at a NUL.
    svc.set_resource("logo a.jpg", std::string("\xFF\xD8\x00jpeg", 7));
    platform::CurlUrlLoader loader;
    platform::UrlRequest req;
    req.url = svc.resource_url("logo a.jpg");
    // The space has to be escaped in the URL, and the service has to turn it back to find the
    // name.
    EXPECT_NE(req.url.find("logo%20a.jpg"), std::string::npos) << req.url;
    platform::UrlResponse resp = loader.get(req);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp.body, std::string("\xFF\xD8\x00jpeg", 7));
    // resource_url builds a URL for an unregistered name as well, and the 404 comes back as an
    // ordinary response with an empty body.
    req.url = svc.resource_url("none.jpg");
    resp = loader.get(req);
    EXPECT_EQ(resp.status, 404);
    EXPECT_TRUE(resp.body.empty());
}
