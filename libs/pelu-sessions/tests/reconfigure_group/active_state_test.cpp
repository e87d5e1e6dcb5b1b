// A key share against the certified state it is for: the check every loaded,
// kept or freshly built share passes, the two loaders of the active state,
// the pending child share and the successor's tombstones.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/secp256k1/point.hpp"
#include "pelu_sessions/protocol/frost.hpp"
#include "pelu_sessions/sessions/reconfigure_group/active_state.hpp"
#include "pelu_sessions/sessions/reconfigure_group/artifacts.hpp"
#include "pelu_types/p256_ecdsa.hpp"
#include "pelu_types/types/active_certified_state.hpp"
#include "pelu_types/types/identifiers.hpp"
#include "reconfigure_fixture.hpp"

namespace pelu_sessions::test::reconfigure {
namespace {

using namespace sessions::reconfigure_group;
using pelu_types::error::ValidationContext;
using pelu_types::types::stored_keyshare::PendingKeyShare;
using pelu_types::types::stored_keyshare::StoredKeySharePayload;
using protocol::frost::StoredFrostData;

// "[02, ab, …]": how the FROST checks print a 32-byte group key.
std::string hex_list(crypto::ByteView bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i)
        out += (i ? ", " : "") + crypto::to_hex(bytes.subspan(i, 1));
    return out + "]";
}

// The share with its key package re-made under another group key; its public
// package, and so everything else the share says, still fits its state.
KeyShare with_key_package_group_key(KeyShare share, const crypto::ByteArray<32>& other_x_only) {
    // The FROST data is decoded out of the share's own bytes, one package in it is replaced and
    // the whole is encoded again, so the roster, ranks, epoch and chain code beside it stay as
    // they were.
    auto data = must(pelu_types::cbor::cbor_from_slice_with_max<StoredFrostData>(
        share.party_bytes.view(), protocol::frost::kStoredFrostDataName,
        protocol::frost::kFrostPayloadMax));
    const auto kp = must(quorix_core::keys::KeyPackage::deserialize(data.key_package_bytes.view()));
    // Identifier, signing share, verifying share and signer count are carried over, and the group
    // key alone changes. The result is a well-formed key package, so the fault shows when it is
    // held against the public key package, not when it is decoded. The x-coordinate given must
    // belong to a curve point, since the lifted point is dereferenced unchecked.
    const auto other = quorix_core::keys::KeyPackage::create(
        kp.identifier(), kp.signing_share(), kp.verifying_share(),
        quorix_core::verifying_key::VerifyingKey(*crypto::secp256k1::Point::lift_x(other_x_only)),
        kp.min_signers());
    data.key_package_bytes = must(other.serialize());
    share.party_bytes = must(pelu_types::cbor::cbor_to_secret(data));
    return share;
}

// Covers both ranks of the 0, 0, 1 group. This is the baseline for the mutation cases below: an
// untouched share passes, so each failure there comes from its one change.
TEST(KeyShareMatchesChildState, EveryMemberOfTheLandedKeyGenerationMatchesItsState) {
    const auto& g = keygen_group();
    const auto state = group_state(g);
    for (std::size_t i = 0; i < g.shares.size(); ++i) {
        // share_of stamps the share with kEpoch, the epoch group_state also uses by default;
        // without that the two could differ in epoch alone.
        const auto share = share_of(g, i);
        auto ok = validate_key_share_matches_child_public_state(share, state);
        EXPECT_TRUE(ok) << i << ": " << ok.error().to_string();
    }
}

// One fault per check, each failing exactly there; no text holds a byte of
// either chain code.
TEST(KeyShareMatchesChildState, OneMutationPerCheck) {
    const auto& g = keygen_group();
    const auto base = group_state(g);
    const auto& own = g.shares[0].own_auth_key;
    // Errors name the party by a prefix of the share's own auth key. The cases below start from
    // share 0, so this one prefix serves all but the owner case and the key package case.
    const std::string party = cs::hex_prefix(own);
    const auto chain_code = *g.shares[0].chain_code;
    auto flipped_chain_code = chain_code;
    // One flipped bit keeps the length and the type valid, so the comparison of the two values is
    // what has to notice it.
    flipped_chain_code[0] ^= 1;
    // A chain code is reported as a prefix of its SHA-256 and not as its own bytes; a state
    // without one is reported as None.
    auto fingerprint = [](const crypto::ByteArray<32>& code) {
        return "Some(sha256:" + cs::hex_prefix(crypto::sha256(code)) + ")";
    };
    // The change is made in the package bytes of the state, not of the share. The state is still
    // created from them, so the difference is left for the share check to find.
    auto package = base.public_key_package();
    package[package.size() / 2] ^= 1;
    // The key of another real group, so it is an x-coordinate that lifts to a point and the key
    // package can be rebuilt around it.
    const auto other_group_key = signing::flat_2_of_3().shares[0].group_public_key;
    const auto stranger = members(1, 99)[0].auth_key;

    auto keys_text = [](const std::vector<AuthKey>& keys) {
        std::string out = "[";
        for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ", " : "") + decimal(keys[i]);
        return out + "]";
    };
    // Pairs the ranks with the auth keys by index, so they must be given in key order: {0, 0, 1}
    // puts rank 1 on the third key.
    auto ranks_text = [&](std::vector<int> ranks) {
        std::string out = "[";
        for (std::size_t i = 0; i < ranks.size(); ++i)
            out += std::string(i ? ", " : "") + "(" + decimal(g.shares[0].auth_keys[i]) +
                   ", ShareRank(" + std::to_string(ranks[i]) + "))";
        return out + "]";
    };
    // The expected text comes from the state and the got text from the share. With a state
    // threshold of 3 and a share made for 2, that gives expected 3, got 2.
    auto mismatch = [&](std::string message, std::string expected, std::string got) {
        return ValidationContext{"pending_key_share", std::move(message), party,
                                 std::move(expected), std::move(got)};
    };
    const auto roster = g.shares[0].auth_keys;
    // The same keys in another order. The roster must agree position by position, so holding the
    // same set of members is not enough.
    auto swapped = roster;
    std::swap(swapped[0], swapped[1]);

