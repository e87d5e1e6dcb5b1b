/*
 * Computes the hashes of the commit-and-reveal step that gives a founding ceremony its id. A
 * context digest is taken from the transcript while its ceremony id is still zero, a commitment
 * binds a founder's nonce to that context, and the revealed nonces are then hashed into the id. A
 * separate label for each purpose keeps the three hashes apart.
 */
#include "pelu_admission/entropy.hpp"

#include <algorithm>
#include <vector>

namespace pelu_admission::entropy {

namespace {
constexpr std::string_view kContextLabel = "pelu.keygen.entropy.context.v1";
constexpr std::string_view kCommitLabel = "pelu.keygen.entropy.commit.v1";
constexpr std::string_view kIdLabel = "pelu.keygen.entropy.id.v1";
}  // namespace

// The ceremony id is derived from this digest and so can't be part of its input; a transcript that
// already carries one is refused.
Result<crypto::Digest32> founding_entropy_context_digest(
    const transcript::FoundingSetupTranscript& transcript) {
    if (transcript.ceremony_id() != Bytes32{})
        return fail(
            AdmissionError::malformed(AdmissionFault::FoundingEntropyContextCarriesANonzeroCeremonyId));
    auto bytes = transcript.to_canonical_bytes();
    if (!bytes) return fail(bytes.error());
    return crypto::Sha256().update(kContextLabel).update(*bytes).finalize();
}

// Covers the founder's key as well as the nonce, so a commitment copied under another sender's key
// doesn't open with the same nonce.
crypto::Digest32 founding_entropy_commitment(const crypto::Digest32& context_digest,
                                             const Key33& auth_key, const Bytes32& nonce) {
    return crypto::Sha256()
        .update(kCommitLabel)
        .update(context_digest)
        .update(auth_key)
        .update(nonce)
        .finalize();
}

Result<Bytes32> derive_founding_ceremony_id(const transcript::FoundingSetupTranscript& transcript,
                                            std::span<const Reveal> reveals) {
    auto context = founding_entropy_context_digest(transcript);
    if (!context) return fail(context.error());
    const auto live = transcript.live_auth_keys();
    std::vector<Reveal> sorted(reveals.begin(), reveals.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const Reveal& a, const Reveal& b) { return a.sender < b.sender; });
    // live is ascending and free of repeats, so comparing the sorted senders
    // with it checks set equality and a single reveal per founder at once.
    const bool same = sorted.size() == live.size() &&
                      std::equal(sorted.begin(), sorted.end(), live.begin(),
                                 [](const Reveal& r, const Key33& k) { return r.sender == k; });
    if (!same)
        return fail(
            AdmissionError::malformed(AdmissionFault::FoundingEntropyRevealsDifferFromTheLiveRoster));
    // Hashing in sorted order makes the id independent of arrival: reveals received as B, A or as
    // A, B give the same result.
    crypto::Sha256 h;
    h.update(kIdLabel).update(*context);
    for (const auto& r : sorted) h.update(r.sender).update(r.nonce);
    return h.finalize();
}

}  // namespace pelu_admission::entropy
