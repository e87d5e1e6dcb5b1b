// What a reconfiguration checks of its inputs before it starts: attestation
// signatures, the parent roster's recovery keys, the parent with this
// device's share, and the wallet seed material a rank-zero member brings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelu_propagation/certified_edge/parent_state.hpp"
#include "pelu_sessions/sessions/reconfigure_group/active_state.hpp"
#include "pelu_sessions/sessions/reconfigure_group/input_validators.hpp"
#include "pelu_types/p256_ecdsa.hpp"
#include "pelu_types/types/identifiers.hpp"
#include "reconfigure_fixture.hpp"
#include "recovery_fixture.hpp"

namespace pelu_sessions::test::reconfigure {
namespace {

using namespace sessions::reconfigure_group;
using pelu_types::error::ValidationContext;
namespace wcc = pelu_types::wallet_chain_code;

// One signature is made, then rewritten in ways that keep or break its bytes; the parser must take
// the signer's own encoding and refuse each rewrite with the same error.
TEST(AttestationSignature, OnlyTheCanonicalLowSDerFormParses) {
    const auto signers = members(1, 31);
    const auto& signer = signers[0];
    const crypto::Bytes message{1, 2, 3};
    const auto der = pelu_types::p256_ecdsa::sign_low_s_der(signer.key, message);
    auto parsed = parse_canonical_attestation_signature(signer.auth_key, der, "attestations");
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(crypto::p256::verify(signer.key.public_key(), message, *parsed));

    auto high_s = *parsed;
    // For an ECDSA signature (r, s) over a group of order n, (r, n - s) verifies for the same
    // message and key. Without a rule on s, anyone could turn one attestation into a second one
    // with different bytes.
    high_s.s = order_minus(parsed->s);
    // The same signature, valid, only in its other form.
    ASSERT_FALSE(high_s.is_low_s());
    // This shows that the refusal below is about the form alone, since the signature itself still
    // holds.
    ASSERT_TRUE(crypto::p256::verify(signer.key.public_key(), message, high_s));
    // The SEQUENCE length in the long form where the short one fits.
    auto long_length = der;
    // Byte 0 is the SEQUENCE tag and byte 1 its length. Putting 0x81 between them turns the old
    // length into the single byte of a long-form length, so 30 46 becomes 30 81 46. DER demands
    // the short form for lengths under 128, and a P-256 signature body always fits it.
    long_length.insert(long_length.begin() + 1, 0x81);
    auto trailing = der;
    // The SEQUENCE length is left as it was, so the extra byte lies outside the structure. A
    // parser that stopped at the end of the SEQUENCE would miss it.
    trailing.push_back(0);
    // The field is the name the caller passes as the last argument, here another one than in the
    // accepted call above. One message covers all the malformed inputs, so the error doesn't tell
    // which rule was broken.
    const ValidationContext refusal{
        "successor_certificate", "attestation signature is not canonical low-S DER",
        cs::hex_prefix(signer.auth_key), "canonical low-S DER-encoded P-256 ECDSA signature",
        "malformed, non-canonical, or high-S DER"};
    // The last entry begins like a SEQUENCE but is inconsistent: 0x30 as a length promises 48
    // bytes, while 68 follow.
    for (const auto& bad :
         {high_s.to_der(), long_length, trailing, crypto::Bytes{}, crypto::Bytes(70, 0x30)}) {
        EXPECT_EQ(fields_of(parse_canonical_attestation_signature(signer.auth_key, bad,
                                                                  "successor_certificate")),
                  refusal);
    }
}

// The map gives, for each logical identity of the parent, the recovery key fingerprint that a
// preserved child member has to show. For self-held members that is the split-partial fingerprint,
// not the one stored in the parent.
TEST(ParentFingerprintMap, MembersWithoutRecoveryKeysContinueAsSplitPartialMembers) {
    const auto& g = keygen_group();
    const auto& roster = g.shares[0].auth_keys;
    const auto founding = group_state(g);
    // The same group with only the construction changed. Its participants supply the expected
    // fingerprints without going through the map function.
    const auto split_partial =
        group_state(g, options([](StateOptions& o) {
                        o.construction = cs::PackageConstructionId::SplitPartialSecp256k1V1;
                    }));
    const auto map = parent_recovery_key_fingerprint_map(roster, founding.participants());
    ASSERT_TRUE(map) << map.error().to_string();
    ASSERT_EQ(map->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& self_held = founding.participants()[i];
        const auto& continued = split_partial.participants()[i];
        EXPECT_EQ(map->at(self_held.logical_identity_id()), continued.recovery_key_fingerprint());
        // The equality above would prove nothing if both constructions led to the same
        // fingerprint, so the two must also differ.
        EXPECT_NE(map->at(self_held.logical_identity_id()), self_held.recovery_key_fingerprint());
    }
    // A member with a recovery key of its own keeps its fingerprint.
    const auto m = members(1, 41);
    // The capsule key type stands for the other branch: the participant brings real recovery data,
    // so nothing is substituted.
    const auto capsule = must(cs::ChildParticipant::create(
        m[0].auth_key, std::string(cs::kVeCapsuleRecoveryKeyType), RecoveryData(m[0], 3).encode(),
        0, cs::MembershipKind::Preserved, std::nullopt));
    const std::vector<AuthKey> one{m[0].auth_key};
    EXPECT_EQ(parent_recovery_key_fingerprint_map(one, std::span(&capsule, 1))
                  ->at(capsule.logical_identity_id()),
              capsule.recovery_key_fingerprint());

    // No keys and no participants still cover each other exactly, so the result is an empty map
    // and not an error.
    EXPECT_TRUE(parent_recovery_key_fingerprint_map({}, {})->empty());
    // This roster also lacks roster[2], so it would fail the cover check too. The expected error
    // shows that duplicates are reported first.
    const std::vector<AuthKey> repeated{roster[0], roster[1], roster[0]};
    EXPECT_EQ(
        fields_of(parent_recovery_key_fingerprint_map(repeated, founding.participants())),
        (ValidationContext{"parent_auth_keys", "parent auth-key continuity context must be unique",
                           std::nullopt, "unique parent auth keys", "duplicate parent auth key"}));
    const std::string cover =
        "parent participant recovery-key context must cover the exact parent auth-key roster";
    // The keys are passed in the order 2, 0 but the text below lists 0, 2, so the message does not
    // depend on the caller's order.
    const std::vector<AuthKey> two{roster[2], roster[0]};
    // The expected side lists the roster and the other side the participants, so an empty roster
    // prints as empty braces.
    EXPECT_EQ(fields_of(parent_recovery_key_fingerprint_map({}, std::span(&capsule, 1))),
              (ValidationContext{"parent_participants", cover, std::nullopt, "{}",
                                 "{" + decimal(m[0].auth_key) + "}"}));
    EXPECT_EQ(fields_of(parent_recovery_key_fingerprint_map(two, founding.participants())),
              (ValidationContext{"parent_participants", cover, std::nullopt,
                                 "{" + decimal(roster[0]) + ", " + decimal(roster[2]) + "}",
                                 "{" + decimal(roster[0]) + ", " + decimal(roster[1]) + ", " +
                                     decimal(roster[2]) + "}"}));
}

// The group's members as preserved split-partial members of a child, and a
// new member that a tombstone may name.
struct ParentCase {
    const Group& g = keygen_group();
    std::vector<Member> newcomer = members(1, 51);
    // The preserved members come first, in the parent's order, and the newcomer last. The test
    // below relies on this when it replaces entry 1.
    std::vector<cs::ChildParticipant> child;

