#include "brevant_app/keys/pam_authenticator.hpp"

#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace brevant_app::keys {
namespace {

struct Exchange {
    Conversation& conversation;
    std::string reason;
    // Set when the person (or the app) stopped the conversation.
    std::optional<Conversation::Reply::Kind> stopped;
};

void free_responses(pam_response* responses, int count) {
    for (int i = 0; i < count; ++i) {
        if (responses[i].resp == nullptr) continue;
        crypto::wipe(responses[i].resp, std::strlen(responses[i].resp));
        std::free(responses[i].resp);
    }
    std::free(responses);
}

extern "C" int converse(int count, const pam_message** messages, pam_response** out, void* data) {
    auto& exchange = *static_cast<Exchange*>(data);
    if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    auto* responses = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (responses == nullptr) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const pam_message& message = *messages[i];
        const std::string text = message.msg != nullptr ? message.msg : "";
        switch (message.msg_style) {
            case PAM_PROMPT_ECHO_OFF:
            case PAM_PROMPT_ECHO_ON: {
                auto reply = exchange.conversation.ask(exchange.reason, text, message.msg_style == PAM_PROMPT_ECHO_ON);
                if (reply.kind != Conversation::Reply::Kind::answered) {
                    exchange.stopped = reply.kind;
                    free_responses(responses, count);
                    return PAM_CONV_ERR;
                }
                // PAM takes the answer in memory of its own and frees it;
                // the dialog's copy is wiped when `reply` goes.
                auto* answer = static_cast<char*>(std::calloc(reply.text.size() + 1, 1));
                if (answer == nullptr) {
                    free_responses(responses, count);
                    return PAM_BUF_ERR;
                }
                if (!reply.text.empty()) std::memcpy(answer, reply.text.data(), reply.text.size());
                responses[i].resp = answer;
                break;
            }
            case PAM_ERROR_MSG:
            case PAM_TEXT_INFO:
                exchange.conversation.tell(exchange.reason, text);
                break;
            default:
                free_responses(responses, count);
                return PAM_CONV_ERR;
        }
    }
    *out = responses;
    return PAM_SUCCESS;
}

}  // namespace

PamAuthenticator::PamAuthenticator(Conversation& conversation, std::string service, std::optional<std::string> confdir)
    : conversation_(conversation), service_(std::move(service)), confdir_(std::move(confdir)) {}

std::expected<void, AuthError> PamAuthenticator::authenticate(std::string_view reason) {
    // The person is the real user: the one who started the app.
    std::string user;
    {
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
            return std::unexpected(AuthError::failed("This account has no user name."));
        user = found->pw_name;
    }
    // The dialog is one for the whole app: a confirmation asked while
    // another is on screen waits its turn instead of taking the other's
    // place.
    {
        const std::lock_guard lock(state_);
        waiting_.emplace(reason);
    }
    const std::lock_guard turn(one_at_a_time_);
    {
        const std::lock_guard lock(state_);
        waiting_.erase(waiting_.find(reason));
        // Taken back while it waited: it asks nothing.
        if (const auto it = withdrawn_waiting_.find(reason); it != withdrawn_waiting_.end()) {
            withdrawn_waiting_.erase(it);
            return std::unexpected(AuthError::withdrawn());
        }
        under_way_ = std::string(reason);
    }
    struct Over {
        PamAuthenticator& self;
        ~Over() {
            const std::lock_guard lock(self.state_);
            self.under_way_.reset();
        }
    } over{*this};
    // The app is quitting: a confirmation that waited its turn is answered
    // as withdrawn and starts no PAM.
    if (closed_) return std::unexpected(AuthError::withdrawn());
    Exchange exchange{conversation_, std::string(reason), std::nullopt};
    const pam_conv conv{&converse, &exchange};
    pam_handle_t* handle = nullptr;
    int rc = confdir_ ? ::pam_start_confdir(service_.c_str(), user.c_str(), &conv, confdir_->c_str(), &handle)
                      : ::pam_start(service_.c_str(), user.c_str(), &conv, &handle);
    if (rc != PAM_SUCCESS) {
        std::string text = handle != nullptr ? ::pam_strerror(handle, rc) : "PAM couldn't start";
        if (handle != nullptr) ::pam_end(handle, rc);
        return std::unexpected(AuthError::failed(text));
    }
    // An account with no password is no confirmation; and the person is
    // confirmed only while their account may be used (not expired, not
    // locked, allowed here), as the account modules say.
    rc = ::pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    if (rc == PAM_SUCCESS) rc = ::pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
    const std::string text = ::pam_strerror(handle, rc);
    ::pam_end(handle, rc);
    // Withdrawn from here on, there is nothing left to take back; the
    // conversation is no longer this confirmation's once end() has run.
    {
        const std::lock_guard lock(state_);
        under_way_.reset();
    }
    // A Cancel while only a module's message showed (a fingerprint reader
    // waiting) stops the confirmation too, even if the module then passed.
    if (const auto stopped = conversation_.end(); stopped && !exchange.stopped) exchange.stopped = stopped;
    // The person's Cancel is known from the dialog, whatever PAM made of
    // the conversation's refusal.
    if (exchange.stopped == Conversation::Reply::Kind::cancelled) return std::unexpected(AuthError::cancelled());
    if (exchange.stopped == Conversation::Reply::Kind::withdrawn) return std::unexpected(AuthError::withdrawn());
    if (rc != PAM_SUCCESS) return std::unexpected(AuthError::failed(text));
    return {};
}

void PamAuthenticator::close() { closed_ = true; }

void PamAuthenticator::withdraw(std::string_view reason) {
    const std::lock_guard lock(state_);
    if (under_way_ == reason) {
        // Until end(), which the thread under way calls before it lets go
        // of `under_way_`, the conversation is this confirmation's.
        conversation_.withdraw();
        return;
    }
    // As many as wait with that reason, no more: nothing is kept for a
    // confirmation not yet asked.
    if (withdrawn_waiting_.count(reason) < waiting_.count(reason)) withdrawn_waiting_.emplace(reason);
}

}  // namespace brevant_app::keys
