/*
 * Tests the checks that tie a certified state to its certificate, publication records and key
 * share, along with its stored CBOR form and the wiping of buffers that held the share. The
 * builders start from one state and derive a matching certificate, share and record list from it;
 * ActiveArgs bundles them, so a test copies base(), changes a detail and reads the refusal. Most
 * refusals are compared as whole texts, so a new wording or another order of checks shows up here.
 * The list of wiped addresses and the allocator's observer are global, and the wiping test sets
 * them up itself.
 */
#include "pelu_types/types/active_certified_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "certified_fixtures.hpp"
#include "domain_test_util.hpp"
#include "pelu_types/p256_ecdsa.hpp"
#include "pelu_types/types/founding.hpp"
#include "pelu_types/types/stored_keyshare.hpp"
#include "pelu_types/types/wire/active_certified_state.hpp"
#include "pelu_types/wallet_chain_code.hpp"
#include "test_util.hpp"

namespace pelu_types::types::certified_state {
// A failing comparison must not print the stored key share.
inline void PrintTo(const ActiveCertifiedState& s, std::ostream* os) {
    *os << "ActiveCertifiedState(" << s.active_state_id().debug_string() << ")";
}
}  // namespace pelu_types::types::certified_state

namespace {

using namespace pelu_types;
using namespace pelu_types::types::certified_state;
using namespace pelu_types::types::stored_certified_state;
using crypto::ByteArray;
using crypto::Bytes;
using crypto::SecretBytes;
using pelu_types::test::auth_key;
using pelu_types::test::bstr;
using pelu_types::test::cat;
using pelu_types::test::error_text;
using pelu_types::test::fill32;
using pelu_types::test::must;
using pelu_types::test::p256_key;
using pelu_types::test::StateArgs;
using pelu_types::test::tstr;
using types::keyshare::KeyShare;
using types::share_rank::ShareRank;
using types::stored_keyshare::StoredKeySharePayload;

// Goes both into the commitment made by capsule_head and into the share made by share_for; the two
// match only because they use this same value.
const ByteArray<32> kWalletChainCode = fill32(0x5c);

// ---- a committed head: state, certificate and the owner's key share ------------------

// Members 1..3 of a capsule state, ranks 0, 1, 1 in auth-key order, each with
// its package entry; the state commits to kWalletChainCode when asked.
ChildPublicState capsule_head(bool with_wallet = true) {
    StateArgs a = test::capsule_state_args(3);
    std::vector<ByteArray<33>> keys;
    for (const auto& p : a.participants) keys.push_back(p.auth_key());
    // Sorting brings the smallest auth key to the front. Its member gets rank 0 and the other two
    // rank 1, whichever of the numbers 1 to 3 it has.
    std::sort(keys.begin(), keys.end());
    a.participants.clear();
    a.package_entries.clear();
    for (std::uint32_t i = 1; i <= 3; ++i) {
        const auto rank = static_cast<std::uint8_t>(auth_key(i) == keys[0] ? 0 : 1);
        a.participants.push_back(test::capsule_member(i, rank));
        // The entry is made from the member just added, so that the two agree on its details.
        a.package_entries.push_back(test::entry_for(a.participants.back()));
    }
    auto state = must(a.build());
    if (!with_wallet) return state;
    // The commitment covers the epoch and the parent id of the state, so the state is built first
    // and the commitments are attached afterwards.
    const auto commitment = wallet_chain_code::wallet_cc_commitment_v1(
        state.group_epoch(), state.parent_state_id().bytes(), kWalletChainCode);
    // WalletCommitments::create demands a valid compressed secp256k1 point, so a plain fill
    // pattern would not do here.
    ByteArray<33> seed{};
    const auto seed_bytes = test::capsule_key(77);
    std::copy(seed_bytes.begin(), seed_bytes.end(), seed.begin());
    return std::move(state).with_wallet_commitments(
        must(wallet_chain_code::WalletCommitments::create(commitment, seed)));
}

// A reconfigure certificate attested by the holder of P-256 key 7.
SuccessorCertificate certify(const ChildPublicState& state) {
    // The first certificate has no attestation and exists only to yield the message to sign. The
    // second one covers the same state and carries the signature over that message.
    const Bytes message =
        must(must(SuccessorCertificate::create(state, {})).attestation_signing_message());
    return must(SuccessorCertificate::create(
        state,
        {ThresholdAttestation{auth_key(7), p256_ecdsa::sign_low_s_der(p256_key(7), message)}}));
}

// The share of the member at `owner` (in the state's order) that matches the
// state in every respect.
KeyShare share_for(const ChildPublicState& state, std::size_t owner = 0) {
    // Roster and ranks are filled in one loop in the state's own order, since the check compares
    // them with the state as ordered lists.
    std::vector<ByteArray<33>> roster;
    std::vector<cbor::RankEntry> ranks;
    for (const auto& p : state.participants()) {
        roster.push_back(p.auth_key());
        ranks.push_back({p.auth_key(), ShareRank(p.rank())});
    }
    // The six bytes differ, 0x90 to 0x95, so that a reordered or shortened party shows up when
    // shares are compared after a round trip.
    SecretBytes party(6);
    for (std::size_t i = 0; i < party.size(); ++i) party[i] = static_cast<std::uint8_t>(0x90 + i);
    KeyShare share =
        must(KeyShare::new_with_party_ranks(std::move(party), roster[owner], state.threshold(),
                                            static_cast<std::uint16_t>(roster.size()), fill32(0x47),
                                            state.chain_code(), roster, ranks));
    // Only a rank-0 share for a committing state gets the chain code. A rank-0 share that lacks
    // it, or has it for a state without a commitment, is refused, as the mismatch cases below
    // show.
    if (share.rank.value == 0 && state.wallet_cc_commitment())
        share = must(
            std::move(share).with_wallet_chain_code(crypto::SecretArray<32>(kWalletChainCode)));
    // The constructor call above takes no epoch, so it is set here; with another value the share
    // would be refused for this state.
    share.group_epoch = state.group_epoch();
    return share;
}

// The payload holds the serialized share. Nothing here compares it with a state; that happens when
// load_key_share reads it.
StoredKeySharePayload payload_of(const KeyShare& share) {
    return StoredKeySharePayload(must(share.to_bytes()));
}

// One record per package entry of the state, in entry order.
std::vector<PackagePublicationRecord> records_for(const ChildPublicState& state) {
    // The key joins the state id with the member's identity, so the same member under another
    // state has another package key.
    const StateId id = must(state.state_id());
    std::vector<PackagePublicationRecord> out;
    for (const auto& e : state.package_entries())
        out.push_back({PackageKey{id, e.logical_identity_id()}, e.package_hash(), false});
    return out;
}

// The eight arguments of ActiveCertifiedState::create, so a test can change one.
struct ActiveArgs {
    // The order of these members matters: they are initialized from top to bottom, and the id,
    // certificate, share and records are all derived from state, which therefore has to come
    // first.
    ChildPublicState state = capsule_head();
    StateId active_state_id = must(state.state_id());
    // Differs from the active id on purpose; create accepts that and keeps the value.
    StateId newest_seen_state_id{fill32(0xee)};
    SuccessorCertificate certificate = certify(state);
    KeyShare share = share_for(state);
    std::vector<PackagePublicationRecord> records = records_for(state);
    std::optional<FatalForkState> fork;
    std::optional<std::string> recovery_key_reference;

