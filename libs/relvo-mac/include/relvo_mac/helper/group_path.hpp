// The group side of one agent request, on a worker thread of its own: it
// makes the request, opens the group's relay room as requester, asks the
// group only once the asking program has seen the first progress line,
// drives the core's requester on the room's frames every quarter second,
// and reports progress and the result to the answering thread. Every frame
// to the group goes out inside the authority gate with the request's
// ticket, so nothing leaves once the committed state has moved on.
//
// After the request closed, a linger thread may keep the room open until
// the request's expiry, to give devices that wake up late the close again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "crypto/bytes.hpp"
#include "relvo_core/authority/authority.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/protocol/records.hpp"
#include "relvo_mac/approver/link.hpp"
#include "relvo_mac/caller/peer.hpp"
#include "relvo_mac/helper/outcome.hpp"
#include "relvo_mac/helper/reports.hpp"

namespace relvo_mac::helper {

inline constexpr std::string_view kGroupChanged = "This Mac's group changed. Try again.";
inline constexpr std::string_view kNeedsTouchId = "This Mac needs Touch ID in Brevant before your iPhone can approve.";
inline constexpr std::string_view kNobodyInTime = "Nobody approved it in time.";

// The clocks and limits of a request. The defaults are the helper's; tests
// move the Unix clock to reach an expiry and shorten the limits.
struct Timing {
    // Unix seconds: the request's expiry is on this clock.
    std::function<std::uint64_t()> unix_now = now;
    // One turn of the worker and of the answering thread.
    std::chrono::milliseconds turn{250};
    // The linger thread's receive time-out.
    std::chrono::milliseconds linger_turn{1000};
    // What one read of a request or one write to the agent may take.
    std::chrono::milliseconds agent_limit{10'000};
    // Wake frames re-sent after the relay's refusals, per request.
    unsigned wake_resends = 20;
    // What one lookup of the asking program may take (caller::Lookups).
    std::chrono::milliseconds lookup_limit = caller::Lookups::kLimit;
};

// The gate and the ticket the request was made under.
struct Gated {
    std::shared_ptr<relvo_core::authority::Authority> gate;
    relvo_core::authority::Ticket ticket;

    // Queues the frame on the link inside the gate: the gate's refusal is
    // "This Mac's group changed. Try again.", the link's
    // "couldn't reach your other devices: {}".
    std::optional<std::string> send(approver::Link& link, crypto::ByteView frame) const;
    // The frames in order within one pass of the gate, stopping at the
    // first the link refuses.
    std::optional<std::string> send(approver::Link& link, std::initializer_list<crypto::ByteView> frames) const;
};

class GroupPath {
public:
    GroupPath(ReportSender reports, std::unique_ptr<Asking> asking, Gated gated,
              std::shared_ptr<Outcome> outcome, std::shared_ptr<approver::Transport> transport, Timing timing)
        : reports_(std::move(reports)),
          asking_(std::move(asking)),
          gated_(std::move(gated)),
          outcome_(std::move(outcome)),
          transport_(std::move(transport)),
          timing_(std::move(timing)) {}

    // The worker's whole life; every result goes to the report channel.
    void run();

    // The request's outcome, read under its mutex.
    std::optional<Settled> won() const;

private:
    // How the path ended: a text to report as failed, or an empty text when
    // it ended silently or has reported already.
    using Ending = std::string;
    Ending ask(std::unique_ptr<approver::Link>& link, relvo_core::requester::Requester& requester,
               crypto::ByteView first);
    // Closes the request as withdrawn; its close goes out (a failure is
    // ignored) and the link lingers on for it.
    void withdraw(std::unique_ptr<approver::Link>& link, relvo_core::requester::Requester& requester);
    void linger(std::unique_ptr<approver::Link>& link, const relvo_core::requester::Requester& requester);

    ReportSender reports_;
    std::unique_ptr<Asking> asking_;
    Gated gated_;
    std::shared_ptr<Outcome> outcome_;
    std::shared_ptr<approver::Transport> transport_;
    Timing timing_;
    std::uint64_t expiry_ = 0;
    // The last frame that closed the request, kept for late devices.
    std::optional<crypto::Bytes> close_;
};

// What the linger thread needs to tell a fresh hello from a member.
struct Listener {
    relvo_core::head::PublicHead head;
    relvo_core::member::KeyBytes self{};
    relvo_core::protocol::Hellos hellos;
};

// Keeps the link until the Unix time reaches `until`, re-sending the close
// to each member that says a fresh hello, inside the gate. With no close to
// re-send the link is dropped at once. A thread that won't start is fatal.
void linger(std::unique_ptr<approver::Link> link, std::optional<crypto::Bytes> close, Listener listener,
            Gated gated, std::uint64_t until, const Timing& timing);

}  // namespace relvo_mac::helper
