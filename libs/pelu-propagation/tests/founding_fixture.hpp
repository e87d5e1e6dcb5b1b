// A founding as the founders would make it: each live founder's round-1
// package from the ciphersuite's key generation, CertEq signed with its host
// key (P-256 scalar 100 + its number), the key package summed from the
// round-1 commitments, the genesis binding and enrollment bindings computed
// from the child, and attestations signed with the founders' auth keys. A
// test changes one part of the plan and assemble() re-signs everything else,
// so exactly one defect reaches the verifier.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "capability_fixture.hpp"
#include "crypto/random.hpp"
#include "edge_fixture.hpp"
#include "pelu_math/polynomial.hpp"
#include "pelu_types/p256_ecdsa.hpp"
#include "pelu_types/types/founding.hpp"
#include "pelu_types/types/successor_certificate.hpp"
#include "quorix_core/keys/dkg.hpp"
#include "quorix_secp256k1_tr/keys/dkg.hpp"

namespace pelu_types::types::certified_state {
// Reaches into a certificate to build what the constructors would never make.
struct SuccessorCertificateTestAccess {
    static SuccessorCertificateWire& fields(SuccessorCertificate& c) { return c.f_; }
};
}  // namespace pelu_types::types::certified_state

namespace pelu_propagation::test {

struct Founder {
    std::uint32_t key;
    std::uint8_t rank = 0;
};

struct FoundingPlan {
    std::uint16_t threshold = 2;
    // The key generation's participants: the live set.
    std::vector<Founder> live{{1}, {2}, {3}};
    // Roster members outside the live set (a capsule construction only).
    std::vector<Founder> dormant;
    std::string construction = "none-all-live-v1";
    std::string protocol_family = "founding_roster_v1";
    std::vector<std::string> capabilities{"founding-dkg-proof-v1"};
    // Seeds the founders' key generation.
    std::uint64_t seed = 1;
    // A founder's round-1 bytes in place of the generated ones.
    std::map<std::uint32_t, crypto::Bytes> round1;
    // The founders the proof names as contributors: the first `threshold`
    // live founders in key order when absent.
    std::optional<std::vector<std::uint32_t>> contributors;
    // Who attests, in this order (the certificate sorts them): the live set
    // when absent.
    std::optional<std::vector<std::uint32_t>> attesters;
    // CertEq signed with the founders' auth keys instead of their host keys.
    bool certeq_by_auth_key = false;
    // The key package keeps the key generation's raw group key even when its
    // Y is odd (and the seed is advanced until it is).
    bool odd_y_package = false;
    // Roster ranks that differ from those the founders hashed into the
    // genesis binding.
    std::map<std::uint32_t, std::uint8_t> roster_rank_changes;
    // A member whose enrollment binding is made for another rank.
    std::optional<std::uint32_t> misbound;
    // The child's chain code, in place of the transcript's.
    std::optional<crypto::ByteArray<32>> chain_code;
    // Package hashes per member for the capsule construction's manifest
    // (0xee bytes when absent).
    std::map<std::uint32_t, crypto::ByteArray<32>> package_hashes;
};

struct Founding {
    cs::SuccessorCertificate certificate;
    // The key generation's group polynomial, with the sign the key package
    // took: a member's share is its rank-th derivative at its coordinate.
    pelu_math::polynomial::Polynomial group;
    std::map<std::uint32_t, std::uint8_t> ranks;