    ActiveArgs() = default;
    // Written out because the share is copied through clone(). A member added to the struct has to
    // be added here too, or a copy would start with that member's default instead of the source's
    // value.
    ActiveArgs(const ActiveArgs& o)
        : state(o.state),
          active_state_id(o.active_state_id),
          newest_seen_state_id(o.newest_seen_state_id),
          certificate(o.certificate),
          share(o.share.clone()),
          records(o.records),
          fork(o.fork),
          recovery_key_reference(o.recovery_key_reference) {}

    // Serializes the share anew and changes none of the arguments, so a test can build twice from
    // one object.
    error::Result<ActiveCertifiedState> build() const {
        return ActiveCertifiedState::create(payload_of(share), active_state_id,
                                            newest_seen_state_id, state, certificate, records, fork,
                                            recovery_key_reference);
    }
};

// Built once, on first use, and shared by the tests. It is handed out as const, so a test that
// wants a change has to copy it first.
const ActiveArgs& base() {
    static const ActiveArgs args;
    return args;
}

// ---- a founding head without packages ---------------------------------------------

// Founders 1..3, all live and self-held: a state that commits to no package.
ActiveArgs founding_without_packages() {
    std::vector<FoundingDkgTranscriptParticipantV1> ps;
    // Each founder has two keys, number i and number 100 + i. The second one signs the transcript
    // digest further down.
    for (std::uint32_t i = 1; i <= 3; ++i)
        ps.push_back(must(FoundingDkgTranscriptParticipantV1::create(
            auth_key(i), auth_key(100 + i), Bytes{1, 2, 3, static_cast<std::uint8_t>(i)}, 0)));
    auto transcript = must(FoundingDkgTranscriptV1::create(2, std::move(ps)));
    std::vector<FoundingCerteqCertificateV1> certs;
    for (const auto& p : transcript.participants()) {
        // The transcript has its own order of participants, so the number behind each auth key is
        // searched for; it gives the matching signing key 100 + i.
        std::uint8_t i = 1;
        while (auth_key(i) != p.auth_key()) ++i;
        certs.push_back(must(FoundingCerteqCertificateV1::create(
            p.auth_key(), p256_ecdsa::sign_low_s_der(p256_key(static_cast<std::uint8_t>(100 + i)),
                                                     transcript.certeq_signing_digest()))));
    }
    // Only the first two of the three founders, in the transcript's order, are named as
    // contributors.
    auto contributors = transcript.participant_auth_keys();
    contributors.resize(2);
    auto proof =
        must(FoundingDkgProofV1::create(transcript, std::move(certs), std::move(contributors)));

    StateArgs a;
    a.group_epoch = 1;
    a.package_construction_id = "none-all-live-v1";
    for (std::uint32_t i = 1; i <= 3; ++i)
        a.participants.push_back(must(ChildParticipant::create(
            auth_key(i), std::string(kSelfHeldRecoveryKeyType), test::as_bytes(auth_key(i)), 0,
            MembershipKind::New, fill32(static_cast<std::uint8_t>(0x40 + i)))));
    // The founding context repeats the transcript's keys and hash, which ties the state to the
    // proof built above.
    auto state = must(a.build()).with_founding_context_field(must(FoundingContextV1::create(
        transcript.participant_auth_keys(), transcript.certeq_transcript_hash())));

    // The defaults belong to a capsule head, so everything derived from the state is replaced
    // here. The id is taken only now, after the founding context has been added.
    ActiveArgs out;
    out.state = state;
    out.active_state_id = must(state.state_id());
    out.certificate = must(SuccessorCertificate::create_founding(state, std::move(proof), {}));
    out.share = share_for(state);
    out.records = {};
    return out;
}

// ---- create ------------------------------------------------------------------------

TEST(ActiveCertifiedState, RecordsInAnyOrderAndUncheckedFieldsKept) {
    // The records are reversed and one is marked as stored, which create has to accept, since its
    // rules concern keys, hashes and coverage. The reversed order must come back as given.
    ActiveArgs a = base();
    std::reverse(a.records.begin(), a.records.end());
    a.records[0].durably_stored_locally = true;
    // The last two ids stand in descending order, 3 before 2, so sorting them on the way through
    // would be noticed.
    a.fork = FatalForkState{StateId(fill32(1)), {StateId(fill32(3)), StateId(fill32(2))}};
    a.recovery_key_reference = "keychain:recovery/7";
    auto s = a.build();
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->publication_records(), a.records);
    EXPECT_EQ(s->newest_seen_state_id(), a.newest_seen_state_id);
    EXPECT_EQ(s->fatal_fork_state(), a.fork);
    EXPECT_EQ(s->recovery_key_reference(), a.recovery_key_reference);

