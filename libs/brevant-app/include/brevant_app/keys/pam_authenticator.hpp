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
#include <set>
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
    // Takes back the confirmation under way: what shows for it goes, and
    // what PAM asks from now until end() is answered withdrawn. On the
    // thread the conversation shows on, only while a confirmation is
    // under way.
    virtual void withdraw() {}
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

    // The confirmation for `reason`, under way or waiting its turn, ends
    // withdrawn: the one under way through the conversation's withdraw()
    // (so on the thread the conversation shows on), the one waiting
    // without asking PAM. A confirmation asked after this is not touched.
    void withdraw(std::string_view reason) override;

private:
    Conversation& conversation_;
    std::string service_;
    std::optional<std::string> confdir_;
    std::mutex one_at_a_time_;
    std::atomic<bool> closed_{false};
    // Which confirmations are under way and waiting, for withdraw().
    std::mutex state_;
    std::optional<std::string> under_way_;
    std::multiset<std::string, std::less<>> waiting_;
    std::multiset<std::string, std::less<>> withdrawn_waiting_;
};

}  // namespace brevant_app::keys