    ParentCase() {
        // The parent has the default construction while the child entries take the split-partial
        // type, which is the change of key type that the fingerprint map expects.
        const auto parent = group_state(g);
        for (const auto& p : parent.participants())
            child.push_back(
                own_key_member(p.auth_key(), p.rank(), cs::kSplitPartialRecoveryKeyType));
        // A new member carries a binding hash as its last argument, where the preserved members in
        // these tests have none.
        child.push_back(must(cs::ChildParticipant::create(
            newcomer[0].auth_key, std::string(cs::kSplitPartialRecoveryKeyType),
            RecoveryData(newcomer[0], 9).encode(), 0, cs::MembershipKind::New,
            crypto::sha256("binding"))));
    }
    // The identity follows from the auth key alone, so a tombstone made from it hits the child
    // entry with that key.
    cs::LogicalIdentityId newcomer_id() const {
        return cs::LogicalIdentityId::derive(newcomer[0].auth_key);
    }
};

// The first call passes with everything in order; each later one changes a single input, so the
// error can be traced to that input.
TEST(CompleteReconfigurationParent, TheShareMustBelongToTheParentAndTheChildContinueIt) {
    const ParentCase c;
    // This identity belongs to nobody in the child roster, so the passing call also shows that a
    // parent may have tombstones as long as none is reused.
    const auto tombstone = cs::LogicalIdentityId(crypto::sha256("a member that left"));
    const auto parent =
        group_state(c.g, options([&](StateOptions& o) { o.tombstones = {tombstone}; }));
    auto ok = validate_complete_reconfiguration_parent(share_of(c.g, 0), parent, c.child);
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(ok->parent_state_id, must(parent.state_id()));
    EXPECT_EQ(ok->recovery_key_fingerprints, must(parent_recovery_key_fingerprint_map(
                                                 c.g.shares[0].auth_keys, parent.participants())));

    // The parent check and the share check pass their errors through.
    const auto unreadable = group_state(c.g, options([](StateOptions& o) {
                                            o.public_key_package = crypto::Bytes{1, 2, 3};
                                        }));
    // The expected error comes from calling the inner check directly, so the comparison holds
    // whatever its wording and fails if the validator wraps or replaces it.
    EXPECT_EQ(
        validate_complete_reconfiguration_parent(share_of(c.g, 0), unreadable, c.child).error(),
        pelu_propagation::certified_edge::CertifiedParentState::from_public_state(unreadable)
            .error());
    // The share is one epoch behind the parent, though it comes from the same group and member.
    const auto stale = share_of(c.g, 0, kEpoch - 1);
    EXPECT_EQ(validate_complete_reconfiguration_parent(stale, parent, c.child).error(),
              validate_key_share_matches_child_public_state(stale, parent).error());

    // A tombstoned identity stays out, even as a new member.
    const auto reused = group_state(c.g, options([&](StateOptions& o) {
                                        o.tombstones = {tombstone, c.newcomer_id()};
                                    }));
    EXPECT_EQ(
        fields_of(validate_complete_reconfiguration_parent(share_of(c.g, 0), reused, c.child)),
        (ValidationContext{
            "child_participants", "child roster reuses a tombstoned logical identity",
            cs::hex_prefix(c.newcomer[0].auth_key), "no tombstoned identity in the child roster",
            "tombstoned identity present"}));

    // A preserved member whose recovery key is not the one it continues.
    auto changed = c.child;
    // This has to be a copy: the next line overwrites the entry, and the expected error still
    // needs the old fingerprint.
    const auto kept = changed[1];
    // The auth key and rank stay the same, so the identity is still found in the map and only the
    // fingerprint comparison can fail. A self-held key is refused here because the map asks for
    // the split-partial one.
    changed[1] = own_key_member(kept.auth_key(), kept.rank(), cs::kSelfHeldRecoveryKeyType);
    EXPECT_EQ(
        fields_of(validate_complete_reconfiguration_parent(share_of(c.g, 0), parent, changed)),
        (ValidationContext{"child_participants",
                           "preserved child recovery key does not match the certified parent "
                           "state",
                           cs::hex_prefix(kept.auth_key()),
                           cs::hex_prefix(kept.recovery_key_fingerprint()),
                           cs::hex_prefix(changed[1].recovery_key_fingerprint())}));
}

// A parent that carries a wallet, its seed list and the chain code the seed
// derives, and the shares of a rank-0 and a rank-1 member.
struct WalletCase {
    const Group& g = keygen_group();
    // Seeds run from oldest to newest. The chain code and the seed commitment below are both taken
    // from the last one.
    wcc::WalletSeedList list = must(wcc::WalletSeedList::create([] {
        std::vector<wcc::WalletSeed> seeds;
        seeds.push_back(must(wcc::WalletSeed::create(crypto::sha256("older seed"))));
        seeds.push_back(must(wcc::WalletSeed::create(crypto::sha256("newest seed"))));
        return seeds;
    }()));
    // Members are initialized in the order of declaration: this one reads the list, and the wallet
    // parent below reads both. Moving them around would read members that don't exist yet.
    crypto::SecretArray<32> chain_code =
        wcc::wallet_chain_code_v1(list.seeds().back(), grandparent_id().bytes());
    cs::ChildPublicState wallet_parent = group_state(
        g, options([&](StateOptions& o) {
            o.wallet = must(wcc::WalletCommitments::create(
                wcc::wallet_cc_commitment_v1(kEpoch, grandparent_id().bytes(), chain_code.array()),
                must(wcc::wallet_seed_commitment(list.seeds().back()))));
        }));
    cs::ChildPublicState plain_parent = group_state(g);