    const cs::ChildPublicState& child() const { return certificate.child_public_state(); }
    Scalar share_of(std::uint32_t key) const {
        return group.evaluate_derivative(identifier_scalar(auth_key(key)), ranks.at(key));
    }
};

inline crypto::p256::PrivateKey host_key(std::uint32_t key) {
    return p256_key(100 + key);
}

inline std::vector<AuthKey> sorted_auth_keys(const std::vector<std::uint32_t>& keys) {
    std::vector<AuthKey> out;
    for (auto k : keys) out.push_back(auth_key(k));
    std::sort(out.begin(), out.end());
    return out;
}

// The member's recovery public data under the plan's construction.
inline crypto::Bytes founding_recovery_data(const FoundingPlan& plan, std::uint32_t key) {
    if (plan.construction == "none-all-live-v1") {
        const auto own = auth_key(key);
        return crypto::Bytes(own.begin(), own.end());
    }
    return recovery_data(signed_capability(key, recovery_scalar(key)));
}

inline Founding assemble(const FoundingPlan& plan) {
    namespace dkg = quorix_core::keys::dkg;
    const auto n = static_cast<std::uint16_t>(plan.live.size());

    // Round 1 of every live founder; with odd_y_package the seed moves on
    // until the constant terms sum to an odd-Y point.
    std::vector<std::vector<Scalar>> coefficients;
    std::vector<std::vector<Point>> commitments;
    std::vector<crypto::Bytes> round1;
    Point raw_key;
    for (std::uint64_t seed = plan.seed;; ++seed) {
        coefficients.clear();
        commitments.clear();
        round1.clear();
        raw_key = Point::identity();
        for (const auto& f : plan.live) {
            crypto::DeterministicRandom rng(seed * 1000 + f.key);
            const auto id = must(pelu_dkg::auth_key_to_identifier(auth_key(f.key)));
            auto step = dkg::part1(id, n, plan.threshold, rng);
            if (!step) throw std::runtime_error("fixture failed: " + step.error().to_string());
            coefficients.emplace_back(step->first.coefficients().begin(),
                                      step->first.coefficients().end());
            commitments.push_back(step->second.commitment());
            raw_key = raw_key + step->second.commitment().front();
            const auto replaced = plan.round1.find(f.key);
            round1.push_back(replaced != plan.round1.end() ? replaced->second
                                                           : must(step->second.serialize()));
        }
        if (!plan.odd_y_package || !raw_key.has_even_y()) break;
    }
    const bool negate = !plan.odd_y_package && !raw_key.has_even_y();

    std::vector<Scalar> group(plan.threshold, Scalar::zero());
    for (const auto& c : coefficients)
        for (std::size_t k = 0; k < group.size(); ++k) group[k] = group[k] + c[k];
    if (negate)
        for (auto& c : group) c = c.negate();

    std::vector<cs::FoundingDkgTranscriptParticipantV1> participants;
    for (std::size_t i = 0; i < plan.live.size(); ++i) {
        const auto& f = plan.live[i];
        participants.push_back(must(cs::FoundingDkgTranscriptParticipantV1::create(
            auth_key(f.key), host_key(f.key).public_key().compressed(), round1[i], f.rank)));
    }
    const auto transcript =
        must(cs::FoundingDkgTranscriptV1::create(plan.threshold, std::move(participants)));
    std::vector<cs::FoundingCerteqCertificateV1> certeq;
    for (const auto& f : plan.live) {
        const auto signer = plan.certeq_by_auth_key ? p256_key(f.key) : host_key(f.key);
        certeq.push_back(must(cs::FoundingCerteqCertificateV1::create(
            auth_key(f.key),
            pelu_types::p256_ecdsa::sign_low_s_der(signer, transcript.certeq_signing_digest()))));
    }
    std::vector<std::uint32_t> contributor_keys;
    if (plan.contributors) {
        contributor_keys = *plan.contributors;
    } else {
        for (const auto& f : plan.live) contributor_keys.push_back(f.key);
        std::sort(contributor_keys.begin(), contributor_keys.end(),
                  [](auto a, auto b) { return auth_key(a) < auth_key(b); });
        contributor_keys.resize(plan.threshold);
    }
    auto proof = must(cs::FoundingDkgProofV1::create(transcript, std::move(certeq),
                                                     sorted_auth_keys(contributor_keys)));

    // The roster: the founders hash their ranks; the child may carry others.
    std::vector<Founder> members = plan.live;
    members.insert(members.end(), plan.dormant.begin(), plan.dormant.end());
    std::map<std::uint32_t, std::uint8_t> hashed_ranks, ranks;
    for (const auto& m : members) {
        hashed_ranks[m.key] = m.rank;
        const auto changed = plan.roster_rank_changes.find(m.key);
        ranks[m.key] = changed != plan.roster_rank_changes.end() ? changed->second : m.rank;
    }

    // The key package, summed from the round-1 commitments alone.
    quorix_core::keys::PublicKeyPackage::VerifyingShares shares;
    for (const auto& m : members) {
        const auto id = must(pelu_dkg::auth_key_to_identifier(auth_key(m.key)));
        Point share = Point::identity();
        for (const auto& c : commitments)
            share = share + dkg::evaluate_vss_derivative(id, c, ranks[m.key]);
        shares.emplace(id, negate ? share.negate() : share);
    }
    const Point group_key = negate ? raw_key.negate() : raw_key;
    const auto package =
        must(quorix_core::keys::PublicKeyPackage::create(
                 std::move(shares), quorix_core::keys::VerifyingKey(group_key), plan.threshold)
                 .serialize());

    const auto chain_code = plan.chain_code.value_or(transcript.chain_code());
    const auto live_keys = transcript.participant_auth_keys();
    std::vector<cs::FoundingRosterEntryV1> roster;
    for (const auto& m : members)
        roster.push_back(
            must(cs::FoundingRosterEntryV1::create(auth_key(m.key), hashed_ranks[m.key])));
    const auto genesis = cs::StateId(
        must(must(cs::FoundingGenesisBindingV1::create(
                      plan.threshold, group_key.x_only(), chain_code,
                      transcript.certeq_transcript_hash(), live_keys, std::move(roster)))
                 .hash()));

    const auto construction = must(cs::parse_package_construction_id(plan.construction));
    std::vector<cs::ChildParticipant> child_members;
    std::vector<cs::ChildSharePackageEntry> entries;
    for (const auto& m : members) {
        const auto data = founding_recovery_data(plan, m.key);
        const std::uint8_t bound_rank =
            plan.misbound == m.key ? static_cast<std::uint8_t>(ranks[m.key] + 1) : ranks[m.key];
        const auto binding = cs::certified_enrollment_binding_hash(genesis, auth_key(m.key),
                                                                   construction, data, bound_rank);
        child_members.push_back(must(cs::ChildParticipant::create(
            auth_key(m.key), std::string(cs::required_recovery_key_type(construction)), data,
            ranks[m.key], cs::MembershipKind::New, binding)));
        if (construction != cs::PackageConstructionId::NoneAllLiveV1) {
            crypto::ByteArray<32> hash{};
            hash.fill(0xee);
            const auto given = plan.package_hashes.find(m.key);
            if (given != plan.package_hashes.end()) hash = given->second;
            entries.push_back(must(
                cs::ChildSharePackageEntry::create(child_members.back().logical_identity_id(),
                                                   child_members.back().recovery_key_fingerprint(),
                                                   sorted_auth_keys(contributor_keys), hash)));
        }
    }
    auto child = must(cs::ChildPublicState::create(
        genesis, plan.threshold, chain_code, 1, plan.construction, plan.protocol_family,
        plan.capabilities, std::move(child_members), {}, {}, package, std::move(entries)));
    child = std::move(child).with_founding_context_field(
        must(cs::FoundingContextV1::create(live_keys, transcript.certeq_transcript_hash())));

    std::vector<std::uint32_t> attesters;
    if (plan.attesters) {
        attesters = *plan.attesters;
    } else {
        for (const auto& f : plan.live) attesters.push_back(f.key);
    }
    const auto message = must(must(cs::SuccessorCertificate::create_founding(child, proof, {}))
                                  .attestation_signing_message());
    std::vector<cs::ThresholdAttestation> attestations;
    for (auto k : attesters)
        attestations.push_back(
            {auth_key(k), pelu_types::p256_ecdsa::sign_low_s_der(p256_key(k), message)});
    return Founding{must(cs::SuccessorCertificate::create_founding(
                        std::move(child), std::move(proof), std::move(attestations))),
                    pelu_math::polynomial::Polynomial(group), std::move(ranks)};
}

}  // namespace pelu_propagation::test
