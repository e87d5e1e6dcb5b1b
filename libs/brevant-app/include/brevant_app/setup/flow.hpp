// What setup's steps hand back to the flow: why an attempt failed and at
// which step, the one-time setup token, what the installer's run came to,
// and what an exchange on the setup socket came to.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "crypto/bytes.hpp"

namespace brevant_app::helper {
class SetupSession;
}

namespace brevant_app::setup {

// Why setup ended, as the failure page explains it.
struct SetupFailure {
    enum class Kind : std::uint8_t {
        pairingRefused,      // the helper's pairing ended as refused; `refusal` holds its text
        damagedApp,          // the installer found a program of the app that isn't ours
        opNotSigned,         // 1Password's `op` isn't signed as 1Password's
        unsafeFolder,        // a folder the installer uses isn't root-only
        helperDidntStart,    // the helper was installed but doesn't run
        expired,             // the wait for the helper outlasted the setup token
        accountNotAccepted,  // 1Password refused the sign-in too often
        emojiMismatch,       // the person saw an emoji that differs
        pairingFailed,       // the helper's pairing ended as failed
        other,               // anything else
    };

    Kind kind = Kind::other;
    // The helper's refusal text; only a pairingRefused failure has one.
    std::string refusal;
    // What the failure page shows under its heading; may be empty.
    std::string details;

    static SetupFailure of(Kind kind, std::string details = {}) { return {kind, {}, std::move(details)}; }
    static SetupFailure pairing_refused(std::string refusal, std::string details = {}) {
        return {Kind::pairingRefused, std::move(refusal), std::move(details)};
    }

    bool operator==(const SetupFailure&) const = default;
};

// The kind's name as written above.
std::string_view to_string(SetupFailure::Kind kind) noexcept;

// The setup token the installer handed back, and when it arrived (the
// app's clock, in milliseconds). Its bytes are wiped when it goes.
struct SetupToken {
    crypto::SecretArray<32> bytes;
    std::int64_t minted = 0;

    SetupToken clone() const { return {bytes.clone(), minted}; }
};

// One run of setup, told from every other by its identity alone.
struct SetupAttempt {
    // Only files the approval key again, on a helper that has its account.
    bool key_only = false;
};
using Attempt = std::shared_ptr<const SetupAttempt>;

// An open setup connection, told apart by identity. Closing it shuts its
// socket down both ways; the session goes when the last holder lets go.
using SetupLink = std::shared_ptr<helper::SetupSession>;
void close_link(const SetupLink& link) noexcept;

// Where setup stands, and the results its steps hand back to it.
class SetupFlow {
public:
    // The numbered steps a failure is shown at.
    enum Step : int { installStep = 1, accountStep = 2, pairingStep = 3 };

    // The flow's failed state: why, and at which step.
    struct Failed {
        SetupFailure failure;
        int step = installStep;
        bool operator==(const Failed&) const = default;
    };

    // What the installer's run came to, as the flow takes it.
    struct Installed {
        // The helper waits for the person to let it run; the token is kept
        // for when it does.
        struct WaitingForBackground {
            SetupToken token;
        };
        struct Failed {
            SetupFailure failure;
        };
        // The helper runs: connect with the token at once.
        struct Token {
            SetupToken token;
        };
        // The person dismissed the administrator prompt.
        struct Cancelled {};
        // 1Password's command-line tool isn't installed.
        struct NoOP {};

        std::variant<WaitingForBackground, Failed, Token, Cancelled, NoOP> value;
    };

    // What one exchange on the setup socket came to.
    struct Outcome {
        struct Failed {
            SetupFailure failure;
            bool operator==(const Failed&) const = default;
        };
        // The helper has no 1Password account yet: ask for one.
        struct Account {
            bool operator==(const Account&) const = default;
        };
        // The helper's 1Password refused the sign-in: ask again.
        struct AccountRefused {
            bool operator==(const AccountRefused&) const = default;
        };
        // The approval key is filed: pair now.
        struct Pairing {
            bool operator==(const Pairing&) const = default;
        };
        // The approval key is filed again: a key-only attempt is done.
        struct ApprovalsOn {
            bool operator==(const ApprovalsOn&) const = default;
        };

        std::variant<Failed, Account, AccountRefused, Pairing, ApprovalsOn> value;
        bool operator==(const Outcome&) const = default;
    };

    // The states, those with data first.
    struct Installing {
        Attempt attempt;
    };
    struct Background {
        Attempt attempt;
        SetupToken token;
    };
    struct Opening {
        Attempt attempt;
    };
    struct Connecting {
        Attempt attempt;
        SetupLink link;
    };
    struct Account {
        Attempt attempt;
        SetupLink link;
        // The helper refused the last sign-in.
        bool rejected = false;
    };
    struct AddingAccount {
        Attempt attempt;
        SetupLink link;
        // The number of the panel's newest connection when the sign-in went
        // out (one still being made included).
        std::int64_t pair_after = 0;
    };
    struct Welcome {};
    struct NeedsOP {};
    struct Pairing {};
    struct Done {};
    struct ApprovalsOn {};

    std::variant<Installing, Background, Opening, Connecting, Account, AddingAccount, Failed, Welcome, NeedsOP,
                 Pairing, Done, ApprovalsOn>
        value = Welcome{};

    // The attempt and the link the state carries, if any.
    Attempt attempt() const;
    SetupLink link() const;
    // The step a failure in this state is shown at.
    int step() const;
};

}  // namespace brevant_app::setup
