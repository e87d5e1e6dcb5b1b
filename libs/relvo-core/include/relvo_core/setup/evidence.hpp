// The setup of a change that keeps some of a head's members and adds one
// device, built from the parent head: the same bytes the admitting members
// sent, so a joining device can check that the change the group certified is
// the one it confirmed. Reading setups from bytes is with the saved state.
#pragma once

#include <vector>

#include "crypto/bytes.hpp"
#include "pelu_admission/reconfigure_setup.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "pelu_types/types/successor_certificate.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/member/member.hpp"

namespace relvo_core::setup {

using pelu_admission::reconfigure_setup::ReconfigureSetup;

// The construction every joining device is reviewed for.
inline constexpr std::string_view kConstruction = "ve-capsule-secp256k1-v1";

struct Change {
    // The parent's members that stay.
    std::vector<member::KeyBytes> staying;
    // The members that run the change.
    std::vector<member::KeyBytes> contributors;
    member::KeyBytes joining{};
    // The joining device's recovery public data (its recovery descriptor).
    crypto::Bytes recovery;
};

// The setup without a binding signature. In order: State "a change names a
// device outside the parent, or twice" (a staying device repeated, or a
// staying device or contributor not in the parent); Malformed "a public
// state doesn't hash"; State "the setup doesn't hold" when the child roster
// can't be made; State "too many members".
Result<ReconfigureSetup> build(const pelu_types::types::certified_state::ChildPublicState& parent,
                               const Change& change);

// The setup a certified change was made from: its contributors are the
// certificate's attesters (history::authorization, whose errors pass on),
// the staying devices the child's members not marked new, in the child's
// order; then as build(), with the binding signature set.
Result<ReconfigureSetup> rebuild(
    const pelu_types::types::certified_state::ChildPublicState& parent,
    const pelu_types::types::certified_state::SuccessorCertificate& certificate,
    const member::KeyBytes& joining, crypto::ByteView recovery, crypto::ByteView binding);

}  // namespace relvo_core::setup
