// The all-live founding end to end, the founders' signatures on the founding
// certificate and the refusals of the construction and attestation rounds,
// the checks of the prepared genesis, and the wallet seed's draw.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/sha256.hpp"
#include "founded_group_fixture.hpp"
#include "pelu_propagation/certified_edge/founding_certificate.hpp"
#include "pelu_sessions/sessions/reconfigure_group/active_state.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/p256_ecdsa.hpp"

namespace {

using namespace pelu_sessions::test::founding;
namespace rg = pelu_sessions::sessions::reconfigure_group;
namespace cs = pelu_types::types::certified_state;
using crypto::Bytes;
using pelu_types::message::ProtocolMessage;
using pelu_types::types::keyshare::KeyShare;

std::string attestation_validation(const std::string& context, const std::string& message) {
    return "validation error (" + context + "): " + message;
}

std::string round6_violation(const std::string& message) {
    return "security violation (authentication): " + message + " [round 6]";
}

// A message from founder i of the run, tagged as its device tags it.
ProtocolMessage from(const FoundingRun& run, std::size_t i, std::uint8_t round, Bytes data) {
    ProtocolMessage m{round, run.founders[i].auth_key, std::nullopt, std::move(data), std::nullopt};
    tag(m, *run.founders[i].key, run.sessions[i].current_session_id());
    return m;
}

// ---- the all-live founding -------------------------------------------------------------

// The attestation of founder 0 of the all-live run below, cross-checked with
// Python's `cryptography` (the run is seeded, so its certificate and the
// RFC 6979 signature come out the same every time). The signing message is
// 339 bytes; Python verified the signature over those bytes, and over their
// SHA-256 given here:
//   from cryptography.hazmat.primitives.asymmetric import ec, utils
//   from cryptography.hazmat.primitives import hashes
//   key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), bytes.fromhex(KEY))
//   key.verify(bytes.fromhex(SIG), message, ec.ECDSA(hashes.SHA256()))
//   key.verify(bytes.fromhex(SIG), bytes.fromhex(DIGEST),
//              ec.ECDSA(utils.Prehashed(hashes.SHA256())))
// and refused it over the message with its last bit flipped.
constexpr std::string_view kFounder0Key =
    "0273e204deb39d7af1e829480d41036b7c04bd680b178010275bd3d0e4ec818fc4";
constexpr std::string_view kSigningMessageDigest =
    "a096edb644386f6457d1e8e17615b5472e05a33ae06a41a1e8c4274631cd61e3";
constexpr std::string_view kFounder0Attestation =
    "3045022100f99a5493b1c9add13d30b48047c96eda60a3e3358174384b2d7caa483fd6822902202d362d97e2"
    "ce5b5459fda631e9ef066d898c787da1ff90ab7065be744d3ba283";

TEST(FoundingAllLive, PreparesAtOnceAttestsAndInstalls) {
    const auto f = founders(3, 71);
    const auto cid = crypto::sha256("all-live founding");
    auto run = start(f, all_live_config(f), cid, 3);
    run.key_generation();
    const InternalDkgResult* r = run.sessions[0].dkg_result();
    ASSERT_NE(r, nullptr);
    const InternalDkgResult dkg{r->key_share.clone(), r->transcript, r->certeq_certificates,
                                r->chain_code, r->recovery_data.clone()};

    // No message rounds: the founding is prepared and filed at once.
    run.begin_construction();
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("founder " + std::to_string(i));
        auto& s = run.sessions[i];
        EXPECT_EQ(s.state(), FoundingState::AwaitingAttestationSignature);
        EXPECT_EQ(s.phase(), FoundingPhase::Attest);
        EXPECT_EQ(s.round(), 6);
        EXPECT_EQ(s.current_session_id(), founding_phase_nonce(cid, FoundingPhase::Attest));
        EXPECT_TRUE(std::holds_alternative<ConstructionDone>(s.construction_state()));
        EXPECT_EQ(s.dkg_result(), nullptr);  // the preparation took it
        EXPECT_EQ(must(run.journal.state(s.journal_key())), FoundingJournalState::Prepared);
        const PreparedFounding* p = s.prepared();
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(p->forward_share_packages.empty());
        EXPECT_TRUE(p->child_public_state.package_entries().empty());
        for (const auto& member : p->child_public_state.participants()) {
            EXPECT_EQ(member.recovery_key_type(), "none-all-live-self-held-v1");
            EXPECT_EQ(member.recovery_public_key(),
                      Bytes(member.auth_key().begin(), member.auth_key().end()));
        }
        // Nothing leaves before this founder has signed.
        EXPECT_EQ(text(s.generate_messages()),
                  "invalid state: expected Ready, got AwaitingAttestationSignature [operation "
                  "keygen]");
    }

