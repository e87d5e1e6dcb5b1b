// Founders with real P-256 auth keys, their configurations, and a driver that
// carries founding messages between in-process sessions, tagging each one as
// its sender's device would: a low-S DER signature over the message's
// canonical form under the sender session's current id. Every session draws
// from its own seeded source, so a run is the same every time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/p256.hpp"
#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "crypto/sha256.hpp"
#include "pelu_dkg/host_key.hpp"
#include "pelu_sessions/sessions/toolkit/auth.hpp"
#include "pelu_sessions/sessions/founding.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/p256_ecdsa.hpp"
#include "pelu_types/recovery_capability.hpp"
#include "pelu_types/types/capsule_bundles.hpp"
#include "pelu_types/types/identifiers.hpp"
#include "recovery_fixture.hpp"
#include "test_util.hpp"

namespace pelu_sessions::sessions::founding {
// Reaches into a session for what only a test needs: a session placed where
// the construction leaves it, and the preparation run on a fragment map of
// the test's choice.
struct FoundingSessionTestAccess {
    static void enter_attestation(FoundingSession& s, PreparedFounding prepared,
                                  ProtocolMessage attestation) {
        s.phase_ = FoundingPhase::Attest;
        s.round_ = 6;
        s.state_ = FoundingState::Ready;
        s.prepared_.emplace(std::move(prepared));
        s.outgoing_ = {std::move(attestation)};
    }
    // The preparation of a session waiting for its round-5 batches, on a copy
    // of its construction context; the session itself is left as it was.
    static Result<PreparedFounding> prepare_with(FoundingSession& s, AssembledFragments fragments,
                                                 crypto::RandomSource& rng) {
        const auto& step = std::get<ConstructionAwaitingFragments>(s.construction_state_);
        const auto& dkg = *s.dkg_result_;
        auto proof =
            FoundingDkgProofV1::create(dkg.transcript, dkg.certeq_certificates, s.contributor_set_);
        if (!proof) return std::unexpected(proof.error());
        return s.prepare_founding(step.context.clone(), std::move(*proof), std::move(fragments),
                                  rng);
    }
};
}  // namespace pelu_sessions::sessions::founding

