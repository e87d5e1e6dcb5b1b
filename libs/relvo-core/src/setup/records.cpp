/*
 * Parses two binary records, the reconfigure setup and the enrollee admission transcript, from
 * untrusted bytes. Each parser checks a version and label, reads the fields in wire order through
 * small bounded helpers, and requires the input to end there. It then encodes the result again and
 * compares it with the input, so one value has one accepted byte form. The first failing read ends
 * the parse with its error.
 */
#include "relvo_core/setup/records.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

namespace relvo_core::setup {

namespace {

constexpr std::uint8_t kSetupVersion = 1;
constexpr std::string_view kSetupLabel = "pelu.reconfigure.setup.v1";
constexpr std::uint8_t kAdmissionVersion = 2;
constexpr std::string_view kAdmissionLabel = "pelu.reconfigure.enrollee-admission.v1";

Error count_too_large() noexcept {
    return Error::malformed("a setup's count is too large");
}

// A length-prefixed label that must be `label`; `wrong` otherwise.
Result<void> expect_label(wire::Reader& r, std::string_view label, Error wrong) {
    // The label's own size is the cap, so a longer one fails in the read. A shorter one gets
    // through the read and fails the comparison, which also checks length.
    auto bytes = r.bytes(label.size());
    if (!bytes) return fail(std::move(bytes.error()));
    if (!std::ranges::equal(*bytes, crypto::view(label))) return fail(std::move(wrong));
    return {};
}

// A u32 count or threshold below 65,536.
Result<std::uint16_t> small_count(wire::Reader& r) {
    auto v = r.u32();
    if (!v) return fail(std::move(v.error()));
    // The value is 32 bits on the wire but 16 in the record. 65,535 passes and 65,536 is refused,
    // since the cast would turn it into 0.
    if (*v >= kCountLimit) return fail(count_too_large());
    return static_cast<std::uint16_t>(*v);
}

// A field of exactly N bytes behind a u32 length: a length above N is
// "field too long", any other but N is `wrong`.
template <std::size_t N>
Result<crypto::ByteArray<N>> exact(wire::Reader& r, Error wrong) {
    auto length = r.u32();
    if (!length) return fail(std::move(length.error()));
    // The two failures carry different errors: with N = 33, a length of 34 is too long, while 32
    // gives the caller's own error. The length is settled before any of the field's bytes are
    // read.
    if (*length > N) return fail(Error::malformed("field too long"));
    if (*length != N) return fail(std::move(wrong));
    return r.fixed<N>();
}

}  // namespace

Result<crypto::ByteArray<33>> key(wire::Reader& reader) {
    return exact<33>(reader, Error::malformed("a setup's key isn't 33 bytes"));
}

// Reads a u32 count and then that many length-prefixed keys. Two keys take 4 + 2 * (4 + 33) = 78
// bytes. A count of zero gives an empty list.
Result<std::vector<crypto::ByteArray<33>>> keys(wire::Reader& reader) {
    auto count = reader.u32();
    if (!count) return fail(std::move(count.error()));
    // The count comes from the input, so it has to be bounded before reserve; otherwise a few
    // bytes could demand a huge allocation.
    if (*count > kMaxListKeys) return fail(Error::malformed("a setup's list is too long"));
    std::vector<crypto::ByteArray<33>> out;
    out.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto k = key(reader);
        if (!k) return fail(std::move(k.error()));
        out.push_back(*k);
    }
    return out;
}

// The body lives in this source file, so other files can link only against the 32 and 33 byte
// versions instantiated below. A further size needs both the assertion and an instantiation
// extended.
template <std::size_t N>
Result<crypto::ByteArray<N>> fixed_lp(wire::Reader& reader) {
    static_assert(N == 32 || N == 33);
    return exact<N>(reader, Error::malformed("an admission field is the wrong length"));
}
template Result<crypto::ByteArray<32>> fixed_lp<32>(wire::Reader&);
template Result<crypto::ByteArray<33>> fixed_lp<33>(wire::Reader&);