    // The prepared child still says what the key generation did.
    const auto& child = run.sessions[0].prepared()->child_public_state;
    const auto live = keys_of(f);
    const auto without_chain_code =
        must(ChildPublicState::create(child.parent_state_id(), child.threshold(), std::nullopt,
                                      child.group_epoch(), child.package_construction_id(),
                                      child.protocol_family(), child.required_capabilities(),
                                      child.participants(), {}, {}, child.public_key_package(), {}))
            .with_founding_context_field(child.founding_context());
    const std::string drifted =
        attestation_validation("founding_context", "assembled founding context drifted from the executed DKG");
    struct Binding {
        const char* name;
        ChildPublicState state;
        std::vector<AuthKey> live;
        std::string error;
    };
    for (const auto& c : std::vector<Binding>{
             {"as prepared", child, live, "<ok>"},
             {"no founding context",
              ChildPublicState(child).with_founding_context_field(std::nullopt), live, drifted},
             {"a live set of two", child, {live[0], live[1]}, drifted},
             {"no chain code", without_chain_code, live,
              attestation_validation("chain_code",
                         "assembled child chain code drifted from RecoveryData "
                         "transcript")}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text(validate_founding_dkg_binding(c.state, c.live, dkg)), c.error);
    }

    // Founder 0's attestation, as Python checked it.
    const auto message = must(run.sessions[0].attestation_signing_message());
    EXPECT_EQ(must(run.sessions[0].attestation_signing_message()), message);
    EXPECT_EQ(crypto::to_hex(f[0].auth_key), kFounder0Key);
    EXPECT_EQ(message.size(), 339u);
    EXPECT_EQ(crypto::to_hex(crypto::sha256(message)), kSigningMessageDigest);
    EXPECT_EQ(crypto::to_hex(run.signature_of(0)), kFounder0Attestation);

    run.attest();
    run.generate();
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(run.outgoing[i].size(), 1u);  // the attestation alone
        EXPECT_EQ(must(run.journal.state(run.sessions[i].journal_key())),
                  FoundingJournalState::Attested);
    }
    run.deliver();

    std::vector<FoundingOutput> outputs;
    for (auto& s : run.sessions) {
        ASSERT_EQ(s.state(), FoundingState::Complete);
        outputs.push_back(must(std::move(s).finalize()));
    }
    // Installation is confirmed only once the pending state was taken; each
    // value is taken once.
    auto& out0 = outputs[0];
    const auto key0 = out0.journal_key();
    EXPECT_EQ(text(out0.confirm_installed()),
              attestation_validation("pending_certified_state",
                         "take and atomically commit the pending state before confirming "
                         "installation"));
    EXPECT_EQ(must(run.journal.state(key0)), FoundingJournalState::Attested);
    auto pending0 = out0.take_pending_certified_state();
    ASSERT_TRUE(pending0) << pending0.error().to_string();
    EXPECT_EQ(text(out0.take_pending_certified_state()),
              attestation_validation("pending_certified_state", "pending certified state was already taken"));
    EXPECT_EQ(text(out0.confirm_installed()), "<ok>");
    EXPECT_EQ(must(run.journal.state(key0)), FoundingJournalState::Installed);
    EXPECT_EQ(text(out0.confirm_installed()), "<ok>");
    EXPECT_FALSE(must(out0.take_recovery_payload()).empty());
    EXPECT_EQ(text(out0.take_recovery_payload()),
              attestation_validation("recovery_payload", "recovery payload was already taken"));

    std::vector<pelu_types::types::stored_certified_state::StoredCertifiedStatePayload> stored;
    stored.push_back(std::move(*pending0).into_storage_payload());
    for (std::size_t i = 1; i < 3; ++i) {
        stored.push_back(must(outputs[i].take_pending_certified_state()).into_storage_payload());
        must_ok(outputs[i].confirm_installed());
    }
    const auto& certificate = out0.certificate();
    EXPECT_TRUE(pelu_propagation::certified_edge::verify_founding_certificate(certificate));
    std::vector<KeyShare> shares;
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("founder " + std::to_string(i));
        EXPECT_EQ(outputs[i].certificate(), certificate);
        EXPECT_TRUE(outputs[i].packages().empty());
        EXPECT_EQ(must(run.journal.state(outputs[i].journal_key())),
                  FoundingJournalState::Installed);
        auto active = rg::load_active_certified_state_from_storage_payload(stored[i]);
        ASSERT_TRUE(active) << active.error().to_string();
        EXPECT_EQ(active->active_state_id(), certificate.child_state_id());
        auto share = rg::load_active_certified_state_key_share(*active);
        ASSERT_TRUE(share) << share.error().to_string();
        EXPECT_EQ(share->group_public_key,
                  shares.empty() ? share->group_public_key : shares.front().group_public_key);
        shares.push_back(std::move(*share));
    }
    const auto [digest, signature] =
        sign_approval({&shares[1], &shares[2]}, {&run.founders[1], &run.founders[2]});
    EXPECT_TRUE(verifies_as_bip340(shares[0], digest, signature));
}