namespace pelu_sessions::test::founding {

// A result as the tests compare it: "<ok>", or the error's text.
template <class T>
std::string text(const pelu_types::error::Result<T>& r) {
    return r ? std::string("<ok>") : r.error().to_string();
}

using namespace pelu_sessions::sessions::founding;
using pelu_sessions::sessions::AuthKey;

struct Founder {
    std::shared_ptr<crypto::p256::PrivateKey> key;
    AuthKey auth_key{};
};

inline void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

// n founders, sorted by auth key.
inline std::vector<Founder> founders(std::size_t n, std::uint64_t seed) {
    crypto::DeterministicRandom rng(seed);
    std::vector<Founder> out;
    for (std::size_t i = 0; i < n; ++i) {
        auto key =
            std::make_shared<crypto::p256::PrivateKey>(crypto::p256::PrivateKey::generate(rng));
        out.push_back({key, key->public_key().compressed()});
    }
    std::sort(out.begin(), out.end(),
              [](const Founder& a, const Founder& b) { return a.auth_key < b.auth_key; });
    return out;
}

inline crypto::ByteArray<32> filled(std::uint8_t v) {
    crypto::ByteArray<32> a{};
    a.fill(v);
    return a;
}

// The recovery capability bundle of the member with this auth key, holding
// the capsule key i·G.
inline crypto::Bytes recovery_bundle(const AuthKey& auth_key, std::uint64_t i) {
    namespace rc = pelu_types::recovery_capability;
    namespace cs = pelu_types::types::certified_state;
    const auto point =
        crypto::secp256k1::mul_base(crypto::secp256k1::Scalar::from_u64(i)).to_compressed();
    auto capability = rc::RecoveryCapability::create(
        cs::LogicalIdentityId::derive(auth_key).bytes(), 1,
        rc::RecoveryKeyKind::VeCapsuleSecp256k1V1, filled(0x11),
        crypto::Bytes(point->begin(), point->end()), crypto::Bytes{1, 2, 3}, crypto::Bytes{4, 5, 6},
        filled(0x22));
    check(capability.has_value(), "capability");
    auto bundle = cs::VeCapsuleSecp256k1V1RecoveryPublicDataBundle::create(std::move(*capability));
    check(bundle.has_value(), "bundle");
    return *bundle->encode();
}

// The capsule recovery secret of roster position i, hashed (the capsule
// refuses keys that are small multiples of G), and its public key.
inline crypto::secp256k1::Scalar capsule_recovery_scalar(std::size_t i) {
    return crypto::secp256k1::Scalar::from_bytes_reduce(
        crypto::sha256("founding recovery key " + std::to_string(i)));
}
inline crypto::ByteArray<32> capsule_recovery_secret(std::size_t i) {
    return capsule_recovery_scalar(i).to_bytes();
}

// The recovery data a member publishes: its capsule key in a capability under
// the pinned parameters, signed with its own auth key.
inline crypto::Bytes signed_recovery_bundle(const Founder& f, std::size_t i) {
    const Member member{*crypto::p256::PrivateKey::from_bytes(f.key->to_bytes().view()),
                        f.auth_key};
    RecoveryData data(member, 1);
    const auto point = *crypto::secp256k1::mul_base(capsule_recovery_scalar(i)).to_compressed();
    data.inputs.public_key_bytes.assign(point.begin(), point.end());
    return data.encode();
}

// One roster member per founder, at `ranks` (key order), each with signed
// recovery data whose capsule key opens with capsule_recovery_secret(i).
inline std::vector<FoundingRosterMember> capsule_roster(const std::vector<Founder>& f,
                                                        const std::vector<std::uint8_t>& ranks) {
    std::vector<FoundingRosterMember> out;
    for (std::size_t i = 0; i < f.size(); ++i)
        out.push_back({f[i].auth_key, ranks.at(i), signed_recovery_bundle(f[i], i)});
    return out;
}

// One roster member per founder, with the given ranks (all 0 when empty);
// `with_bundles` gives each a recovery bundle.
inline std::vector<FoundingRosterMember> roster_of(const std::vector<Founder>& f,
                                                   std::vector<std::uint8_t> ranks = {},
                                                   bool with_bundles = false) {
    std::vector<FoundingRosterMember> out;
    for (std::size_t i = 0; i < f.size(); ++i) {
        FoundingRosterMember m{f[i].auth_key, ranks.empty() ? std::uint8_t{0} : ranks[i],
                               std::nullopt};
        if (with_bundles) m.recovery_public_data = recovery_bundle(f[i].auth_key, 1000 + i);
        out.push_back(std::move(m));
    }
    return out;
}

inline std::vector<AuthKey> keys_of(const std::vector<Founder>& f) {
    std::vector<AuthKey> out;
    for (const auto& x : f) out.push_back(x.auth_key);
    return out;
}

// Every founder live, "none-all-live-v1".
inline FoundingConfig all_live_config(const std::vector<Founder>& f,
                                      std::vector<std::uint8_t> ranks = {},
                                      std::uint16_t threshold = 2) {
    auto config = FoundingConfig::create(roster_of(f, std::move(ranks)), keys_of(f), threshold,
                                         PackageConstructionId::NoneAllLiveV1, std::nullopt, false);
    check(config.has_value(), config ? "" : config.error().to_string());
    return std::move(*config);
}

inline FoundingRecoveryEncryptionKey recovery_key(std::uint8_t fill = 0x5c) {
    return FoundingRecoveryEncryptionKey(crypto::SecretArray<32>(filled(fill)));
}

// The sender's tag over the message's canonical form under `session_id`.
inline void tag(pelu_types::message::ProtocolMessage& m, const crypto::p256::PrivateKey& key,
                const crypto::ByteArray<32>& session_id) {
    const auto canonical =
        sessions::auth::canonicalize(sessions::protocol_byte::kFounding, session_id, m);
    m.auth_tag = pelu_types::p256_ecdsa::sign_low_s_der(key, canonical);
}

// An unsigned none-all-live founding certificate of these founders (all live,
// threshold 2) and a recovery envelope sealed for the first founder: the
// artifacts of a PREPARED record. The key-generation transcript is made up,
// which the journal's form checks cannot tell.
struct PendingFounding {
    ChildPublicState child;
    FoundingDkgProofV1 proof;
    SuccessorCertificate certificate;
    crypto::Bytes metadata;  // the certificate's CBOR
    crypto::ByteArray<32> child_state_id{};
    FoundingRecoveryPayload payload;