    // The share is a function, built when its case runs, while the child state is built with the
    // table. A case changes one of the two and leaves the other as the group made it.
    struct Case {
        std::string name;
        std::function<KeyShare()> share;
        cs::ChildPublicState child;
        ValidationContext error;
        // Reaches the checks after the FROST payload's, which already ties
        // the party count and the owner to the roster.
        bool metadata_only = false;
    };
    const Case cases[] = {
        {"key package under another group key",
         [&] { return with_key_package_group_key(share_of(g, 0), other_group_key); }, base,
         ValidationContext{"group_public_key",
                           "FROST KeyPackage verifying key does not match PublicKeyPackage "
                           "verifying key",
                           std::nullopt, hex_list(g.shares[0].group_public_key),
                           hex_list(other_group_key)}},
        {"roster order",
         [&] {
             auto s = share_of(g, 0);
             s.auth_keys = swapped;
             return s;
         },
         base,
         mismatch("local child share auth-key roster does not match child_public_state",
                  keys_text(roster), keys_text(swapped))},
        {"threshold", [&] { return share_of(g, 0); },
         group_state(g, options([](StateOptions& o) { o.threshold = 3; })),
         mismatch("local child share threshold does not match child_public_state", "3", "2")},
        {"chain code",
         [&] {
             auto s = share_of(g, 0);
             s.chain_code = flipped_chain_code;
             return s;
         },
         base,
         mismatch("local child share chain_code does not match child_public_state",
                  fingerprint(chain_code), fingerprint(flipped_chain_code))},
        {"chain code the state lacks", [&] { return share_of(g, 0); },
         group_state(g, options([](StateOptions& o) { o.without_chain_code = true; })),
         mismatch("local child share chain_code does not match child_public_state", "None",
                  fingerprint(chain_code))},
        {"group epoch", [&] { return share_of(g, 0, kEpoch + 1); }, base,
         mismatch("local child share group_epoch does not match child_public_state", "4", "5")},
        {"party count",
         [&] {
             auto s = share_of(g, 0);
             // The roster still holds three keys, so this stored count is compared in its own
             // right and not derived from the roster's size.
             s.total_parties = 4;
             return s;
         },
         base,
         mismatch("local child share party count does not match child_public_state", "3", "4"),
         true},
        {"party ranks missing",
         [&] {
             auto s = share_of(g, 0);
             // Missing ranks are refused outright and not read as all zero or taken from the
             // state, hence an expected text that describes a topology instead of giving a value.
             s.party_ranks.reset();
             return s;
         },
         base,
         mismatch("local child share must carry explicit certified party_ranks",
                  "exact child topology", "missing party_ranks")},
        {"party ranks differ", [&] { return share_of(g, 0); },
         group_state(g, options([](StateOptions& o) {
                         // Here the state changes and the share keeps 0, 0, 1, so the third member
                         // is the one that differs. The outer braces are the optional's, the inner
                         // ones the vector's.
                         o.ranks = {{0, 0, 0}};
                     })),
         mismatch("local child share party_ranks do not match child_public_state",
                  ranks_text({0, 0, 0}), ranks_text({0, 0, 1}))},
        {"owner",
         [&] {
             auto s = share_of(g, 0);
             // The roster is left alone, so the owner is a key outside it. The error names that
             // stranger as the party, which is why this case spells out its context instead of
             // using mismatch().
             s.own_auth_key = stranger;
             return s;
         },
         base,
         ValidationContext{
             "pending_key_share", "local child share owner is not present in child_public_state",
             cs::hex_prefix(stranger), "own_auth_key present in child roster", "absent"},
         true},
        {"public key package bytes", [&] { return share_of(g, 0); },
         group_state(g, options([&](StateOptions& o) { o.public_key_package = package; })),
         mismatch("local child share public key package does not match child_public_state",
                  cs::hex_prefix(package), cs::hex_prefix(base.public_key_package()))},
    };
    for (const auto& c : cases) {
        const auto share = c.share();
        // The full check would stop at the FROST payload for the metadata_only cases, so those
        // call the inner check directly; the others go through the entry point that callers use.
        const auto result =
            c.metadata_only
                ? detail::validate_key_share_metadata_matches_child_public_state(share, c.child)
                : validate_key_share_matches_child_public_state(share, c.child);
        // An accepted share turns into the "<ok>" context, so a check that lets a fault through
        // fails this comparison instead of reading an absent error.
        EXPECT_EQ(fields_of(result), c.error) << c.name;
        const std::string text = result ? "" : result.error().to_string();
        // Both codes are searched for in every case, as either could be printed as the expected or
        // the got value.
        for (const auto& code : {chain_code, flipped_chain_code}) {
            // Skips the bracket and takes 20 characters. A byte with its separator takes at most
            // five, as in "255, ", so at least the first four bytes are covered.
            EXPECT_EQ(text.find(decimal(code).substr(1, 20)), std::string::npos) << c.name;
            EXPECT_EQ(text.find(cs::hex_prefix(code)), std::string::npos) << c.name;
        }
    }
}