Result<ReconfigureSetup> from_bytes(crypto::ByteView bytes, std::uint64_t expected_epoch) {
    wire::Reader r(bytes);
    auto version = r.u8();
    if (!version) return fail(std::move(version.error()));
    if (*version != kSetupVersion) return fail(Error::malformed("not a setup"));
    if (auto ok = expect_label(r, kSetupLabel, Error::malformed("not a setup")); !ok)
        return fail(std::move(ok.error()));

    ReconfigureSetup setup;
    auto parent = exact<32>(r, Error::malformed("a setup's parent isn't 32 bytes"));
    if (!parent) return fail(std::move(parent.error()));
    setup.parent_state_id = *parent;
    auto epoch = r.u64();
    if (!epoch) return fail(std::move(epoch.error()));
    // The epoch is checked against the caller's value and not stored in the setup, which is why
    // the encoding at the end needs expected_epoch again.
    if (*epoch != expected_epoch) return fail(Error::malformed("a setup under another epoch"));
    // The list follows wire order. Swapping two entries would load one count into the other's
    // field.
    for (auto* field :
         {&setup.parent_threshold, &setup.child_threshold, &setup.participant_count}) {
        auto v = small_count(r);
        if (!v) return fail(std::move(v.error()));
        *field = *v;
    }
    auto roster = keys(r);
    if (!roster) return fail(std::move(roster.error()));
    setup.parent_roster = std::move(*roster);
    auto contributors = keys(r);
    if (!contributors) return fail(std::move(contributors.error()));
    setup.contributors = std::move(*contributors);
    auto joining = key(r);
    if (!joining) return fail(std::move(joining.error()));
    setup.enrollee_auth_key = *joining;
    auto binding = r.bytes(kMaxBindingSize);
    if (!binding) return fail(std::move(binding.error()));
    // An empty signature field is how the library writes an absent one.
    if (!binding->empty()) setup.enrollee_binding_signature = std::move(*binding);
    auto child_roster = r.bytes(kMaxRosterSize);
    if (!child_roster) return fail(std::move(child_roster.error()));
    setup.child_roster = std::move(*child_roster);
    auto pairs = r.u32();
    if (!pairs) return fail(std::move(pairs.error()));
    if (*pairs > kMaxListKeys) return fail(Error::malformed("a setup's list is too long"));
    // Unlike the key lists above, these pairs have no length prefixes: each is 66 raw bytes, the
    // auth key first. The vector grows as pairs are read, so a false count fails when the input
    // runs out.
    for (std::uint32_t i = 0; i < *pairs; ++i) {
        auto auth = r.fixed<33>();
        if (!auth) return fail(std::move(auth.error()));
        auto agreement = r.fixed<33>();
        if (!agreement) return fail(std::move(agreement.error()));
        setup.agreement_keys.push_back({*auth, *agreement});
    }
    // Trailing bytes are an error, so nothing can follow the last pair.
    if (auto end = r.finish(); !end) return fail(std::move(end.error()));

    // The reads above accept fields one by one, and this comparison catches whatever they let
    // through that the encoder would write differently.
    auto again = setup.digest_encoding(expected_epoch);
    if (!again) return fail(Error::malformed("a setup too large to encode"));
    if (!std::ranges::equal(*again, bytes))
        return fail(Error::malformed("a setup isn't in its one encoding"));
    return setup;
}

// Works like from_bytes, but takes no expected epoch: the epoch read is stored in the result, and
// comparing it with the current one is left to the caller.
Result<EnrolleeAdmission> admission_from_bytes(crypto::ByteView bytes) {
    wire::Reader r(bytes);
    auto version = r.u8();
    if (!version) return fail(std::move(version.error()));
    if (*version != kAdmissionVersion) return fail(Error::malformed("not an admission transcript"));
    if (auto ok = expect_label(r, kAdmissionLabel, Error::malformed("not an admission transcript"));
        !ok)
        return fail(std::move(ok.error()));

    EnrolleeAdmission a;
    // In this loop and the similar ones below, the order of the field pointers is the order on the
    // wire, host key before enrollee key here. Fields of equal size would be swapped without a
    // read error if it changed.
    for (auto* field : {&a.host_channel_key, &a.enrollee_channel_key}) {
        auto v = fixed_lp<33>(r);
        if (!v) return fail(std::move(v.error()));
        *field = *v;
    }
    for (auto* field : {&a.parent_state_id, &a.group_key}) {
        auto v = fixed_lp<32>(r);
        if (!v) return fail(std::move(v.error()));
        *field = *v;
    }
    for (auto* field : {&a.parent_threshold, &a.child_threshold, &a.participant_count}) {
        auto v = small_count(r);
        if (!v) return fail(std::move(v.error()));
        *field = *v;
    }
    auto identity = fixed_lp<33>(r);
    if (!identity) return fail(std::move(identity.error()));
    a.enrollee_auth_key = *identity;
    auto roster_digest = fixed_lp<32>(r);
    if (!roster_digest) return fail(std::move(roster_digest.error()));
    a.child_roster_digest = *roster_digest;
    auto epoch = r.u64();
    if (!epoch) return fail(std::move(epoch.error()));
    a.parent_epoch = *epoch;
    for (auto* field : {&a.setup_digest, &a.ceremony_id}) {
        auto v = fixed_lp<32>(r);
        if (!v) return fail(std::move(v.error()));
        *field = *v;
    }
    if (auto end = r.finish(); !end) return fail(std::move(end.error()));

    // encode can refuse the values just read, and that counts as malformed input too.
    auto again = a.encode();
    if (!again) return fail(Error::malformed("an admission transcript doesn't encode"));
    if (!std::ranges::equal(*again, bytes))
        return fail(Error::malformed("an admission transcript isn't in its one encoding"));
    return a;
}

}  // namespace relvo_core::setup