    FoundingPreparedJournalRecord record() const {
        return {crypto::SecretBytes(payload.bytes()), {}, metadata, child_state_id};
    }
};

template <class T>
T must(pelu_types::error::Result<T> r) {
    check(r.has_value(), r ? "" : r.error().to_string());
    return std::move(*r);
}

inline void must_ok(const pelu_types::error::Result<void>& r) {
    check(r.has_value(), r ? "" : r.error().to_string());
}

inline PendingFounding pending_founding(const std::vector<Founder>& f,
                                        const crypto::ByteArray<32>& ceremony_id) {
    namespace cs = pelu_types::types::certified_state;
    std::vector<cs::FoundingDkgTranscriptParticipantV1> participants;
    std::vector<crypto::p256::PrivateKey> host_keys;
    crypto::DeterministicRandom rng(77);
    for (const auto& x : f) {
        host_keys.push_back(crypto::p256::PrivateKey::generate(rng));
        participants.push_back(must(cs::FoundingDkgTranscriptParticipantV1::create(
            x.auth_key, host_keys.back().public_key().compressed(), crypto::Bytes{1, 2, 3}, 0)));
    }
    auto transcript = must(cs::FoundingDkgTranscriptV1::create(2, std::move(participants)));
    std::vector<cs::FoundingCerteqCertificateV1> certs;
    for (std::size_t i = 0; i < f.size(); ++i) {
        certs.push_back(must(cs::FoundingCerteqCertificateV1::create(
            f[i].auth_key, pelu_types::p256_ecdsa::sign_low_s_der(
                               host_keys[i], transcript.certeq_signing_digest()))));
    }
    const auto live = keys_of(f);
    auto proof = must(cs::FoundingDkgProofV1::create(transcript, std::move(certs),
                                                     {live.begin(), live.begin() + 2}));
    std::vector<cs::ChildParticipant> members;
    for (const auto& x : f) {
        members.push_back(
            must(cs::ChildParticipant::create(x.auth_key, std::string(cs::kSelfHeldRecoveryKeyType),
                                              crypto::Bytes(x.auth_key.begin(), x.auth_key.end()),
                                              0, cs::MembershipKind::New, filled(0x40))));
    }
    auto child = must(cs::ChildPublicState::create(
        cs::StateId(filled(0xa5)), 2, transcript.chain_code(), 1, "none-all-live-v1",
        "founding_roster_v1", {"founding-dkg-proof-v1"}, std::move(members), {}, {},
        crypto::Bytes{0x00, 0x17, 0x18}, {}));
    child = std::move(child).with_founding_context_field(
        must(cs::FoundingContextV1::create(live, transcript.certeq_transcript_hash())));
    auto certificate = must(SuccessorCertificate::create_founding(child, proof, {}));
    auto metadata = must(pelu_types::cbor::cbor_to_vec(certificate));
    const auto child_state_id = must(child.state_id()).bytes();
    auto payload = must(
        FoundingRecoveryPayload::seal(crypto::view("recovery data"), recovery_key(),
                                      FoundingJournalKey(ceremony_id, f.front().auth_key), rng));
    return {std::move(child),    std::move(proof), std::move(certificate),
            std::move(metadata), child_state_id,   std::move(payload)};
}

// One session per founder over one shared journal, each with its own seeded
// random source, and the messages each handed out last.
struct FoundingRun {
    std::vector<Founder> founders;
    InMemoryFoundingJournal journal;
    std::vector<std::unique_ptr<crypto::DeterministicRandom>> rngs;
    std::vector<FoundingSession> sessions;
    std::vector<std::vector<pelu_types::message::ProtocolMessage>> outgoing;

    crypto::RandomSource& rng(std::size_t i) { return *rngs.at(i); }

    // Each session hands out its messages, tagged under its current id.
    void generate() {
        outgoing.clear();
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            auto msgs = sessions[i].generate_messages();
            check(msgs.has_value(), msgs ? "" : msgs.error().to_string());
            for (auto& m : *msgs) tag(m, *founders[i].key, sessions[i].current_session_id());
            outgoing.push_back(std::move(*msgs));
        }
    }
    // What session i should receive: the others' broadcasts and their
    // messages addressed to it.
    std::vector<pelu_types::message::ProtocolMessage> batch_for(std::size_t i) const {
        return test::batch_for(outgoing, i, founders[i].auth_key);
    }
    void deliver_to(std::size_t i) {
        auto ok = sessions[i].process_messages(batch_for(i), rng(i));
        check(ok.has_value(), ok ? "" : ok.error().to_string());
    }
    void deliver() {
        for (std::size_t i = 0; i < sessions.size(); ++i) deliver_to(i);
    }
    // The next round, everywhere.
    void round() {
        generate();
        deliver();
    }
    // The key generation's three rounds.
    void key_generation() {
        for (int r = 0; r < 3; ++r) round();
    }
    void begin_construction() {
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            auto ok = sessions[i].begin_construction(rng(i));
            check(ok.has_value(), ok ? "" : ok.error().to_string());
        }
    }
    // Founder i signs its signing message with its auth key, as its device does.
    crypto::Bytes signature_of(std::size_t i) const {
        auto message = sessions[i].attestation_signing_message();
        check(message.has_value(), message ? "" : message.error().to_string());
        return pelu_types::p256_ecdsa::sign_low_s_der(*founders[i].key, *message);
    }
    void attest() {
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            auto ok = sessions[i].provide_attestation_signature(signature_of(i));
            check(ok.has_value(), ok ? "" : ok.error().to_string());
        }
    }
};

inline FoundingRun start(std::vector<Founder> f, const FoundingConfig& config,
                         const crypto::ByteArray<32>& ceremony_id, std::uint64_t seed = 1) {
    FoundingRun run;
    run.founders = std::move(f);
    for (std::size_t i = 0; i < run.founders.size(); ++i) {
        run.rngs.push_back(std::make_unique<crypto::DeterministicRandom>(seed * 100 + i));
        auto& rng = *run.rngs.back();
        auto s = FoundingSession::create(run.founders[i].auth_key, config,
                                         pelu_dkg::host_key::InMemoryHostKey::random_boxed(rng),
                                         ceremony_id, recovery_key(), run.journal.boxed(), rng);
        check(s.has_value(), s ? "" : s.error().to_string());
        run.sessions.push_back(std::move(*s));
    }
    return run;
}

}  // namespace pelu_sessions::test::founding
