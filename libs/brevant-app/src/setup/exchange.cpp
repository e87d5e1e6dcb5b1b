/*
 * Carries out the setup conversation with the helper over a SetupSession and turns each reply into
 * the flow's next outcome. first_exchange() must come first, as it reads the helper's ready reply.
 * If an account is wanted, send_account() and then account_exchange() follow; otherwise the
 * approval key is filed straight away. Both routes file the key through file_approval_key(), and a
 * reply of an unexpected kind ends in a failure.
 */
#include "brevant_app/setup/exchange.hpp"

#include <array>

#include "brevant_app/keys/approval_key.hpp"

namespace brevant_app::setup {

namespace {

using helper::HelperSocket;
using helper::SetupSession;
using Kind = SetupSession::Kind;
using Outcome = SetupFlow::Outcome;

Outcome failed(SetupFailure failure) { return {Outcome::Failed{std::move(failure)}}; }
Outcome failed(const HelperSocket::Failure& failure) {
    return failed(SetupFailure::of(SetupFailure::Kind::other, failure.to_string()));
}

// The reply's failure when it isn't `expected`; an unknown kind is a bad
// frame.
std::optional<SetupFailure> unless(const SetupSession::Reply& reply, Kind expected) {
    if (!reply.kind) return SetupFailure::of(SetupFailure::Kind::other, HelperSocket::Failure::badFrame().to_string());
    if (*reply.kind != expected) return reply_failure(reply);
    return std::nullopt;
}

// The buffer of a text zeroed, spare capacity included, and the text
// emptied.
void empty(std::string& text) {
    crypto::wipe(text.data(), text.capacity());
    text.clear();
}

}  // namespace

// Part 0 of a failure reply is the text to show, and part 1 a marker that tells a refused account
// from other failures. Any other kind of reply gets the fixed unexpected-reply text.
SetupFailure reply_failure(const SetupSession::Reply& reply) {
    if (reply.kind == Kind::failure) {
        const bool refused = SetupSession::part_text(reply.parts, 1) == relvo_mac::setup::kNotAccepted;
        return SetupFailure::of(refused ? SetupFailure::Kind::accountNotAccepted : SetupFailure::Kind::other,
                                SetupSession::part_text(reply.parts, 0));
    }
    return SetupFailure::of(SetupFailure::Kind::other, kUnexpectedReply);
}

// The key is made before anything is sent, so a failure to make it leaves the session untouched.
// Success is an empty optional, and needs the helper's keyFiled reply, not just a completed send.
std::optional<SetupFailure> file_approval_key(SetupSession& session, const ApprovalKeySource& key) {
    const auto made = key();
    if (!made) return SetupFailure::of(SetupFailure::Kind::other, made.error());
    if (auto sent = session.send_key(*made); !sent)
        return SetupFailure::of(SetupFailure::Kind::other, sent.error().to_string());
    const auto reply = session.read();
    if (!reply) return SetupFailure::of(SetupFailure::Kind::other, reply.error().to_string());
    return unless(*reply, Kind::keyFiled);
}

Outcome first_exchange(SetupSession& session, bool key_only, const ApprovalKeySource& key) {
    const auto reply = session.read();
    if (!reply) return failed(reply.error());
    if (auto failure = unless(*reply, Kind::ready)) return failed(std::move(*failure));
    // Only a first part of exactly one byte, 01, asks for an account. No parts, an empty part or
    // another value means none is needed.
    const bool needs_account = !reply->parts.empty() && reply->parts[0] == crypto::Bytes{0x01};
    if (needs_account) {
        // With key_only there is no step that could supply the account, so the run fails before a
        // key is made.
        if (key_only) return failed(SetupFailure::of(SetupFailure::Kind::other, kPairFirst));
        return {Outcome::Account{}};
    }
    if (auto failure = file_approval_key(session, key)) return failed(std::move(*failure));
    if (key_only) return {Outcome::ApprovalsOn{}};
    return {Outcome::Pairing{}};
}

// The secret key and password are emptied in the caller's own strings whether or not the send
// succeeds, so another attempt needs them entered again.
std::expected<void, HelperSocket::Failure> send_account(SetupSession& session, std::string_view address,
                                                        std::string_view email, std::string& secret_key,
                                                        std::string& password) {
    // The order of the parts is address, email, secret key, password. They must be copied before
    // the two strings are emptied below.
    std::array<crypto::SecretBytes, 4> parts{crypto::SecretBytes(crypto::view(address)),
                                             crypto::SecretBytes(crypto::view(email)),
                                             crypto::SecretBytes(crypto::view(secret_key)),
                                             crypto::SecretBytes(crypto::view(password))};
    empty(secret_key);
    empty(password);
    // The session zeroes the parts once the write was tried; they are
    // wiped again when they go.
    return session.send(Kind::account, parts);
}

Outcome account_exchange(SetupSession& session, const ApprovalKeySource& key) {
    const auto reply = session.read();
    if (!reply) return failed(reply.error());
    // Returns before any key is made or filed, and as an outcome of its own and not a failure. A
    // reply of unknown kind doesn't compare equal here and is left to unless().
    if (reply->kind == Kind::tryAgain) return {Outcome::AccountRefused{}};
    if (auto failure = unless(*reply, Kind::accountAdded)) return failed(std::move(*failure));
    if (auto failure = file_approval_key(session, key)) return failed(std::move(*failure));
    return {Outcome::Pairing{}};
}

// The returned function holds references, so the store and the authenticator must outlive it. No
// key is made until it is called, and each call runs make() anew.
ApprovalKeySource approval_key_source(keys::KeyStore& store, keys::Authenticator& authenticator) {
    return [&store, &authenticator]() -> std::expected<crypto::ByteArray<33>, std::string> {
        auto made = keys::ApprovalKey(store, authenticator).make();
        if (made) return *made;
        // An error without a message is given a text with its code, so the failure shown is never
        // blank.
        return std::unexpected(made.error().message.empty()
                                   ? "the approval key couldn't be kept (" + std::to_string(made.error().code) + ")"
                                   : made.error().message);
    };
}

}  // namespace brevant_app::setup