    // A state with no package entries takes no records, and refuses one.
    ActiveArgs f = founding_without_packages();
    ASSERT_TRUE(f.build()) << f.build().error().to_string();
    // Both halves of this key are real, the state's id and a member's identity, yet the state has
    // no package entry for them.
    const PackageKey stray{f.active_state_id, f.state.participants()[0].logical_identity_id()};
    f.records = {{stray, fill32(9), true}};
    EXPECT_EQ(error_text(f.build()),
              "validation error (publication_records): publication record refers to a package not "
              "committed by "
              "child_public_state (expected committed package key, got " +
                  stray.debug_string() + ")");
}

// Each block breaks one rule for the record list: unique keys, keys known to the state, matching
// hashes and full coverage. The expected texts also fix which package key or hash the error names.
TEST(ActiveCertifiedState, PublicationRecordErrors) {
    const auto& b = base();
    const auto& entries = b.state.package_entries();
    const std::string prefix = "validation error (publication_records): ";

    {  // The same key twice, even with the same hash.
        ActiveArgs a = b;
        // Four records now face three entries, so the count is wrong as well; the expected text
        // shows that the duplicate is reported first. The hash appears twice in it because both
        // copies have the same one.
        a.records.push_back(a.records[1]);
        const std::string hash = hex_prefix(entries[1].package_hash());
        EXPECT_EQ(error_text(a.build()), prefix +
                                             "publication records must be unique by canonical "
                                             "package key (expected unique package keys, "
                                             "got duplicate key " +
                                             a.records[1].package_key.debug_string() +
                                             " with hashes " + hash + " and " + hash + ")");
    }
    {  // A record of another state, although identity and hash match an entry.
        ActiveArgs a = b;
        // Identity and hash still fit an entry, so the state id in the key is the only thing that
        // can give the record away.
        a.records[0].package_key.child_state_id = StateId(fill32(0x99));
        EXPECT_EQ(error_text(a.build()), prefix +
                                             "publication record refers to a package not committed "
                                             "by child_public_state (expected "
                                             "committed package key, got " +
                                             a.records[0].package_key.debug_string() + ")");
    }
    {
        ActiveArgs a = b;
        // The error prints the first four bytes of a hash, hence 0f0f0f0f for a 32-byte fill.
        a.records[2].package_hash = fill32(0x0f);
        EXPECT_EQ(
            error_text(a.build()),
            prefix +
                "publication record hash does not match the certified package manifest (expected " +
                hex_prefix(entries[2].package_hash()) + ", got 0f0f0f0f)");
    }
    {  // Coverage: every record but that of the second key in key order.
        ActiveArgs a = b;
        // The error names the first missing key in key order, which need not be the order of the
        // entries. The keys are sorted here to know which one that is: with keys[1] alone gone, it
        // is keys[1].
        std::vector<PackageKey> keys;
        for (const auto& r : a.records) keys.push_back(r.package_key);
        std::sort(keys.begin(), keys.end());
        std::erase_if(a.records, [&](const auto& r) { return r.package_key == keys[1]; });
        EXPECT_EQ(error_text(a.build()), prefix +
                                             "publication records must cover exactly the certified "
                                             "package manifest (expected 3 package "
                                             "records, got 2 package records; missing " +
                                             keys[1].debug_string() + ")");
        // Now all three are missing and the lowest key is the one named. An empty list is
        // therefore a coverage error and not a special case.
        a.records.clear();
        EXPECT_EQ(error_text(a.build()), prefix +
                                             "publication records must cover exactly the certified "
                                             "package manifest (expected 3 package "
                                             "records, got 0 package records; missing " +
                                             keys[0].debug_string() + ")");
    }
}

