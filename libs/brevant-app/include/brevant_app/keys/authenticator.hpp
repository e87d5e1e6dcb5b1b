// Asking the person to confirm it is them before a key is used: Touch ID
// or the password where the platform has them, the system's PAM stack
// here.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"

namespace brevant_app::keys {

inline constexpr std::string_view kLAErrorDomain = "LAErrorDomain";
inline constexpr std::string_view kOSStatusErrorDomain = "NSOSStatusErrorDomain";

// A failed or refused confirmation, in the platform's domains and codes:
// the person's Cancel is LAErrorDomain -2, the app withdrawing its prompt
// -9, any other failure -1 with its text.
struct AuthError {
    std::string domain{kLAErrorDomain};
    std::int64_t code = -1;
    std::string message;

    static AuthError failed(std::string_view message) { return {std::string(kLAErrorDomain), -1, std::string(message)}; }
    static AuthError cancelled() { return {std::string(kLAErrorDomain), -2, "Canceled by user."}; }
    static AuthError withdrawn() { return {std::string(kLAErrorDomain), -9, "Canceled by the app."}; }
    // The person's key set changed since a key bound to it was made.
    static AuthError fingers_changed() { return failed("The enrolled fingers changed since this key was made."); }

    // A prompt the person or the system cancelled, never shown as a
    // problem: LAErrorDomain -2, -9 or -4, or NSOSStatusErrorDomain -128.
    bool is_cancel() const noexcept;
    const std::string& to_string() const noexcept { return message; }
    bool operator==(const AuthError&) const = default;
};

class Authenticator {
public:
    virtual ~Authenticator() = default;

    // Whether a biometric check can be made at this moment.
    virtual bool can_evaluate_biometrics() = 0;
    // Whether that biometry is Touch ID.
    virtual bool biometry_is_touch_id() = 0;
    // The enrolled fingers' state, when biometrics can be evaluated.
    virtual std::optional<crypto::Bytes> domain_state() = 0;
    // Asks the person once, showing `reason` (a phrase completing "Brevant
    // is trying to "); blocks until they answer.
    virtual std::expected<void, AuthError> authenticate(std::string_view reason) = 0;
    // The app no longer needs the confirmation asked with `reason` (what it
    // was for left the helper's view): the prompt goes and it ends as
    // withdrawn. On the main loop's thread.
    virtual void withdraw(std::string_view reason) { static_cast<void>(reason); }
};

}  // namespace brevant_app::keys
