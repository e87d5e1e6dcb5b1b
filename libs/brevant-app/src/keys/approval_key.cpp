/*
 * Makes, stores and uses the signing key behind approvals. make() writes a new key under one fixed
 * item name, with attributes that say what the key is bound to: the enrolled fingers or the
 * person's password. sign() reads that item back, checks the binding, asks the authenticator and
 * only then rebuilds the private key. Nothing is kept between calls, so the store is the only link
 * between the two.
 */
#include "brevant_app/keys/approval_key.hpp"

#include "brevant_app/secure_envelope/secure_envelope.hpp"
#include "brevant_app/text/base64.hpp"
#include "crypto/p256.hpp"

namespace brevant_app::keys {
namespace {

constexpr std::string_view kUserPresence = "userPresence";
constexpr std::string_view kBiometryCurrentSet = "biometryCurrentSet";

}  // namespace

ApprovalKey::ApprovalKey(KeyStore& store, Authenticator& authenticator, crypto::RandomSource& rng)
    : store_(store), authenticator_(authenticator), rng_(rng) {}

std::string ApprovalKey::file_path() const { return store_.path_of(kItem); }

std::expected<crypto::ByteArray<33>, Status> ApprovalKey::make() {
    // Bound to the enrolled fingers when biometrics can be used now, else
    // to the person's password.
    const bool biometrics = authenticator_.can_evaluate_biometrics();
    const auto fingers = biometrics ? authenticator_.domain_state() : std::nullopt;
    auto made = secure_envelope::make_wrapping_key(secure_envelope::KeyPolicy::softwareForTesting, rng_);
    const auto public_key = made->public_key().compressed();

    Item item{std::string(kItem), {}, made->record()};
    // sign() chooses its checks by this attribute: an item without it counts as no key at all.
    item.attributes.emplace("access", biometrics ? kBiometryCurrentSet : kUserPresence);
    if (fingers) item.attributes.emplace("fingers", text::base64_encode(*fingers));
    // One step in place of any earlier key: a failed write leaves the old
    // one, and no copy of the new one.
    if (auto status = store_.add(item, true); !status.is_ok()) return std::unexpected(std::move(status));
    return public_key;
}

std::expected<crypto::Bytes, ApprovalKey::SignError> ApprovalKey::sign(crypto::ByteView message,
                                                                         std::string_view reason) {
    auto found = store_.copy_matching(Query{std::string(kItem), false, {}});
    // The query names one exact item, so a store error, a count other than one and an item without
    // data all end the same way: there is no key to sign with.
    if (!found || found->size() != 1 || !found->front().data) return std::unexpected(SignError{Failure::none});
    const Item& item = found->front();
    const auto access = item.attributes.find("access");
    if (access == item.attributes.end()) return std::unexpected(SignError{Failure::none});
    if (access->second == kBiometryCurrentSet) {
        // Bound to the fingers enrolled when it was made.
        const auto stored = item.attributes.find("fingers");
        const auto now = authenticator_.domain_state();
        // Compared as base64 text, the form make() stored. A missing stored state, no current
        // state or a difference each refuses here, before the person is prompted.
        if (stored == item.attributes.end() || !now || stored->second != text::base64_encode(*now))
            return std::unexpected(SignError{AuthError::fingers_changed()});
    }
    if (auto confirmed = authenticator_.authenticate(reason); !confirmed)
        return std::unexpected(SignError{std::move(confirmed.error())});
    // Rebuilt only after the confirmation, so a refused or cancelled prompt never gets as far as a
    // usable key.
    auto key = secure_envelope::WrappingKey::create(item.data->view(), secure_envelope::KeyPolicy::softwareForTesting);
    if (!key) return std::unexpected(SignError{Failure::none});
    return key->private_key().sign_der(message);
}

// The wording follows what the machine can do now, not how a key was made: "Turn on Touch ID
// approvals first." or "Turn on approvals first."
std::string ApprovalKey::description(Failure) const {
    return std::string("Turn on ") + (authenticator_.can_evaluate_biometrics() ? "Touch ID approvals" : "approvals") +
           " first.";
}

std::string to_string(const ApprovalKey::SignError& error, const ApprovalKey& key) {
    if (const auto* failure = std::get_if<ApprovalKey::Failure>(&error)) return key.description(*failure);
    return std::get<AuthError>(error).message;
}

}  // namespace brevant_app::keys
