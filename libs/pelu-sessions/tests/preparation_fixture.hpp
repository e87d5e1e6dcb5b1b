// A reconfiguration's preparation in process: a driver that carries
// ceremony messages between in-process sessions (the refresh's or the
// preparation's), tagging each one as its sender's device would under the
// ceremony's protocol type and the session's current nonce; the refresh of
// some members' shares; child rosters of members with real capsule recovery
// keys (new members with the enrollment binding the contributors recompute);
// and the preparation sessions of the contributors.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/p256.hpp"
#include "crypto/sha256.hpp"
#include "pelu_dkg/host_key.hpp"
#include "pelu_sessions/sessions/toolkit/auth.hpp"
#include "pelu_sessions/sessions/reconfigure_group/input_validators.hpp"
#include "pelu_sessions/sessions/reconfigure_group/preparation.hpp"
#include "pelu_sessions/sessions/refresh.hpp"
#include "pelu_types/message.hpp"
#include "pelu_types/p256_ecdsa.hpp"
#include "pelu_types/types/participants.hpp"
#include "pelu_types/types/successor_certificate.hpp"
#include "reconfigure_fixture.hpp"
#include "recovery_fixture.hpp"
#include "share_construction_fixture.hpp"
#include "test_util.hpp"

namespace pelu_sessions::test::prep {

// The group the preparation tests reconfigure.
inline const signing::Group& group() {
    return signing::ranked_2_of_3();
}

// The text of a reconfiguration that failed with `message`.
inline std::string failed(std::string message) {
    return "reconfigure_group failed: " + message;
}

namespace cs = pelu_types::types::certified_state;
namespace rg = sessions::reconfigure_group;
using pelu_types::message::ProtocolMessage;
using pelu_types::types::keyshare::KeyShare;
using reconfigure::must;

// One device of a ceremony: its P-256 auth key, which tags its messages.
struct Device {
    std::shared_ptr<crypto::p256::PrivateKey> key;
    AuthKey auth_key{};
};

// One session per device and the messages each handed out last.
template <class Session>
struct Exchange {
    std::uint8_t protocol = 0;
    std::vector<Device> devices;
    std::vector<Session> sessions;
    std::vector<std::vector<ProtocolMessage>> outgoing;

    void tag(ProtocolMessage& m, std::size_t sender) const {
        const auto canonical =
            sessions::auth::canonicalize(protocol, sessions[sender].current_nonce(), m);
        m.auth_tag = pelu_types::p256_ecdsa::sign_low_s_der(*devices[sender].key, canonical);
    }
    // Each session hands out its messages, tagged under its current nonce.
    void generate() {
        outgoing.clear();
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            auto msgs = must(sessions[i].generate_messages());
            for (auto& m : msgs) tag(m, i);
            outgoing.push_back(std::move(msgs));
        }
    }
    // What session i should receive: the others' broadcasts and their
    // messages addressed to it.
    std::vector<ProtocolMessage> batch_for(std::size_t i) const {
        return test::batch_for(outgoing, i, devices[i].auth_key);
    }
    void deliver() {
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            auto ok = sessions[i].process_messages(batch_for(i));
            if (!ok) throw std::runtime_error("fixture failed: " + ok.error().to_string());
        }
    }
    void round() {
        generate();
        deliver();
    }
};

// The contributors' shares refreshed together (one epoch on), in the order
// given.
inline std::vector<KeyShare> refresh(const std::vector<Device>& contributors,
                                     const std::vector<const KeyShare*>& shares,
                                     const crypto::ByteArray<32>& ceremony) {
    Exchange<sessions::refresh::RefreshSession> run;
    run.protocol = sessions::protocol_byte::kRefresh;
    run.devices = contributors;
    std::vector<AuthKey> keys;
    for (const auto& d : contributors) keys.push_back(d.auth_key);
    for (const auto* share : shares)
        run.sessions.push_back(must(sessions::refresh::RefreshSession::new_inner(
            *share, keys, pelu_dkg::host_key::InMemoryHostKey::random_boxed(), ceremony, true,
            std::nullopt)));
    while (run.sessions.front().state() == sessions::refresh::RefreshState::Ready &&
           run.sessions.front().round() <= 3)
        run.round();
    std::vector<KeyShare> out;
    for (auto& s : run.sessions) {
        must(s.generate_messages());
        out.push_back(must(must(std::move(s).finalize()).into_storage_payload().load_key_share()));
    }
    return out;
}

// ---- child rosters ------------------------------------------------------------------

