// Seal statements, seal proofs and group records over hand-made heads: the
// payload's bytes against an outside ECDSA implementation, the proof and
// record readers' refusals, the checks at a head, the carry-over of a
// change, and the successor's size bound against records of real sealed
// passwords.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "relvo_core/head/group_record.hpp"
#include "relvo_core/wire/wire.hpp"
#include "sealing.hpp"

namespace {

namespace cs = pelu_types::types::certified_state;
using relvo_core::SealedPassword;
using relvo_core::head::GroupRecord;
using relvo_core::head::SealEntry;
using relvo_core::head::SealProof;
using relvo_core::head::SealStatement;
using relvo_core::test::auth_key;
using relvo_core::test::entry_of;
using relvo_core::test::error_of;
using relvo_core::test::fill32;
using relvo_core::test::hand_sealed;
using relvo_core::test::hex;
using relvo_core::test::must;
using relvo_core::test::signed_by;

// A state of members 1..n, threshold 2; members in `added` are new to it,
// the others stay from its parent.
cs::ChildPublicState state_of(std::uint32_t n, std::vector<std::uint32_t> added = {},
                              std::uint32_t epoch = 1) {
    // Starts from arguments without participants, so the loop below fills the whole member list.
    // The epoch is part of the state: two calls that differ only in it give states with different
    // ids, which the tests use to get "another head".
    auto args = pelu_types::test::self_held_state_args(0);
    args.group_epoch = epoch;
    for (std::uint32_t i = 1; i <= n; ++i) {
        const bool is_new = std::ranges::find(added, i) != added.end();
        // The recovery key is the member's own auth key, as the self-held type has it. A new
        // member carries 32 bytes filled with its number, while a preserved one carries none.
        // state_of(4, {4}) thus gives 1 to 3 as preserved and only 4 as new.
        args.participants.push_back(must(cs::ChildParticipant::create(
            auth_key(i), std::string(cs::kSelfHeldRecoveryKeyType),
            pelu_types::test::as_bytes(auth_key(i)), 0,
            is_new ? cs::MembershipKind::New : cs::MembershipKind::Preserved,
            is_new ? std::optional(fill32(static_cast<std::uint8_t>(i))) : std::nullopt)));
    }
    return must(args.build());
}

// The recipients of a record: each member's copy.
using Recipients = std::vector<std::pair<relvo_core::member::KeyBytes, SealedPassword>>;

// What a test needs to build a group record at one head. The statement's digests are taken from
// the very copies in `recipients`, so the three parts match until a test changes one of them.
struct Sealing {
    cs::ChildPublicState state;
    SealStatement statement;
    Recipients recipients;
};

// Copies for members in `to` (hand-made, copy i of variant i) at the state.
Sealing sealing_at(const cs::ChildPublicState& state, const std::vector<std::uint32_t>& to,
                   std::size_t capsule_size = 40) {
    std::vector<SealEntry> entries;
    Recipients recipients;
    for (auto i : to) {
        auto sealed = hand_sealed(static_cast<std::uint8_t>(i), capsule_size);
        // The entry has to be made before the copy is moved into the recipients on the next line,
        // since it is derived from that copy.
        entries.push_back(entry_of(i, sealed));
        recipients.emplace_back(auth_key(i), std::move(sealed));
    }
    // Key order need not follow member numbers, so recipients[0] is the lowest key and not always
    // the first number in `to`. The record reader wants ascending keys, and tests that write
    // records by hand rely on this order.
    std::ranges::sort(recipients, {}, &Recipients::value_type::first);
    // The statement is given only the state's id, so `to` may name someone outside the members.
    // VerifiesAtItsHead uses that to get a well-formed statement with an outsider in it.
    return {state, must(SealStatement::create(relvo_core::test::id_of(state), std::move(entries))),
            std::move(recipients)};
}

// A payload written entry by entry as given, in no particular order.
crypto::Bytes payload_of(const relvo_core::history::HeadId& id,
                         const std::vector<SealEntry>& entries) {
    // Writes the layout directly instead of going through SealStatement::create, which sorts
    // entries and refuses duplicates. That is the way to get payloads that only the reader can
    // refuse. The header takes 32 + 1 bytes and each entry 33 + 4 + 33 + 32 = 102, so one entry
    // gives 135 bytes and two give 237.
    relvo_core::wire::Writer w;
    w.fixed(id).u8(static_cast<std::uint8_t>(entries.size()));
    for (const auto& e : entries) w.fixed(e.member_key).bytes(e.capsule_key).fixed(e.sealed_digest);
    return std::move(w).take();
}

// Turns the outcome into text that a case table can compare. Leftover bytes get a text of their
// own, so a case that expects "ok" also demands that the proof was read to its end.
std::string read_proof(const crypto::Bytes& bytes) {
    relvo_core::wire::Reader r(bytes);
    auto proof = SealProof::read(r);
    // SealProof::read leaves what follows the proof to its caller, because a group record goes on
    // with its recipients right after it.
    if (proof && !r.at_end()) return "ok, with bytes left";
    return error_of(proof);
}

// A proof's bytes: the payload as bytes, then the signatures as given.
crypto::Bytes record_proof_bytes(
    crypto::ByteView payload,
    const std::vector<std::pair<relvo_core::member::KeyBytes, crypto::Bytes>>& signatures = {}) {
    relvo_core::wire::Writer w;
    // The payload has a length in front, so the reader can tell where it ends. The signature count
    // is one byte and comes last when there are no signatures, which the cases that cut or change
    // the final byte depend on.
    w.bytes(payload).u8(static_cast<std::uint8_t>(signatures.size()));
    for (const auto& [signer, signature] : signatures) w.fixed(signer).bytes(signature);
    return std::move(w).take();
}

TEST(SealStatement, PayloadAndSignatureKnownToAnOutsideVerifier) {
    // One recipient: member 1, capsule key 7·G, digest 33…33, for the head
    // 5a…5a. The signature is member 1's (P-256 secret 1, RFC 6979, so the
    // bytes are fixed). Python's `cryptography` verified this signature over
    // these bytes:
    //   key = ec.derive_private_key(1, ec.SECP256R1()).public_key()
    //   key.verify(sig, message, ec.ECDSA(hashes.SHA256()))
    // where message = b"pelu/p256-canonical-message/v1" + u16(13) +
    // b"relvo.v1.seal" + u32(135) + payload.
    const std::string kPayload =
        "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a01"
        "036b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
        "00000021"
        "025cbdf0646e5db4eaa398f365f2ea7a0e3d419b7e0330e39ce92bddedcac4f9bc"
        "3333333333333333333333333333333333333333333333333333333333333333";
    // A DER signature of 71 bytes: 0x30 and the length 0x45 = 69, then two integers. The first
    // takes 33 bytes, as its top bit is set and needs a leading zero, and the second takes 32, so
    // 2 + 33 + 2 + 32 = 69.
    const std::string kSignature =
        "3045022100c09b71512b519f08b960b3934ee613189b6d5f230b583372ce0bda682e3f3430"
        "022061f1ba32c34c78d421d2e843bcbd8df4a0bf0c71bcc20a24e6ae9b46faf97c28";
    SealEntry e;
    e.member_key = auth_key(1);
    // The capsule key is a secp256k1 point while the member key is a P-256 one. Both compress to
    // 33 bytes, but only the capsule key is written with a length, the 00000021 in the payload
    // above.
    e.capsule_key = *relvo_core::test::k1_point(7).to_compressed();
    e.sealed_digest = fill32(0x33);
    const auto statement = must(SealStatement::create(fill32(0x5a), {e}));
    const auto payload = statement.payload();
    // 32 for the head id, 1 for the count, and 33 + 4 + 33 + 32 for the single entry.
    EXPECT_EQ(payload.size(), 135u);
    EXPECT_EQ(payload, hex(kPayload));

    const auto message = statement.signing_message();
    // What gets signed is the payload wrapped with its label, not the bare payload, so the label
    // is part of what the signature covers.
    EXPECT_EQ(message, relvo_core::member::typed_message("relvo.v1.seal", payload));
    const auto signature = must(relvo_core::test::secret_for(1).sign(message));
    EXPECT_EQ(signature, hex(kSignature));
    EXPECT_TRUE(relvo_core::head::check_seal_signature(statement, auth_key(1), signature));
    // The same signature under another member's key has to fail: a signature counts only for the
    // signer it is listed under.
    EXPECT_EQ(error_of(relvo_core::head::check_seal_signature(statement, auth_key(2), signature)),
              R"(State("a signature doesn't verify"))");
}

TEST(SealStatement, NamesOneToTenDistinctRecipientsInKeyOrder) {
    const auto sealed = hand_sealed(1);
    std::vector<SealEntry> entries;
    // Added from 10 down to 1, so the entries don't simply arrive in number order. All ten share
    // one sealed copy, which is allowed: recipients are told apart by member key, not by what was
    // sealed for them.
    for (std::uint32_t i = 10; i >= 1; --i) entries.push_back(entry_of(i, sealed));
    const auto ten = must(SealStatement::create(fill32(1), entries));
    EXPECT_TRUE(std::ranges::is_sorted(ten.entries(), {}, &SealEntry::member_key));
    ASSERT_NE(ten.entry(auth_key(4)), nullptr);
    EXPECT_EQ(*ten.entry(auth_key(4)), entry_of(4, sealed));
    // Asking for a key the statement doesn't name gives null, so callers must check before they
    // dereference.
    EXPECT_EQ(ten.entry(auth_key(11)), nullptr);

    constexpr auto kText = R"(State("a seal statement names one to ten distinct recipients"))";
    auto eleven = entries;
    eleven.push_back(entry_of(11, sealed));
    auto twice = std::vector<SealEntry>{entry_of(1, sealed), entry_of(2, sealed)};
    // The second entry for member 1 has a different copy, so the two entries aren't equal. It is
    // the repeated key alone that makes the statement invalid.
    twice.push_back(entry_of(1, hand_sealed(2)));
    EXPECT_EQ(error_of(SealStatement::create(fill32(1), eleven)), kText);
    EXPECT_EQ(error_of(SealStatement::create(fill32(1), {})), kText);
    EXPECT_EQ(error_of(SealStatement::create(fill32(1), twice)), kText);
}

TEST(SealProof, ReadsWhatItWrites) {
    const auto s = sealing_at(state_of(3), {1, 3});
    // The signers are 2 and 1 and the recipients 1 and 3: signing and receiving are separate
    // roles, and a proof keeps them apart.
    const auto proof = signed_by(s.statement, {2, 1});
    relvo_core::wire::Writer w;
    proof.write(w);
    // Kept in a named variable because the reader works on a view of these bytes, which must
    // outlive it.
    const crypto::Bytes bytes = std::move(w).take();
    relvo_core::wire::Reader r(bytes);
    EXPECT_EQ(must(SealProof::read(r)), proof);
    EXPECT_TRUE(r.at_end());
}

// Each case spoils one thing in an otherwise readable proof, so the expected text shows which
// check refused it. The order of the checks matters too: a count or a length out of range is
// refused before the bytes it announces are looked for.
TEST(SealProof, ReaderRefusals) {
    const auto one = hand_sealed(1);
    const auto e1 = entry_of(1, one);
    const auto e2 = entry_of(2, one);
    // Readable as it stands, since member 1's key sorts before member 2's. The case that swaps the
    // two entries relies on this as well.
    const auto good = payload_of(fill32(1), {e1, e2});
    auto with_count = [&](std::uint8_t count) {
        auto p = good;
        // The count sits right after the 32-byte head id. Set to 3 over two written entries, it
        // makes the reader run out of bytes at the third; 0 and 11 are refused on the count
        // itself.
        p[32] = count;
        return p;
    };
    // A signature over an unrelated byte is enough here, because reading checks only sizes, count
    // and order. Whether signatures verify is left to verify_at.
    auto signature = must(relvo_core::test::secret_for(1).sign(crypto::Bytes{1}));
    auto bad_capsule = e2;
    // 0x05 is no tag of a compressed point, so the field has the right length and still doesn't
    // decode.
    bad_capsule.capsule_key[0] = 0x05;
    auto long_capsule = payload_of(fill32(1), {e1});
    // Index 69 is the low byte of the big-endian length: 33 for the header, 33 for the member key,
    // then the fourth length byte. After it come 33 + 32 = 65 bytes, so a field of 34 would fit
    // and the refusal comes from the cap, not from a lack of bytes.
    long_capsule[33 + 33 + 3] = 34;  // the capsule key's length: 34

    relvo_core::wire::Writer over;
    // Only the length is written, one above 131,072, and no body. Getting "field too long" instead
    // of "truncated" shows that the cap is checked first.
    over.u32(131'073);
    const std::vector<relvo_core::test::ReadCase> cases = {
        {"a payload over its cap", std::move(over).take(), R"(Malformed("field too long"))"},
        {"a payload cut short", crypto::Bytes{0, 0, 0, 9, 1, 2}, R"(Malformed("truncated"))"},
        {"a payload without its count", record_proof_bytes(crypto::ByteView(good).first(32)),
         R"(Malformed("truncated"))"},
        {"count 0", record_proof_bytes(with_count(0)), R"(Malformed("a seal statement's count"))"},
        {"count 11", record_proof_bytes(with_count(11)), R"(Malformed("a seal statement's count"))"},
        {"an entry cut short", record_proof_bytes(with_count(3)), R"(Malformed("truncated"))"},
        {"a capsule key of 34 bytes", record_proof_bytes(long_capsule), R"(Malformed("field too long"))"},
        {"a capsule key that isn't a point", record_proof_bytes(payload_of(fill32(1), {e1, bad_capsule})),
         "Capsule(PointDecode(\"non-canonical SEC1 tag: identity is 33 zero bytes, points are "
         "compressed 0x02/0x03\"))"},
        {"keys descending", record_proof_bytes(payload_of(fill32(1), {e2, e1})),
         R"(Malformed("seal entries out of order"))"},
        {"a key twice", record_proof_bytes(payload_of(fill32(1), {e1, e1})),
         R"(Malformed("seal entries out of order"))"},
        {"bytes after the last entry", record_proof_bytes([&] {
             // The extra byte goes inside the payload, before its length is taken, so it is the
             // payload's own end that is checked. A byte after the whole proof would be left for
             // the caller.
             auto p = good;
             p.push_back(0);
             return p;
         }()),
         R"(Malformed("trailing bytes"))"},
        {"no signature count",
         [&] {
             // With no signatures given, the last byte is their count, so removing it leaves a
             // complete payload and nothing after it.
             auto p = record_proof_bytes(good);
             p.pop_back();
             return p;
         }(),
         R"(Malformed("truncated"))"},
        {"eleven signatures",
         [&] {
             // Eleven are announced and none written, so the refusal must come from the count and
             // not from the missing signatures.
             auto p = record_proof_bytes(good);
             p.back() = 11;
             return p;
         }(),
         R"(Malformed("too many seal signatures"))"},
        {"a signature over 80 bytes", record_proof_bytes(good, {{auth_key(1), crypto::Bytes(81, 1)}}),
         R"(Malformed("field too long"))"},
        {"signers descending",
         record_proof_bytes(good, {{auth_key(2), signature}, {auth_key(1), signature}}),
         R"(Malformed("seal signatures out of order"))"},
        {"a signer twice", record_proof_bytes(good, {{auth_key(1), signature}, {auth_key(1), signature}}),
         R"(Malformed("seal signatures out of order"))"},
        {"ten signatures of 80 bytes",
         [&] {
             // Both limits at once, ten signers and 80 bytes each, must still be accepted. The
             // signatures are only filler bytes, which is fine because reading doesn't verify
             // them.
             std::vector<std::pair<relvo_core::member::KeyBytes, crypto::Bytes>> ten;
             for (std::uint32_t i = 1; i <= 10; ++i)
                 ten.emplace_back(auth_key(i), crypto::Bytes(80, 1));
             // Pairs compare by key first, which gives the ascending signer order that the reader
             // demands.
             std::ranges::sort(ten);
             return record_proof_bytes(good, ten);
         }(),
         "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_proof(c.bytes), c.error) << c.name;
}

TEST(SealProof, VerifiesAtItsHead) {
    const auto state = state_of(3);
    const auto s = sealing_at(state, {1, 2});
    // Two signatures meet the threshold exactly. The next line adds member 3, who isn't a
    // recipient: a signer has to be a member, not someone the statement names.
    EXPECT_TRUE(signed_by(s.statement, {1, 2}).verify_at(state));
    EXPECT_TRUE(signed_by(s.statement, {1, 2, 3}).verify_at(state));

    // Member 4 isn't in a state of members 1 to 3. Only the check at the head can notice, since
    // the statement was made from an id alone.
    const auto outsider = sealing_at(state, {1, 4});
    auto forged = signed_by(s.statement, {1, 3});
    // Member 3 is a real member with a real signature, but over other bytes. Two signers are
    // listed, so the count is enough, and the error shows that a bad signature is refused and not
    // just left uncounted.
    forged.signatures[auth_key(3)] = must(relvo_core::test::secret_for(3).sign(crypto::Bytes{1}));
    struct Case {
        const char* name;
        SealProof proof;
        const char* error;
    };
    // The threshold is 2, so a single signer falls one short. The first case takes its statement
    // from the same members at epoch 2, where only the head id differs.
    const std::vector<Case> cases = {
        {"another state's statement",
         signed_by(sealing_at(state_of(3, {}, 2), {1}).statement, {1, 2}), "StaleState"},
        {"a recipient outside the members", signed_by(outsider.statement, {1, 2}),
         R"(State("a sealed password's recipient isn't a member"))"},
        // Enough members signed, but a valid signature of a stranger is
        // refused all the same.
        {"a stranger among enough members", signed_by(s.statement, {1, 2, 9}),
         R"(State("a seal signature isn't from a member"))"},
        {"a signature over other bytes", forged, R"(State("a signature doesn't verify"))"},
        {"threshold - 1", signed_by(s.statement, {2}),
         R"(State("too few members signed the seal statement"))"},
        {"nobody", signed_by(s.statement, {}),
         R"(State("too few members signed the seal statement"))"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.proof.verify_at(state)), c.error) << c.name;
}

TEST(GroupRecord, RoundTripsAndAnswersForItsRecipients) {
    const auto s = sealing_at(state_of(3), {1, 3});
    auto recipients = s.recipients;
    // The helper sorted the copies, so this hands them over in descending order. new_at has to
    // accept that and put them in order itself, or from_bytes_at would refuse the bytes as out of
    // order.
    std::ranges::reverse(recipients);
    const auto record =
        must(GroupRecord::new_at(s.state, signed_by(s.statement, {1, 2}), recipients));
    EXPECT_EQ(record.state_id(), relvo_core::test::id_of(s.state));
    const auto bytes = record.to_bytes();
    const auto read = must(GroupRecord::from_bytes_at(bytes, s.state));
    EXPECT_EQ(read, record);
    // Writing the record that was read gives the same bytes again, so a record has one encoding
    // whatever order its copies were given in.
    EXPECT_EQ(read.to_bytes(), bytes);

    const auto mine = record.for_recipient(auth_key(3));
    ASSERT_TRUE(mine);
    EXPECT_EQ(*mine->sealed, hand_sealed(3));
    EXPECT_EQ(*mine->entry, entry_of(3, hand_sealed(3)));
    // Member 2 signed the proof and belongs to the state but has no copy, so there is nothing to
    // return. Both lookups go by recipient, not by membership.
    EXPECT_FALSE(record.for_recipient(auth_key(2)));
    EXPECT_TRUE(record.kind(auth_key(1)));
    EXPECT_FALSE(record.kind(auth_key(2)));

    // Another head: the record's proof isn't for it.
    EXPECT_EQ(error_of(GroupRecord::from_bytes_at(bytes, state_of(3, {}, 2))), "StaleState");
}

TEST(GroupRecord, BuildsOnlyFromOneMatchingCopyPerEntry) {
    const auto s = sealing_at(state_of(3), {1, 3});
    const auto proof = signed_by(s.statement, {1, 2});
    auto off = s.recipients;
    auto changed = off[1].second.ciphertext();
    // Key, capsule and nonce stay the same and only the last ciphertext byte differs, so the
    // digest in the statement no longer fits the copy.
    changed.back() ^= 1;
    off[1].second = SealedPassword(off[1].second.key(), off[1].second.capsule(),
                                   off[1].second.nonce(), changed);
    constexpr auto kNotOneEach = R"(State("the sealed passwords aren't one for each recipient"))";
    struct Case {
        const char* name;
        Recipients recipients;
        const char* error;
    };
    // "One twice" and "one for a non-recipient" both have the right number of copies, two, so
    // counting them isn't enough: each entry must find its own.
    const std::vector<Case> cases = {
        {"a copy one byte off", off, "WrongSealed"},
        {"one missing", {s.recipients[0]}, kNotOneEach},
        {"one twice", {s.recipients[0], s.recipients[0]}, kNotOneEach},
        {"one for a non-recipient", {s.recipients[0], {auth_key(2), hand_sealed(3)}}, kNotOneEach},
        {"one too many",
         {s.recipients[0], s.recipients[1], {auth_key(2), hand_sealed(2)}},
         kNotOneEach},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(GroupRecord::new_at(s.state, proof, c.recipients)), c.error) << c.name;

    // The proof is checked first.
    EXPECT_EQ(error_of(GroupRecord::new_at(s.state, signed_by(s.statement, {1}), {})),
              R"(State("too few members signed the seal statement"))");

    // A copy over 65,536 bytes, even one the statement names.
    auto big = sealing_at(s.state, {1});
    // The capsule alone takes 65,536 bytes, so the other fields push the copy over the limit.
    big.recipients[0].second = hand_sealed(1, 65'536);
    // The statement is made again so that its digest is that of the big copy. That leaves the size
    // as the only reason to refuse it.
    big.statement = must(
        SealStatement::create(big.statement.state_id(), {entry_of(1, big.recipients[0].second)}));
    EXPECT_EQ(
        error_of(GroupRecord::new_at(big.state, signed_by(big.statement, {1, 2}), big.recipients)),
        R"(Malformed("a sealed password is too large"))");

    // Copies that fit one by one but not together.
    const auto many = sealing_at(state_of(9), {1, 2, 3, 4, 5, 6, 7, 8, 9}, 16'000);
    // Nine capsules of 16,000 bytes are 144,000 together, over the record's cap of 131,072, while
    // each copy stays far below the 65,536 allowed for one.
    EXPECT_EQ(error_of(GroupRecord::new_at(many.state, signed_by(many.statement, {1, 2}),
                                           many.recipients)),
              R"(Malformed("a group record is too large"))");
}

TEST(GroupRecord, ReaderRefusals) {
    const auto s = sealing_at(state_of(3), {1, 3});
    const auto good =
        must(GroupRecord::new_at(s.state, signed_by(s.statement, {1, 2}), s.recipients)).to_bytes();
    relvo_core::wire::Writer proof_w;
    signed_by(s.statement, {1, 2}).write(proof_w);
    const crypto::Bytes proof = std::move(proof_w).take();
    // Version, the state id, the proof, then the recipients as given.
    auto record = [&](const relvo_core::history::HeadId& id, std::uint8_t count,
                      const Recipients& recipients) {
        relvo_core::wire::Writer w;
        // The proof goes in without a length, since its own fields tell where it ends. The count
        // is a separate argument so that it can disagree with the copies written after it.
        w.u8(1).fixed(id).fixed(proof).u8(count);
        for (const auto& [key, sealed] : recipients) w.fixed(key).bytes(sealed.to_bytes());
        return std::move(w).take();
    };
    const auto id = s.statement.state_id();
    auto with = [&](std::function<void(crypto::Bytes&)> change) {
        // Works on a fresh copy each time, so changes from one case don't reach the next.
        auto b = good;
        change(b);
        return b;
    };
    // The head id stands in the record twice, at byte 1 after the version and again inside the
    // proof. Changing only the outer one gives the "state id" error, while a whole record checked
    // at another head gives StaleState. In "a copy of version 2" the index is the total size less
    // the last copy's size, which is that copy's first byte, its version.
    const std::vector<relvo_core::test::ReadCase> cases = {
        {"131,073 bytes", crypto::Bytes(131'073, 0), R"(Malformed("a group record is too large"))"},
        // Exactly the cap passes the length check and reads on.
        {"131,072 bytes", crypto::Bytes(131'072, 0),
         R"(Malformed("unknown group record version"))"},
        {"empty", {}, R"(Malformed("truncated"))"},
        {"version 2", with([](auto& b) { b[0] = 2; }),
         R"(Malformed("unknown group record version"))"},
        {"no state id", crypto::Bytes{1, 2, 3}, R"(Malformed("truncated"))"},
        {"another state id", with([](auto& b) { b[1] ^= 1; }),
         R"(Malformed("a group record's state id"))"},
        {"no recipients", record(id, 0, {}), R"(Malformed("bad recipient count"))"},
        {"eleven recipients", record(id, 11, s.recipients), R"(Malformed("bad recipient count"))"},
        {"a recipient missing", record(id, 3, s.recipients), R"(Malformed("truncated"))"},
        {"recipients descending", record(id, 2, {s.recipients[1], s.recipients[0]}),
         R"(Malformed("recipients out of order"))"},
        {"a recipient twice", record(id, 2, {s.recipients[0], s.recipients[0]}),
         R"(Malformed("recipients out of order"))"},
        {"a copy of version 2",
         with([&](auto& b) { b[b.size() - s.recipients.back().second.to_bytes().size()] = 2; }),
         R"(Malformed("unknown sealed password version"))"},
        {"a trailing byte", with([](auto& b) { b.push_back(0); }),
         R"(Malformed("trailing bytes"))"},
        {"a copy one byte off", with([](auto& b) { b.back() ^= 1; }), "WrongSealed"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(GroupRecord::from_bytes_at(c.bytes, s.state)), c.error) << c.name;
}

TEST(GroupRecord, CarriesOverOnlyUnchangedStayersAndTheAddedDevice) {
    // The parent's recipients are 1, 2 and 5; member 5 leaves. The child
    // keeps 1 to 3 and adds 4.
    const auto parent = sealing_at(state_of(5), {1, 2, 5}).statement.entries();
    // Looks up an entry of the parent and returns a copy the cases can alter. The result is
    // dereferenced unchecked, so `i` must be one of the parent's recipients: 1, 2 or 5.
    const auto entry = [&](std::uint32_t i) {
        return *std::ranges::find(parent, auth_key(i), &SealEntry::member_key);
    };
    // Members 1 to 3 are preserved, 4 is new and 5 is gone, so 5's entry may disappear from the
    // successor while those of 1 and 2 must stay.
    const auto child = state_of(4, {4});
    const auto id = relvo_core::test::id_of(child);
    auto statement = [&](std::vector<SealEntry> entries) {
        return must(SealStatement::create(id, std::move(entries)));
    };
    const auto e1 = entry(1);
    const auto e2 = entry(2);
    auto swapped = e2;
    // Here only the digest changes, and in `rekeyed` only the capsule key. Either one alone must
    // be caught, so a stayer's entry has to match as a whole.
    swapped.sealed_digest[0] ^= 1;
    auto rekeyed = e2;
    rekeyed.capsule_key = *relvo_core::test::k1_point(77).to_compressed();
    const auto added = entry_of(4, hand_sealed(4));

    constexpr auto kChanged = R"(State("a staying recipient's seal changed"))";
    constexpr auto kNotAdded = R"(State("a new recipient isn't the device the change adds"))";
    struct Case {
        const char* name;
        std::vector<SealEntry> successor;
        cs::ChildPublicState state;
        const char* error;
    };
    // Member 3 stays in the group but had no copy before, so it can't gain one in this step. In
    // the last case 3 and 4 are both new, yet a change may add only one recipient, so being new
    // isn't enough.
    const std::vector<Case> cases = {
        {"none added", {e1, e2}, child, "ok"},
        {"the added device", {e1, e2, added}, child, "ok"},
        {"a stayer's copy swapped", {e1, swapped, added}, child, kChanged},
        {"a stayer's capsule key changed", {e1, rekeyed}, child, kChanged},
        {"a stayer dropped", {e1, added}, child, kChanged},
        {"a staying member that wasn't a recipient",
         {e1, e2, entry_of(3, hand_sealed(3))},
         child,
         kNotAdded},
        {"two added", {e1, e2, added, entry_of(3, hand_sealed(3))}, state_of(4, {3, 4}), kNotAdded},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(GroupRecord::check_successor(parent, statement(c.successor), c.state)),
                  c.error)
            << c.name;
}

TEST(GroupRecord, SuccessorBoundHoldsTheRealRecord) {
    // Real copies of the longest password, sealed under a group's gate.
    const auto group = relvo_core::test::package_for(3, 2);
    // The fixed seed makes keys and copies the same on every run, so a failing size can be
    // reproduced.
    crypto::DeterministicRandom rng(7);
    const crypto::Bytes password(relvo_core::kMaxPasswordSize, 'p');
    std::vector<SealedPassword> copies;
    for (std::uint32_t i = 1; i <= 10; ++i) {
        const auto device = relvo_core::new_device_key(rng);
        // copies[i - 1] belongs to member i, and copies[9] is the one used for the added member
        // 10.
        copies.push_back(must(relvo_core::seal(password, device.public_key(), group, rng)));
    }
    const auto parent_state = state_of(10);
    // Epoch 2 and member 10 marked as new give the child an id of its own, so each record needs a
    // statement and signatures for its own head.
    const auto child_state = state_of(10, {10}, 2);
    constexpr std::size_t kSigners = 2;
    const std::vector<std::uint32_t> signers{1, 2};

    // k recipients in the successor: k - 1 stay, one is added; and k stay.
    for (std::uint32_t k = 1; k <= 10; ++k) {
        for (const bool adds : {true, false}) {
            // With k = 4 and one added, 3 recipients stay; with none added, all 4 do.
            const std::uint32_t stay = adds ? k - 1 : k;
            if (stay == 0 && !adds) continue;
            std::vector<SealEntry> parent_entries;
            Recipients parent_copies;
            std::vector<relvo_core::member::KeyBytes> staying;
            // For k = 1 with an added device nobody stays, but a statement can't be empty, so the
            // parent still names member 1. That key is then left out of `staying`, and the bound
            // must not count its copy.
            for (std::uint32_t i = 1; i <= std::max(stay, 1u); ++i) {
                parent_entries.push_back(entry_of(i, copies[i - 1]));
                parent_copies.emplace_back(auth_key(i), copies[i - 1]);
                if (i <= stay) staying.push_back(auth_key(i));
            }
            const auto parent_statement =
                must(SealStatement::create(relvo_core::test::id_of(parent_state), parent_entries));
            const auto parent = must(GroupRecord::new_at(
                parent_state, signed_by(parent_statement, signers), parent_copies));

            // The staying entries and copies are taken from the parent unchanged, as a real change
            // must carry them over. With `stay` 0 both ranges are empty and only the added member
            // follows.
            std::vector<SealEntry> entries(parent_entries.begin(), parent_entries.begin() + stay);
            Recipients successor(parent_copies.begin(), parent_copies.begin() + stay);
            if (adds) {
                // At most nine stay when one is added, so member 10 is never among them and the
                // key can't occur twice.
                entries.push_back(entry_of(10, copies[9]));
                successor.emplace_back(auth_key(10), copies[9]);
            }
            const auto statement =
                must(SealStatement::create(relvo_core::test::id_of(child_state), entries));
            const auto real =
                must(GroupRecord::new_at(child_state, signed_by(statement, signers), successor))
                    .to_bytes()
                    .size();
            // Asked of the parent's record, which knows the stayers' copies but not the added one.
            // The size therefore has to come from the staying keys, whether one is added, and the
            // number of signers.
            const auto bound = must(parent.successor_bound(staying, adds, kSigners, group, rng));
            // The bound must never fall below the real size. The check after it allows at most 2 *
            // 8 = 16 bytes more.
            EXPECT_GE(bound, real) << k << " recipients, adds " << adds;
            // Not loose by more than the DER signatures' slack and the
            // added copy's room for a longer password (here all of it).
            EXPECT_LE(bound, real + kSigners * 8) << k << " recipients, adds " << adds;
        }
    }

    const auto parent = sealing_at(state_of(3), {1, 2});
    const auto record = must(
        GroupRecord::new_at(parent.state, signed_by(parent.statement, {1, 2}), parent.recipients));
    // Member 3 is in the state but has no copy in this record, so there is no size to count for
    // it. The call fails instead of leaving it out of the sum.
    const std::vector<relvo_core::member::KeyBytes> stranger{auth_key(3)};
    EXPECT_EQ(error_of(record.successor_bound(stranger, false, 2, group, rng)),
              R"(State("a staying recipient the record doesn't name"))");
}

}  // namespace