TEST(ActiveCertifiedState, StateIdMustMatchStateAndCertificate) {
    const auto& b = base();
    const std::string computed = b.active_state_id.debug_string();
    ActiveArgs a = b;
    // The printed id shows four bytes, so the fill of 0x12 appears as 12121212.
    a.active_state_id = StateId(fill32(0x12));
    EXPECT_EQ(error_text(a.build()),
              "validation error (active_state_id): active_state_id must match child_public_state "
              "and certificate "
              "(expected " +
                  computed + ", got StateId(12121212))");

    // The id matches the state, the certificate certifies another one.
    ActiveArgs other = b;
    // The state without wallet commitments has another id, so its certificate does not fit.
    // Expected and got are the same text here, because the message prints the state's id and the
    // given active id, and those two do agree.
    other.certificate = certify(capsule_head(false));
    EXPECT_EQ(error_text(other.build()),
              "validation error (active_state_id): active_state_id must match child_public_state "
              "and certificate "
              "(expected " +
                  computed + ", got " + computed + ")");
}

// ---- stored form --------------------------------------------------------------------

Bytes bytes_of(const StoredCertifiedStatePayload& p) {
    return Bytes(p.bytes().begin(), p.bytes().end());
}

// Each call puts a fresh copy of the bytes into a payload of its own, so a test can load the same
// vector again after editing it.
error::Result<ActiveCertifiedState> load(const Bytes& bytes) {
    return StoredCertifiedStatePayload(SecretBytes(bytes)).load_active_state();
}

// Follows a state all the way: active state, pending state, storage payload, raw bytes, payload
// again, active state. The bytes must stay the same at each stage, and the direct serialization
// serves as the reference.
TEST(StoredCertifiedState, ThroughTheStoreAndBack) {
    ActiveArgs a = base();
    // Swapped so that the records are out of entry order; a store that sorted them would fail the
    // comparison below.
    std::swap(a.records[0], a.records[2]);
    a.records[1].durably_stored_locally = true;
    a.fork = FatalForkState{StateId(fill32(1)), {StateId(fill32(3)), StateId(fill32(2))}};
    a.recovery_key_reference = "ref-\u00e9";
    const ActiveCertifiedState original = must(a.build());
    const Bytes direct = bytes_of(must(original.to_storage_payload()));

    // Works on a clone, since the original is still needed for the comparison at the end.
    auto pending = PendingCertifiedState::from_active_state(original.clone());
    ASSERT_TRUE(pending) << pending.error().to_string();
    EXPECT_EQ(Bytes(pending->bytes().begin(), pending->bytes().end()), direct);
    StoredCertifiedStatePayload payload = std::move(*pending).into_storage_payload();
    // Reading the source after the move is intended: handing the bytes on has to leave the old
    // holder empty, so that only one holder of the key share remains.
    EXPECT_TRUE(pending->bytes().empty());
    SecretBytes on_disk = std::move(payload).into_local_storage_bytes();
    EXPECT_TRUE(payload.bytes().empty());

    const StoredCertifiedStatePayload read_back(std::move(on_disk));
    auto loaded = read_back.load_active_state();
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    // Equality alone could miss a change in the written form, so the loaded state is also
    // serialized again and compared byte for byte.
    EXPECT_EQ(*loaded, original);
    EXPECT_EQ(loaded->publication_records(), a.records);  // the order given is kept
    EXPECT_EQ(bytes_of(must(loaded->to_storage_payload())), direct);
    EXPECT_EQ(bytes_of(read_back), direct);  // loading leaves the payload alone

    auto share = loaded->load_key_share();
    ASSERT_TRUE(share) << share.error().to_string();
    EXPECT_TRUE(*share == a.share);  // compared, never printed

    // Without a fork record and a recovery reference both keys are written as null.
    ActiveArgs bare = base();
    const Bytes plain = bytes_of(must(must(bare.build()).to_storage_payload()));
    // In CBOR 0xa8 opens a map of eight pairs, so both optional fields are counted even when they
    // have no value.
    EXPECT_EQ(plain[0], 0xa8);
    // 0xf6 is CBOR's null. The two fields are the last of the map, which is why the end of the
    // buffer is compared.
    const Bytes tail =
        cat(tstr("fatal_fork_state"), Bytes{0xf6}, tstr("recovery_key_reference"), Bytes{0xf6});
    ASSERT_GT(plain.size(), tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(),
                           plain.end() - static_cast<std::ptrdiff_t>(tail.size())));
    EXPECT_EQ(must(load(plain)), must(bare.build()));
}

