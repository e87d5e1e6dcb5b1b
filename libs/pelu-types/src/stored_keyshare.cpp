/*
 * Turns a key share into a CBOR record for storage and back, with an HMAC-SHA256 tag that ties the
 * metadata to the party bytes. Writing collects the metadata, computes the tag under a key derived
 * from the party bytes, then encodes the record. Reading decodes canonically, recomputes the tag,
 * and rebuilds and validates the share before returning it. The pending and payload wrappers carry
 * the encoded bytes between those two paths. Both directions share one tag routine, so a change to
 * it affects records already stored.
 */
#include "pelu_types/types/stored_keyshare.hpp"

#include <string_view>
#include <utility>

#include "crypto/hkdf.hpp"
#include "crypto/hmac.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/types/keyshare.hpp"
#include "pelu_types/types/wire/keyshare.hpp"

namespace pelu_types::types {

using error::CryptoError;
using error::Result;

namespace keyshare {

namespace {

// The stored record: party bytes, metadata and the HMAC-SHA256 tag of the
// metadata's encoding under derive_storage_integrity_key(party_bytes).
struct KeyShareRepr {
    crypto::SecretBytes party_bytes;
    KeyShareMetadataRepr metadata;
    crypto::ByteArray<32> integrity_tag{};

    static constexpr auto cbor_record() {
        using cbor::field;
        return cbor::record(
            "KeyShareRepr", field("party_bytes", &KeyShareRepr::party_bytes, cbor::byte_list),
            field("metadata", &KeyShareRepr::metadata),
            field("integrity_tag", &KeyShareRepr::integrity_tag, cbor::byte_array_32));
    }
};

// Salt and info label feed the key derivation for the tag. Changing either yields a different key,
// so records written before the change would fail their integrity check.
constexpr std::string_view kIntegritySalt = "pelu:sealmeta-hkdfsalt:v1";
constexpr std::string_view kIntegrityInfo = "pelu:keyshare-storage:metadata";

// Gathers what the tag covers; party_bytes stays out because the record holds it separately. A new
// metadata field has to be copied here and in from_bytes, or it is lost on a round trip.
KeyShareMetadataRepr metadata_of(const KeyShare& s) {
    KeyShareMetadataRepr m;
    m.own_auth_key = s.own_auth_key;
    m.threshold = s.threshold;
    m.total_parties = s.total_parties;
    m.group_public_key = s.group_public_key;
    m.chain_code = s.chain_code;
    if (s.wallet_chain_code) m.wallet_chain_code.emplace(s.wallet_chain_code->clone());
    m.rank = s.rank;
    m.auth_keys = s.auth_keys;
    m.party_ranks = s.party_ranks;
    m.group_epoch = s.group_epoch;
    return m;
}

}  // namespace

// The tag over the metadata's own encoding. That encoding carries the wallet
// chain code, so it lives in a wiping buffer and is gone when this returns.
Result<crypto::ByteArray<32>> detail::storage_integrity_tag(crypto::ByteView party_bytes,
                                                            const KeyShareMetadataRepr& metadata) {
    auto key = derive_storage_integrity_key(party_bytes);
    if (!key) return std::unexpected(std::move(key.error()));
    auto encoded = cbor::cbor_to_secret(metadata);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    return crypto::hmac_sha256(key->view(), encoded->view());
}

Result<void> detail::check_storage_integrity(crypto::ByteView party_bytes,
                                             const KeyShareMetadataRepr& metadata,
                                             const crypto::ByteArray<32>& stored_tag) {
    // Encodes the decoded metadata afresh, so the encoding has to be deterministic for an
    // unchanged record to match its tag.
    auto tag = storage_integrity_tag(party_bytes, metadata);
    if (!tag) return std::unexpected(std::move(tag.error()));
    // A constant-time comparison keeps the position of the first differing byte from showing in
    // the timing.
    if (!crypto::ct_equal(*tag, stored_tag))
        return std::unexpected(CryptoError::validation(
            "integrity_tag", "persisted key share metadata failed integrity verification",
            std::nullopt, "metadata authenticated to stored party_bytes",
            "integrity tag mismatch"));
    return {};
}

Result<crypto::SecretArray<32>> derive_storage_integrity_key(crypto::ByteView party_bytes) {
    auto okm =
        crypto::hkdf(crypto::view(kIntegritySalt), party_bytes, crypto::view(kIntegrityInfo), 32);
    // The size test guards the copy below, which would overrun the 32-byte key if more bytes came
    // back.
    if (!okm || okm->size() != 32)
        return std::unexpected(
            CryptoError::primitive("hkdf", "failed to derive persisted key share integrity key"));
    crypto::SecretArray<32> key;
    std::copy(okm->view().begin(), okm->view().end(), key.data());
    return key;
}

Result<crypto::SecretBytes> KeyShare::to_bytes() const {
    KeyShareRepr repr;
    repr.metadata = metadata_of(*this);
    auto tag = detail::storage_integrity_tag(party_bytes.view(), repr.metadata);
    if (!tag) return std::unexpected(std::move(tag.error()));
    // Cloned because this method is const and the share keeps its own bytes.
    repr.party_bytes = party_bytes.clone();
    repr.integrity_tag = *tag;
    return cbor::cbor_to_secret(repr);
}

Result<KeyShare> KeyShare::from_bytes(crypto::ByteView bytes) {
    auto repr =
        cbor::cbor_from_slice_canonical<KeyShareRepr>("key_share", "stored key share", bytes);
    if (!repr) return std::unexpected(std::move(repr.error()));
    // Has to run before the moves below: the tag key is derived from party_bytes, and moving them
    // out first would leave the check without its input.
    if (auto ok = detail::check_storage_integrity(repr->party_bytes.view(), repr->metadata,
                                                  repr->integrity_tag);
        !ok)
        return std::unexpected(std::move(ok.error()));
    auto& m = repr->metadata;
    KeyShare s;
    s.party_bytes = std::move(repr->party_bytes);
    s.own_auth_key = m.own_auth_key;
    s.threshold = m.threshold;
    s.total_parties = m.total_parties;
    s.group_public_key = m.group_public_key;
    s.chain_code = m.chain_code;
    s.wallet_chain_code = std::move(m.wallet_chain_code);
    s.rank = m.rank;
    s.auth_keys = std::move(m.auth_keys);
    s.party_ranks = std::move(m.party_ranks);
    s.group_epoch = m.group_epoch;
    // The tag shows that metadata and party_bytes belong together, not that the values make sense,
    // so the rebuilt share is validated as well.
    if (auto ok = s.validate(); !ok) return std::unexpected(std::move(ok.error()));
    return s;
}

}  // namespace keyshare

namespace stored_keyshare {

Result<PendingKeyShare> PendingKeyShare::from_key_share(keyshare::KeyShare share) {
    auto bytes = share.to_bytes();
    // Wiped before the result is looked at, so the plain share is cleared on the failure path too.
    share.wipe();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return PendingKeyShare(std::move(*bytes));
}

// Callable on an rvalue only, as it moves the encoded bytes out of the pending share.
StoredKeySharePayload PendingKeyShare::into_storage_payload() && {
    return StoredKeySharePayload(std::move(bytes_));
}

Result<keyshare::KeyShare> StoredKeySharePayload::load_key_share() const {
    return keyshare::KeyShare::from_bytes(bytes_.view());
}

}  // namespace stored_keyshare

}  // namespace pelu_types::types
