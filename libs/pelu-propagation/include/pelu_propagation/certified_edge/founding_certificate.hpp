// The founding edge: the first state of a group has no parent to vouch for
// it, so its certificate must prove itself. It carries the public record of
// the key generation that made the group key (every founder's round-1
// package and rank, each founder's CertEq signature under its host key, the
// contributor set), and its parent id is the hash of a genesis binding that
// anyone can recompute from the child state. Everything accepted here is
// derived from the certificate alone; no parent state is consulted.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "pelu_math/birkhoff.hpp"
#include "pelu_propagation/certified_edge/helpers.hpp"
#include "pelu_types/types/founding.hpp"

namespace pelu_propagation::certified_edge {

using pelu_math::birkhoff::BirkhoffParameter;
using pelu_types::types::certified_state::FoundingDkgProofV1;
using pelu_types::types::certified_state::FoundingDkgTranscriptV1;

// One member of a ranked list: its auth key and its rank.
using RankedEntry = std::pair<AuthKey, std::uint8_t>;

// The protocol family and the one capability a founding state of this
// version carries.
inline constexpr std::string_view kFoundingProtocolFamily = "founding_roster_v1";
inline constexpr std::string_view kFoundingDkgProofCapability = "founding-dkg-proof-v1";

// Whether a founding certificate may be trusted with no parent at all. On
// success the attesters are exactly the proven live set (in certificate
// order) and the authorized contributors are the lexicographically first
// admissible threshold subset of the live founders, which the proof's
// contributor set must name.
Result<VerifiedSuccessorCertificate> verify_founding_certificate(
    const SuccessorCertificate& certificate);

// The group key the founders' round-1 packages commit to: the sum of their
// constant terms, made even-Y. Every package must be canonically encoded,
// carry exactly `threshold` commitments and a valid proof of knowledge for
// its founder's identifier.
Result<Point> founding_dkg_group_point(const FoundingDkgTranscriptV1& transcript);

// The attestations must come from exactly `live_set`, in its order, and
// each must verify over the certificate's statement. Returns the attester
// ids in certificate order.
Result<std::vector<AuthKey>> verify_founding_attestations(const SuccessorCertificate& certificate,
                                                          std::span<const AuthKey> live_set);

// The ranked list must be a sound Birkhoff layout at `threshold`: every rank
// below it, a valid canonical topology whose effective threshold is
// `threshold`, at least one admissible signer set and no stale-share
// composition. `context` names the list in the errors. Returns one parameter
// per entry, in order.
Result<std::vector<BirkhoffParameter>> verify_founding_rank_topology(
    std::string_view context, std::span<const RankedEntry> entries, std::uint16_t threshold);

// Every founder's CertEq certificate, aligned with its transcript position,
// is its host key's signature over the transcript's CertEq digest.
Result<void> verify_founding_certeq_signatures(const FoundingDkgProofV1& proof);

// Every founding participant carries the enrollment binding of its certified
// fields (the founding parent id, auth key, construction, recovery data and
// rank).
Result<void> verify_founding_enrollment_bindings(const SuccessorCertificate& certificate);

}  // namespace pelu_propagation::certified_edge
