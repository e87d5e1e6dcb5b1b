/*
 * Builds, checks, encodes and hashes forward-share packages, and does the checking and hashing for
 * recovery-target manifests and child participant lists. Values come out of factory functions that
 * return either a finished object or an error. The CBOR readers decode into a plain wire struct
 * and then call the same factory, so decoded input has to meet the same rules as values built in
 * memory. A package keeps its fragments in ascending helper-key order, and its reader refuses any
 * other order. Hashes are taken over the CBOR form under a label, so a change in field names,
 * field order or sorting changes the digests.
 */
#include "pelu_types/types/forward_share.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

#include "pelu_types/types/domain_hash.hpp"
#include "pelu_types/types/field_checks.hpp"
#include "pelu_types/types/wire/forward_share.hpp"
#include "validation_errors.hpp"

namespace pelu_types::types::certified_state {

namespace {

// Landing place for decoding only. It enforces the shape and the fixed key length; cbor_read then
// hands the values to new_with_recovery_hint, which applies the size and key rules.
struct ForwardShareFragmentWire {
    crypto::ByteArray<33> helper_auth_key{};
    crypto::Bytes ciphertext;
    crypto::Bytes proof_bundle;
    crypto::Bytes recovery_hint;

    static constexpr auto cbor_record() {
        using cbor::field;
        using W = ForwardShareFragmentWire;
        // Field names and their order mirror what ForwardShareFragment::cbor_write puts out by
        // hand. Change both together, or packages written here can no longer be read back.
        return cbor::record("ForwardShareFragmentWire",
                            field("helper_auth_key", &W::helper_auth_key, cbor::byte_array_33),
                            field("ciphertext", &W::ciphertext, cbor::byte_list),
                            field("proof_bundle", &W::proof_bundle, cbor::byte_list),
                            field("recovery_hint", &W::recovery_hint, cbor::byte_list));
    }
};

// Decoded form of a package before its rules are checked. Fragment order is kept as read, which
// lets cbor_read tell whether the input was already sorted.
struct ForwardSharePackageWire {
    crypto::ByteArray<32> target_identity_id{};
    crypto::ByteArray<32> target_recovery_key_fingerprint{};
    crypto::ByteArray<32> from_state_id{};
    crypto::ByteArray<32> to_state_id{};
    // These are finished fragments, not fragment wire structs, so the per-fragment limits are
    // dealt with before the package factory sees the list.
    std::vector<ForwardShareFragment> helper_fragments;
    crypto::Bytes auxiliary_proof_bundle;
    crypto::Bytes auxiliary_sealed_payload;  // empty when its key is absent

