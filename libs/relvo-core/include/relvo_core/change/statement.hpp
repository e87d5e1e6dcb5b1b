// The records and messages of a membership change: one change adds exactly
// one device and may retire others. Every contributor signs the change
// statement when its person approves; the change runs over change messages
// (group message kind 9) after the starting device announced it (kind 10);
// at the end each contributor attests the new head and the attestations
// make its certificate.
//
// Statement payload (integers big-endian):
//   head (32) ‖ change id (32) ‖ setup digest (32) ‖ added device (33) ‖
//   kind (1: 1 approver, 2 agent host) ‖ capsule digest (32) ‖ sealer (33) ‖
//   retired count n (1, at most 9) ‖ n retired keys, strictly ascending ‖
//   name (u32 length, at most 64, then the bytes)
// The capsule digest and the sealer are both zero for an approver and both
// non-zero for an agent host. It is signed as typed_message("relvo.v1.change",
// payload).
//
// Change message body: tag (1) ‖ step (1) ‖ data, under the context
// [9][head][change id]. The change start is [10][head][change id] with an
// empty body.
//
// Attestation: statement hash (32) ‖ u32 length s (at most 80) ‖ DER (s).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "pelu_admission/reconfigure_setup.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "pelu_types/types/successor_certificate.hpp"
#include "relvo_core/change/approval.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/join/join.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/protocol/frame.hpp"
#include "relvo_core/signed/signed.hpp"
#include "ve_capsule/sealing/capsule.hpp"

namespace relvo_core::change {

using pelu_admission::reconfigure_setup::ReconfigureSetup;
using pelu_types::types::certified_state::ChildParticipant;
using pelu_types::types::certified_state::ChildPublicState;
using pelu_types::types::certified_state::SuccessorCertificate;
using pelu_types::types::certified_state::ThresholdAttestation;
using Id = crypto::ByteArray<32>;

inline constexpr std::string_view kStatementLabel = "relvo.v1.change";
inline constexpr std::size_t kMaxRetired = 9;
inline constexpr std::size_t kMaxNameSize = 64;
inline constexpr std::size_t kMaxSignatureSize = 80;
// Bytes of a change setup body's fields.
inline constexpr std::size_t kMaxSetupField = 65'536;
// A change frame, and the change start's.
inline constexpr std::size_t kChangeFrameCap = 4'194'304;
inline constexpr std::size_t kStartFrameCap = 262'144;
inline constexpr std::size_t kMaxBatchSize = 262'144;
inline constexpr std::size_t kMaxRosterSize = 262'144;

// The first byte of a change message's body.
enum class ChangeTag : std::uint8_t {
    Setup = 0,
    Approval = 1,
    Batch = 2,
    Capsule = 3,
    SealSignature = 4,
    Attestation = 5,
};

// The most data (the body less its two header bytes) a receiver takes for
// the tag.
std::size_t data_cap(ChangeTag tag) noexcept;

struct ChangeStatement {
    Id head{};
    Id change_id{};
    // Of the setup without its binding, under the head's epoch.
    crypto::ByteArray<32> setup_digest{};
    member::KeyBytes added{};
    DeviceKind kind = DeviceKind::Approver;
    crypto::ByteArray<32> capsule_digest{};
    member::KeyBytes sealer{};
    // Ascending.
    std::vector<member::KeyBytes> retired;
    // At most 64 bytes.
    std::string name;

    bool operator==(const ChangeStatement&) const = default;