// A member with a capsule recovery key (secret: share::recovery_scalar(index)),
// preserved, or new with the enrollment binding for `parent`.
inline cs::ChildParticipant capsule_member(const Member& m, std::size_t index, std::uint8_t rank,
                                           std::optional<cs::StateId> new_under = std::nullopt) {
    RecoveryData data(m, 1);
    const auto key = share::recovery_public_key(index);
    data.inputs.public_key_bytes.assign(key.begin(), key.end());
    const auto bytes = data.encode();
    std::optional<crypto::ByteArray<32>> binding;
    if (new_under)
        binding = cs::certified_enrollment_binding_hash(
            *new_under, m.auth_key, cs::PackageConstructionId::VeCapsuleSecp256k1V1, bytes, rank);
    return must(cs::ChildParticipant::create(
        m.auth_key, std::string(cs::kVeCapsuleRecoveryKeyType), bytes, rank,
        new_under ? cs::MembershipKind::New : cs::MembershipKind::Preserved, binding));
}

// A member whose recovery key is its own auth key, as a package-free or a
// split-partial state keeps it.
inline cs::ChildParticipant own_key_member(const AuthKey& key, std::uint8_t rank,
                                           std::string_view type) {
    return reconfigure::own_key_member(key, rank, type);
}

// A new split-partial member: its capsule recovery bundle, bound for `parent`
// as a capsule enrollment.
inline cs::ChildParticipant split_partial_new_member(const Member& m, std::size_t index,
                                                     std::uint8_t rank, const cs::StateId& parent) {
    RecoveryData data(m, 1);
    const auto key = share::recovery_public_key(index);
    data.inputs.public_key_bytes.assign(key.begin(), key.end());
    const auto bytes = data.encode();
    return must(cs::ChildParticipant::create(
        m.auth_key, std::string(cs::kSplitPartialRecoveryKeyType), bytes, rank,
        cs::MembershipKind::New,
        cs::certified_enrollment_binding_hash(
            parent, m.auth_key, cs::PackageConstructionId::VeCapsuleSecp256k1V1, bytes, rank)));
}

// The recovery-key fingerprints a certified parent would hold for the
// preserved members of `children`.
inline rg::ParentRecoveryKeyFingerprintMap fingerprints_of(
    const std::vector<cs::ChildParticipant>& children) {
    rg::ParentRecoveryKeyFingerprintMap out;
    for (const auto& p : children)
        if (p.membership_kind() == cs::MembershipKind::Preserved)
            out.emplace(p.logical_identity_id(), p.recovery_key_fingerprint());
    return out;
}

// ---- preparation --------------------------------------------------------------------

// What every contributor's preparation is given.
struct PreparationInputs {
    cs::StateId parent_state_id;
    std::vector<sessions::RankedKey> ranked_roster;  // the parent's, ascending
    rg::ParentRecoveryKeyFingerprintMap fingerprints;
    std::vector<cs::LogicalIdentityId> tombstones;
    std::vector<cs::ChildParticipant> children;
    crypto::ByteArray<32> ceremony{};
};

inline pelu_types::error::Result<rg::ReconfigureGroupPreparationSession> prepare(
    const PreparationInputs& in, const KeyShare& refreshed,
    rg::ReconfigurationWalletInput wallet = {},
    std::optional<std::vector<cs::ChildParticipant>> children = std::nullopt) {
    return rg::ReconfigureGroupPreparationSession::new_with_parent_recovery_key_fingerprints(
        in.parent_state_id, refreshed, in.ranked_roster, in.fingerprints, in.tombstones,
        std::move(wallet), children ? std::move(*children) : in.children, in.ceremony,
        std::nullopt);
}

// The contributors' preparations, in the order of `refreshed`.
inline Exchange<rg::ReconfigureGroupPreparationSession> start_preparation(
    const PreparationInputs& in, const std::vector<Device>& contributors,
    const std::vector<KeyShare>& refreshed) {
    Exchange<rg::ReconfigureGroupPreparationSession> run;
    run.protocol = sessions::protocol_byte::kReconfigure;
    run.devices = contributors;
    for (const auto& share : refreshed) run.sessions.push_back(must(prepare(in, share)));
    return run;
}

// Every attester signs the certificate statement of `child`: the
// certificate ReconfigureGroupOutput is built from.
inline cs::SuccessorCertificate attested(const cs::ChildPublicState& child,
                                         std::vector<const crypto::p256::PrivateKey*> attesters) {
    const auto message =
        must(must(cs::SuccessorCertificate::create(child, {})).attestation_signing_message());
    std::vector<cs::ThresholdAttestation> attestations;
    for (const auto* key : attesters)
        attestations.push_back({key->public_key().compressed(),
                                pelu_types::p256_ecdsa::sign_low_s_der(*key, message)});
    std::sort(attestations.begin(), attestations.end(),
              [](const auto& a, const auto& b) { return a.attester_id < b.attester_id; });
    return must(cs::SuccessorCertificate::create(child, std::move(attestations)));
}

}  // namespace pelu_sessions::test::prep
