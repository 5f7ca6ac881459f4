/*
 * Keeps the built-in session values as text scrambled at compile time and turns them into one
 * ready-to-use set. scramble() and plain() mirror each other: both walk the bytes with the
 * previous stored byte as the running value, so they must change together. make_production()
 * unscrambles the constants into a SessionConstants, and production() hands out that one object by
 * reference. The hotspot address is not set here and keeps its default from the struct.
 */
#include "app/ipc/SessionConstants.h"

#include <array>
#include <cstddef>

namespace ipc {

namespace {

// Each byte is stored combined (exclusive or) with the byte stored before it, the first one
// with kStart. The scrambling runs at compile time: only the scrambled bytes are in the program.
constexpr unsigned char kStart = 0xA7;

template <size_t N>
struct Scrambled {
    // N counts the closing zero of the literal, so N - 1 leaves it out: for "2", N is 2 and one
    // byte is kept. The braces give the bytes a value from the start, so scramble() can fill them
    // in a constant expression.
    std::array<unsigned char, N - 1> bytes{};
};

template <size_t N>
constexpr Scrambled<N> scramble(const char (&plain)[N]) {
    Scrambled<N> s;
    unsigned char prev = kStart;
    for (size_t i = 0; i + 1 < N; ++i) {
        s.bytes[i] = static_cast<unsigned char>(static_cast<unsigned char>(plain[i]) ^ prev);
        // The chain runs on the scrambled byte, not the plain one: the generator "2" becomes 0x32
        // ^ 0xA7 = 0x95, and a second character would be combined with 0x95.
        prev = s.bytes[i];
    }
    return s;
}

template <size_t N>
std::string plain(const Scrambled<N> &s) {
    std::string out(s.bytes.size(), '\0');
    unsigned char prev = kStart;
    for (size_t i = 0; i < s.bytes.size(); ++i) {
        out[i] = static_cast<char>(s.bytes[i] ^ prev);
        // The stored byte goes on, not out[i]; otherwise the text would come out wrong from the
        // second character on. For the first, 0x95 ^ 0xA7 gives 0x32 back.
        prev = s.bytes[i];
    }
    return out;
}

// A 768-bit safe prime of our own, generator 2, and the gateway's public value in that group.
constexpr auto kPrime = scramble(
    "126090999030072915833412546792329386952084627412426053635150405669050720783833554313319619277162623374"
    "219588967268754281225840694884479893948956521090268562363567767180727988743846186350443667083600848556"
    "4781319713828583414727888147");
constexpr auto kGenerator = scramble("2");
constexpr auto kGatewayValue = scramble(
    "396087773565228389055878513923894678184031482931202500470503761592185773789302746966078888106788187066"
    "748044290539211269246210208694932205490351850197564271358975707875871450465715017250831532199904127247"
    "537543313103212409544558520");
constexpr auto kA1 = scramble("http://gw1.cloud.invalid/ccm");
constexpr auto kA2 = scramble("http://gw2.cloud.invalid/ccm");
constexpr auto kA3 = scramble("http://gw3.cloud.invalid/ccm");
constexpr auto kA4 = scramble("http://gw4.cloud.invalid/ccm");
constexpr auto kB1 = scramble("http://gw.backup.cloud.invalid/ccm");
constexpr auto kP1 = scramble("http://probe1.cloud.invalid/");
constexpr auto kP2 = scramble("http://probe2.cloud.invalid/");
constexpr auto kP3 = scramble("http://probe3.cloud.invalid/");
constexpr auto kP4 = scramble("http://probe4.cloud.invalid/");
constexpr auto kFallback = scramble("http://srv.cloud.invalid/ccm");
constexpr auto kSignup = scramble("signup@cloud.invalid");

SessionConstants make_production() {
    SessionConstants c;
    c.prime = plain(kPrime);
    c.generator = plain(kGenerator);
    c.gateway_value = plain(kGatewayValue);
    c.list_a = {plain(kA1), plain(kA2), plain(kA3), plain(kA4)};
    c.list_b = {plain(kB1)};
    c.probes = {plain(kP1), plain(kP2), plain(kP3), plain(kP4)};
    c.fallback = plain(kFallback);
    c.signup_account = plain(kSignup);
    c.gateway_key_id = 5;
    return c;
}

}  // namespace

const SessionConstants &SessionConstants::production() {
    static const SessionConstants constants = make_production();
    return constants;
}

}  // namespace ipc