// ---- the founders' signatures and the attestation round ----------------------------

TEST(FoundingAttestation, RefusedSignaturesAndAttestations) {
    const auto f = founders(4, 73);
    const auto cid = crypto::sha256("attestation refusals");
    auto run = start(f, all_live_config(f), cid, 4);
    run.key_generation();
    const std::string not_awaiting =
        "invalid state: expected AwaitingAttestationSignature, got AwaitingConstruction "
        "[operation keygen]";
    EXPECT_EQ(text(run.sessions[0].attestation_signing_message()), not_awaiting);
    EXPECT_EQ(text(run.sessions[0].provide_attestation_signature({})), not_awaiting);
    run.begin_construction();

    // Founder 0's own signature: refused in the wrong form or from the wrong
    // key, leaving the session as it was, then taken.
    auto& s0 = run.sessions[0];
    const Bytes good = run.signature_of(0);
    auto high = *crypto::p256::parse_der(good);
    high.s = pelu_sessions::test::order_minus(high.s);
    ASSERT_TRUE(
        crypto::p256::verify(f[0].key->public_key(), must(s0.attestation_signing_message()), high));
    struct Own {
        const char* name;
        Bytes signature;
        std::string error;
    };
    for (const auto& c :
         std::vector<Own>{{"high S", high.to_der(),
                           attestation_validation("attestation_signature",
                                      "attestation signature is not canonical low-S DER")},
                          {"founder 1's signature", run.signature_of(1),
                           round6_violation("founding attestation signature does not verify")},
                          {"not DER", Bytes{0x30, 0x00},
                           attestation_validation("attestation_signature",
                                      "attestation signature is not canonical low-S DER")}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text(s0.provide_attestation_signature(c.signature)), c.error);
        EXPECT_EQ(s0.state(), FoundingState::AwaitingAttestationSignature);
        EXPECT_TRUE(s0.attestations().empty());
    }
    ASSERT_EQ(text(s0.provide_attestation_signature(good)), "<ok>");
    EXPECT_EQ(s0.state(), FoundingState::Ready);
    const std::string in_ready =
        "invalid state: expected AwaitingAttestationSignature, got Ready [operation keygen]";
    EXPECT_EQ(text(s0.attestation_signing_message()), in_ready);
    EXPECT_EQ(text(s0.provide_attestation_signature(good)), in_ready);

    // Once its record is aborted, a founder signs nothing.
    must_ok(run.journal.abort(run.sessions[3].journal_key()));
    EXPECT_EQ(
        text(run.sessions[3].provide_attestation_signature(run.signature_of(3))),
        attestation_validation("founding_journal", "attestation signature cannot be accepted before PREPARED"));
    EXPECT_EQ(run.sessions[3].state(), FoundingState::AwaitingAttestationSignature);

    for (std::size_t i : {1u, 2u})
        must_ok(run.sessions[i].provide_attestation_signature(run.signature_of(i)));
    std::vector<ProtocolMessage> attestation(3);
    for (std::size_t i = 0; i < 3; ++i) {
        auto sent = must(run.sessions[i].generate_messages());
        ASSERT_EQ(sent.size(), 1u);
        tag(sent[0], *f[i].key, run.sessions[i].current_session_id());
        attestation[i] = sent[0];
    }

    // Founder 3 answers each of the others with a different bad attestation;
    // each is refused after the good ones before it, and fails that founder.
    const auto statement = must(run.sessions[0].prepared()->certificate.statement_hash());
    const auto encode = [](const FoundingAttestationMessage& a) {
        return must(pelu_types::cbor::cbor_to_vec(a));
    };
    struct Round6 {
        std::size_t to;
        Bytes data;
        std::string error;
    };
    for (const auto& c : std::vector<Round6>{
             {0, Bytes(1025, 0xa0),
              attestation_validation("cbor_payload", "CBOR payload size 1025 exceeds maximum 1024") +
                  " (expected <= 1024, got 1025)"},
             {1, encode({filled(0x01), run.signature_of(3)}),
              round6_violation("founding attestation names a different transition statement")},
             {2, encode({statement, good}),
              round6_violation("founding peer attestation signature does not verify")}}) {
        SCOPED_TRACE("founder " + std::to_string(c.to));
        std::vector<ProtocolMessage> batch;
        for (std::size_t i = 0; i < 3; ++i)
            if (i != c.to) batch.push_back(attestation[i]);
        batch.push_back(from(run, 3, 6, c.data));
        auto& s = run.sessions[c.to];
        EXPECT_EQ(text(s.process_messages(batch)), c.error);
        EXPECT_EQ(s.state(), FoundingState::Failed);
        EXPECT_EQ(s.prepared(), nullptr);  // its share of the new group went with it
    }
    // finalize takes only a Complete session, and consumes it either way.
    auto& s0_after = run.sessions[0];
    EXPECT_EQ(text(std::move(s0_after).finalize()),
              "invalid state: expected Complete, got Failed [operation keygen]");
    EXPECT_EQ(s0_after.prepared(), nullptr);
}

