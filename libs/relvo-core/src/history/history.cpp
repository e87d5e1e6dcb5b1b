/*
 * Checks and serialises chains of group states, in which each successor certificate leads from a
 * parent state to its child. A History is only a claim: create() and from_bytes() bound its sizes
 * and tie the anchor state to the anchor id, but links and signatures wait for verify(). verify()
 * picks a starting state and runs verify_step() on one certificate after another, each against the
 * child the previous one produced. The outcome is a Checked, which holds the part that verified
 * together with the fault that ended the walk, if there was one.
 */
#include "relvo_core/history/history.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "pelu_propagation/certified_edge/public_parent.hpp"
#include "pelu_types/cbor.hpp"
#include "relvo_core/fatal.hpp"
#include "relvo_core/wire/wire.hpp"

namespace relvo_core::history {

namespace {

namespace cs = pelu_types::types::certified_state;

constexpr std::string_view kVeCapsuleConstruction = "ve-capsule-secp256k1-v1";
// Together these allow groups from 2 of 2 up to 6 of 10; check_shape enforces them on each state.
constexpr std::uint16_t kMinThreshold = 2;
constexpr std::uint16_t kMaxThreshold = 6;
constexpr std::size_t kMaxParticipants = 10;

Error couldnt_encode() noexcept {
    return Error::malformed("couldn't encode");
}

template <class Record>
Result<crypto::Bytes> encode(const Record& record) {
    auto bytes = pelu_types::cbor::cbor_to_vec(record);
    if (!bytes) return fail(couldnt_encode());
    return std::move(*bytes);
}

// Which rule a step broke, when the edge verifier refused it: the parent's
// and child's records say it without the verifier's words.
ChainFault refused_step_fault(const ChildPublicState& parent, const ChildPublicState& child) {
    // The maximum is tested first because epoch + 1 would wrap to 0 there, and a child at epoch 0
    // would then pass as the next one.
    const std::uint32_t epoch = parent.group_epoch();
    if (epoch == std::numeric_limits<std::uint32_t>::max() || child.group_epoch() != epoch + 1)
        return ChainFault::Epoch;

    // Retired ids pile up and are never dropped: the child's tombstones must be exactly the
    // parent's plus those it retires. A parent with {A} and a child retiring {B} must give {A, B};
    // both {B} and {A, B, C} are faults.
    std::set<cs::LogicalIdentityId> expected(parent.tombstoned_logical_ids().begin(),
                                             parent.tombstoned_logical_ids().end());
    expected.insert(child.retired_logical_ids().begin(), child.retired_logical_ids().end());
    const std::set<cs::LogicalIdentityId> actual(child.tombstoned_logical_ids().begin(),
                                                 child.tombstoned_logical_ids().end());
    if (actual != expected) return ChainFault::Tombstone;

    // Maps each parent member to a pointer at its recovery key, without copying, so the parent
    // must outlive the map.
    std::map<member::KeyBytes, const crypto::Bytes*> before;
    for (const auto& p : parent.participants())
        before.emplace(p.auth_key(), &p.recovery_public_key());
    // A member present on both sides must keep its recovery key. Newcomers aren't in the map and
    // are passed over.
    for (const auto& p : child.participants()) {
        const auto kept = before.find(p.auth_key());
        if (kept != before.end() && *kept->second != p.recovery_public_key())
            return ChainFault::RecoveryKey;
    }
    // None of the recognisable rules was broken, so the refusal is reported without a closer
    // cause.
    return ChainFault::Unverified;
}

}  // namespace

Result<HeadId> state_id(const ChildPublicState& state) {
    auto id = state.state_id();
    if (!id) return fail(Error::malformed("a public state doesn't hash"));
    return id->bytes();
}

Result<crypto::Bytes> write_cbor(const ChildPublicState& record) {
    return encode(record);
}
Result<crypto::Bytes> write_cbor(const ForwardSharePackage& record) {
    return encode(record);
}
Result<crypto::Bytes> write_cbor(const SuccessorCertificate& record) {
    return encode(record);
}

template <class Record>
Result<Record> read_cbor(crypto::ByteView bytes, StaticText what, std::size_t cap) {
    // Every device hashes and signs these records' canonical bytes, so only
    // that one form is taken: another encoding of the same value would give
    // two byte strings for one record.
    auto record = pelu_types::cbor::cbor_from_slice_with_max<Record>(bytes, what.view(), cap);
    if (!record) return fail(Error::malformed(what));
    // Encoding the decoded record again and comparing it with the input is what enforces the
    // single form: a value with, say, a longer integer encoding decodes well but comes back
    // shorter.
    auto again = pelu_types::cbor::cbor_to_vec(*record);
    if (!again || !std::ranges::equal(*again, bytes)) return fail(Error::malformed(what));
    return std::move(*record);
}

// The template's body is visible only in this source file, so each record type read elsewhere
// needs an explicit instantiation here.
template Result<ChildPublicState> read_cbor<ChildPublicState>(crypto::ByteView, StaticText,
                                                              std::size_t);
template Result<ForwardSharePackage> read_cbor<ForwardSharePackage>(crypto::ByteView, StaticText,
                                                                    std::size_t);
template Result<SuccessorCertificate> read_cbor<SuccessorCertificate>(crypto::ByteView, StaticText,
                                                                      std::size_t);

// Tests the rules a state must meet by itself, without its parent. A broken rule gives the Shape
// fault, while a state that can't be encoded gives a malformed error instead.
Result<void> check_shape(const ChildPublicState& state) {
    auto shape = [] { return fail(Error::chain(ChainFault::Shape)); };

    auto construction = cs::parse_package_construction_id(state.package_construction_id());
    if (!construction || cs::wire_name(*construction) != kVeCapsuleConstruction) return shape();
    if (!state.chain_code()) return shape();
    // The size limit applies to the encoded form, so the state is encoded just to measure it.
    auto bytes = pelu_types::cbor::cbor_to_vec(state);
    if (!bytes) return fail(couldnt_encode());
    if (bytes->size() > kMaxStateSize) return shape();
    if (state.threshold() < kMinThreshold || state.threshold() > kMaxThreshold) return shape();
    const std::size_t n = state.participants().size();
    // At least a threshold of members must exist, or the group could never sign: threshold 3
    // allows 3 to 10 participants.
    if (n < state.threshold() || n > kMaxParticipants) return shape();
    for (const auto& p : state.participants()) {
        if (p.rank() != 0) return shape();
    }
    return {};
}

// Checks that the certificate names this parent and that the edge between them verifies, then
// returns the keys that attested it. What the step changes is left to verify_step.
Result<std::vector<member::KeyBytes>> authorization(const SuccessorCertificate& certificate,
                                                    const ChildPublicState& parent) {
    auto parent_id = state_id(parent);
    if (!parent_id) return fail(std::move(parent_id.error()));
    // Compared before the verifier runs, so that a certificate for some other parent is reported
    // as a broken link and not as a bad step.
    if (certificate.parent_state_id().bytes() != *parent_id)
        return fail(Error::chain(ChainFault::BrokenLink));

    auto verified =
        pelu_propagation::certified_edge::verify_successor_certificate_with_public_parent(
            certificate, parent);
    if (!verified)
        return fail(Error::chain(refused_step_fault(parent, certificate.child_public_state())));
    return std::move(verified->attesters);
}

// Adds this program's own rules to the general edge check: the only step allowed is a
// reconfiguration that brings in exactly one member, under an unchanged threshold. In a 2 of 3
// group, {A, B, C} to {A, B, D} attested by A and B passes: two attesters, both preserved, one
// newcomer.
Result<ChildPublicState> verify_step(const SuccessorCertificate& certificate,
                                     const ChildPublicState& parent) {
    auto attesters = authorization(certificate, parent);
    if (!attesters) return fail(std::move(attesters.error()));
    const ChildPublicState& child = certificate.child_public_state();
    if (auto shape = check_shape(child); !shape) return fail(std::move(shape.error()));
    // The threshold is fixed along the whole chain, so a verified history has the same one from
    // start to end.
    if (child.threshold() != parent.threshold()) return fail(Error::chain(ChainFault::Shape));

    auto change = [] { return fail(Error::chain(ChainFault::Change)); };
    // Exactly the threshold, not at least: in a 2 of 3 group a step attested by all three is
    // refused.
    if (attesters->size() != child.threshold()) return change();
    if (certificate.transition_kind() != cs::TransitionKind::Reconfigure) return change();
    // Each attester must still be in the child as a preserved member, so a device that the step
    // removes can't be among those who approve it.
    for (const auto& attester : *attesters) {
        const auto& members = child.participants();
        const bool staying = std::ranges::any_of(members, [&](const cs::ChildParticipant& p) {
            return p.auth_key() == attester && p.membership_kind() == cs::MembershipKind::Preserved;
        });
        if (!staying) return change();
    }
    const auto added =
        std::ranges::count_if(child.participants(), [](const cs::ChildParticipant& p) {
            return p.membership_kind() == cs::MembershipKind::New;
        });
    // A step that only removes members counts 0 here and one that adds two counts 2; both are
    // refused.
    if (added != 1) return change();
    return child;
}

// Keeps the first k steps, or all of them when k is larger. There is always one more state than
// certificates, the start: k = 2 out of 5 steps leaves 3 states and 2 certificates.
VerifiedHistory VerifiedHistory::truncated(std::size_t k) const {
    const std::size_t steps = std::min(k, certificates_.size());
    VerifiedHistory out(states_.front());
    out.states_.assign(states_.begin(), states_.begin() + static_cast<std::ptrdiff_t>(steps + 1));
    out.certificates_.assign(certificates_.begin(),
                             certificates_.begin() + static_cast<std::ptrdiff_t>(steps));
    return out;
}

// For callers that accept no partial result: a fault anywhere discards the part that did verify.
Result<VerifiedHistory> Checked::whole() && {
    if (fault_) return fail(std::move(*fault_));
    return std::move(verified_);
}

// Applies the same limits that from_bytes reads with, so a history built here serialises within
// them. Links between certificates are not looked at.
Result<History> History::create(const HeadId& anchor, std::optional<ChildPublicState> anchor_state,
                                std::vector<SuccessorCertificate> certificates) {
    if (certificates.size() > kMaxCertificates)
        return fail(Error::malformed("a history holds too many certificates"));
    for (const auto& certificate : certificates) {
        auto bytes = pelu_types::cbor::cbor_to_vec(certificate);
        if (!bytes) return fail(couldnt_encode());
        if (bytes->size() > kMaxCertificateSize)
            return fail(Error::malformed("a history's certificate is too large"));
    }
    if (anchor_state) {
        auto bytes = pelu_types::cbor::cbor_to_vec(*anchor_state);
        if (!bytes) return fail(couldnt_encode());
        if (bytes->size() > kMaxStateSize)
            return fail(Error::malformed("a history's anchor state is too large"));
        auto id = state_id(*anchor_state);
        if (!id) return fail(std::move(id.error()));
        // The anchor state is optional, but when present it must hash to the anchor id, so
        // verify() can start from it without hashing it again.
        if (*id != anchor)
            return fail(Error::malformed("a history's anchor state isn't its anchor"));
    }
    return History(anchor, std::move(anchor_state), std::move(certificates));
}

Result<crypto::Bytes> History::to_bytes() const {
    // create() caps the count; a larger one here is a broken invariant.
    if (certificates_.size() > 255) fatal("at most nine");
    wire::Writer w;
    // The layout is version, 32-byte anchor, a flag of 1 followed by the anchor state or of 0
    // alone, a one-byte count, then the certificates. from_bytes must read in this same order.
    w.u8(kVersion).fixed(anchor_);
    if (anchor_state_) {
        auto state = encode(*anchor_state_);
        if (!state) return fail(std::move(state.error()));
        w.u8(1).bytes(*state);
    } else {
        w.u8(0);
    }
    w.u8(static_cast<std::uint8_t>(certificates_.size()));
    for (const auto& certificate : certificates_) {
        auto bytes = encode(certificate);
        if (!bytes) return fail(std::move(bytes.error()));
        w.bytes(*bytes);
    }
    return std::move(w).take();
}

Result<History> History::from_bytes(crypto::ByteView bytes) {
    wire::Reader r(bytes);
    auto version = r.u8();
    if (!version) return fail(std::move(version.error()));
    if (*version != kVersion) return fail(Error::malformed("unknown history version"));
    auto anchor = r.fixed<32>();
    if (!anchor) return fail(std::move(anchor.error()));
    auto flag = r.u8();
    if (!flag) return fail(std::move(flag.error()));

    std::optional<ChildPublicState> anchor_state;
    // Only 0 and 1 are accepted, so that a history has just one valid flag byte for each case.
    if (*flag == 1) {
        auto state_bytes = r.bytes(kMaxStateSize);
        if (!state_bytes) return fail(std::move(state_bytes.error()));
        auto state =
            read_cbor<ChildPublicState>(*state_bytes, "a history's anchor state", kMaxStateSize);
        if (!state) return fail(std::move(state.error()));
        anchor_state.emplace(std::move(*state));
    } else if (*flag != 0) {
        return fail(Error::malformed("a history's anchor flag"));
    }

    auto count = r.u8();
    if (!count) return fail(std::move(count.error()));
    // Checked before the reserve and the loop, so an oversized count costs no memory or parsing.
    if (*count > kMaxCertificates)
        return fail(Error::malformed("a history holds too many certificates"));
    std::vector<SuccessorCertificate> certificates;
    certificates.reserve(*count);
    for (std::uint8_t i = 0; i < *count; ++i) {
        auto certificate_bytes = r.bytes(kMaxCertificateSize);
        if (!certificate_bytes) return fail(std::move(certificate_bytes.error()));
        auto certificate = read_cbor<SuccessorCertificate>(
            *certificate_bytes, "a history's certificate", kMaxCertificateSize);
        if (!certificate) return fail(std::move(certificate.error()));
        certificates.push_back(std::move(*certificate));
    }
    if (auto end = r.finish(); !end) return fail(std::move(end.error()));
    // create() repeats the limits and adds the check that parsing hasn't made: the anchor state
    // must match the anchor.
    return create(*anchor, std::move(anchor_state), std::move(certificates));
}

// With held states given, the anchor must be one of them and the history's own anchor state is
// ignored; without them that anchor state is the start. Failing to find a sound start is an
// outright error, while a bad step later still returns the steps before it.
Result<Checked> History::verify(std::optional<std::span<const ChildPublicState>> held) const {
    // The start, and the states this device already holds after it.
    std::optional<ChildPublicState> start;
    std::span<const ChildPublicState> after;
    if (held) {
        // A held state that doesn't hash is skipped like one that doesn't match. The search stops
        // at the first match.
        for (std::size_t i = 0; i < held->size() && !start; ++i) {
            auto id = state_id((*held)[i]);
            if (id && *id == anchor_) {
                start.emplace((*held)[i]);
                // With S0, S1, S2 held and anchor S1, the start is S1 and after is {S2}: the first
                // certificate must then lead to S2, and the second goes beyond what this device
                // has.
                after = held->subspan(i + 1);
            }
        }
    } else if (anchor_state_) {
        start.emplace(*anchor_state_);
    }
    if (!start) return fail(Error::chain(ChainFault::UnknownAnchor));
    if (auto shape = check_shape(*start); !shape) return fail(std::move(shape.error()));

    VerifiedHistory verified(std::move(*start));
    for (std::size_t k = 0; k < certificates_.size(); ++k) {
        const SuccessorCertificate& certificate = certificates_[k];
        auto child = verify_step(certificate, verified.states_.back());
        if (!child) return Checked(std::move(verified), std::move(child.error()));
        // Where this device already has a state at the same position, the certificate must lead to
        // that one. A different child of the same parent is valid by itself but lies on another
        // branch, and is reported as a sibling.
        if (k < after.size()) {
            auto mine = state_id(after[k]);
            if (!mine) return Checked(std::move(verified), std::move(mine.error()));
            auto theirs = state_id(*child);
            if (!theirs) return Checked(std::move(verified), std::move(theirs.error()));
            if (*mine != *theirs)
                return Checked(std::move(verified), Error::chain(ChainFault::Sibling));
        }
        // Both lists grow together and only after all checks, which keeps states one longer than
        // certificates on every early return above.
        verified.states_.push_back(std::move(*child));
        verified.certificates_.push_back(certificate);
    }
    return Checked(std::move(verified), std::nullopt);
}

}  // namespace relvo_core::history