// The three refused strings break UTF-8 in different ways: 0xff occurs in no UTF-8 text, 0xc3
// opens a two-byte character that never ends, and ed a0 80 encodes a surrogate, which UTF-8
// forbids.
TEST(StoredCertifiedState, RecoveryReferenceThatIsNoTextIsRefusedUpFront) {
    // The stored form writes the reference as a CBOR text string, which its
    // reader accepts only as UTF-8: a state holding other bytes would be
    // stored and then never load again.
    for (const std::string& bad :
         {std::string("ref-\xff"), std::string("\xc3"), std::string("\xed\xa0\x80")}) {
        ActiveArgs a = base();
        a.recovery_key_reference = bad;
        EXPECT_EQ(error_text(a.build()),
                  "validation error (recovery_key_reference): recovery_key_reference must be "
                  "valid UTF-8 text (expected UTF-8 text, got invalid UTF-8)");
    }
    ActiveArgs a = base();
    // Valid text with a two-byte and a four-byte character has to pass and come back unchanged, so
    // the check is not limited to ASCII.
    a.recovery_key_reference = "k\u00e9y\U0001F511";
    const ActiveCertifiedState s = must(a.build());
    auto back = must(s.to_storage_payload()).load_active_state();
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->recovery_key_reference(), a.recovery_key_reference);
}

// Writes the expected record field by field, so that a changed key name, key order or value type
// fails here. States already stored in the old form would no longer load after such a change.
TEST(StoredCertifiedState, PublicationRecordForm) {
    const PackagePublicationRecord r{
        PackageKey{StateId(fill32(0x01)), LogicalIdentityId(fill32(0x02))}, fill32(0x20), true};
    crypto::WipingVector expected;
    cbor::Writer w(expected);
    w.put_map_head(3);
    w.put_text("package_key");
    w.put_map_head(2);
    w.put_text("child_state_id");
    w.put_bytes(fill32(0x01));
    w.put_text("logical_identity_id");
    w.put_bytes(fill32(0x02));
    w.put_text("package_hash");
    w.put_byte_list(fill32(0x20));  // an array of 32 integers, not a byte string
    w.put_text("durably_stored_locally");
    w.put_bool(true);
    EXPECT_EQ(must(cbor::cbor_to_vec(r)), Bytes(expected.begin(), expected.end()));
}

// Finds `needle` in `hay` from `from` on.
std::size_t find(const Bytes& hay, const Bytes& needle, std::size_t from = 0) {
    // A miss marks the test as failed but does not stop it; the result is then the size of hay.
    auto at = std::search(hay.begin() + static_cast<std::ptrdiff_t>(from), hay.end(),
                          needle.begin(), needle.end());
    EXPECT_NE(at, hay.end());
    return static_cast<std::size_t>(at - hay.begin());
}

// Edits good bytes in several ways and expects each to be refused. Some edits fail in the decoder;
// others decode well and are caught only because writing the result again gives different bytes.
TEST(StoredCertifiedState, OnlyTheWritersBytesLoad) {
    const ActiveCertifiedState s = must(base().build());
    const Bytes good = bytes_of(must(s.to_storage_payload()));
    const std::string decode =
        "serialization error (deserialize, cbor): failed to decode active certified state: ";
    const std::string not_canonical =
        "validation error (active_certified_state): active certified state is not canonically "
        "encoded (expected "
        "canonical CBOR encoding, got non-canonical encoding)";

    Bytes trailing = good;
    trailing.push_back(0x00);
    EXPECT_EQ(error_text(load(trailing)), decode + "trailing bytes");

    Bytes extra_top = good;
    // Raising the map head from eight pairs to nine makes the appended pair part of the map.
    // Without that it would be refused as trailing bytes, like the case above.
    extra_top[0] = 0xa9;
    extra_top = cat(extra_top, tstr("extra"), Bytes{0x00});
    EXPECT_EQ(
        error_text(load(extra_top)),
        decode +
            "unknown field `extra`, expected one of `stored_keyshare_payload`, `active_state_id`, "
            "`newest_seen_state_id`, `child_public_state`, `successor_certificate`, "
            "`publication_records`, "
            "`fatal_fork_state`, `recovery_key_reference`");

    // A publication record with a key of its own: read (and skipped), then
    // refused by the comparison with the writer's bytes.
    Bytes extra_record = good;
    // 0xa3 opens a map of three pairs; together with the key that follows, it finds the first
    // publication record. The head becomes 0xa4 to make room for a fourth pair.
    const std::size_t record = find(extra_record, cat(Bytes{0xa3}, tstr("package_key")));
    extra_record[record] = 0xa4;
    const std::size_t flag = find(extra_record, tstr("durably_stored_locally"), record);
    // Skips one head byte, the 22 characters of the key and the one-byte boolean, which is the end
    // of the record. The new pair goes in there.
    const auto after = extra_record.begin() + static_cast<std::ptrdiff_t>(flag + 1 + 22 + 1);
    const Bytes entry = cat(tstr("note"), Bytes{0x01});
    extra_record.insert(after, entry.begin(), entry.end());
    EXPECT_EQ(error_text(load(extra_record)), not_canonical);

    // The package hash as a byte string is read, then refused the same way.
    Bytes hash_as_bstr = good;
    // The key takes 13 bytes, one head byte and 12 characters, so this offset is that of the
    // value.
    const std::size_t hash_at = find(hash_as_bstr, tstr("package_hash"), record) + 13;
    // 0x98 opens an array whose length is in the next byte, and 0x20 is 32: the hash is stored as
    // a list of integers.
    ASSERT_EQ(hash_as_bstr[hash_at], 0x98);
    ASSERT_EQ(hash_as_bstr[hash_at + 1], 0x20);
    Bytes hash(32);
    std::size_t at = hash_at + 2;
    for (auto& h : hash) {
        // CBOR writes integers below 24 in one byte and those from 24 to 255 as 0x18 and the
        // value. So 0x17 is read directly, while for 18 20 the first byte is skipped. The value
        // 0x18 itself is written 18 18 and comes out right as well.
        if (hash_as_bstr[at] == 0x18) ++at;
        h = hash_as_bstr[at++];
    }
    // The loop has left at just behind the array, so this removes the whole list, head included,
    // before the byte string takes its place.
    hash_as_bstr.erase(hash_as_bstr.begin() + static_cast<std::ptrdiff_t>(hash_at),
                       hash_as_bstr.begin() + static_cast<std::ptrdiff_t>(at));
    const Bytes as_bstr = bstr(hash);
    hash_as_bstr.insert(hash_as_bstr.begin() + static_cast<std::ptrdiff_t>(hash_at),
                        as_bstr.begin(), as_bstr.end());
    EXPECT_EQ(error_text(load(hash_as_bstr)), not_canonical);

    // The untouched bytes still load, so the refusals above come from the edits.
    EXPECT_TRUE(load(good));
}

