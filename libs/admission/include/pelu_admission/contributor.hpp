// A contributor's side of an add-signer change. Before it takes part, a
// contributor checks the completed setup against its own view of the parent
// state (accept_setup); the resulting AdmissionContext gives the statement
// every contributor signs with its auth key to approve the joining device,
// and checks the other contributors' signatures on it.
//
//   change starts:     accept_setup
//   user approves:     AdmissionContext::signing_message, signed with the auth key
//   consents arrive:   AdmissionContext::verify_other_consents
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include "crypto/bytes.hpp"
#include "pelu_admission/error.hpp"
#include "pelu_admission/reconfigure_setup.hpp"
#include "pelu_admission/signing.hpp"

namespace pelu_admission::contributor {

using reconfigure_setup::AgreementKey;
using reconfigure_setup::ReconfigureSetup;

// The round byte that contributor consents travel in.
inline constexpr std::uint8_t kConsentRound = 0xF1;
inline constexpr std::size_t kAdmissionStatementSize = 238;

// The parent state as this device holds it.
struct ContributorView {
    std::vector<Key33> roster;
    Bytes32 state_id{};
    // The x-only group public key.
    Bytes32 group_key{};
    std::uint64_t epoch = 0;
    std::uint16_t threshold = 0;
};

// One consent as it arrived: its DER signature, the device it came from, the
// round it came in and the contributor it names.
struct ObservedConsent {
    crypto::Bytes signature;
    Key33 sender{};
    std::uint8_t round = 0;
    Key33 contributor{};
};

class AdmissionContext;

// Checks the setup against the view, in this order: the agreement keys'
// form; this device's agreement key is the one it holds; the parent state;
// the thresholds; the parent roster as a set without repeats; exactly a
// threshold of distinct contributors from the roster, this device among them;
// one agreement key for every member and the joining device; the joining
// device's binding signature. Mismatch or Malformed with the first failing
// rule's text.
Result<AdmissionContext> accept_setup(const ContributorView& view, const Key33& own_auth_key,
                                      const Key33& own_agreement_key, const ReconfigureSetup& setup,
                                      const Bytes32& ceremony_id);

// The change's agreement keys must be P-256 keys, one per participant and
// none for anyone else, none repeated, and none another participant's auth
// key (a participant may use its own auth key).
Result<void> validate_agreement_keys(std::span<const AgreementKey> agreement_keys,
                                     const std::set<Key33>& participants);

class AdmissionContext {
public:
    // canonical_message("pelu/add-signer/admission/v2", the 238-byte
    // statement for this contributor). Both keys must be P-256 keys and differ.
    Result<crypto::Bytes> signing_message(const Key33& contributor) const;
    // Malformed "a contributor consent signature is missing or invalid"
    // unless the signature holds under the contributor's auth key.
    Result<void> verify_consent(const Key33& contributor, crypto::ByteView signature_der) const;
    // Every contributor other than this device must have consented exactly
    // once, in the consent round, from its own device, and be in the
    // certified roster.
    Result<void> verify_other_consents(const Key33& own_auth_key,
                                       std::span<const Key33> contributors,
                                       std::span<const Key33> certified_roster,
                                       std::span<const ObservedConsent> consents) const;

    const Bytes32& group_key() const noexcept { return group_key_; }
    const Bytes32& parent_state_id() const noexcept { return parent_state_id_; }
    const Bytes32& setup_digest() const noexcept { return setup_digest_; }
    const Bytes32& ceremony_id() const noexcept { return ceremony_id_; }
    std::uint64_t parent_epoch() const noexcept { return parent_epoch_; }
    std::uint16_t parent_threshold() const noexcept { return parent_threshold_; }
    std::uint16_t child_threshold() const noexcept { return child_threshold_; }
    std::uint16_t participant_count() const noexcept { return participant_count_; }
    const Key33& enrollee_auth_key() const noexcept { return enrollee_auth_key_; }

    bool operator==(const AdmissionContext&) const = default;

private:
    friend Result<AdmissionContext> accept_setup(const ContributorView&, const Key33&, const Key33&,
                                                 const ReconfigureSetup&, const Bytes32&);
    AdmissionContext() = default;

    Bytes32 group_key_{};
    Bytes32 parent_state_id_{};
    Bytes32 setup_digest_{};
    Bytes32 ceremony_id_{};
    std::uint64_t parent_epoch_ = 0;
    std::uint16_t parent_threshold_ = 0;
    std::uint16_t child_threshold_ = 0;
    std::uint16_t participant_count_ = 0;
    Key33 enrollee_auth_key_{};
};

}  // namespace pelu_admission::contributor
