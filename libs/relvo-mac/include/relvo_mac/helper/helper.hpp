// The request server: answers one agent connection end to end. It checks
// who asks and what, offers the read to the person at the Mac, asks the
// group on a worker thread, shows the asking program how far the approval
// has come, takes whichever path settles first, opens the sealed 1Password
// password under the authority gate, runs the read through `op` and writes
// the value back, again only while the gate still allows the request.
//
// Lock order within a request: the published context, the stored state and
// the armed secrets, each held only for a copy or a check, one at a time.
// Once the group approved: the armed secrets, then the outcome, then the
// gate.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "relvo_core/authority/authority.hpp"
#include "relvo_core/host/loop.hpp"
#include "relvo_core/requester/requester.hpp"
#include "relvo_core/saved/head_record.hpp"
#include "relvo_mac/approver/link.hpp"
#include "relvo_mac/armed/armed.hpp"
#include "relvo_mac/caller/peer.hpp"
#include "relvo_mac/hardening/locked_secret.hpp"
#include "relvo_mac/helper/group_path.hpp"
#include "relvo_mac/helper/reports.hpp"
#include "relvo_mac/io/fd.hpp"
#include "relvo_mac/local/local.hpp"
#include "relvo_mac/onepassword/op.hpp"
#include "relvo_mac/state/shared.hpp"

namespace relvo_mac::helper {

inline constexpr std::string_view kUpdating = "This Mac's group is updating. Try again in a minute.";
inline constexpr std::string_view kNotLocked =
    "This Mac couldn't keep the request's secrets in locked memory. Try again.";
// The opened password's buffer: no account takes a longer password.
inline constexpr std::size_t kPasswordBuffer = 1024;

// What a settled request hands to the 1Password run and to the value write:
// the gate and the request's ticket.
class Grant final : public onepassword::Handoff {
public:
    explicit Grant(Gated gated) : gated_(std::move(gated)) {}

    // Runs the action while the gate allows the ticket; Refused otherwise.
    onepassword::OpResult<void> hand_off(const hardening::LockedSecret& password, const Action& action) override;

    const Gated& gated() const noexcept { return gated_; }

private:
    Gated gated_;
};

// The opened password and the read to perform.
struct Unlocked {
    hardening::LockedSecret password;
    relvo_core::action::Read read;
};

// Opens the sealed password with the collected pieces, inside the gate,
// into a locked buffer that is zeroed on every failure.
std::expected<Unlocked, std::string> unlock(relvo_core::requester::Requester& requester, const Asking& asking,
                                            const Gated& gated, std::uint64_t now);

class Helper {
public:
    Helper(std::shared_ptr<state::Shared> saved, std::shared_ptr<relvo_core::host::ContextSlot> context,
           std::shared_ptr<approver::Transport> transport, std::shared_ptr<armed::Store> armed,
           std::shared_ptr<local::Local> local, onepassword::Op op, std::uint32_t owner, Timing timing = {})
        : saved_(std::move(saved)),
          context_(std::move(context)),
          transport_(std::move(transport)),
          armed_(std::move(armed)),
          local_(std::move(local)),
          op_(std::move(op)),
          owner_(owner),
          timing_(std::move(timing)) {}

    // Who asks on `connection`, accepted at `at`, read on the owner's
    // lookup threads (caller::Lookups): a lookup that doesn't end refuses
    // that caller alone.
    io::Result<caller::Accepted> accepted(int connection, caller::Moment at) const {
        return caller::Accepted::of(connection, at, &lookups_);
    }

    // Answers the connection and closes it: nothing when the request was
    // answered, else the refusal's text for the log. `accepted` is the
    // asking process as it was taken when the connection was accepted (or
    // why it couldn't be): the request is refused unless that process
    // still runs the same program once the request is in. `program`, when
    // given, gets the asking program's path as it was at the accept (for
    // the log: who asked).
    std::optional<std::string> serve(io::OwnedFd connection, io::Result<caller::Accepted> accepted,
                                     std::optional<std::string>* program = nullptr);

    struct Value {
        hardening::LockedSecret value;
        Gated gated;
        // The turn of this request, held until the value is written.
        std::unique_lock<std::mutex> answering = {};
    };
    // One request: its refusal's text, or the value with the gate.
    // `accepted` and `program` as for serve. Connections may be answered
    // on threads of their own at once: each is identified and its request
    // read beside the others, and from there on one request is answered
    // at a time, until its value or refusal is written.
    std::variant<std::string, Value> answer(int connection, const io::Result<caller::Accepted>& accepted,
                                            std::optional<std::string>* program = nullptr);

private:
    // The refusal, or the worker's state once the group path can start.
    std::variant<std::string, std::unique_ptr<Asking>> prepare(const relvo_core::host::Context& context,
                                                               const relvo_core::authority::Ticket& ticket,
                                                               relvo_core::request::Caller caller,
                                                               const relvo_core::action::Action& action);
    // Writes the value in pieces, each inside the gate.
    std::optional<std::string> write_value(int connection, Value value);

    std::shared_ptr<state::Shared> saved_;
    std::shared_ptr<relvo_core::host::ContextSlot> context_;
    std::shared_ptr<approver::Transport> transport_;
    std::shared_ptr<armed::Store> armed_;
    std::shared_ptr<local::Local> local_;
    onepassword::Op op_;
    std::uint32_t owner_;
    Timing timing_;
    caller::Lookups lookups_{timing_.lookup_limit};
    // Held by the one request being answered.
    std::shared_ptr<std::mutex> answering_ = std::make_shared<std::mutex>();
    // What requests keep of one another, all public: the active head's
    // public side as last checked, so that a request loads only the share
    // (saved::KnownHead), and the capsule checks of the last approved read,
    // which the next request's requester takes (a request running beside
    // it starts without them).
    struct Known {
        std::mutex mutex;
        relvo_core::saved::KnownHead head;
        std::optional<relvo_core::CapsuleChecks> checks;
    };
    std::shared_ptr<Known> known_ = std::make_shared<Known>();
};

}  // namespace relvo_mac::helper