TEST(StoredCertifiedState, LoadingRerunsTheChecksOfCreate) {
    // The writer's form of a state whose records no longer cover the manifest.
    const ActiveCertifiedState s = must(base().build());
    // Filling the wire structure directly goes around create, which would refuse such a state.
    // That yields well-formed canonical bytes with wrong content.
    ActiveCertifiedStateRepr repr{SecretBytes(s.stored_keyshare_payload().bytes()),
                                  s.active_state_id(),
                                  s.newest_seen_state_id(),
                                  {s.child_public_state()},
                                  {s.successor_certificate()},
                                  s.publication_records(),
                                  std::nullopt,
                                  std::nullopt};
    repr.publication_records.pop_back();
    const SecretBytes edited = must(cbor::cbor_to_secret(repr));
    auto loaded = StoredCertifiedStatePayload(edited.clone()).load_active_state();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().validation_context()->message,
              "publication records must cover exactly the certified package manifest");

    // The full records are put back so that the wrong id is the only thing left to complain about.
    repr.publication_records = s.publication_records();
    repr.active_state_id = StateId(fill32(0x12));
    EXPECT_EQ(StoredCertifiedStatePayload(must(cbor::cbor_to_secret(repr)))
                  .load_active_state()
                  .error()
                  .validation_context()
                  ->field,
              "active_state_id");
}

std::vector<const void*> g_wiped;
// Notes the address alone, since the buffer is about to be released. The addresses are later
// compared and not read through.
void record_wiped(const void* data, std::size_t) {
    g_wiped.push_back(data);
}
bool was_wiped(const void* data) {
    return std::find(g_wiped.begin(), g_wiped.end(), data) != g_wiped.end();
}

TEST(StoredCertifiedState, HoldersWipeTheirBytes) {
    // Every holder of the key share on the way to the store and back gives its
    // buffer back through the wiping allocator (which zeroes it first).
    const Bytes stored = bytes_of(must(must(base().build()).to_storage_payload()));
    // Declared outside the block so that the addresses outlive the holders and can be looked up
    // once those are gone.
    const void* pending_buffer = nullptr;
    const void* loaded_payload_buffer = nullptr;
    const void* failed_payload_buffer = nullptr;
    g_wiped.clear();
    // Installed before the block and removed after it, so the destructors at the closing brace
    // still run under the observer.
    crypto::detail::free_observer = &record_wiped;
    {
        auto pending = PendingCertifiedState::from_active_state(must(base().build()));
        pending_buffer = pending->bytes().data();
        // The temporary payload is gone after this statement; the loaded state keeps the share in
        // a buffer of its own, whose address is noted next.
        auto loaded = StoredCertifiedStatePayload(SecretBytes(stored)).load_active_state();
        loaded_payload_buffer = loaded->stored_keyshare_payload().bytes().data();
        // A state that create() refuses takes its payload down with it.
        ActiveArgs a = base();
        // One record short, so create refuses on coverage, although it has already been given the
        // payload.
        a.records.pop_back();
        StoredKeySharePayload payload = payload_of(a.share);
        // The address is taken before the move, because the payload is handed over to create
        // afterwards.
        failed_payload_buffer = payload.bytes().data();
        EXPECT_FALSE(ActiveCertifiedState::create(std::move(payload), a.active_state_id,
                                                  a.newest_seen_state_id, a.state, a.certificate,
                                                  a.records, std::nullopt, std::nullopt));
    }
    crypto::detail::free_observer = nullptr;
    EXPECT_TRUE(was_wiped(pending_buffer));
    EXPECT_TRUE(was_wiped(loaded_payload_buffer));
    EXPECT_TRUE(was_wiped(failed_payload_buffer));

    // The second part checks the content itself: the explicit wipe has to empty the payload and
    // leave zeros behind.
    StoredCertifiedStatePayload p = must(must(base().build()).to_storage_payload());
    const std::uint8_t* data = p.bytes().data();
    const std::size_t n = p.bytes().size();
    // Without this, the check for zeros would pass trivially on an empty buffer.
    ASSERT_GT(n, 0u);
    p.wipe();
    EXPECT_TRUE(p.bytes().empty());
    // Reads through the pointer taken before the wipe, so this relies on wipe keeping the
    // allocation and only setting the size to zero.
    EXPECT_TRUE(std::all_of(data, data + n, [](std::uint8_t b) { return b == 0; }));
}

