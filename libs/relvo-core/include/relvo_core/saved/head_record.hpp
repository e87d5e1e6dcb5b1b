// Head records: how the saved state keeps every head a device may need.
// A certified head is its successor certificate with the bytes of its group
// record (parsed only when the head is loaded); a staged head is a child
// state a change has prepared but not yet certified, with the member keys
// that authorized it. certified_at turns the saved bytes of a head back into
// a trusted head, checking it on every load.
//
// Wire layout:
//   tag 2 (certified)   u8 2; bytes (cap 65,536): the certificate's canonical
//                       CBOR; bytes (cap 131,072): the group record
//   tag 3 (staged)      u8 3; bytes (cap 32,768): the child state's canonical
//                       CBOR; u8 signer count (0 to 10); the signers' member
//                       keys, fixed 33 each
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "pelu_types/types/forward_share.hpp"
#include "pelu_types/types/successor_certificate.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/head/group_record.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/history/history.hpp"
#include "relvo_core/member/member.hpp"

namespace relvo_core::saved {

using pelu_types::types::certified_state::ChildPublicState;
using pelu_types::types::certified_state::ForwardSharePackage;
using pelu_types::types::certified_state::SuccessorCertificate;

inline constexpr std::uint8_t kCertifiedTag = 2;
inline constexpr std::uint8_t kStagedTag = 3;
inline constexpr std::size_t kMaxCertificateSize = 65'536;
inline constexpr std::size_t kMaxStateSize = 32'768;
inline constexpr std::size_t kMaxSigners = 10;
inline constexpr std::size_t kMaxPackageSize = 81'920;

// A certified head: its certificate and its group record's bytes, unparsed.
struct CertifiedHead {
    SuccessorCertificate certificate;
    crypto::Bytes group_record;

    bool operator==(const CertifiedHead&) const = default;
};

// A head a change has prepared: the child state and the member keys that
// authorized it.
struct StagedHead {
    ChildPublicState state;
    std::vector<member::KeyBytes> signers;

    bool operator==(const StagedHead&) const = default;
};

class HeadRecord {
public:
    HeadRecord(CertifiedHead head) : value_(std::move(head)) {}  // NOLINT: either kind
    HeadRecord(StagedHead head) : value_(std::move(head)) {}     // NOLINT

    // The layout above. Malformed "couldn't encode" when a record can't be;
    // "a head record is too large" for a certificate over 65,536 bytes, a
    // group record over 131,072, a staged state over 32,768 or more than ten
    // signers.
    Result<crypto::Bytes> to_bytes() const;
    // Malformed: "truncated"; "unknown head record" (a tag other than 2 or
    // 3); "field too long"; "a certificate" (not the canonical CBOR of a
    // certificate); "a child's state" (not the canonical CBOR of a state);
    // "too many signers" (over 10); "trailing bytes". Signer keys are taken
    // as they are; the group record is kept unread.
    static Result<HeadRecord> from_bytes(crypto::ByteView bytes);

    // The record's kind, or null.
    const CertifiedHead* certified() const noexcept { return std::get_if<CertifiedHead>(&value_); }
    const StagedHead* staged() const noexcept { return std::get_if<StagedHead>(&value_); }

    bool operator==(const HeadRecord&) const = default;

private:
    std::variant<CertifiedHead, StagedHead> value_;
};

// Each byte string read as a forward share package: canonical CBOR of at
// most 81,920 bytes, else Malformed "a package". The first failure is
// returned.
Result<std::vector<ForwardSharePackage>> packages_from_bytes(std::span<const crypto::Bytes> bytes);

// The packages are exactly the ones the state's package entries commit, in
// any order: Malformed "a package doesn't hash" when one can't be hashed;
// State "the packages aren't exactly the head's" when the sorted hashes
// differ (one missing, one extra, or one given twice).
Result<void> check_packages(const ChildPublicState& state,
                            std::span<const ForwardSharePackage> packages);

// A certified head as loaded from its saved bytes.
struct LoadedHead {
    head::PublicHead public_head;
    head::GroupRecord record;
    // The device at the head, when its share was asked for.
    std::optional<head::Head> head;
};

// Loads a certified head from its saved bytes: its head record, its
// packages and, optionally, the device's stored certified state. In order:
// the record reads (its error) and is certified (State "a certified head's
// record isn't certified"); the public head builds from its certificate
// (PublicHead::create for the founding certificate, else certified; the
// error unchanged); its state id is `state_id` (State "a record's
// certificate isn't its head"); the group record reads at the head; the
// packages read and are exactly the head's; when the share is required, one
// is saved (State "a share is missing"), Head::load takes it (its error)
// and the loaded head is this one (State "a share isn't for its head").
// Key material loaded on the way is wiped on every path.
Result<LoadedHead> certified_at(crypto::ByteView record, std::span<const crypto::Bytes> packages,
                                std::optional<crypto::ByteView> share,
                                const history::HeadId& state_id, bool share_required);

// The public side of the certified head a device last loaded: the exact
// bytes of its record and packages and the state id it was loaded at, with
// the public head and group record they gave. certified_at given a
// KnownHead takes the public head and group record from it, without reading
// and checking them again, only when record, packages and state id are byte
// for byte the kept ones; anything else is loaded in full (with the same
// errors), and when it loads it replaces what was kept. A share is loaded
// and checked against the head on every call and never kept: a KnownHead
// holds public values only. One head at a time, for the one object that
// owns it (not for two threads at once).
class KnownHead {
public:
    // How many loads took the kept head.
    std::uint64_t reused() const noexcept { return reused_; }

private:
    friend Result<LoadedHead> certified_at(KnownHead&, crypto::ByteView,
                                           std::span<const crypto::Bytes>,
                                           std::optional<crypto::ByteView>, const history::HeadId&,
                                           bool);
    struct Entry {
        crypto::Bytes record;
        std::vector<crypto::Bytes> packages;
        history::HeadId state_id;
        head::PublicHead public_head;
        head::GroupRecord group_record;
    };
    std::optional<Entry> entry_;
    std::uint64_t reused_ = 0;
};

// certified_at as above, through `known`.
Result<LoadedHead> certified_at(KnownHead& known, crypto::ByteView record,
                                std::span<const crypto::Bytes> packages,
                                std::optional<crypto::ByteView> share,
                                const history::HeadId& state_id, bool share_required);

}  // namespace relvo_core::saved