    // Without a code the share comes back as a rank-0 share that has no wallet chain code.
    // Attaching one consumes the share, so each call builds a new one.
    KeyShare rank_zero(std::optional<crypto::ByteArray<32>> code) const {
        auto share = share_of(g, 0);
        if (!code) return share;
        return must(std::move(share).with_wallet_chain_code(crypto::SecretArray<32>(*code)));
    }
    KeyShare rank_zero() const { return rank_zero(chain_code.array()); }
    // Index 2 is used for its rank, which the table test asserts before relying on it.
    KeyShare rank_one() const { return share_of(g, 2); }
    std::optional<wcc::WalletSeedList> seeds() const { return list.clone(); }
};

TEST(ReconfigurationWalletInput, SeedsComeExactlyWithRankZeroOfAWalletParent) {
    const WalletCase w;
    // If this share had rank 0, the rank 1 rows below would test the wrong branch.
    ASSERT_EQ(w.rank_one().rank.value, 1);
    const std::string own = cs::hex_prefix(w.rank_zero().own_auth_key);
    const std::string rank_one = cs::hex_prefix(w.rank_one().own_auth_key);
    auto refused = [](std::string party, std::string message, std::string expected,
                      std::string got) {
        return ValidationContext{"wallet_seed_list", std::move(message), std::move(party),
                                 std::move(expected), std::move(got)};
    };
    struct Case {
        const char* name;
        const cs::ChildPublicState& parent;
        KeyShare share;
        bool with_seeds;
        ValidationContext error;  // "<ok>" when it passes
        bool wallet_parent = false;
    };
    // A passing result compares equal to this marker, so one comparison in the loop serves both
    // outcomes.
    const ValidationContext passes{"<ok>", "", std::nullopt, std::nullopt, std::nullopt};
    // Seeds are required when the parent has a wallet and the share has rank 0, and refused in the
    // other combinations. The rank 1 row supplies the correct list, so it is refused for the rank
    // and not for the contents.
    Case cases[] = {
        {"no wallet, no seeds", w.plain_parent, w.rank_zero(std::nullopt), false, passes, false},
        {"no wallet, seeds", w.plain_parent, w.rank_zero(std::nullopt), true,
         refused(own, "a non-wallet parent must not supply wallet seed material",
                 "no wallet seed list", "wallet seed list present")},
        {"wallet, rank 1, no seeds", w.wallet_parent, w.rank_one(), false, passes, true},
        {"wallet, rank 1, seeds", w.wallet_parent, w.rank_one(), true,
         refused(rank_one, "only a rank-zero participant may hold wallet seed material",
                 "no wallet seed list on rank one or higher", "wallet seed list present")},
        {"wallet, rank 0, no seeds", w.wallet_parent, w.rank_zero(), false,
         refused(own, "rank-zero reconfiguration requires the current wallet seed list",
                 "verified wallet seed list", "missing")},
        {"wallet, rank 0, seeds", w.wallet_parent, w.rank_zero(), true, passes, true},
    };
    for (auto& c : cases) {
        auto result = validate_reconfiguration_wallet_input(
            c.share, c.parent, c.with_seeds ? w.seeds() : std::nullopt);
        EXPECT_EQ(fields_of(result), c.error) << c.name;
        if (!result) continue;
        EXPECT_EQ(result->wallet_parent, c.wallet_parent) << c.name;
        ASSERT_EQ(result->wallet_seed_list.has_value(), c.with_seeds) << c.name;
        if (c.with_seeds) {
            // The wire bytes cover the whole list, so a result that kept only the newest seed
            // would fail here.
            EXPECT_TRUE(must(result->wallet_seed_list->to_wire_bytes())
                            .equals(must(w.list.to_wire_bytes()).view()));
        }
    }
}

TEST(ReconfigurationWalletInput, TheWalkMustReproduceTheSharesChainCode) {
    const WalletCase w;
    const std::string own = cs::hex_prefix(w.rank_zero().own_auth_key);
    auto fingerprint = [](crypto::ByteView code) {
        return "sha256:" + cs::hex_prefix(crypto::sha256(code));
    };

    // A list whose newest seed is not the parent's: the walk's own error.
    std::vector<wcc::WalletSeed> older;
    // A list of only the older seed is well formed, but the parent committed to the newer one.
    older.push_back(w.list.seeds().front().clone());
    const auto stale = must(wcc::WalletSeedList::create(std::move(older)));
    // The head is rebuilt from the parent's own commitments so that walking the list directly
    // gives the error to expect from the validator.
    const wcc::WalletSeedList::Head head{
        must(w.wallet_parent.state_id()).bytes(), grandparent_id().bytes(),
        *w.wallet_parent.wallet_cc_commitment(), kEpoch, *w.wallet_parent.wallet_seed_commitment()};
    EXPECT_EQ(validate_reconfiguration_wallet_input(w.rank_zero(), w.wallet_parent, stale.clone())
                  .error(),
              stale.verify_walk(std::span(&head, 1), false).error());

    auto other = w.chain_code.array();
    // One flipped bit in the share's code. The list and parent still agree, so the walk succeeds
    // and only the comparison with the share can notice.
    other[7] ^= 0x20;
    const auto mismatch =
        validate_reconfiguration_wallet_input(w.rank_zero(other), w.wallet_parent, w.seeds());
    const std::string message =
        "wallet seed list does not reproduce the loaded rank-zero chain code";
    // The share's code is the expected side and the derived code the other; both appear as hashes,
    // so the context can be compared without carrying a chain code.
    EXPECT_EQ(fields_of(mismatch),
              (ValidationContext{"wallet_seed_list", message, own, fingerprint(other),
                                 fingerprint(w.chain_code.view())}));
    // A rank-0 share without a wallet chain code: nothing to compare with,
    // and the text shows neither side.
    const auto absent = validate_reconfiguration_wallet_input(w.rank_zero(std::nullopt),
                                                              w.wallet_parent, w.seeds());
    EXPECT_EQ(fields_of(absent), (ValidationContext{"wallet_seed_list", message, own, std::nullopt,
                                                    fingerprint(w.chain_code.view())}));
    EXPECT_EQ(error_of(absent),
              "validation error (wallet_seed_list): " + message + " [party " + own + "]");
    // Neither the share's code nor the derived one may appear in an error text, whether as hex or
    // as decimal bytes.
    for (const auto& text : {error_of(mismatch), error_of(absent)}) {
        for (const auto& code : {w.chain_code.array(), other}) {
            EXPECT_EQ(text.find(cs::hex_prefix(code)), std::string::npos) << text;
            // Twelve characters from just after the first are enough to catch a printout that was
            // cut short.
            EXPECT_EQ(text.find(decimal(code).substr(1, 12)), std::string::npos) << text;
        }
    }
}

TEST(PreparationErrorMakers, NameTheReconfigurationAndNothingElse) {
    EXPECT_EQ(missing_wallet_seed_material_error().to_string(),
              "reconfigure_group failed: rank-zero participant is missing wallet seed material");
    EXPECT_EQ(missing_final_package_fragments_error().to_string(),
              "reconfigure_group failed: missing final package fragments for child identity");
}

}  // namespace
}  // namespace pelu_sessions::test::reconfigure
