// The checkpoint of a change: what a device taking part in a membership
// change must not lose between preparing its part and the change's
// certification (its new key share in stored form, the child state, the
// forward share packages and the change's authorization set), and the checks
// that stand between such saved material and a trusted head.
#pragma once

#include <span>
#include <vector>

#include "crypto/bytes.hpp"
#include "pelu_sessions/sessions/reconfigure_group/ceremony.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "pelu_types/types/forward_share.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/head/group_record.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/saved/head_record.hpp"
#include "relvo_core/history/history.hpp"
#include "relvo_core/member/member.hpp"

namespace relvo_core::saved {

class Checkpoint {
public:
    // share: this device's key share of the child in stored form (taken
    // over, wiped when the checkpoint goes); the authorization set: the
    // member keys of the change's contributors.
    Checkpoint(crypto::SecretBytes share, ChildPublicState child,
               std::vector<ForwardSharePackage> packages,
               std::vector<member::KeyBytes> authorization)
        : share_(std::move(share)),
          child_(std::move(child)),
          packages_(std::move(packages)),
          authorization_(std::move(authorization)) {}

    // The reconfiguration ceremony's durability checkpoint, taken before any
    // attestation leaves: its pending share's stored bytes, the child state,
    // the packages (whole, fragments included) and the attester set, copied.
    // It cannot fail.
    static Checkpoint from_pelu(
        const pelu_sessions::sessions::reconfigure_group::ReconfigureGroupDurabilityCheckpoint&
            taken);

    Checkpoint(Checkpoint&&) noexcept = default;
    Checkpoint& operator=(Checkpoint&&) noexcept = default;
    // Every field; the copy of the share wipes itself too.
    Checkpoint clone() const {
        return Checkpoint(share_.clone(), child_, packages_, authorization_);
    }

    // The staged head record: the child state, signed by the authorization
    // set.
    HeadRecord staged() const;
    // The child state's id; Malformed "a public state doesn't hash".
    Result<history::HeadId> child_id() const;

    const crypto::SecretBytes& share() const noexcept { return share_; }
    const ChildPublicState& child() const noexcept { return child_; }
    const std::vector<ForwardSharePackage>& packages() const noexcept { return packages_; }
    const std::vector<member::KeyBytes>& authorization() const noexcept { return authorization_; }

private:
    crypto::SecretBytes share_;
    ChildPublicState child_;
    std::vector<ForwardSharePackage> packages_;
    std::vector<member::KeyBytes> authorization_;
};

// The stored key share is this device's share of the child state, every
// failure State: it loads and its FROST data validates ("a checkpoint's
// share doesn't load"); the child's key package decodes ("a child's key
// package is malformed"); the share is the own member key's ("a checkpoint's
// share isn't this device's share of the child"), whose identifier derives
// ("bad member key"); the share's identifier, public key package and chain
// code (both absent, or equal) are the child's (the same "isn't this
// device's share" text). Every copy of the signing share is wiped.
Result<void> check_key_share(crypto::ByteView share, const ChildPublicState& child,
                             const member::KeyBytes& own);

// The authorization set of a change before it is certified, by the rules a
// certified step must meet later: strictly ascending, every key a member of
// the parent, and every package entry of the child committing exactly that
// set (State "a checkpoint's authorization set doesn't match"); as many keys
// as the parent's threshold, each a staying (preserved) participant of the
// child, and exactly one new participant (each Chain(Change)).
Result<void> check_authorization(const ChildPublicState& child,
                                 std::span<const member::KeyBytes> authorization,
                                 const head::PublicHead& parent);

// The barrier of a change, its successor's seal proof: it verifies at the
// child; the parent's seal entries carry over into its statement
// (GroupRecord::check_successor); the packages are exactly the child's;
// every package entry's contributor set is the proof's signers, in
// ascending order (State "the barrier isn't signed by the change's
// contributors"). Errors of the steps unchanged.
Result<void> check_barrier(const head::SealProof& barrier, const ChildPublicState& child,
                           std::span<const head::SealEntry> parent_entries,
                           std::span<const ForwardSharePackage> packages);

}  // namespace relvo_core::saved