// ---- the construction rounds -----------------------------------------------------

// Two founders at ranks 0 and 1, both live, with the wallet: the round-5
// batches each one gets, spoiled.
TEST(FoundingConstruction, RefusedFragmentBatches) {
    const auto f = founders(2, 79);
    auto config = must(FoundingConfig::create(capsule_roster(f, {0, 1}), keys_of(f), 2,
                                              PackageConstructionId::VeCapsuleSecp256k1V1,
                                              std::nullopt, true));
    auto run = start(f, config, crypto::sha256("construction refusals"), 5);
    run.key_generation();
    run.begin_construction();
    run.round();  // the deltas
    run.generate();
    ASSERT_EQ(run.outgoing[0].size(), 1u);
    ASSERT_EQ(run.outgoing[1].size(), 1u);
    const auto rank_zero_batch = must(read_construction_fragment_batch(run.outgoing[0][0].data));
    ASSERT_TRUE(rank_zero_batch.wallet_material);

    // The rank-1 founder's batch with the rank-0 founder's wallet material.
    auto claimed = must(read_construction_fragment_batch(run.outgoing[1][0].data));
    claimed.wallet_material = rank_zero_batch.wallet_material;
    const ProtocolMessage wallet_from_rank_1 =
        from(run, 1, 5, must(pelu_types::cbor::cbor_to_vec(claimed)));
    EXPECT_EQ(text(run.sessions[0].process_messages(std::vector{wallet_from_rank_1})),
              attestation_validation("wallet_material",
                         "only the rank-zero founder may announce wallet "
                         "material"));

    // A batch one byte over the reader's cap is not read at all.
    const ProtocolMessage too_large = from(run, 0, 5, Bytes(4'194'305, 0xa1));
    EXPECT_EQ(text(run.sessions[1].process_messages(std::vector{too_large})),
              attestation_validation("cbor_payload", "CBOR payload size 4194305 exceeds maximum 4194304") +
                  " (expected <= 4194304, got 4194305)");

    for (const auto& s : run.sessions) {
        EXPECT_EQ(s.state(), FoundingState::Failed);
        EXPECT_TRUE(std::holds_alternative<ConstructionNotStarted>(s.construction_state()));
        EXPECT_EQ(s.dkg_result(), nullptr);
    }
}

// ---- the wallet seed ---------------------------------------------------------------

// A source that counts its draws.
struct Counting final : crypto::RandomSource {
    explicit Counting(crypto::RandomSource& inner) : inner(inner) {}
    void fill(std::span<std::uint8_t> out) override {
        ++draws;
        inner.fill(out);
    }
    crypto::RandomSource& inner;
    int draws = 0;
};

TEST(FoundingWalletSeed, DrawsUntilACanonicalSeedAtMostEightTimes) {
    // Zero and the group order itself are refused; the third draw is taken.
    Bytes script(32, 0x00);
    const auto order =
        *crypto::from_hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
    script.insert(script.end(), order.begin(), order.end());
    const auto third = crypto::sha256("a canonical seed");
    script.insert(script.end(), third.begin(), third.end());
    auto scripted = crypto::DeterministicRandom::scripted(script);
    Counting counting(scripted);
    auto seed = random_wallet_seed(counting);
    ASSERT_TRUE(seed) << seed.error().to_string();
    EXPECT_TRUE(seed->bytes().equals(third));
    EXPECT_EQ(counting.draws, 3);

    auto zeros = crypto::DeterministicRandom::scripted(Bytes(32 * 9, 0x00));
    Counting never(zeros);
    EXPECT_EQ(text(random_wallet_seed(never)),
              "secp256k1 scalar generation error: failed to sample a canonical nonzero wallet "
              "seed");
    EXPECT_EQ(never.draws, 8);
}

}  // namespace