// An active head: the split-partial state of the group with a reconfigure
// certificate and one publication record per package entry.
pelu_types::error::Result<ActiveCertifiedState> active_state(const KeyShare& share,
                                                             const cs::ChildPublicState& state) {
    const auto& signer = keygen_group().members[0];
    // A certificate without attestations is built first, just to obtain the message to sign. The
    // real one is then made from the same state with member 0's signature over that message, so
    // both must be built from the same state.
    const auto message =
        must(must(cs::SuccessorCertificate::create(state, {})).attestation_signing_message());
    auto certificate = must(cs::SuccessorCertificate::create(
        state, {cs::ThresholdAttestation{signer.auth_key, pelu_types::p256_ecdsa::sign_low_s_der(
                                                              *signer.key, message)}}));
    const auto id = must(state.state_id());
    std::vector<cs::PackagePublicationRecord> records;
    // Each record repeats the identity and hash of its package entry under this state's id. A
    // NoneAllLiveV1 state has no entries and so gives no records.
    for (const auto& e : state.package_entries())
        records.push_back({cs::PackageKey{id, e.logical_identity_id()}, e.package_hash(), false});
    // The result is returned unopened. The share is stored as encoded bytes, and it need not match
    // the state for this call to succeed; the test below relies on that.
    return ActiveCertifiedState::create(StoredKeySharePayload(must(share.to_bytes())), id, id,
                                        state, std::move(certificate), std::move(records),
                                        std::nullopt, std::nullopt);
}