    crypto::Bytes payload() const;
    // Malformed, in order: "truncated" (the fixed fields), "an unknown device
    // kind", "a change retires too many devices", "truncated", "field too
    // long", "truncated", "trailing bytes", "a change's retired devices out
    // of order", "a change's capsule and sealer".
    static Result<ChangeStatement> from_payload(crypto::ByteView payload);
    crypto::Bytes message() const;
    Result<crypto::Bytes> sign(const member::Identity& identity) const;
    Result<void> verify(const member::KeyBytes& key, crypto::ByteView signature) const;
};

// SHA-256 of the key's 33 canonical bytes.
crypto::ByteArray<32> capsule_digest(const ve_capsule::capsule::PublicKey& key);

// The statement of the change the plan describes: the devices of the head
// that are not among `preserved` retire. State "Approve on one of your
// approving devices to add an agent host." unless an agent host comes with
// its capsule key and a sealer, or an approver with neither; Malformed "a
// setup that doesn't encode".
Result<ChangeStatement> statement_of(const join::Admitted& plan, const head::PublicHead& head,
                                     std::span<const member::KeyBytes> preserved,
                                     const std::optional<member::KeyBytes>& sealer);

// Tag 0, step 0: the setup (with its binding) under the epoch, the
// statement, and the recipient statement of an agent host. Malformed "a
// setup too large to encode".
Result<crypto::Bytes> setup_body(const ReconfigureSetup& setup, std::uint64_t epoch,
                                 const ChangeStatement& statement,
                                 const std::optional<signed_::SignedItem>& recipient);

// The parts of a tag-0 body, as read.
struct SetupBody {
    ReconfigureSetup setup;
    ChangeStatement statement;
    std::optional<signed_::SignedItem> recipient;
};
// The body from its tag on: "a change that doesn't start with its setup"
// (State) unless it starts 00 00; then the readers' Malformed errors, "a
// flag", "trailing bytes".
Result<SetupBody> read_setup_body(crypto::ByteView body, std::uint64_t epoch);

// A condition the runtime's outbox checks before a frame leaves: the kind
// of the authority ticket it is released under and the ticket's data (a
// child state id, or a short tag). Change messages carry none.
struct Release {
    std::uint8_t kind = 0;
    crypto::Bytes data;
    bool operator==(const Release&) const = default;
};

// One outgoing message of a change or a reconciliation.
struct Out {
    crypto::Bytes frame;
    Id head{};
    std::optional<Release> release;
    protocol::MessageKind kind = protocol::MessageKind::Change;
    protocol::Context context{};
    std::uint8_t tag = 0;
    std::uint8_t step = 0;
    // All zero when sealed to every other contributor or member.
    member::KeyBytes recipient{};
};

// This device's attestation frame as a change or a reconciliation releases
// it: made once from the attestation saved, then the same frame for the
// same bytes; other bytes are State "an attestation other than the one
// saved" (nothing is made).
class AttestationFrame {
public:
    template <class Make>
    Result<Out> get(crypto::ByteView attestation, Make&& make) {
        if (made_) {
            if (std::ranges::equal(made_->first, attestation)) return made_->second;
            return fail(Error::state("an attestation other than the one saved"));
        }
        Result<Out> out = make();
        if (!out) return out;
        made_.emplace(crypto::Bytes(attestation.begin(), attestation.end()), *out);
        return out;
    }

private:
    std::optional<std::pair<crypto::Bytes, Out>> made_;
};

// A change message: the body tag ‖ step ‖ data sealed to the readers under
// [9][head][change id], at most 4 MiB.
Result<Out> seal_change(const Id& head, const Id& change_id, ChangeTag tag, std::uint8_t step,
                        crypto::ByteView data, std::span<const member::KeyBytes> readers,
                        const member::KeyBytes& recipient, const member::Identity& identity,
                        crypto::RandomSource& rng);

// The setup body (tag 0, step 0 and the data) of the change a member starts
// once the new device is admitted: what its own contributor starts from.
// child_roster's, statement_of's and setup_body's errors.
Result<crypto::Bytes> start_body(const join::Admitted& plan, const head::PublicHead& head,
                                 const std::optional<member::KeyBytes>& sealer);

// The change a member starts once the new device is admitted: the change
// start to every other member of the head, then the setup message to every
// other contributor. Nothing unless both are sealed.
Result<std::vector<Out>> start(const join::Admitted& plan, const head::PublicHead& head,
                               const std::optional<member::KeyBytes>& sealer,
                               const member::Identity& identity,
                               crypto::RandomSource& rng = crypto::os_random());

// The child roster of a setup: Malformed "a child roster".
Result<std::vector<ChildParticipant>> child_roster(const ReconfigureSetup& setup);

struct Attestation {
    crypto::ByteArray<32> statement_hash{};
    crypto::Bytes signature;
};
Result<Attestation> read_attestation(crypto::ByteView bytes);
// The child's statement hash and the message its attesters sign. State "the
// child doesn't make a certificate", "the child doesn't hash".
Result<std::pair<crypto::ByteArray<32>, crypto::Bytes>> attestation_message(
    const ChildPublicState& child);
Result<crypto::Bytes> attest(const ChildPublicState& child, const member::Identity& identity);
// State "an attestation of another head" for another statement hash; then
// the signature must verify under the attester's key.
Result<ThresholdAttestation> check_attestation(const crypto::ByteArray<32>& statement_hash,
                                               crypto::ByteView message,
                                               const member::KeyBytes& attester,
                                               crypto::ByteView attestation);
// The certificate of the change from every attester's attestation, checked
// in ascending key order. State "the attestations don't make a certificate".
Result<SuccessorCertificate> assemble(
    const ChildPublicState& child, const std::map<member::KeyBytes, crypto::Bytes>& attestations);

}  // namespace relvo_core::change
