// The person's confirmation through PAM: the owner (the real user) is
// authenticated by the PAM service "brevant", whose stack asks for the
// password, or a fingerprint where the system has one. The questions go
// to a conversation the app shows as its own dialog. Biometrics are never
// "evaluated" here, so keys are made for the password.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brevant_app/keys/authenticator.hpp"
#include "crypto/bytes.hpp"

namespace brevant_app::keys {

// The app's side of a PAM conversation. Called from the thread that
// authenticates; each call blocks until the person answers.
class Conversation {
public:
    struct Reply {
        enum class Kind : std::uint8_t { answered, cancelled, withdrawn };
        Kind kind = Kind::cancelled;
        crypto::SecretBytes text;  // answered only; wiped once PAM has it
    };

    virtual ~Conversation() = default;
    // One question of PAM's (`prompt`, shown hidden unless `echo`), asked
    // for `reason`, with the messages PAM gave since the last question.
    virtual Reply ask(std::string_view reason, std::string_view prompt, bool echo,
                      const std::vector<std::string>& messages) = 0;
};

class PamAuthenticator final : public Authenticator {
public:
    // The service "brevant" of /etc/pam.d; `confdir` in its place for
    // tests.
    explicit PamAuthenticator(Conversation& conversation, std::string service = "brevant",
                              std::optional<std::string> confdir = std::nullopt);

    bool can_evaluate_biometrics() override { return false; }
    bool biometry_is_touch_id() override { return false; }
    std::optional<crypto::Bytes> domain_state() override { return std::nullopt; }
    // The person's Cancel is -2 and a withdrawn question -9, whatever PAM
    // makes of them; any other PAM failure is -1 with PAM's text.
    std::expected<void, AuthError> authenticate(std::string_view reason) override;

private:
    Conversation& conversation_;
    std::string service_;
    std::optional<std::string> confdir_;
};

}  // namespace brevant_app::keys
