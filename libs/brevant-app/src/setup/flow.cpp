/*
 * Answers questions about the state the setup flow currently holds: the attempt and link it
 * carries, and the step it belongs to. The state sits in one variant, value, which the accessors
 * read without changing.
 */
#include "brevant_app/setup/flow.hpp"

#include <sys/socket.h>

#include "brevant_app/helper/sockets.hpp"

namespace brevant_app::setup {

std::string_view to_string(SetupFailure::Kind kind) noexcept {
    using Kind = SetupFailure::Kind;
    switch (kind) {
        case Kind::pairingRefused: return "pairingRefused";
        case Kind::damagedApp: return "damagedApp";
        case Kind::opNotSigned: return "opNotSigned";
        case Kind::unsafeFolder: return "unsafeFolder";
        case Kind::helperDidntStart: return "helperDidntStart";
        case Kind::expired: return "expired";
        case Kind::accountNotAccepted: return "accountNotAccepted";
        case Kind::emojiMismatch: return "emojiMismatch";
        case Kind::pairingFailed: return "pairingFailed";
        case Kind::other: return "other";
    }
    return "other";
}

// An empty link is accepted and does nothing.
void close_link(const SetupLink& link) noexcept {
    // Only shut down: a read blocked on it in another thread ends, and the
    // descriptor stays until the last holder lets go.
    if (link) ::shutdown(link->socket().fd(), SHUT_RDWR);
}

// The requires test is settled at compile time for each alternative: a state with an attempt field
// hands out that field, the others yield null.
Attempt SetupFlow::attempt() const {
    return std::visit(
        [](const auto& state) -> Attempt {
            if constexpr (requires { state.attempt; })
                return state.attempt;
            else
                return nullptr;
        },
        value);
}

SetupLink SetupFlow::link() const {
    return std::visit(
        [](const auto& state) -> SetupLink {
            if constexpr (requires { state.link; })
                return state.link;
            else
                return nullptr;
        },
        value);
}

// A failure carries its own step. States named in neither test below count as the install step, so
// a new state of a later step must be added here.
int SetupFlow::step() const {
    if (const auto* failed = std::get_if<Failed>(&value)) return failed->step;
    if (std::holds_alternative<Pairing>(value)) return pairingStep;
    if (std::holds_alternative<Opening>(value) || std::holds_alternative<Connecting>(value) ||
        std::holds_alternative<Account>(value) || std::holds_alternative<AddingAccount>(value))
        return accountStep;
    return installStep;
}

}  // namespace brevant_app::setup
