// The group message frame over hand-made heads: a message sealed by one
// member reads, checks and opens for its readers; the frame parser, the
// envelope decoder and the sender checks refuse each fault with its text,
// and strangers are turned away before any signature work.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relvo_core/protocol/frame.hpp"
#include "relvo_core/wire/wire.hpp"
#include "sealing.hpp"

namespace {

using relvo_core::member::KeyBytes;
using relvo_core::protocol::Checked;
using relvo_core::protocol::Context;
using relvo_core::protocol::MessageKind;
using relvo_core::protocol::Outer;
using relvo_core::protocol::Unchecked;
using relvo_core::test::auth_key;
using relvo_core::test::error_of;
using relvo_core::test::fill32;
using relvo_core::test::must;
using relvo_core::test::secret_for;

// The cap for cases that aren't about size. The tests of the cap pass a frame's own length, or one
// byte less, instead.
constexpr std::size_t kCap = relvo_core::protocol::kSmallFrameCap;
// The refusal for a sender that isn't among the keys or heads given. The text is compared whole,
// quotes included, so it's a raw string.
constexpr auto kOutsider = R"(State("a message from outside the group"))";

// Three heads for telling a wrong head from a wrong member: `head` and `later` share members 1 to
// 3 and differ as states, while `bigger` adds a member that the other two don't have.
struct Group {
    relvo_core::head::PublicHead head = relvo_core::test::head_of(3, 2, 1);
    // The same members at another head.
    relvo_core::head::PublicHead later = relvo_core::test::head_of(3, 2, 2);
    // Members 1 to 4.
    relvo_core::head::PublicHead bigger = relvo_core::test::head_of(4, 2, 3);
};

// Built on first use and shared by the tests; it's const, so no test can change the heads under
// another.
const Group& protocol_group() {
    static const Group g;
    return g;
}

// A context is 65 bytes: the kind in byte 0, then the 32-byte head id, then a 32-byte tail, here
// filled with 0x7e so that a test can recognise it.
Context context_at(const relvo_core::history::HeadId& head,
                   MessageKind kind = MessageKind::Request) {
    return relvo_core::protocol::make_context(kind, head, fill32(0x7e));
}

// Keeps the order and the duplicates it's given, which the duplicate-reader case of
// SealingRefusals depends on.
std::vector<KeyBytes> keys(std::initializer_list<std::uint32_t> members) {
    std::vector<KeyBytes> out;
    for (auto i : members) out.push_back(auth_key(i));
    return out;
}

// A message from `sender` to `readers` at the group's head.
crypto::Bytes protocol_message(std::uint32_t sender = 1,
                      std::initializer_list<std::uint32_t> readers = {2, 3},
                      const Context& context = context_at(protocol_group().head.state_id()),
                      std::uint64_t seed = 5) {
    // The seed fixes the frame: two calls with the same arguments give the same bytes.
    // SealingRefusals rebuilds the default message from seed 5 to know its exact size.
    crypto::DeterministicRandom rng(seed);
    return must(relvo_core::protocol::seal_within(context, keys(readers), crypto::Bytes{'h', 'i'},
                                                  secret_for(sender), kCap, rng));
}

// A frame laid out by hand: sender, envelope and signature as given.
crypto::Bytes frame(const KeyBytes& sender, crypto::ByteView envelope, crypto::ByteView signature) {
    // `fixed` writes the 33 key bytes bare, and `bytes` puts a four-byte length before its field.
    // So the envelope's length is at offset 33 and the envelope starts at 37, the offsets the
    // tests below edit.
    relvo_core::wire::Writer w;
    w.fixed(sender).bytes(envelope).bytes(signature);
    return std::move(w).take();
}

// An envelope of any domain and context, signed by member `sender`.
crypto::Bytes signed_envelope(std::string_view domain, crypto::ByteView context,
                              std::uint32_t sender = 1) {
    // Sealed with the envelope library directly, because `seal_within` takes no domain and the
    // decoder tests need wrong ones.
    crypto::DeterministicRandom rng(9);
    const auto readers = keys({2});
    const auto envelope = must(pelu_envelope::readers::ReaderEnvelope::seal(
                                   crypto::view(domain), context, readers, crypto::Bytes{1}, rng))
                              .to_bytes();
    // The signature is a real one over whatever was sealed, so a checked reader gets past it and
    // the refusal comes from decoding the envelope.
    const auto signature = must(secret_for(sender).sign(
        relvo_core::protocol::signed_envelope_message(auth_key(sender), envelope)));
    return frame(auth_key(sender), envelope, signature);
}

// Gives a braced list its vector type inside the case tables; `heads({})` is the empty list.
std::vector<const relvo_core::head::PublicHead*> heads(
    std::initializer_list<const relvo_core::head::PublicHead*> list) {
    return list;
}

TEST(GroupMessage, ReadsChecksAndOpensForItsReaders) {
    const auto& g = protocol_group();
    const auto bytes = protocol_message();
    // The matching head comes second, so the reader has to look past `later`, which has the same
    // members but another id.
    const auto checked = must(Checked::read_within(bytes, heads({&g.later, &g.head}), kCap));
    EXPECT_EQ(checked.sender(), auth_key(1));
    EXPECT_EQ(checked.kind(), MessageKind::Request);
    EXPECT_EQ(checked.head(), g.head.state_id());
    EXPECT_EQ(checked.tail(), fill32(0x7e));
    EXPECT_EQ(checked.envelope().readers(), keys({2, 3}));
    for (std::uint32_t reader : {2u, 3u}) {
        const auto payload = must(checked.open(secret_for(reader)));
        EXPECT_TRUE(payload.equals(crypto::Bytes{'h', 'i'}));
    }
    // Member 1 sealed the message but isn't one of its readers, so its own secret doesn't open it.
    EXPECT_EQ(error_of(checked.open(secret_for(1))), R"(State("a message didn't open"))");

    // `read_from` checks the sender against a plain list of keys, with no head involved. The
    // list's order doesn't matter: member 1 is second here.
    const auto from = must(Checked::read_from(bytes, keys({3, 1})));
    EXPECT_EQ(from.sender(), auth_key(1));
    // Members 2 and 3 can open the message, but being a reader doesn't make the sender one of the
    // keys allowed.
    EXPECT_EQ(error_of(Checked::read_from(bytes, keys({2, 3}))), kOutsider);

    // The frame is sender, envelope and signature, signed over the first two.
    const auto outer = must(Outer::parse(bytes, kCap));
    EXPECT_EQ(outer.sender, auth_key(1));
    EXPECT_TRUE(relvo_core::member::verify_signature(
        auth_key(1), relvo_core::protocol::signed_envelope_message(auth_key(1), outer.envelope),
        outer.signature));

    // The unchecked reader decodes without judging the sender; `check_from` and `check_sender` do
    // that afterwards, against keys or against a head.
    const auto unchecked = must(Unchecked::read(bytes));
    EXPECT_EQ(unchecked.context(), context_at(g.head.state_id()));
    EXPECT_EQ(unchecked.readers(), keys({2, 3}));
    EXPECT_TRUE(unchecked.check_from(keys({1, 2})));
    EXPECT_TRUE(unchecked.check_sender(g.head));
    EXPECT_EQ(error_of(unchecked.check_from(keys({2, 3}))), kOutsider);
    // Member 1 belongs to `later` as well, so this refusal comes from the head id and not from the
    // membership.
    EXPECT_EQ(error_of(unchecked.check_sender(g.later)), "StaleState");
}

TEST(GroupMessage, FrameParserRefusals) {
    const auto good = protocol_message();
    // Each case edits its own copy of the good frame, so one fault never carries into the next
    // case.
    auto with = [&](auto change) {
        auto b = good;
        change(b);
        return b;
    };
    const auto outer = must(Outer::parse(good, kCap));
    // A signature length of 81, with 81 bytes after it.
    relvo_core::wire::Writer long_signature;
    // The 81 bytes are really present, so the refusal comes from the limit on the field's length
    // and not from a frame that ends early.
    long_signature.fixed(outer.sender).bytes(outer.envelope).bytes(crypto::Bytes(81, 0x30));
    struct Case {
        const char* name;
        crypto::Bytes bytes;
        std::size_t cap;
        const char* error;
    };
    // The key and the envelope's length take 33 + 4 = 37 bytes, so 36 bytes end inside the length.
    // Byte 33 is the length's highest byte: 0x7f there claims at least 0x7f000000 bytes, about two
    // billion, and is refused as too long before any truncation is noticed. The last case shows
    // that a frame as long as the cap still parses.
    const std::vector<Case> cases = {
        {"36 bytes", crypto::Bytes(good.begin(), good.begin() + 36), kCap,
         R"(Malformed("truncated"))"},
        {"a byte more", with([](auto& b) { b.push_back(0); }), kCap,
         R"(Malformed("trailing bytes"))"},
        {"a signature of 81 bytes", std::move(long_signature).take(), kCap,
         R"(Malformed("field too long"))"},
        {"a byte less", with([](auto& b) { b.pop_back(); }), kCap, R"(Malformed("truncated"))"},
        {"over the cap", good, good.size() - 1, R"(Malformed("message too long"))"},
        {"an envelope length over the cap", with([](auto& b) { b[33] = 0x7f; }), kCap,
         R"(Malformed("field too long"))"},
        {"no signature length",
         crypto::Bytes(good.begin(), good.begin() + 37 + outer.envelope.size()), kCap,
         R"(Malformed("truncated"))"},
        {"exactly the cap", good, good.size(), "ok"},
    };
    // `error_of` gives "ok" for a success, so accepted and refused frames can share one table.
    for (const auto& c : cases)
        EXPECT_EQ(error_of(Outer::parse(c.bytes, c.cap)), c.error) << c.name;
}

TEST(GroupMessage, EnvelopeDecodingRefusals) {
    const auto context = context_at(protocol_group().head.state_id());
    // Resizing to 64 cuts the last tail byte and resizing to 66 adds a zero, so the kind stays at
    // byte 0 and only the length is wrong.
    auto context_with = [&](std::size_t size, std::uint8_t kind) {
        crypto::Bytes c(context.begin(), context.end());
        c.resize(size, 0);
        c[0] = kind;
        return c;
    };
    // The empty signature doesn't matter to `Unchecked::read`, which gets as far as the envelope
    // and fails there.
    const auto garbled = frame(auth_key(1), crypto::Bytes{1, 2, 3}, crypto::Bytes{});
    // The foreign domain differs from the right one by a single letter, so a prefix match would
    // let it through. Kinds run from 1 to 17, hence the cases just outside at 0 and 18 and the
    // accepted one at 17.
    const std::vector<relvo_core::test::ReadCase> cases = {
        {"not an envelope", garbled, R"(Malformed("a malformed message"))"},
        {"another app's domain", signed_envelope("relvo.v1.messages", context_with(65, 1)),
         R"(Malformed("a message for another app"))"},
        {"a context of 64 bytes", signed_envelope("relvo.v1.message", context_with(64, 1)),
         R"(Malformed("bad message context"))"},
        {"a context of 66 bytes", signed_envelope("relvo.v1.message", context_with(66, 1)),
         R"(Malformed("bad message context"))"},
        {"kind 0", signed_envelope("relvo.v1.message", context_with(65, 0)),
         R"(Malformed("unknown message kind"))"},
        {"kind 18", signed_envelope("relvo.v1.message", context_with(65, 18)),
         R"(Malformed("unknown message kind"))"},
        {"kind 17", signed_envelope("relvo.v1.message", context_with(65, 17)), "ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(Unchecked::read(c.bytes)), c.error) << c.name;
        // A member's signed frame reaches the decoder in the checked reader
        // too, after its signature verified.
        if (&c != &cases.front()) {
            // The first case is left out because its signature is empty: the checked reader would
            // stop at that before decoding the envelope.
            EXPECT_EQ(error_of(Checked::read_from(c.bytes, keys({1}))), c.error) << c.name;
        }
    }
}

TEST(GroupMessage, SenderChecks) {
    const auto& g = protocol_group();
    const auto good = protocol_message();
    const auto outer = must(Outer::parse(good, kCap));
    // A stranger's frame with a signature that isn't one at all: refused as
    // a stranger, so the signature was never looked at.
    const auto stranger = frame(auth_key(9), outer.envelope, crypto::Bytes{0xde, 0xad});
    // Member 4 of the bigger head, writing about the smaller one.
    const auto fourth = protocol_message(4, {2}, context_at(g.head.state_id()));
    // The envelope's last byte (inside a reader's key wrap): the envelope
    // still reads.
    auto changed_envelope = good;
    // Offset 33 + 4 + size - 1 is the envelope's last byte: for an envelope of 300 bytes, 336.
    // Flipping one bit there leaves the lengths and the signature field as they were.
    changed_envelope[33 + 4 + outer.envelope.size() - 1] ^= 1;
    // Member 2's key in place of member 1's: the sender is inside the
    // signed bytes, so member 1's signature doesn't hold for member 2.
    auto replaced = good;
    // Member 2 belongs to the head too, so the membership check passes and the signature has to
    // catch the swap.
    std::ranges::copy(auth_key(2), replaced.begin());
    struct Case {
        const char* name;
        crypto::Bytes bytes;
        std::vector<const relvo_core::head::PublicHead*> heads;
        const char* error;
    };
    // The rows fix the order of the checks: the sender is looked for among the heads' members,
    // then the message's own head is found, then the signature is checked. With no heads there are
    // no members, so the answer is an outsider and not StaleState. Member 4 is known from `bigger`
    // but not from the head it writes about, and that is refused as well.
    const std::vector<Case> cases = {
        {"a stranger", stranger, heads({&g.head, &g.later}), kOutsider},
        {"a head not given", good, heads({&g.later}), "StaleState"},
        {"a member of another head only", fourth, heads({&g.head, &g.bigger}), kOutsider},
        {"a changed envelope byte", changed_envelope, heads({&g.head}),
         R"(State("a signature doesn't verify"))"},
        {"another member's key as sender", replaced, heads({&g.head}),
         R"(State("a signature doesn't verify"))"},
        {"a signature that isn't DER", frame(auth_key(1), outer.envelope, crypto::Bytes{0xde}),
         heads({&g.head}), R"(State("a signature isn't low-S DER"))"},
        {"no heads", good, heads({}), kOutsider},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(Checked::read_within(c.bytes, c.heads, kCap)), c.error) << c.name;

    // The unchecked reader takes them all; its checks refuse them later.
    EXPECT_EQ(error_of(must(Unchecked::read(stranger)).check_sender(g.head)), kOutsider);
    EXPECT_EQ(error_of(must(Unchecked::read(changed_envelope)).check_from(keys({1}))),
              R"(State("a signature doesn't verify"))");
    EXPECT_EQ(error_of(must(Unchecked::read(replaced)).check_sender(g.head)),
              R"(State("a signature doesn't verify"))");
}

TEST(GroupMessage, SealingRefusals) {
    const auto context = context_at(protocol_group().head.state_id());
    crypto::DeterministicRandom rng(1);
    // Each call draws on from one generator, which is fine here because these cases compare
    // results and not bytes.
    auto seal = [&](const std::vector<KeyBytes>& readers, std::size_t cap = kCap) {
        return relvo_core::protocol::seal_within(context, readers, crypto::Bytes{1}, secret_for(1),
                                                 cap, rng);
    };
    // Seventeen readers are one more than an envelope takes; after the `pop_back` below, the same
    // list with sixteen seals.
    std::vector<KeyBytes> seventeen;
    for (std::uint32_t i = 1; i <= 17; ++i) seventeen.push_back(auth_key(i));
    auto not_a_key = auth_key(2);
    // A 33-byte P-256 key starts with 0x02 or 0x03; 0x04 marks the 65-byte uncompressed form, so
    // these bytes aren't a key.
    not_a_key[0] = 0x04;
    constexpr auto kCouldnt = R"(Malformed("couldn't seal a message"))";
    EXPECT_EQ(error_of(seal({})), kCouldnt);
    EXPECT_EQ(error_of(seal(seventeen)), kCouldnt);
    EXPECT_EQ(error_of(seal(keys({2, 3, 2}))), kCouldnt);
    EXPECT_EQ(error_of(seal({not_a_key})), kCouldnt);
    seventeen.pop_back();
    EXPECT_TRUE(seal(seventeen));

    // The cap is inclusive: the same draws and the same deterministic
    // signature make the same frame, which fits a cap of its own size.
    const auto size = protocol_message().size();
    // A new generator with the seed of `protocol_message`, since `rng` has already been drawn from
    // and would give other bytes.
    crypto::DeterministicRandom again(5);
    EXPECT_TRUE(relvo_core::protocol::seal_within(context, keys({2, 3}), crypto::Bytes{'h', 'i'},
                                                  secret_for(1), size, again));
    crypto::DeterministicRandom short_(5);
    EXPECT_EQ(error_of(relvo_core::protocol::seal_within(
                  context, keys({2, 3}), crypto::Bytes{'h', 'i'}, secret_for(1), size - 1, short_)),
              R"(Malformed("message too long"))");
}

TEST(GroupMessage, KindsAndTheirCaps) {
    // The counter is an int because a byte-sized one would wrap from 255 to 0 and the loop would
    // not end.
    for (int byte = 0; byte <= 255; ++byte) {
        const auto kind = relvo_core::protocol::kind_from_byte(static_cast<std::uint8_t>(byte));
        EXPECT_EQ(kind.has_value(), byte >= 1 && byte <= 17) << byte;
    }
    using relvo_core::protocol::frame_cap;
    // The large cap is 4 MiB (4 × 1,048,576) and the small one 256 KiB; these lists sample the
    // kinds and don't cover all 17.
    for (auto large : {MessageKind::Change, MessageKind::Reconcile, MessageKind::CatchUpAnswer,
                       MessageKind::Delivery})
        EXPECT_EQ(frame_cap(large), 4'194'304u);
    for (auto small : {MessageKind::Request, MessageKind::Hello, MessageKind::Notice,
                       MessageKind::MoveDone, MessageKind::ForkProof})
        EXPECT_EQ(frame_cap(small), 262'144u);
}

}  // namespace
