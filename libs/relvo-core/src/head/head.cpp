/*
 * Turns a successor certificate into the checked public side of a group's state, and joins it to
 * this device's secret share. PublicHead cross-checks the certificate's child state once and then
 * keeps the sorted member keys, key package and chain code ready for use. Head::load starts from
 * stored bytes, refuses a forked or outdated state before it touches the share, takes a known
 * PublicHead or builds one, and accepts the share only when it agrees with that head. The free
 * functions derive identifiers and x-only keys for both.
 */
#include "relvo_core/head/head.hpp"

#include <algorithm>
#include <utility>

#include "pelu_dkg/identifier.hpp"
#include "pelu_propagation/certified_edge/founding_certificate.hpp"
#include "pelu_sessions/protocol/frost.hpp"
#include "pelu_sessions/sessions/reconfigure_group/active_state.hpp"
#include "pelu_types/types/active_certified_state.hpp"
#include "relvo_core/recovery/recovery.hpp"

namespace relvo_core::head {

namespace {

namespace cs = pelu_types::types::certified_state;
namespace scs = pelu_types::types::stored_certified_state;

Error malformed_package() noexcept {
    return Error::state("the group's key package is malformed");
}
Error package_mismatch() noexcept {
    return Error::state("the group's key package doesn't match its members");
}
Error share_mismatch() noexcept {
    return Error::state("this device's share doesn't match the group");
}

}  // namespace

// state_id_ and threshold_ read certificate_, not the moved-from parameter, so certificate_ must
// stay declared ahead of them in the class: members initialise in declaration order.
PublicHead::PublicHead(SuccessorCertificate certificate, std::vector<member::KeyBytes> members,
                       PublicKeyPackage package, const crypto::ByteArray<32>& chain_code)
    : certificate_(std::move(certificate)),
      members_(std::move(members)),
      package_(std::move(package)),
      state_id_(certificate_.child_state_id().bytes()),
      chain_code_(chain_code),
      threshold_(certificate_.child_public_state().threshold()) {}

Result<PublicHead> PublicHead::create(SuccessorCertificate certificate) {
    if (!pelu_propagation::certified_edge::verify_founding_certificate(certificate))
        return fail(Error::state("the group's certificate doesn't verify"));
    return certified(std::move(certificate));
}

// Only a certificate with a founding proof can be verified without its parent. Any other goes
// straight to the shape and package checks, so its signatures are not verified here.
Result<PublicHead> PublicHead::of_stored(SuccessorCertificate certificate) {
    return certificate.founding_dkg_proof() ? create(std::move(certificate))
                                            : certified(std::move(certificate));
}

Result<PublicHead> PublicHead::certified(SuccessorCertificate certificate) {
    // This reference points into certificate, which therefore must not be moved before the final
    // return.
    const ChildPublicState& state = certificate.child_public_state();
    if (auto shape = history::check_shape(state); !shape) return fail(std::move(shape.error()));

    auto package = PublicKeyPackage::deserialize(state.public_key_package());
    if (!package) return fail(malformed_package());

    std::vector<member::KeyBytes> members;
    members.reserve(state.participants().size());
    for (const auto& p : state.participants()) members.push_back(p.auth_key());
    // is_member does a binary search over this list, so it has to be sorted before the constructor
    // takes it.
    std::ranges::sort(members);
    // Equal counts plus a share found for each member make the two sets match as long as members
    // are distinct: with three members and three shares, one stranger's share leaves some member
    // without its own.
    if (package->verifying_shares().size() != members.size()) return fail(package_mismatch());
    for (const auto& key : members) {
        auto id = pelu_dkg::auth_key_to_identifier(key);
        if (!id || !package->verifying_shares().contains(*id)) return fail(package_mismatch());
    }
    if (package->min_signers() != state.threshold()) return fail(package_mismatch());

    // BIP-340 signs under the x coordinate alone; the key generation makes
    // the key even so that it is the key with that x. An odd one could only
    // come from a package made elsewhere.
    auto key = package->verifying_key().serialize();
    if (!key) return fail(Error::frost(std::move(key.error())));
    // A compressed point is one prefix byte, 0x02 for even y or 0x03 for odd, followed by the 32
    // bytes of x.
    if ((*key)[0] != 0x02) return fail(Error::bad_group());

    // check_shape requires the chain code.
    const crypto::ByteArray<32> chain_code = *state.chain_code();
    return PublicHead(std::move(certificate), std::move(members), std::move(*package), chain_code);
}

bool PublicHead::is_member(const member::KeyBytes& key) const {
    return std::ranges::binary_search(members_, key);
}

Result<Identifier> identifier(const member::KeyBytes& key) {
    auto id = pelu_dkg::auth_key_to_identifier(key);
    if (!id) return fail(Error::state("bad member key"));
    return *id;
}

Result<crypto::ByteArray<32>> group_key(const ChildPublicState& state) {
    auto package = PublicKeyPackage::deserialize(state.public_key_package());
    if (!package) return fail(malformed_package());
    return x_only(*package);
}

// Drops the parity byte of the 33-byte compressed key and keeps x. The parity is lost here without
// a check; certified() is where an odd key is refused.
Result<crypto::ByteArray<32>> x_only(const PublicKeyPackage& package) {
    auto key = package.verifying_key().serialize();
    if (!key) return fail(Error::frost(std::move(key.error())));
    crypto::ByteArray<32> x;
    std::copy(key->begin() + 1, key->end(), x.begin());
    return x;
}

Result<Head> Head::load(crypto::ByteView stored, const PublicHead* known) {
    // The share is loaded only once the state says it is current: a state
    // that is forked or behind is refused whatever its share holds.
    const scs::StoredCertifiedStatePayload payload{crypto::SecretBytes(stored)};
    auto active = payload.load_active_state();
    if (!active) return fail(Error::state("the saved group state doesn't check out"));
    if (active->fatal_fork_state()) return fail(Error::forked());
    if (active->newest_seen_state_id() != active->active_state_id())
        return fail(Error::stale_state());

    // An equal certificate lets the caller's head be copied, which skips verifying and parsing
    // again. With null or a different certificate the head is rebuilt.
    const auto built = [&]() -> Result<PublicHead> {
        if (known != nullptr && active->successor_certificate() == known->certificate())
            return *known;
        return PublicHead::of_stored(active->successor_certificate());
    };
    auto public_head = built();
    if (!public_head) return fail(std::move(public_head.error()));

    // The share and the packages derived from it wipe themselves when they
    // go out of scope, on every path below.
    auto share =
        pelu_sessions::sessions::reconfigure_group::load_active_certified_state_key_share(*active);
    if (!share) return fail(share_mismatch());
    auto frost = pelu_sessions::validate_frost_payload(*share);
    if (!frost) return fail(share_mismatch());
    // The share must come from the very package the certificate names, not merely from one with
    // the same members.
    if (!(frost->public_key_package == public_head->package())) return fail(share_mismatch());

    auto id = identifier(share->own_auth_key);
    if (!id) return fail(std::move(id.error()));
    // Ties the share to this group three ways: its signing identifier must derive from its own
    // member key, that key must be in the member list, and both sides must hold the same chain
    // code.
    if (frost->key_package.identifier() != *id || !public_head->is_member(share->own_auth_key) ||
        share->chain_code != public_head->chain_code())
        return fail(share_mismatch());

    return Head(std::move(*public_head), std::move(*share), std::move(frost->key_package));
}

// Finds this device among the participants by its own key, then tests the secret against the
// recovery key recorded there.
Result<void> Head::check_recovery(crypto::ByteView secret) const {
    const auto& participants = public_head_.state().participants();
    const auto own = std::ranges::find(participants, member_key(), &cs::ChildParticipant::auth_key);
    if (own == participants.end()) return fail(Error::state("this device isn't at its own head"));
    return recovery::check_key(member_key(), own->recovery_public_key(), secret);
}

}  // namespace relvo_core::head
