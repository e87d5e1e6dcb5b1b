// The founding ceremony id, drawn jointly by commit and reveal: every live
// founder commits to a random nonce over the proposed transcript before any
// nonce is revealed, so no founder can steer the id the others end up with.
#pragma once

#include <span>

#include "crypto/sha256.hpp"
#include "pelu_admission/error.hpp"
#include "pelu_admission/signing.hpp"
#include "pelu_admission/transcript.hpp"

namespace pelu_admission::entropy {

// One founder's revealed nonce (65 bytes on the wire: sender, then nonce).
struct Reveal {
    Key33 sender{};
    Bytes32 nonce{};
    bool operator==(const Reveal&) const = default;
};

// SHA-256("pelu.keygen.entropy.context.v1" ‖ canonical transcript bytes). The
// transcript must still carry the all-zero ceremony id, else Malformed
// "founding entropy context carries a nonzero ceremony id".
Result<crypto::Digest32> founding_entropy_context_digest(
    const transcript::FoundingSetupTranscript& transcript);

// SHA-256("pelu.keygen.entropy.commit.v1" ‖ context digest ‖ auth key ‖ nonce).
// Runs in constant time in the nonce, which is secret until revealed.
crypto::Digest32 founding_entropy_commitment(const crypto::Digest32& context_digest,
                                             const Key33& auth_key, const Bytes32& nonce);

// SHA-256("pelu.keygen.entropy.id.v1" ‖ context digest ‖ each reveal's sender
// and nonce, ascending by sender). The reveals, in any order, must come from
// exactly the live founders, once each, else Malformed "founding entropy
// reveals differ from the live roster".
Result<Bytes32> derive_founding_ceremony_id(const transcript::FoundingSetupTranscript& transcript,
                                            std::span<const Reveal> reveals);

}  // namespace pelu_admission::entropy