    static constexpr auto cbor_record() {
        using cbor::field;
        using W = ForwardSharePackageWire;
        // Mirrors the hand-written map in ForwardSharePackage::cbor_write. The last field alone is
        // marked as allowed to be missing, because the writer leaves its key out when there is no
        // payload.
        return cbor::record(
            "ForwardSharePackageWire",
            field("target_identity_id", &W::target_identity_id, cbor::byte_array_32),
            field("target_recovery_key_fingerprint", &W::target_recovery_key_fingerprint,
                  cbor::byte_array_32),
            field("from_state_id", &W::from_state_id, cbor::byte_array_32),
            field("to_state_id", &W::to_state_id, cbor::byte_array_32),
            field("helper_fragments", &W::helper_fragments),
            field("auxiliary_proof_bundle", &W::auxiliary_proof_bundle, cbor::byte_list),
            field("auxiliary_sealed_payload", &W::auxiliary_sealed_payload, cbor::byte_list)
                .default_if_missing());
    }
};

using error::CryptoError;
using internal::fail;

// Text for the "expected" part of a size error: at_most(64) gives "<= 64 bytes".
std::string at_most(std::size_t max) {
    return "<= " + std::to_string(max) + " bytes";
}

// Defines the stored order of fragments in a package. It has to agree with the order that
// validate_sorted_unique_auth_keys checks right after the sort in create().
bool by_helper_key(const ForwardShareFragment& a, const ForwardShareFragment& b) {
    return a.helper_auth_key() < b.helper_auth_key();
}

}  // namespace

// Largest fragment ciphertext a construction allows. A result of 0 amounts to a refusal: fragments
// need a non-empty ciphertext and create() needs at least one fragment, so no package it builds
// can pass a cap of 0.
std::size_t fragment_ciphertext_cap(PackageConstructionId construction) noexcept {
    // There is no default case, so a compiler can warn when a new construction is added without a
    // cap.
    switch (construction) {
        case PackageConstructionId::NoneAllLiveV1:
            return 0;
        case PackageConstructionId::VeCapsuleSecp256k1V1:
        case PackageConstructionId::SplitPartialSecp256k1V1:
            return kMaxFragmentCiphertext;
    }
    // Reached only when the value is none of the listed constructions, for instance after a cast
    // from an integer. The cap of 0 then refuses every non-empty ciphertext.
    return 0;
}

// ---- fragment ----------------------------------------------------------------------

error::Result<ForwardShareFragment> ForwardShareFragment::new_with_recovery_hint(
    const crypto::ByteArray<33>& helper_auth_key, crypto::Bytes ciphertext,
    crypto::Bytes proof_bundle, crypto::Bytes recovery_hint) {
    // The key is checked first because the later errors use it to say whose fragment failed.
    if (auto ok = validate_auth_key("helper_auth_key", helper_auth_key); !ok)
        return fail(std::move(ok));
    // First four bytes of the key as eight hex digits, enough to find the helper in a log without
    // printing the whole key.
    const std::string party = hex_prefix(helper_auth_key);
    // The ciphertext must hold at least one byte. The proof bundle and the recovery hint below
    // have only an upper limit, so both may be empty.
    if (auto ok = validate_nonempty_bounded_bytes(
            "ciphertext", ciphertext.size(), kMaxFragmentCiphertext, "non-empty ciphertext", party);
        !ok)
        return fail(std::move(ok));
    if (proof_bundle.size() > kMaxFragmentProofBundle) {
        return std::unexpected(internal::invalid(
            "proof_bundle", "proof_bundle exceeds maximum supported size", party,
            at_most(kMaxFragmentProofBundle), std::to_string(proof_bundle.size())));
    }
    if (recovery_hint.size() > kMaxFragmentRecoveryHint) {
        return std::unexpected(internal::invalid(
            "recovery_hint", "recovery_hint exceeds maximum supported size", party,
            at_most(kMaxFragmentRecoveryHint), std::to_string(recovery_hint.size())));
    }
    // Filled in only after every check has passed, so a failed call never hands out a partly set
    // fragment.
    ForwardShareFragment f;
    f.helper_auth_key_ = helper_auth_key;
    f.ciphertext_ = std::move(ciphertext);
    f.proof_bundle_ = std::move(proof_bundle);
    f.recovery_hint_ = std::move(recovery_hint);
    return f;
}

void ForwardShareFragment::cbor_write(cbor::Writer& w, const ForwardShareFragment& f) {
    // The count must equal the number of key and value pairs written below. CBOR decoders trust
    // it, so a wrong count makes them misread whatever follows the map.
    w.put_map_head(4);
    w.put_text("helper_auth_key");
    // The fixed-size key goes out through put_bytes and the variable fields through put_byte_list,
    // matching byte_array_33 and byte_list in the wire record. Swapping the calls breaks reading
    // back.
    w.put_bytes(f.helper_auth_key_);
    w.put_text("ciphertext");
    w.put_byte_list(f.ciphertext_);
    w.put_text("proof_bundle");
    w.put_byte_list(f.proof_bundle_);
    w.put_text("recovery_hint");
    w.put_byte_list(f.recovery_hint_);
}

cbor::ReadResult<ForwardShareFragment> ForwardShareFragment::cbor_read(cbor::Reader& r) {
    auto wire = cbor::read<ForwardShareFragmentWire>(r);
    if (!wire) return std::unexpected(std::move(wire.error()));
    // The constructor changes no value, so the rebuilt fragment is what was read.
    auto f = new_with_recovery_hint(wire->helper_auth_key, std::move(wire->ciphertext),
                                    std::move(wire->proof_bundle), std::move(wire->recovery_hint));
    // Rule violations become read errors here, so a caller that decodes deals with one error type
    // for both malformed CBOR and refused values.
    if (!f) return std::unexpected(cbor::ReadError::from(f.error()));
    return std::move(*f);
}

// ---- package -----------------------------------------------------------------------

error::Result<ForwardSharePackage> ForwardSharePackage::create(
    const LogicalIdentityId& target_identity_id,
    const crypto::ByteArray<32>& target_recovery_key_fingerprint, const StateId& from_state_id,
    const StateId& to_state_id, std::vector<ForwardShareFragment> helper_fragments,
    crypto::Bytes auxiliary_proof_bundle) {
    if (helper_fragments.empty()) {
        return std::unexpected(internal::invalid("helper_fragments",
                                                 "helper_fragments must not be empty", std::nullopt,
                                                 ">= 1 helper fragment", "0"));
    }
    // Sorting lets callers pass fragments in any order and still get one stored form. It also puts
    // equal keys side by side, so the check below can find a repeated helper by comparing
    // neighbours.
    std::stable_sort(helper_fragments.begin(), helper_fragments.end(), by_helper_key);
    std::vector<crypto::ByteArray<33>> keys;
    keys.reserve(helper_fragments.size());
    for (const auto& f : helper_fragments) keys.push_back(f.helper_auth_key());
    if (auto ok = validate_sorted_unique_auth_keys("helper_fragments", keys); !ok)
        return fail(std::move(ok));
    // A package describes a step from one state to another, so the same id at both ends is
    // refused.
    if (to_state_id == from_state_id) {
        return std::unexpected(internal::invalid(
            "to_state_id", "forward-share package must point to a distinct child head",
            std::nullopt, "to_state_id != from_state_id", "equal"));
    }
    // The sealed payload is not a parameter and stays empty here. It is attached afterwards
    // through with_auxiliary_sealed_payload.
    ForwardSharePackage p;
    p.target_identity_id_ = target_identity_id;
    p.target_recovery_key_fingerprint_ = target_recovery_key_fingerprint;
    p.from_state_id_ = from_state_id;
    p.to_state_id_ = to_state_id;
    p.helper_fragments_ = std::move(helper_fragments);
    p.auxiliary_proof_bundle_ = std::move(auxiliary_proof_bundle);
    return p;
}

error::Result<ForwardSharePackage> ForwardSharePackage::with_auxiliary_sealed_payload(
    crypto::Bytes payload) && {
    // A payload of exactly the maximum length passes. An empty one passes too and leaves the
    // package as if none had been attached.
    if (payload.size() > kMaxAuxiliarySealedPayload) {
        // The package is consumed: a caller that attached a bad payload keeps
        // no half-updated package around.
        ForwardSharePackage dropped = std::move(*this);
        return std::unexpected(internal::invalid(
            "auxiliary_sealed_payload", "auxiliary sealed payload exceeds the maximum length",
            std::nullopt, at_most(kMaxAuxiliarySealedPayload), std::to_string(payload.size())));
    }
    auxiliary_sealed_payload_ = std::move(payload);
    // The method works on an rvalue, so the package moves through the call: callers write
    // std::move(p).with_auxiliary_sealed_payload(...) and go on with the returned object, not with
    // p.
    return std::move(*this);
}

// Separate from create() because a package does not record its construction; the caller has to
// supply it. The fragment factory has already applied the general limit, and this applies the
// limit of one construction.
error::Result<void> ForwardSharePackage::validate_fragment_ciphertext_caps(
    PackageConstructionId construction) const {
    const std::size_t cap = fragment_ciphertext_cap(construction);
    for (const auto& f : helper_fragments_) {
        // The first fragment over the cap ends the check, and since fragments are sorted it is the
        // one with the lowest key. With NoneAllLiveV1 the cap is 0, so a ciphertext of 1 byte
        // fails 1 <= 0 and is reported with actual size "1".
        if (f.ciphertext().size() <= cap) continue;
        return std::unexpected(internal::invalid(
            "ciphertext", "forward-share fragment ciphertext exceeds the per-construction cap",
            hex_prefix(f.helper_auth_key()),
            "<= " + std::to_string(cap) + " bytes for " + std::string(wire_name(construction)),
            std::to_string(f.ciphertext().size())));
    }
    return {};
}

// Keys come back in stored order, which is ascending after create(). cbor_read relies on this when
// it compares them with the order it read.
std::vector<crypto::ByteArray<33>> ForwardSharePackage::helper_auth_keys() const {
    std::vector<crypto::ByteArray<33>> keys;
    keys.reserve(helper_fragments_.size());
    for (const auto& f : helper_fragments_) keys.push_back(f.helper_auth_key());
    return keys;
}

error::Result<crypto::ByteArray<32>> ForwardSharePackage::package_hash() const {
    // The hash input refers to this package by pointer and does not hold a copy. That is fine here
    // because it is used up within the same expression; do not keep one longer than its package.
    auto body = cbor::cbor_to_vec(ForwardSharePackageHashInput(*this));
    if (!body) return fail(std::move(body));
    return domain_hash(kForwardSharePackageLabel, *body);
}

std::optional<crypto::Bytes> ForwardSharePackageHashInput::auxiliary_sealed_payload() const {
    // Turns the "empty means absent" convention of the package into an optional, so the hash
    // input, like the writer, has no separate state for an empty payload.
    if (package_->auxiliary_sealed_payload().empty()) return std::nullopt;
    return package_->auxiliary_sealed_payload();
}

void ForwardSharePackage::cbor_write(cbor::Writer& w, const ForwardSharePackage& p) {
    const bool with_payload = !p.auxiliary_sealed_payload_.empty();
    // Six pairs are always written: four ids and fingerprints, the fragments and the proof bundle.
    // The sealed payload makes seven. The same flag drives the count and the write at the end,
    // which keeps them in step.
    w.put_map_head(with_payload ? 7 : 6);
    w.put_text("target_identity_id");
    w.put_bytes(p.target_identity_id_.bytes());
    w.put_text("target_recovery_key_fingerprint");
    w.put_bytes(p.target_recovery_key_fingerprint_);
    w.put_text("from_state_id");
    w.put_bytes(p.from_state_id_.bytes());
    w.put_text("to_state_id");
    w.put_bytes(p.to_state_id_.bytes());
    w.put_text("helper_fragments");
    cbor::write(w, p.helper_fragments_);
    w.put_text("auxiliary_proof_bundle");
    w.put_byte_list(p.auxiliary_proof_bundle_);
    if (with_payload) {
        w.put_text("auxiliary_sealed_payload");
        w.put_byte_list(p.auxiliary_sealed_payload_);
    }
}

cbor::ReadResult<ForwardSharePackage> ForwardSharePackage::cbor_read(cbor::Reader& r) {
    auto wire = cbor::read<ForwardSharePackageWire>(r);
    if (!wire) return std::unexpected(std::move(wire.error()));
    ForwardSharePackageWire& w = *wire;

    // The helper keys in the order they were read. create() only reorders
    // the fragments (it moves every other value in unchanged), and once it
    // has accepted them the keys are unique, so comparing the key order is
    // comparing the whole rebuilt package with what was read.
    std::vector<crypto::ByteArray<33>> read_order;
    // This copy has to be made before create() is called, because that call moves the fragments
    // out of the wire struct.
    read_order.reserve(w.helper_fragments.size());
    for (const auto& f : w.helper_fragments) read_order.push_back(f.helper_auth_key());

    auto p = create(LogicalIdentityId(w.target_identity_id), w.target_recovery_key_fingerprint,
                    StateId(w.from_state_id), StateId(w.to_state_id), std::move(w.helper_fragments),
                    std::move(w.auxiliary_proof_bundle));
    if (!p) return std::unexpected(cbor::ReadError::from(p.error()));
    // The payload goes through the same size check as one attached in memory. A missing key has
    // left it empty, which passes, so both cases share this path.
    auto with_payload =
        std::move(*p).with_auxiliary_sealed_payload(std::move(w.auxiliary_sealed_payload));
    if (!with_payload) return std::unexpected(cbor::ReadError::from(with_payload.error()));
    // If the input lists helper keys 5 then 3, create() stores 3 then 5, the lists differ and the
    // read fails. Accepting it would let two different encodings stand for one package.
    if (with_payload->helper_auth_keys() != read_order)
        return cbor::read_fail("forward_share_package is not canonical");
    return std::move(*with_payload);
}

// ---- recovery-target manifest ----------------------------------------------------------

error::Result<RecoveryTargetManifest> RecoveryTargetManifest::create(
    const crypto::ByteArray<32>& recovery_target_id, const crypto::ByteArray<33>& a_point,
    const crypto::ByteArray<33>& b_point, const crypto::ByteArray<33>& vs_rec,
    const crypto::ByteArray<33>& k_rec, const crypto::ByteArray<32>& child_topology_digest,
    const crypto::ByteArray<32>& sealed_partial_digest, const StateId& parent_state_id,
    std::uint32_t group_epoch, std::uint64_t recovery_epoch) {
    // Decoding proves that each 33-byte value is a point on the curve. The points of a, b and vs
    // are kept for the sum check below.
    auto a = secp256k1_point_from_compressed("a_point", a_point);
    if (!a) return fail(std::move(a));
    auto b = secp256k1_point_from_compressed("b_point", b_point);
    if (!b) return fail(std::move(b));
    auto vs = secp256k1_point_from_compressed("vs_rec", vs_rec);
    if (!vs) return fail(std::move(vs));
    // This key only has to decode; it takes no part in the sum.
    if (auto k = secp256k1_point_from_compressed("k_rec", k_rec); !k) return fail(std::move(k));
    // This is addition of curve points, not of bytes. With G as generator, A = 2G and B = 3G
    // require VS_rec = 5G; any other valid point is refused.
    if (!(*a + *b == *vs)) {
        return std::unexpected(internal::invalid("vs_rec",
                                                 "partial commitments must sum to the recovery "
                                                 "target's verifying share (A + B == VS_rec)",
                                                 std::nullopt, "A + B == VS_rec", "sum mismatch"));
    }
    // Stores the compressed bytes as they were given, not the decoded points. The digests, state
    // id and epochs are taken over without a check.
    RecoveryTargetManifest m;
    m.recovery_target_id_ = recovery_target_id;
    m.a_point_ = a_point;
    m.b_point_ = b_point;
    m.vs_rec_ = vs_rec;
    m.k_rec_ = k_rec;
    m.child_topology_digest_ = child_topology_digest;
    m.sealed_partial_digest_ = sealed_partial_digest;
    m.parent_state_id_ = parent_state_id;
    m.group_epoch_ = group_epoch;
    m.recovery_epoch_ = recovery_epoch;
    return m;
}

// Runs the factory again on the stored fields and drops the copy it builds, so the rules live in
// one place. A rule added to create() applies here as well.
error::Result<void> RecoveryTargetManifest::validate() const {
    auto again =
        create(recovery_target_id_, a_point_, b_point_, vs_rec_, k_rec_, child_topology_digest_,
               sealed_partial_digest_, parent_state_id_, group_epoch_, recovery_epoch_);
    if (!again) return fail(std::move(again));
    return {};
}

error::Result<crypto::ByteArray<32>> RecoveryTargetManifest::manifest_digest() const {
    // Checked before hashing, so a manifest whose points do not decode or do not add up gets an
    // error instead of a digest.
    if (auto ok = validate(); !ok) return fail(std::move(ok));
    auto body = cbor::cbor_to_vec(*this);
    if (!body) return fail(std::move(body));
    return domain_hash(kSplitPartialManifestLabel, *body);
}

// ---- child topology ------------------------------------------------------------------

error::Result<crypto::ByteArray<32>> child_topology_digest(
    std::uint16_t threshold, std::span<const ChildParticipant> participants) {
    // Works on a copy, so the caller's list keeps its order.
    std::vector<ChildParticipant> sorted(participants.begin(), participants.end());
    // Participants with distinct keys give the same digest in whatever order they are passed.
    // Entries with equal keys keep the order the caller gave them.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ChildParticipant& a, const ChildParticipant& b) {
                         return a.auth_key() < b.auth_key();
                     });
    // The threshold comes first, then the sorted list. This layout is part of the digest, so
    // reordering the tuple or changing its types gives different digests for the same topology.
    auto body = cbor::cbor_to_vec(
        std::tuple<std::uint16_t, std::vector<ChildParticipant>>(threshold, std::move(sorted)));
    if (!body) return fail(std::move(body));
    return domain_hash(kChildTopologyLabel, *body);
}

}  // namespace pelu_types::types::certified_state
