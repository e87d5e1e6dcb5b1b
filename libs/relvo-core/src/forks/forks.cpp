/*
 * Keeps one or two successor certificates of the same parent as proof of a fork, and moves them to
 * and from bytes. Parsing and adding hold a pair to one shape: same parent, different children,
 * smaller child id first. The other methods read the front certificate without a check, so they
 * need a proof that already holds one.
 */
#include "relvo_core/forks/forks.hpp"

#include <algorithm>
#include <utility>

#include "relvo_core/wire/wire.hpp"

namespace relvo_core::forks {

namespace {

const HeadId& child_of(const SuccessorCertificate& certificate) noexcept {
    return certificate.child_state_id().bytes();
}

const HeadId& parent_of(const SuccessorCertificate& certificate) noexcept {
    return certificate.parent_state_id().bytes();
}

}  // namespace

// The bytes are a count of 1 or 2, then that many length-prefixed certificates, with nothing after
// them.
Result<Proof> Proof::from_bytes(crypto::ByteView bytes) {
    if (bytes.size() > kMaxSize) return fail(Error::malformed("a fork proof is too large"));
    wire::Reader r(bytes);
    auto count = r.u8();
    if (!count) return fail(std::move(count.error()));
    if (*count != 1 && *count != 2) return fail(Error::malformed("a fork proof's count"));

    Proof proof;
    for (std::uint8_t i = 0; i < *count; ++i) {
        auto certificate_bytes = r.bytes(kMaxCertificateSize);
        if (!certificate_bytes) return fail(std::move(certificate_bytes.error()));
        auto certificate = history::read_cbor<SuccessorCertificate>(
            *certificate_bytes, "a fork certificate", kMaxCertificateSize);
        if (!certificate) return fail(std::move(certificate.error()));
        proof.certificates_.push_back(std::move(*certificate));
    }
    if (auto end = r.finish(); !end) return fail(std::move(end.error()));

    if (proof.certificates_.size() == 2) {
        const auto& a = proof.certificates_[0];
        const auto& b = proof.certificates_[1];
        // The strict comparison refuses a swapped pair and also two certificates for the same
        // child, which would show no fork.
        if (parent_of(a) != parent_of(b) || !(child_of(a) < child_of(b)))
            return fail(Error::malformed("fork certificates aren't siblings in order"));
    }
    return proof;
}

Result<crypto::Bytes> Proof::to_bytes() const {
    wire::Writer w;
    w.u8(static_cast<std::uint8_t>(certificates_.size()));
    for (const auto& certificate : certificates_) {
        auto bytes = history::write_cbor(certificate);
        if (!bytes) return fail(std::move(bytes.error()));
        // This is the limit from_bytes puts on a certificate, so an oversized one fails here and
        // not at the reader.
        if (bytes->size() > kMaxCertificateSize)
            return fail(Error::malformed("a fork certificate is too large"));
        w.bytes(*bytes);
    }
    return std::move(w).take();
}

// A certificate that can't extend the proof is dropped without an error: another parent, a child
// already held, or a third one. Holding child 5, adding 3 gives 3, 5 and adding 9 gives 5, 9.
void Proof::add(SuccessorCertificate certificate) {
    if (parent_of(certificate) != parent_of(certificates_.front())) return;
    const bool held = std::ranges::any_of(certificates_, [&](const SuccessorCertificate& c) {
        return child_of(c) == child_of(certificate);
    });
    if (held || certificates_.size() == 2) return;
    if (child_of(certificate) < child_of(certificates_.front())) {
        certificates_.insert(certificates_.begin(), std::move(certificate));
    } else {
        certificates_.push_back(std::move(certificate));
    }
}

// A proof with a single certificate fits too, as long as its child is either side of the fork.
bool Proof::fits(const Fork& fork) const {
    if (parent_of(certificates_.front()) != fork.parent) return false;
    return std::ranges::all_of(certificates_, [&](const SuccessorCertificate& c) {
        return child_of(c) == fork.first || child_of(c) == fork.second;
    });
}

}  // namespace relvo_core::forks
