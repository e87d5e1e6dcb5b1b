/*
 * Tests the two-ended channel that seals and opens setup messages, using a host and a joining end
 * built in one process from fixed secrets. Each end is created from its own key pair and the
 * other's public key, and then keeps separate counts of frames sent and opened. A frame opens only
 * at the other end and only when it is the next in order, so the order of seal and open calls
 * matters throughout. The tests compare the frames with a Python implementation, probe the size
 * limits, and check that a refused frame or key leaves a precise error and no change of state.
 */
#include "relvo_core/channel/channel.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crosscheck.hpp"
#include "test_util.hpp"

namespace {

using pelu_channel::ecdh::EphemeralKeyPair;
using relvo_core::channel::Channel;
using relvo_core::channel::Role;
using relvo_core::test::error_of;
using relvo_core::test::hex;
using relvo_core::test::must;

// One text for replays, gaps, wrong direction and altered bytes alike, so the error doesn't tell
// which check failed.
constexpr const char* kChanged = R"(Pairing("a setup message was changed or out of order"))";
constexpr const char* kTooLong = R"(Pairing("message too long"))";

// The two ends' ephemeral secrets: fixed, so Python can make the same keys.
const auto kHostSecret = hex("1111111111111111111111111111111111111111111111111111111111111111");
const auto kJoiningSecret = hex("2222222222222222222222222222222222222222222222222222222222222222");

// The scripted generator hands out the given secret as its random bytes, so generate() makes the
// same key pair each time and Python can be given the matching secret.
EphemeralKeyPair key_pair(const crypto::Bytes& secret) {
    auto rng = crypto::DeterministicRandom::scripted(secret);
    return EphemeralKeyPair::generate(rng);
}

struct Pair {
    Channel host;
    Channel joining;
};

// Returns a fresh pair with all counters at zero. Tests that need a known starting point call it
// again instead of reusing an old pair.
Pair channels() {
    auto host = key_pair(kHostSecret);
    auto joining = key_pair(kJoiningSecret);
    // Both public keys are copied out first, because create() takes the key pairs by move and each
    // end needs the other's public key.
    const auto host_key = host.public_key_bytes();
    const auto joining_key = joining.public_key_bytes();
    return Pair{must(Channel::create(std::move(host), joining_key, Role::Host)),
                must(Channel::create(std::move(joining), host_key, Role::Joining))};
}

std::string secret_text(const crypto::SecretBytes& b) {
    return std::string(b.view().begin(), b.view().end());
}

// Frames sealed here open in Python, Python's frames in the right direction
// open here, and the same plaintext at the same counter seals to the same
// bytes on both sides.
TEST(Channel, AgreesWithPython) {
    auto [host, joining] = channels();
    const auto from_host = must(host.seal(crypto::view("from the host")));
    const auto from_joining = must(joining.seal(crypto::view("from the joining side")));
    EXPECT_EQ(secret_text(must(joining.open(from_host))), "from the host");
    EXPECT_EQ(secret_text(must(host.open(from_joining))), "from the joining side");

    // Counter 0 repeats the host's first frame so the bytes can be compared. The two new
    // plaintexts use counter 1, since each side has already opened the other's frame 0 and will
    // accept nothing but the next.
    nlohmann::json job{{"host_secret", crypto::to_hex(kHostSecret)},
                       {"joining_secret", crypto::to_hex(kJoiningSecret)},
                       {"frames",
                        {{{"sender", "host"}, {"frame", crypto::to_hex(from_host)}},
                         {{"sender", "joining"}, {"frame", crypto::to_hex(from_joining)}}}},
                       {"seal",
                        {{{"sender", "host"},
                          {"counter", 0},
                          {"plaintext", crypto::to_hex(crypto::view("from the host"))}},
                         {{"sender", "host"},
                          {"counter", 1},
                          {"plaintext", crypto::to_hex(crypto::view("python, host"))}},
                         {{"sender", "joining"},
                          {"counter", 1},
                          {"plaintext", crypto::to_hex(crypto::view("python, joining"))}}}}};
    const auto out = relvo_core::test::crosscheck("channel", job);
    EXPECT_EQ(out["opened"][0]["counter"], 0);
    EXPECT_EQ(out["opened"][0]["plaintext"], crypto::to_hex(crypto::view("from the host")));
    EXPECT_EQ(out["opened"][1]["counter"], 0);
    EXPECT_EQ(out["opened"][1]["plaintext"], crypto::to_hex(crypto::view("from the joining side")));
    EXPECT_EQ(out["sealed"][0], crypto::to_hex(from_host));

    const auto python_host = hex(out["sealed"][1].get<std::string>());
    const auto python_joining = hex(out["sealed"][2].get<std::string>());
    // The wrong direction first: the host can't open a frame of its own key.
    EXPECT_EQ(error_of(host.open(python_host)), kChanged);
    EXPECT_EQ(secret_text(must(joining.open(python_host))), "python, host");
    EXPECT_EQ(secret_text(must(host.open(python_joining))), "python, joining");
    // Two each: one frame sealed here and one from Python. The host's refused attempt on its own
    // side's frame isn't counted, which is why Python's joining frame could still open after it.
    EXPECT_EQ(host.opened(), 2u);
    EXPECT_EQ(joining.opened(), 2u);
}

TEST(Channel, Sizes) {
    auto [host, joining] = channels();
    // The largest plaintext allowed. Sealing adds 36 bytes whatever the length, so the frame is
    // 65,536 + 36 = 65,572 bytes, and an empty message makes a frame of 36.
    const crypto::Bytes largest(65'536, 0x5a);
    const auto frame = must(host.seal(largest));
    EXPECT_EQ(frame.size(), 65'572u);
    EXPECT_EQ(must(joining.open(frame)).view().size(), largest.size());

    EXPECT_EQ(error_of(host.seal(crypto::Bytes(65'537, 0))), kTooLong);
    // The refused message used up no counter. If it had, the empty frame sealed next would be out
    // of order and the joining end would refuse it.
    EXPECT_EQ(host.sent(), 1u);

    const auto empty = must(host.seal({}));
    EXPECT_EQ(empty.size(), 36u);
    EXPECT_TRUE(must(joining.open(empty)).empty());

    // Past the cap the bytes aren't looked at; at it they are, and refused.
    EXPECT_EQ(error_of(joining.open(crypto::Bytes(65'601, 0))), kTooLong);
    // The limit for opening, 65,600 bytes, is a little above the largest frame seal() makes,
    // 65,572. A frame of exactly 65,600 zero bytes therefore passes the length check and fails on
    // its content instead.
    EXPECT_EQ(error_of(joining.open(crypto::Bytes(65'600, 0))), kChanged);
}

// Every frame that is not exactly the next one from the other side is
// refused alike, changes nothing, and the right frame still opens after it.
TEST(Channel, StrictOrder) {
    // A case says how many host frames are opened normally first, and builds the bad frame from
    // the host's three frames or the joining side's own one.
    struct Case {
        const char* name;
        std::size_t opened_first;  // host frames opened before the bad one
        std::function<crypto::Bytes(const std::vector<crypto::Bytes>& host,
                                    const crypto::Bytes& own)>
            bad;
    };
    // XOR with a nonzero value is sure to alter the byte. The frame comes in by value, so the
    // original stays good for the later check.
    auto changed = [](crypto::Bytes b, std::size_t at, std::uint8_t by) {
        b[at] ^= by;
        return b;
    };
    // The altered frame is the one for "zero", 4 + 36 = 40 bytes long, so offsets 3, 7 and 25 all
    // fall inside it.
    const std::vector<Case> cases{
        {"replayed", 1, [](const auto& f, const auto&) { return f[0]; }},
        {"skipped: counter 1 first", 0, [](const auto& f, const auto&) { return f[1]; }},
        {"swapped: 2 before 1", 1, [](const auto& f, const auto&) { return f[2]; }},
        {"sealed by the side that opens it", 0, [](const auto&, const auto& own) { return own; }},
        {"epoch 1", 0, [&](const auto& f, const auto&) { return changed(f[0], 7, 1); }},
        {"a ciphertext bit", 0,
         [&](const auto& f, const auto&) { return changed(f[0], 25, 0x10); }},
        {"the length field", 0, [&](const auto& f, const auto&) { return changed(f[0], 3, 1); }},
        {"a trailing byte", 0,
         [](const auto& f, const auto&) {
             auto b = f[0];
             b.push_back(0);
             return b;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pair for each case, so no counter carries over from the case before.
        auto [host, joining] = channels();
        std::vector<crypto::Bytes> frames;
        for (const char* m : {"zero", "one", "two"})
            frames.push_back(must(host.seal(crypto::view(m))));
        const auto own = must(joining.seal(crypto::view("mine")));
        for (std::size_t i = 0; i < c.opened_first; ++i) must(joining.open(frames[i]));

        EXPECT_EQ(error_of(joining.open(c.bad(frames, own))), kChanged);
        // The count has to stay put for the right frame to open next. In the swapped case, frame 0
        // is opened, frame 2 is refused, the count stays at 1, and frame 1 then opens as "one".
        EXPECT_EQ(joining.opened(), c.opened_first);
        const std::vector<std::string> sealed{"zero", "one", "two"};
        EXPECT_EQ(secret_text(must(joining.open(frames[c.opened_first]))), sealed[c.opened_first]);
        // The host still opens the joining side's first frame.
        EXPECT_EQ(secret_text(must(host.open(own))), "mine");
    }
}

TEST(Channel, Keys) {
    const auto valid = key_pair(kHostSecret).public_key_bytes();
    EXPECT_EQ(must(relvo_core::channel::channel_key(valid)), valid);

    const auto not_33 = R"(Pairing("a channel key must be 33 bytes"))";
    const auto not_a_point = R"(Pairing("a channel key isn't a P-256 point"))";
    // 0x04 marks an uncompressed point, which takes 65 bytes. With the length left at 33, the key
    // passes the size check and fails as a point.
    auto uncompressed = crypto::Bytes(valid.begin(), valid.end());
    uncompressed[0] = 0x04;
    // x = 1 gives no point of P-256.
    auto off_curve = crypto::Bytes(33, 0);
    off_curve[0] = 0x02;
    off_curve[32] = 1;
    // Lengths 32 and 34 lie just either side of the required 33; the other two keys have the right
    // length, so they reach the point check.
    const std::vector<std::pair<crypto::Bytes, const char*>> cases{
        {crypto::Bytes(32, 2), not_33},
        {crypto::Bytes(34, 2), not_33},
        {uncompressed, not_a_point},
        {off_curve, not_a_point},
    };
    for (const auto& [bytes, error] : cases) {
        SCOPED_TRACE(crypto::to_hex(bytes));
        EXPECT_EQ(error_of(relvo_core::channel::channel_key(bytes)), error);
    }

    // Hands the off-curve key straight to create(), without channel_key() in front. create() does
    // its own check and words the error as the other device's key.
    relvo_core::channel::ChannelKey bad{};
    std::copy(off_curve.begin(), off_curve.end(), bad.begin());
    EXPECT_EQ(error_of(Channel::create(key_pair(kHostSecret), bad, Role::Host)),
              R"(Pairing("the other device's channel key is invalid"))");
}

}  // namespace
