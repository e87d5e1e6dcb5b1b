/*
 * Encodes and decodes the record of a head, and rebuilds a checked head from stored bytes. A
 * record is either certified (certificate and group record) or staged (child state and signers),
 * told apart by its first byte. certified_at first runs public_at, which decodes the record and
 * checks it against the expected state id and the packages, and then device_at, which loads the
 * device's share if one is required. The overload with a KnownHead keeps the public result between
 * calls and repeats only the share's part.
 */
#include "relvo_core/saved/head_record.hpp"

#include <algorithm>
#include <utility>

#include "relvo_core/wire/wire.hpp"

namespace relvo_core::saved {

namespace {

Error head_record_too_large() noexcept {
    return Error::malformed("a head record is too large");
}

}  // namespace

// Applies the same size limits as from_bytes, so an oversized record fails when it is written and
// not later, when it is the only copy left to read.
Result<crypto::Bytes> HeadRecord::to_bytes() const {
    wire::Writer w;
    if (const auto* c = certified()) {
        auto certificate = history::write_cbor(c->certificate);
        if (!certificate) return fail(std::move(certificate.error()));
        if (certificate->size() > kMaxCertificateSize ||
            c->group_record.size() > head::kMaxGroupRecordSize)
            return fail(head_record_too_large());
        w.u8(kCertifiedTag).bytes(*certificate).bytes(c->group_record);
    } else {
        const auto* s = staged();
        auto state = history::write_cbor(s->state);
        if (!state) return fail(std::move(state.error()));
        if (state->size() > kMaxStateSize || s->signers.size() > kMaxSigners)
            return fail(head_record_too_large());
        // The count goes before the keys because they are written at a fixed size with no end
        // mark; from_bytes reads exactly that many.
        w.u8(kStagedTag).bytes(*state).u8(static_cast<std::uint8_t>(s->signers.size()));
        for (const auto& signer : s->signers) w.fixed(signer);
    }
    return std::move(w).take();
}

Result<HeadRecord> HeadRecord::from_bytes(crypto::ByteView bytes) {
    wire::Reader r(bytes);
    auto tag = r.u8();
    if (!tag) return fail(std::move(tag.error()));
    // Both branches call finish() before they build a record, so the reader's verdict on the end
    // of the input comes before the result is handed out.
    if (*tag == kCertifiedTag) {
        auto certificate_bytes = r.bytes(kMaxCertificateSize);
        if (!certificate_bytes) return fail(std::move(certificate_bytes.error()));
        auto certificate = history::read_cbor<SuccessorCertificate>(
            *certificate_bytes, "a certificate", kMaxCertificateSize);
        if (!certificate) return fail(std::move(certificate.error()));
        auto group_record = r.bytes(head::kMaxGroupRecordSize);
        if (!group_record) return fail(std::move(group_record.error()));
        if (auto end = r.finish(); !end) return fail(std::move(end.error()));
        return HeadRecord(CertifiedHead{std::move(*certificate), std::move(*group_record)});
    }
    if (*tag == kStagedTag) {
        auto state_bytes = r.bytes(kMaxStateSize);
        if (!state_bytes) return fail(std::move(state_bytes.error()));
        auto state =
            history::read_cbor<ChildPublicState>(*state_bytes, "a child's state", kMaxStateSize);
        if (!state) return fail(std::move(state.error()));
        auto count = r.u8();
        if (!count) return fail(std::move(count.error()));
        if (*count > kMaxSigners) return fail(Error::malformed("too many signers"));
        std::vector<member::KeyBytes> signers;
        signers.reserve(*count);
        // The counter has the same one-byte type as the count and can't wrap: even with a count of
        // 255 the loop ends when i reaches 255.
        for (std::uint8_t i = 0; i < *count; ++i) {
            auto signer = r.fixed<member::kKeySize>();
            if (!signer) return fail(std::move(signer.error()));
            signers.push_back(*signer);
        }
        if (auto end = r.finish(); !end) return fail(std::move(end.error()));
        return HeadRecord(StagedHead{std::move(*state), std::move(signers)});
    }
    return fail(Error::malformed("unknown head record"));
}

// Keeps the input's order and gives all or nothing: one package that can't be read fails the whole
// call.
Result<std::vector<ForwardSharePackage>> packages_from_bytes(std::span<const crypto::Bytes> bytes) {
    std::vector<ForwardSharePackage> out;
    out.reserve(bytes.size());
    for (const auto& b : bytes) {
        auto package = history::read_cbor<ForwardSharePackage>(b, "a package", kMaxPackageSize);
        if (!package) return fail(std::move(package.error()));
        out.push_back(std::move(*package));
    }
    return out;
}

// Compares the two sides as sorted lists of hashes, so order doesn't matter but number does. For
// committed hashes A and B, packages hashing to B, A pass, while A, A or A alone fail.
Result<void> check_packages(const ChildPublicState& state,
                            std::span<const ForwardSharePackage> packages) {
    std::vector<crypto::ByteArray<32>> committed;
    committed.reserve(state.package_entries().size());
    for (const auto& entry : state.package_entries()) committed.push_back(entry.package_hash());
    std::vector<crypto::ByteArray<32>> given;
    given.reserve(packages.size());
    for (const auto& package : packages) {
        auto hash = package.package_hash();
        if (!hash) return fail(Error::malformed("a package doesn't hash"));
        given.push_back(*hash);
    }
    std::ranges::sort(committed);
    std::ranges::sort(given);
    if (committed != given) return fail(Error::state("the packages aren't exactly the head's"));
    return {};
}

namespace {

// The public side of certified_at: the record's public head at `state_id`,
// its group record and its packages checked.
Result<std::pair<head::PublicHead, head::GroupRecord>> public_at(
    crypto::ByteView record, std::span<const crypto::Bytes> packages,
    const history::HeadId& state_id) {
    auto read = HeadRecord::from_bytes(record);
    if (!read) return fail(std::move(read.error()));
    const CertifiedHead* certified = read->certified();
    if (certified == nullptr)
        return fail(Error::state("a certified head's record isn't certified"));

    auto public_head = head::PublicHead::of_stored(certified->certificate);
    if (!public_head) return fail(std::move(public_head.error()));
    // A valid certificate for some other head would get this far; comparing ids ties the record to
    // the head the caller asked for.
    if (public_head->state_id() != state_id)
        return fail(Error::state("a record's certificate isn't its head"));

    // The group record is read against the state just matched to `state_id`, so this step has to
    // follow that comparison.
    auto group_record =
        head::GroupRecord::from_bytes_at(certified->group_record, public_head->state());
    if (!group_record) return fail(std::move(group_record.error()));
    auto read_packages = packages_from_bytes(packages);
    if (!read_packages) return fail(std::move(read_packages.error()));
    if (auto ok = check_packages(public_head->state(), *read_packages); !ok)
        return fail(std::move(ok.error()));
    return std::pair{std::move(*public_head), std::move(*group_record)};
}

// The device at a public head from its stored share, when one is required;
// the public head is the one the share's certificate builds to (Head::load
// is given it so as not to build it again).
Result<std::optional<head::Head>> device_at(const head::PublicHead& public_head,
                                            std::optional<crypto::ByteView> share,
                                            bool share_required) {
    // When no share is required, a share that was passed is neither loaded nor checked, and the
    // result holds no device head.
    if (!share_required) return std::optional<head::Head>{};
    if (!share) return fail(Error::state("a share is missing"));
    // The head and its share wipe themselves on every path out.
    auto loaded = head::Head::load(*share, &public_head);
    if (!loaded) return fail(std::move(loaded.error()));
    if (!(loaded->public_() == public_head))
        return fail(Error::state("a share isn't for its head"));
    return std::optional<head::Head>(std::move(*loaded));
}

}  // namespace

// The public side comes first because the share is judged against it. Both parts are moved into
// the result only after device_at has finished reading the public head.
Result<LoadedHead> certified_at(crypto::ByteView record, std::span<const crypto::Bytes> packages,
                                std::optional<crypto::ByteView> share,
                                const history::HeadId& state_id, bool share_required) {
    auto at = public_at(record, packages, state_id);
    if (!at) return fail(std::move(at.error()));
    auto device = device_at(at->first, share, share_required);
    if (!device) return fail(std::move(device.error()));
    return LoadedHead{std::move(at->first), std::move(at->second), std::move(*device)};
}

Result<LoadedHead> certified_at(KnownHead& known, crypto::ByteView record,
                                std::span<const crypto::Bytes> packages,
                                std::optional<crypto::ByteView> share,
                                const history::HeadId& state_id, bool share_required) {
    auto& kept = known.entry_;
    // The id alone isn't enough to reuse the entry: record and packages must match byte for byte
    // and in order, since the earlier verdict covers only those exact bytes.
    const bool same = kept && kept->state_id == state_id &&
                      std::ranges::equal(kept->record, record) &&
                      std::ranges::equal(kept->packages, packages);
    if (same) {
        ++known.reused_;
    } else {
        // The old entry goes before the new check runs, so a failure leaves `known` empty instead
        // of holding a head that wasn't asked for.
        kept.reset();
        auto at = public_at(record, packages, state_id);
        if (!at) return fail(std::move(at.error()));
        // The record and packages are copied because the arguments are views of the caller's
        // memory, which may be gone by the next call.
        kept.emplace(KnownHead::Entry{crypto::Bytes(record.begin(), record.end()),
                                      std::vector<crypto::Bytes>(packages.begin(), packages.end()),
                                      state_id, std::move(at->first), std::move(at->second)});
    }
    // The share is loaded and compared on each call, also when the public side was reused; nothing
    // secret is put into the entry.
    auto device = device_at(kept->public_head, share, share_required);
    if (!device) return fail(std::move(device.error()));
    // Copies the public head and group record, where the other overload moves them, because the
    // entry must stay whole for the next call.
    return LoadedHead{kept->public_head, kept->group_record, std::move(*device)};
}

}  // namespace relvo_core::saved
