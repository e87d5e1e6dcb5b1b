// The hashed form of a forward-share package, for its reader and tests.
#pragma once

#include <optional>
#include <vector>

#include "crypto/bytes.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/types/forward_share.hpp"

namespace pelu_types::types::certified_state {

// What package_hash() covers: the package less its two state ids. A view of
// the package, written only to be hashed; it must not outlive the package.
class ForwardSharePackageHashInput {
  public:
    explicit ForwardSharePackageHashInput(const ForwardSharePackage& package) noexcept
        : package_(&package) {}

    const LogicalIdentityId& target_identity_id() const noexcept {
        return package_->target_identity_id();
    }
    const crypto::ByteArray<32>& target_recovery_key_fingerprint() const noexcept {
        return package_->target_recovery_key_fingerprint();
    }
    const std::vector<ForwardShareFragment>& helper_fragments() const noexcept {
        return package_->helper_fragments();
    }
    const crypto::Bytes& auxiliary_proof_bundle() const noexcept {
        return package_->auxiliary_proof_bundle();
    }
    // Absent (the key left out) when empty.
    std::optional<crypto::Bytes> auxiliary_sealed_payload() const;

    // Written only: a map of 4 entries, or 5 with the sealed payload.
    static constexpr auto cbor_record() {
        using cbor::field;
        using H = ForwardSharePackageHashInput;
        return cbor::record(
            "ForwardSharePackageHashInput", field("target_identity_id", &H::target_identity_id),
            field("target_recovery_key_fingerprint", &H::target_recovery_key_fingerprint,
                  cbor::byte_array_32),
            field("helper_fragments", &H::helper_fragments),
            field("auxiliary_proof_bundle", &H::auxiliary_proof_bundle, cbor::byte_list),
            field("auxiliary_sealed_payload", &H::auxiliary_sealed_payload, cbor::byte_list));
    }

  private:
    const ForwardSharePackage* package_;
};

}  // namespace pelu_types::types::certified_state
