/*
 * Pairs a body with its signer's public key and a signature over the body under a label. sign
 * makes such an item, verify checks it, and read and to_bytes share the field order signer, body,
 * signature. The label isn't serialized, so the verifying side must supply the one used for
 * signing.
 */
#include "relvo_core/signed/signed.hpp"

namespace relvo_core::signed_ {

Result<SignedItem> SignedItem::sign(std::string_view label, crypto::Bytes body,
                                    const member::Identity& identity) {
    auto signature = identity.sign(member::typed_message(label, body));
    if (!signature) return fail(std::move(signature.error()));
    return SignedItem{identity.public_key(), std::move(body), std::move(*signature)};
}

// Success shows that the key inside the item signed this body. Whether that key is the expected
// one is for the caller to decide.
Result<void> SignedItem::verify(std::string_view label) const {
    return member::verify_signature(signer, member::typed_message(label, body), signature);
}

// Reads one item and leaves the reader after it, so items can sit inside larger records. Parsing
// doesn't verify the signature.
Result<SignedItem> SignedItem::read(wire::Reader& reader, std::size_t body_cap) {
    auto signer = reader.fixed<member::kKeySize>();
    if (!signer) return fail(std::move(signer.error()));
    auto body = reader.bytes(body_cap);
    if (!body) return fail(std::move(body.error()));
    auto signature = reader.bytes(kMaxSignatureSize);
    if (!signature) return fail(std::move(signature.error()));
    return SignedItem{*signer, std::move(*body), std::move(*signature)};
}

Result<SignedItem> SignedItem::from_bytes(crypto::ByteView bytes, std::size_t body_cap) {
    wire::Reader reader(bytes);
    auto item = read(reader, body_cap);
    if (!item) return item;
    // A standalone item must fill its input exactly.
    if (auto end = reader.finish(); !end) return fail(std::move(end.error()));
    return item;
}

crypto::Bytes SignedItem::to_bytes() const {
    // The 8 leaves room for two 4-byte length prefixes, on body and signature; the signer has a
    // fixed size and needs none.
    wire::Writer w(signer.size() + 8 + body.size() + signature.size());
    w.fixed(signer).bytes(body).bytes(signature);
    return std::move(w).take();
}

}  // namespace relvo_core::signed_
