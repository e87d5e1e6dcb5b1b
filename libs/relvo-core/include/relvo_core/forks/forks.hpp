// Fork proofs. Two different successor states certified from one parent
// mean the group's certified history has split; a member keeps, and passes
// on, one or two successor certificates of that parent as the evidence. Two
// siblings show the split; one is kept while the other is still to come.
//
// Byte layout: count (u8, 1 or 2), then each certificate as bytes (cap
// 65,536) holding its canonical CBOR. Two certificates name the same parent
// and are in ascending order of child state id.
#pragma once

#include <cstddef>
#include <vector>

#include "crypto/bytes.hpp"
#include "pelu_types/types/successor_certificate.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/history/history.hpp"

namespace relvo_core::forks {

using history::HeadId;
using pelu_types::types::certified_state::SuccessorCertificate;

inline constexpr std::size_t kMaxCertificateSize = 65'536;
// 1 + 2 × (4 + 65,536).
inline constexpr std::size_t kMaxSize = 131'081;

// Where a group forked: the parent head, and its two sibling successors.
struct Fork {
    HeadId parent{};
    HeadId first{};
    HeadId second{};

    bool operator==(const Fork&) const = default;
};

class Proof {
public:
    // A proof of one certificate, waiting for its sibling.
    explicit Proof(SuccessorCertificate certificate) {
        certificates_.push_back(std::move(certificate));
    }

    // Malformed "a fork proof is too large" (131,082 bytes or more, before
    // anything is read), "truncated", "a fork proof's count", "field too
    // long", "a fork certificate", "trailing bytes", or "fork certificates
    // aren't siblings in order".
    static Result<Proof> from_bytes(crypto::ByteView bytes);
    // Malformed "couldn't encode" or "a fork certificate is too large".
    Result<crypto::Bytes> to_bytes() const;

    // Keeps the certificate when it is a new sibling of the one held: one of
    // another parent, one already held, or a third is dropped. Two are kept
    // in ascending order of child state id.
    void add(SuccessorCertificate certificate);

    // Whether the proof is about that fork: the same parent, and every
    // certificate's child one of the two siblings.
    bool fits(const Fork& fork) const;

    // One or two, ascending by child state id.
    const std::vector<SuccessorCertificate>& certificates() const noexcept { return certificates_; }

    bool operator==(const Proof&) const = default;

private:
    Proof() = default;

    std::vector<SuccessorCertificate> certificates_;
};

}  // namespace relvo_core::forks
