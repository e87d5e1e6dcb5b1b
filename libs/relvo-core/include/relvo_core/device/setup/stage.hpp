// What the panel shows of a setup: the code to show, the emoji to compare, a
// wait for the group, a final outcome. A stage is a plain value; the group
// loop publishes one only when it differs from the last, so equality is
// structural (the emoji as texts, a newcomer's name and keys by value).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "relvo_core/device/codes/codes.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/member/member.hpp"

namespace relvo_core::device::setup {

// Every setup (a pairing, a device joining, a member adding one) that hears
// nothing from the other device for a while ends failed, "the other device
// stopped answering": a relay that holds a frame back and keeps the channel
// open must not leave either device waiting for good. The wait, in
// seconds, is counted from the last frame heard or the last step this
// device took, whichever came later, and only while the setup waits on the
// other device (not on its own host, the relay or a code nobody scanned
// yet). While a person on either device compares the emoji, chooses or
// gives the group password:
inline constexpr std::uint64_t kQuietWhilePersonActs = 300;
// Between the devices' own steps:
inline constexpr std::uint64_t kQuietBetweenSteps = 60;
// While the group's change that admits a device runs: its approvals, its
// ceremony and a late member's turn, each bounded by the change itself.
inline constexpr std::uint64_t kQuietWhileTheGroupChanges = 900;

// Why a setup was refused. A setup itself refuses only AlreadyInGroup; the
// member runtime gives the others.
enum class Refusal : std::uint8_t {
    AlreadyInGroup,
    NotInGroup,
    StillJoining,
    OtherAlreadyInGroup,
    TooFewOnline,
    NeedsApprover,
    KeepARecipient,
};

// Why a setup failed, as a person reads it: never empty, so a failed end
// always says why.
class Reason {
public:
    // The error as a person is shown it (Error::shown), never empty.
    static Reason of(const Error& error);
    const std::string& text() const noexcept { return text_; }
    bool operator==(const Reason&) const = default;

private:
    explicit Reason(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

namespace end {
struct Cancelled {
    bool operator==(const Cancelled&) const = default;
};
struct Refused {
    Refusal refusal = Refusal::AlreadyInGroup;
    bool operator==(const Refused&) const = default;
};
struct Failed {
    Reason why;
    bool operator==(const Failed&) const = default;
};
}  // namespace end

// How a setup ended other than by finishing: the variants in their order.
using End = std::variant<end::Cancelled, end::Refused, end::Failed>;

namespace stage {
// No relay connection yet.
struct Connecting {
    bool operator==(const Connecting&) const = default;
};
// A code is shown and nothing has arrived on it yet.
struct Showing {
    codes::Code code;
    bool operator==(const Showing&) const = default;
};
// Between steps.
struct Working {
    bool operator==(const Working&) const = default;
};
// The eight emoji wait for the person's confirmation.
struct Emoji {
    codes::EmojiCode emoji;
    bool operator==(const Emoji&) const = default;
};
// The platform declined the secret that unlocks a saved delivery.
struct Unlock {
    bool operator==(const Unlock&) const = default;
};
// Set by the member runtime: a device asks to be added.
struct Newcomer {
    std::uint8_t device_kind = 0;
    std::string name;
    std::vector<member::KeyBytes> keys;
    bool operator==(const Newcomer&) const = default;
};
struct Adding {
    bool operator==(const Adding&) const = default;
};
struct Added {
    bool operator==(const Added&) const = default;
};
// A joining device waits for its delivery; long once 600 s have passed.
struct Waiting {
    bool long_ = false;
    bool operator==(const Waiting&) const = default;
};
struct Paired {
    bool operator==(const Paired&) const = default;
};
struct Joined {
    bool operator==(const Joined&) const = default;
};
struct Ended {
    End end;
    bool operator==(const Ended&) const = default;
};
}  // namespace stage

// The variants in their order.
using Stage = std::variant<stage::Connecting, stage::Showing, stage::Working, stage::Emoji,
                           stage::Unlock, stage::Newcomer, stage::Adding, stage::Added,
                           stage::Waiting, stage::Paired, stage::Joined, stage::Ended>;

}  // namespace relvo_core::device::setup