// ---- the key share -------------------------------------------------------------------

std::string share_error(const KeyShare& share, const ChildPublicState& state) {
    // Calls the comparison directly, without storing the share first, so edited shares reach it
    // exactly as the test made them.
    auto r = validate_stored_key_share_matches_child_public_state(share, state);
    return r ? std::string("<ok>") : r.error().to_string();
}

// Spells bytes the way the error texts do, in decimal and separated by commas: 0x01 0xff gives [1,
// 255].
std::string byte_list_text(crypto::ByteView bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i)
        out += (i ? ", " : "") + std::to_string(bytes[i]);
    return out + "]";
}

// The share is checked when it is loaded, not when the state is created. The last two parts show
// it: create accepts a share of the wrong epoch and even bytes that are no share, and
// load_key_share then refuses both.
TEST(ActiveCertifiedState, LoadKeyShareProvesTheShareBelongsToTheState) {
    const ActiveCertifiedState s = must(base().build());
    auto share = s.load_key_share();
    ASSERT_TRUE(share) << share.error().to_string();
    EXPECT_TRUE(*share == base().share);
    EXPECT_TRUE(share->wallet_chain_code.has_value());

    // A rank-1 member carries no wallet chain code although the state commits to one.
    const auto& state = base().state;
    // The head has one member of rank 0 and two of rank 1, so the search ends at position 0 or 1.
    std::size_t rank1 = 0;
    while (state.participants()[rank1].rank() != 1) ++rank1;
    ActiveArgs a = base();
    a.share = share_for(state, rank1);
    EXPECT_FALSE(a.share.wallet_chain_code);
    EXPECT_TRUE(must(a.build()).load_key_share());

    // A share that does not belong: the stored bytes are read, then refused.
    a.share = share_for(state);
    // The state's epoch is 3, so the share now says 4, while everything else about it still fits.
    a.share.group_epoch += 1;
    EXPECT_EQ(
        error_text(must(a.build()).load_key_share()),
        "validation error (stored_keyshare_payload): stored key share group_epoch does not match "
        "child_public_state (expected 3, got 4) [party " +
            hex_prefix(a.share.own_auth_key) + "]");

    // Bytes that are no stored share at all: the reader's error, unchanged.
    ActiveArgs garbage = base();
    // 0xa0 is an empty CBOR map: well-formed, but without any field of a share, so the reader
    // stops at the first one it misses.
    auto broken = ActiveCertifiedState::create(
        StoredKeySharePayload(SecretBytes(Bytes{0xa0})), garbage.active_state_id,
        garbage.newest_seen_state_id, garbage.state, garbage.certificate, garbage.records,
        std::nullopt, std::nullopt);
    ASSERT_TRUE(broken);
    EXPECT_EQ(
        error_text(broken->load_key_share()),
        "serialization error (deserialize, cbor): failed to decode stored key share: missing field "
        "`party_bytes`");
}

