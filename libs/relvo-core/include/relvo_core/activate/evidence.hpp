// Material a device can activate at a new head: its new key share in the
// stored certified-state form, the head's record and the change's packages.
// A device that did not take part in the change recovers its share from the
// forward-share package addressed to it with its recovery secret, and the
// share is checked to be this device's at that head on the way.
#pragma once

#include <span>
#include <vector>

#include "crypto/bytes.hpp"
#include "pelu_propagation/certified_edge/parent_state.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "pelu_types/types/forward_share.hpp"
#include "pelu_types/types/successor_certificate.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/activate/material.hpp"
#include "relvo_core/saved/checkpoint.hpp"

namespace relvo_core::activate {

using pelu_propagation::certified_edge::CertifiedParentState;
using pelu_types::types::certified_state::ChildPublicState;
using pelu_types::types::certified_state::ForwardSharePackage;
using pelu_types::types::certified_state::SuccessorCertificate;

// The material of a device that took part in the change, from the
// checkpoint it saved. In order: Malformed "a public state doesn't hash"
// (either child); State "the checkpoint is for another head" (before any
// secret is read); the group record reads at the child (its error); State
// "the checkpoint's share doesn't load"; parent_of's error; State "pelu
// refused this device's new share" (the output can't be rebuilt, or isn't
// certified against the parent); then certified() with the checkpoint's
// packages.
Result<Material> contributor_ready(const saved::Checkpoint& checkpoint,
                                   const SuccessorCertificate& certificate,
                                   const ChildPublicState& parent, crypto::ByteView record);

// The material of a device that recovers its share from its package. In
// order: the group record reads at the certificate's child (its error); the
// packages are exactly the child's (check_packages' error); State "no
// package for this device" (none owned by the auth key's identity; the first
// one is used); State "the new head's parent doesn't load"; State "this
// device's package doesn't open" (the share doesn't recover, or the library
// refuses it against the parent); the recovered state loads as a head (its
// error); State "the share isn't this device's at the head"; the recovery
// secret is the head's for this device (its error); then certified().
Result<Material> recovered_ready(const SuccessorCertificate& certificate,
                                 const ChildPublicState& parent, crypto::ByteView record,
                                 std::span<const ForwardSharePackage> packages,
                                 crypto::ByteView recovery_secret,
                                 const member::KeyBytes& auth_key);

// The common last step: the head record's bytes (its writer's error),
// every package's CBOR (Malformed "couldn't encode"); the share moves into
// the material, or is wiped on an error.
Result<Material> certified(const SuccessorCertificate& certificate, crypto::ByteView record,
                           std::span<const ForwardSharePackage> packages,
                           crypto::SecretBytes share);

// The parent as the library trusts it: State "the new head's parent doesn't
// load" when it can't be.
Result<CertifiedParentState> parent_of(const ChildPublicState& parent);

}  // namespace relvo_core::activate
