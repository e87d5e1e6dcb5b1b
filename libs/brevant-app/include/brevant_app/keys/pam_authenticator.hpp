// The person's confirmation through PAM: the owner (the real user) is
// authenticated by the PAM service "brevant", whose stack asks for the
// password, or a fingerprint where the system has one, and whose account
// modules must then let the account in. The questions go
// to a conversation the app shows as its own dialog. Biometrics are never
// "evaluated" here, so keys are made for the password.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brevant_app/keys/authenticator.hpp"
#include "crypto/bytes.hpp"

namespace brevant_app::keys {

// The app's side of a PAM conversation. Called from the thread that
// authenticates; one confirmation is its questions and messages, then
// end().
class Conversation {
public:
    struct Reply {
        enum class Kind : std::uint8_t { answered, cancelled, withdrawn };
        Kind kind = Kind::cancelled;
        crypto::SecretBytes text;  // answered only; wiped once PAM has it
    };

    virtual ~Conversation() = default;
    // One question of PAM's (`prompt`, shown hidden unless `echo`), asked
    // for `reason`; blocks until the person answers.
    virtual Reply ask(std::string_view reason, std::string_view prompt, bool echo) = 0;
    // A message of PAM's, shown as it comes: a fingerprint reader's "Place
    // your finger" is all the person sees while the module waits for the
    // finger. Does not wait.
    virtual void tell(std::string_view reason, std::string_view message) = 0;
    // The confirmation is over: whatever shows for it goes. A stop the
    // person (or the app) made while only messages showed, if any.
    virtual std::optional<Reply::Kind> end() = 0;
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
    // makes of them; any other PAM failure is -1 with PAM's text. One
    // confirmation at a time: a second waits until the first is over, so
    // that every question shows with its own reason.
    std::expected<void, AuthError> authenticate(std::string_view reason) override;

    // The app is quitting: every confirmation from now on, and every one
    // waiting its turn, is withdrawn without asking PAM. Any thread.
    void close();

private:
    Conversation& conversation_;
    std::string service_;
    std::optional<std::string> confdir_;
    std::mutex one_at_a_time_;
    std::atomic<bool> closed_{false};
};

}  // namespace brevant_app::keys
