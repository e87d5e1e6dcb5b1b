/*
 * Tests the closing messages of pairing and the reason given when pairing fails. The ready message
 * and the sealed-password frame are checked at their length limits and against altered bytes. The
 * last test provokes real failures from a pair of connected channels, then confirms that why_of
 * picks its reason from the fault an error carries and not from its wording.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "relvo_core/channel/channel.hpp"
#include "relvo_core/pairing/paired.hpp"
#include "test_util.hpp"

namespace {

using relvo_core::pairing::read_ready;
using relvo_core::pairing::read_sealed;
using relvo_core::pairing::write_sealed;
using relvo_core::test::error_of;
using relvo_core::test::must;

crypto::Bytes ready(std::string_view label, std::size_t payload) {
    crypto::Bytes out(label.begin(), label.end());
    // resize fills just the added bytes, so the label stays whole and the payload is all a5, which
    // the last expectation of ReadyFrames compares against.
    out.resize(out.size() + payload, 0xa5);
    return out;
}

// The ready message: the label, then the sender's seal signature of 1 to 80
// bytes.
TEST(Finish, ReadyFrames) {
    const auto refused = R"(Pairing("the other device didn't finish pairing"))";
    // Every refusal gives the same text, whether the label or the length is wrong. The misspelt
    // label has the right length and a payload of 70, within range, so its content alone causes
    // the refusal.
    const struct {
        const char* name;
        crypto::Bytes plaintext;
        const char* error;
    } cases[] = {
        {"label alone", ready("relvo.v1.ready", 0), refused},
        {"one byte", ready("relvo.v1.ready", 1), "ok"},
        {"80 bytes", ready("relvo.v1.ready", 80), "ok"},
        {"81 bytes", ready("relvo.v1.ready", 81), refused},
        {"last label byte differs", ready("relvo.v1.readz", 70), refused},
        {"empty", {}, refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(read_ready(c.plaintext)), c.error);
    }
    // What comes back is the signature without its label.
    EXPECT_EQ(*read_ready(ready("relvo.v1.ready", 80)), crypto::Bytes(80, 0xa5));
}

// The sealed-password frame: two length-prefixed fields, nothing after.
TEST(Finish, SealedPasswordFrames) {
    crypto::DeterministicRandom rng(4);
    // The fields are filler, not a real sealing, and still read back: read_sealed judges the form
    // of the frame and leaves decryption and the signature to others.
    const relvo_core::SealedPassword sealed(relvo_core::new_device_key(rng).public_key(),
                                            crypto::Bytes(40, 1), crypto::ByteArray<12>{},
                                            crypto::Bytes(30, 2));
    const auto good = write_sealed(sealed, crypto::Bytes(72, 3));
    const auto read = *read_sealed(good);
    EXPECT_EQ(read.sealed, sealed);
    EXPECT_EQ(read.signature, crypto::Bytes(72, 3));

    auto trailing = good;
    trailing.push_back(0);
    auto long_sealed = good;
    // The first four bytes are the big-endian length of the sealed password, so byte 1 counts in
    // steps of 65,536. The frame doesn't hold that many bytes, yet the error is "field too long":
    // the limit is applied before the bytes are sought. Byte 4, changed in a case below, is the
    // first of the field itself, its version.
    long_sealed[1] = 0x01;  // 65,536 + the real length
    const struct {
        const char* name;
        crypto::Bytes plaintext;
        const char* error;
    } cases[] = {
        {"an 80-byte signature", write_sealed(sealed, crypto::Bytes(80, 3)), "ok"},
        {"an 81-byte signature", write_sealed(sealed, crypto::Bytes(81, 3)),
         R"(Malformed("field too long"))"},
        {"a byte after the signature", trailing, R"(Malformed("trailing bytes"))"},
        {"a sealed password over 65,536", long_sealed, R"(Malformed("field too long"))"},
        {"cut short", crypto::Bytes(good.begin(), good.end() - 1), R"(Malformed("truncated"))"},
        {"another version", [&] { auto p = good; p[4] = 2; return p; }(),
         R"(Malformed("unknown sealed password version"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(read_sealed(c.plaintext)), c.error);
    }
}

// What the approver's failed frame says comes from which failure the
// channel raised, never from its text: every failure the channel raises
// carries its kind, every kind gives one Why, and neither a reworded text
// nor the same text raised elsewhere changes it.
TEST(Finish, AFailedFrameSaysWhyByTheChannelsFailure) {
    using relvo_core::ChannelFault;
    using relvo_core::Error;
    using relvo_core::pairing::Why;
    using relvo_core::pairing::why_of;
    namespace ch = relvo_core::channel;
    using pelu_channel::ecdh::EphemeralKeyPair;

    crypto::DeterministicRandom rng(9);
    auto host_pair = EphemeralKeyPair::generate(rng);
    auto joining_pair = EphemeralKeyPair::generate(rng);
    // Both public keys are copied out first, because create takes each pair by move and each side
    // needs the other's key.
    const auto host_key = host_pair.public_key_bytes();
    const auto joining_key = joining_pair.public_key_bytes();
    auto host = must(ch::Channel::create(std::move(host_pair), joining_key, ch::Role::Host));
    auto joining = must(ch::Channel::create(std::move(joining_pair), host_key, ch::Role::Joining));
    const auto first = must(host.seal(crypto::view("first")));
    auto bit_changed = first;
    bit_changed.back() ^= 1;
    auto uncompressed = crypto::Bytes(host_key.begin(), host_key.end());
    // Only the prefix changes and the length stays right, so the key gets past the length test and
    // fails with KeyNotAPoint instead of KeyLength.
    uncompressed[0] = 0x04;
    // x = 1 gives no point of P-256.
    ch::ChannelKey off_curve{};
    // A well-formed compressed key, the prefix 02 and then x as 32 big-endian bytes. It goes
    // straight to Channel::create, which reports KeyInvalid.
    off_curve[0] = 0x02;
    off_curve[32] = 1;

    // Takes the error out of a result that must have failed. If the channel accepts the input, the
    // throw fails the test instead of letting it read an error that isn't there.
    const auto raised = [](auto result) {
        if (result) throw std::runtime_error("the channel took it");
        return std::move(result.error());
    };
    struct Case {
        const char* name;
        Error error;
        ChannelFault fault;
    };
    // The cases are pushed one by one because they share two channels and their order counts.
    std::vector<Case> cases;
    cases.push_back({"a key of 32 bytes", raised(ch::channel_key(crypto::Bytes(32, 2))),
                     ChannelFault::KeyLength});
    cases.push_back({"an uncompressed key", raised(ch::channel_key(uncompressed)),
                     ChannelFault::KeyNotAPoint});
    cases.push_back({"a key off the curve",
                     raised(ch::Channel::create(EphemeralKeyPair::generate(rng), off_curve,
                                                ch::Role::Host)),
                     ChannelFault::KeyInvalid});
    cases.push_back({"too long to seal", raised(host.seal(crypto::Bytes(65'537, 0))),
                     ChannelFault::TooLong});
    cases.push_back({"too long to open", raised(joining.open(crypto::Bytes(65'601, 0))),
                     ChannelFault::TooLong});
    cases.push_back({"a bit changed", raised(joining.open(bit_changed)), ChannelFault::Changed});
    cases.push_back({"the host's own frame", raised(host.open(first)), ChannelFault::Changed});
    // The true frame still opens after the oversized and altered ones were refused, so a failed
    // open doesn't use up its place. Once it has opened, the same bytes are a replay and count as
    // changed.
    must(joining.open(first));
    cases.push_back({"replayed", raised(joining.open(first)), ChannelFault::Changed});

    // Each kind, and the one Why it gives.
    const std::vector<std::pair<ChannelFault, Why>> kinds = {
        {ChannelFault::KeyLength, Why::Other},    {ChannelFault::KeyNotAPoint, Why::Other},
        {ChannelFault::KeyInvalid, Why::Other},   {ChannelFault::Unmade, Why::Other},
        {ChannelFault::TooLong, Why::Other},      {ChannelFault::Unsealed, Why::Other},
        {ChannelFault::Changed, Why::Changed},
    };
    // Throws for a fault without a row, so a gap in the table can't pass as Why::Other.
    const auto why_for = [&](ChannelFault fault) {
        for (const auto& [k, why] : kinds)
            if (k == fault) return why;
        throw std::runtime_error("a kind missing from the table");
    };
    // Ties each row to the value of its fault, from KeyLength at 0 to Changed at 6, so reordering
    // the faults or inserting one among them fails here.
    for (std::size_t i = 0; i < kinds.size(); ++i)
        EXPECT_EQ(static_cast<std::size_t>(kinds[i].first), i) << "every kind, in order";

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.kind(), Error::Kind::Pairing);
        EXPECT_EQ(c.error.channel_fault(), c.fault);
        EXPECT_EQ(why_of(c.error), why_for(c.fault));
    }
    // This loop also covers Unmade and Unsealed, which none of the cases above raises from a
    // channel.
    for (const auto& [fault, why] : kinds) {
        SCOPED_TRACE(static_cast<int>(fault));
        // Reworded: the kind still decides.
        EXPECT_EQ(why_of(Error::pairing("worded some other way", fault)), why);
    }
    // The channel's text without its kind (raised by something else) is no
    // channel failure; nor is any other error.
    EXPECT_EQ(why_of(Error::pairing("a setup message was changed or out of order")), Why::Other);
    EXPECT_EQ(why_of(Error::decrypt()), Why::Other);
    EXPECT_EQ(why_of(Error::state("this device couldn't save its setup")), Why::Other);
}

}  // namespace
