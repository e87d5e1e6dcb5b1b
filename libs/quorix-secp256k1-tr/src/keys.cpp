/*
 * Normalizes keys and key packages to a group key with even y, negating the shares along with the
 * key when y is odd. If the key already counts as even, the input comes back unchanged.
 */
#include "quorix_secp256k1_tr/keys.hpp"

namespace quorix_secp256k1_tr::keys {

namespace {
bool even(const VerifyingKey& key, std::optional<bool> is_even) {
    // A supplied is_even overrides the parity computed from the key; the argument of value_or is
    // evaluated either way.
    return is_even.value_or(key.element().has_even_y_var());
}
}  // namespace

KeyPackage into_even_y(KeyPackage&& key_package, std::optional<bool> is_even) {
    KeyPackage taken = std::move(key_package);
    if (even(taken.verifying_key(), is_even)) return taken;
    // `taken` goes out of scope here, and its share wipes itself.
    return KeyPackage::create(
        taken.identifier(), taken.signing_share().negate(), taken.verifying_share().negate(),
        VerifyingKey(taken.verifying_key().element().negate()), taken.min_signers());
}

PublicKeyPackage into_even_y(PublicKeyPackage&& public_key_package, std::optional<bool> is_even) {
    PublicKeyPackage taken = std::move(public_key_package);
    if (even(taken.verifying_key(), is_even)) return taken;
    PublicKeyPackage::VerifyingShares shares;
    for (const auto& [id, share] : taken.verifying_shares()) shares.emplace(id, share.negate());
    return PublicKeyPackage::create(std::move(shares),
                                    VerifyingKey(taken.verifying_key().element().negate()),
                                    taken.min_signers());
}

VerifyingKey into_even_y(const VerifyingKey& verifying_key, std::optional<bool> is_even) {
    if (even(verifying_key, is_even)) return verifying_key;
    return VerifyingKey(verifying_key.element().negate());
}

}  // namespace quorix_secp256k1_tr::keys