// Several cases break more than one rule at once, and the error then shows which check runs first:
// roster before threshold, chain code and epoch; threshold before chain code; the wallet step
// before the epoch; epoch before party count; party count before ranks; ranks before the owner.
TEST(ActiveCertifiedState, KeyShareMismatchesInOrder) {
    const ChildPublicState& state = base().state;
    // Same members, threshold and epoch, but no wallet commitments, so a share made for the
    // committing state differs from it in the wallet step alone.
    const ChildPublicState unwalleted = capsule_head(false);
    const KeyShare good = share_for(state);
    const std::string party = " [party " + hex_prefix(good.own_auth_key) + "]";
    const std::string head = "validation error (stored_keyshare_payload): stored key share ";

    std::vector<ByteArray<33>> roster;
    for (const auto& p : state.participants()) roster.push_back(p.auth_key());
    // The two helpers below rebuild how the errors print key and rank lists, from the values the
    // test holds.
    auto keys_text = [](const std::vector<ByteArray<33>>& keys) {
        std::string out = "[";
        for (std::size_t i = 0; i < keys.size(); ++i)
            out += (i ? ", " : "") + byte_list_text(keys[i]);
        return out + "]";
    };
    auto ranks_text = [](const std::vector<cbor::RankEntry>& ranks) {
        std::string out = "[";
        for (std::size_t i = 0; i < ranks.size(); ++i)
            out += (i ? ", " : "") + std::string("(") + byte_list_text(ranks[i].auth_key) + ", " +
                   ranks[i].rank.debug_string() + ")";
        return out + "]";
    };

    // An empty error means that the text is put together in the loop, since it depends on the
    // share after the edit.
    struct Case {
        const char* name;
        std::function<void(KeyShare&)> edit;
        const ChildPublicState* state;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"matches", [](KeyShare&) {}, &state, "<ok>"},
        // One member more: the roster is compared before threshold, chain code and epoch.
        {"roster",
         [&](KeyShare& s) {
             s.auth_keys.push_back(auth_key(9));
             s.threshold = 3;
             s.chain_code.reset();
             s.group_epoch = 99;
         },
         &state,
         head + "auth-key roster does not match child_public_state (expected " + keys_text(roster) +
             ", got " + keys_text([&] {
                 auto r = roster;
                 r.push_back(auth_key(9));
                 return r;
             }()) +
             ")" + party},
        {"threshold before chain code",
         [](KeyShare& s) {
             s.threshold = 3;
             s.chain_code.reset();
         },
         &state, head + "threshold does not match child_public_state (expected 2, got 3)" + party},
        // The chain code derives the relay room's key: only a fingerprint of
        // it may appear in an error.
        {"chain code", [](KeyShare& s) { s.chain_code.reset(); }, &state,
         head + "chain_code does not match child_public_state (expected Some(" +
             types::keyshare::chain_code_fingerprint(*state.chain_code()) + "), got None)" +
             party},
        {"no wallet chain code for a committing state",
         [](KeyShare& s) {
             // The epoch is spoiled too, so this also shows that the wallet step comes before the
             // epoch check.
             s.wallet_chain_code.reset();
             s.group_epoch = 99;
         },
         &state,
         "validation error (stored_keyshare_payload): child_public_state commits a "
         "wallet_cc_commitment but the "
         "rank-0 stored key share carries no wallet_chain_code (expected rank-0 share carries cc_w "
         "for a "
         "wallet-carrying head, got absent)" +
             party},
        {"wallet chain code for a state without commitment", [](KeyShare&) {}, &unwalleted,
         "validation error (stored_keyshare_payload): stored key share carries a wallet_chain_code "
         "but "
         "child_public_state commits no wallet_cc_commitment (expected C_w(e) present on the head, "
         "got absent)" +
             party},
        {"wrong wallet chain code", [](KeyShare& s) { s.wallet_chain_code->data()[0] ^= 1; },
         &state,
         head +
             "wallet_chain_code does not open the child_public_state wallet_cc_commitment "
             "(expected H(epoch "
             "\u2016 parent_state_id \u2016 cc_w) == C_w(e), got mismatch)" +
             party},
        {"epoch before party count",
         [](KeyShare& s) {
             // Three faults at once: the expected text names the epoch, so the party count and the
             // missing ranks have not been looked at yet.
             s.group_epoch = 4;
             s.total_parties = 4;
             s.party_ranks.reset();
         },
         &state,
         head + "group_epoch does not match child_public_state (expected 3, got 4)" + party},
        {"party count before ranks",
         [](KeyShare& s) {
             s.total_parties = 4;
             s.party_ranks.reset();
         },
         &state,
         head + "party count does not match child_public_state (expected 3, got 4)" + party},
        {"no party ranks", [](KeyShare& s) { s.party_ranks.reset(); }, &state,
         head +
             "must carry explicit certified party_ranks (expected exact child topology, got "
             "missing "
             "party_ranks)" +
             party},
        {"party ranks differ",
         [](KeyShare& s) {
             // Only the list is changed; the share's own rank stays 0 and its chain code still
             // opens the commitment, so the wallet step passes. The foreign owner set next would
             // be refused as well, but the ranks are compared before it.
             for (auto& e : *s.party_ranks) e.rank = ShareRank(0);
             s.own_auth_key = auth_key(9);
         },
         &state, ""},  // filled below
        {"owner not a member", [](KeyShare& s) { s.own_auth_key = auth_key(9); }, &state,
         head +
             "owner is not present in child_public_state (expected own_auth_key present in child "
             "roster, got "
             "absent) [party " +
             hex_prefix(auth_key(9)) + "]"},
    };
    for (const auto& c : cases) {
        // Each case starts from a new clone, so the edits do not add up from one case to the next.
        KeyShare s = good.clone();
        c.edit(s);
        std::string expected = c.error;
        if (expected.empty()) {
            std::vector<cbor::RankEntry> want;
            for (const auto& p : state.participants())
                want.push_back({p.auth_key(), ShareRank(p.rank())});
            // The ranks on the got side come from the edited share, and the party label is that of
            // key 9, the owner the edit has put in.
            expected = head + "party_ranks do not match child_public_state (expected " +
                       ranks_text(want) + ", got " + ranks_text(*s.party_ranks) + ") [party " +
                       hex_prefix(auth_key(9)) + "]";
        }
        EXPECT_EQ(share_error(s, *c.state), expected) << c.name;
    }

    // A rank-1 share skips the wallet step whatever it carries.
    std::size_t rank1 = 0;
    while (state.participants()[rank1].rank() != 1) ++rank1;
    // The chain code given here differs from the committed one, and one of the two states has no
    // commitment at all. A rank-0 share would be refused in both cases; rank 1 passes in both.
    KeyShare carrying = share_for(state, rank1);
    carrying.wallet_chain_code.emplace(crypto::SecretArray<32>(fill32(0x01)));
    EXPECT_EQ(share_error(carrying, unwalleted), "<ok>");
    EXPECT_EQ(share_error(carrying, state), "<ok>");
}

}  // namespace