TEST(ActiveStateLoaders, GiveTheShareOrStateOnlyWhenTheShareMatches) {
    const auto& g = keygen_group();
    const auto split_partial = options([](StateOptions& o) {
        o.construction = cs::PackageConstructionId::SplitPartialSecp256k1V1;
    });
    const auto state = group_state(g, split_partial);
    const auto share = share_of(g, 1);
    const auto active = must(active_state(share, state));

    // The two loaders start from different forms: this one takes the state in memory and gives the
    // share, the other takes the storage payload and gives the state.
    auto loaded = load_active_certified_state_key_share(active);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_TRUE(*loaded == share);
    auto stored = must(active.to_storage_payload());
    auto reloaded = load_active_certified_state_from_storage_payload(stored);
    ASSERT_TRUE(reloaded) << reloaded.error().to_string();
    EXPECT_TRUE(*reloaded == active);

    // The state's own check of its stored share passes over a key package
    // that is not the state's; this one does not.
    auto package = state.public_key_package();
    package.back() ^= 1;
    auto other_package = split_partial;
    other_package.public_key_package = package;
    // A share of an earlier epoch of the same roster.
    auto earlier = split_partial;
    // The state moves on to epoch 5 while the share stays at 4, which gives the "expected 5, got
    // 4" below.
    earlier.epoch = kEpoch + 1;
    struct Case {
        const char* name;
        cs::ChildPublicState state;
        std::string error;
    };
    // The two errors carry different field names because different checks raise them: the key
    // package fault gets as far as the share-to-state check, while the epoch fault is already
    // reported under stored_keyshare_payload.
    const Case cases[] = {
        {"key package", group_state(g, other_package),
         "validation error (pending_key_share): local child share public key package does not "
         "match child_public_state (expected " +
             cs::hex_prefix(package) + ", got " + cs::hex_prefix(state.public_key_package()) +
             ") [party " + cs::hex_prefix(share.own_auth_key) + "]"},
        {"group epoch", group_state(g, earlier),
         "validation error (stored_keyshare_payload): stored key share group_epoch does not "
         "match child_public_state (expected 5, got 4) [party " +
             cs::hex_prefix(share.own_auth_key) + "]"},
    };
    for (const auto& c : cases) {
        // Creating the mismatched state succeeds, and so does turning it into a storage payload;
        // the mismatch comes to light on loading, with the same text from both loaders.
        const auto bad = must(active_state(share, c.state));
        EXPECT_EQ(error_of(load_active_certified_state_key_share(bad)), c.error) << c.name;
        EXPECT_EQ(error_of(load_active_certified_state_from_storage_payload(
                      must(bad.to_storage_payload()))),
                  c.error)
            << c.name;
    }
}

TEST(LocalChildShare, IsReadBackCheckedAndEncodedAfresh) {
    const auto& g = keygen_group();
    const auto state = group_state(g);
    // Encoded separately from the pending share, so the bytes that come back from the check can be
    // held against an encoding it had no part in.
    const auto bytes = must(share_of(g, 2).to_bytes());
    auto pending =
        validate_local_child_share(must(PendingKeyShare::from_key_share(share_of(g, 2))), state);
    ASSERT_TRUE(pending) << pending.error().to_string();
    EXPECT_TRUE(bytes.equals(pending->bytes()));

    // The same kind of epoch fault as in the loader test, but a pending share is reported under
    // pending_key_share. The share is at 3, the state at 4.
    EXPECT_EQ(error_of(validate_local_child_share(
                  must(PendingKeyShare::from_key_share(share_of(g, 2, kEpoch - 1))), state)),
              "validation error (pending_key_share): local child share group_epoch does not match "
              "child_public_state (expected 4, got 3) [party " +
                  cs::hex_prefix(g.shares[2].own_auth_key) + "]");
}

TEST(SuccessorTombstones, ParentTombstonesUniqueAndLeaversMerged) {
    // Thirty-two equal bytes, so the ids sort by the number given.
    auto id = [](std::uint8_t b) {
        crypto::ByteArray<32> bytes{};
        bytes.fill(b);
        return cs::LogicalIdentityId(bytes);
    };
    const std::vector<cs::LogicalIdentityId> parent{id(7), id(2)};
    // Id 5 is repeated among the leavers and id 7 is already a tombstone of the parent. Neither is
    // an error: the merged list holds each once, in ascending order, although the parent's own
    // list was unsorted.
    const std::vector<cs::LogicalIdentityId> leaving{id(5), id(7), id(5)};
    auto merged = successor_tombstones(parent, leaving);
    ASSERT_TRUE(merged);
    EXPECT_EQ(*merged, (std::vector<cs::LogicalIdentityId>{id(2), id(5), id(7)}));
    EXPECT_EQ(*successor_tombstones({}, {}), std::vector<cs::LogicalIdentityId>{});

    // Repeats in the parent's list are refused, unlike those among the leavers. The two equal ids
    // are not neighbours, so comparing adjacent entries in the given order would miss them.
    const std::vector<cs::LogicalIdentityId> repeated{id(2), id(7), id(2)};
    EXPECT_EQ(fields_of(successor_tombstones(repeated, leaving)),
              (ValidationContext{"parent_tombstoned_logical_ids",
                                 "parent tombstones must be unique", std::nullopt,
                                 "unique parent tombstones", "duplicate parent tombstone"}));
}

}  // namespace
}  // namespace pelu_sessions::test::reconfigure
