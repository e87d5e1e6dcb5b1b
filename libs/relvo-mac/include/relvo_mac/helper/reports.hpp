// What a request's worker tells the answering thread, and the channel that
// carries it. The worker only ever sends; the answering thread only ever
// receives. When the answering thread is done with the request it drops its
// end, and every report still queued goes with it: an acknowledgement
// among them closes, which the worker reads as "not written".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "relvo_core/action/action.hpp"
#include "relvo_core/authority/authority.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/request/request.hpp"
#include "relvo_core/requester/requester.hpp"
#include "relvo_core/room/room.hpp"
#include "relvo_core/saved/head_record.hpp"
#include "relvo_mac/armed/armed.hpp"
#include "relvo_mac/hardening/locked_secret.hpp"
#include "relvo_mac/helper/lines.hpp"
#include "ve_capsule/sealing/capsule.hpp"

namespace relvo_mac::helper {

// What the open request holds while it asks the group. The share and the
// device secret stay in locked memory; the clone of the armed store's hold
// keeps a wipe of the store waiting until the request lets go.
struct Asking {
    relvo_core::member::MemberSecret identity;
    relvo_core::request::Caller caller;
    relvo_core::action::Action action;
    // The checked active head, with this device at it.
    relvo_core::saved::LoadedHead loaded;
    relvo_core::room::Room room;
    relvo_core::room::RelayCredentials credentials;
    ve_capsule::capsule::PrivateKey device_key;
    hardening::LockedSecret share;
    hardening::LockedSecret device;
    std::shared_ptr<armed::Store> armed;
    std::shared_ptr<const int> hold;
    std::uint64_t epoch = 0;
    // The capsule checks of the last approved read, for the requester.
    relvo_core::CapsuleChecks checks;

    relvo_core::requester::HeadContext context() const { return {*loaded.head, loaded.record}; }
    // The armed store's epoch moved on since the request began: a disarm or
    // a wipe came in between.
    bool disarmed() const;
};

// The group approved and every piece is in.
struct Won {
    relvo_core::requester::Requester requester;
    std::unique_ptr<Asking> asking;
};

namespace report {
struct ProgressAck {
    relvo_core::requester::Counted counts;
    AckSender ack;
};
struct Progress {
    relvo_core::requester::Counted counts;
};
struct Refused {
    std::string text;
};
struct Failed {
    std::string text;
};
}  // namespace report

using Report =
    std::variant<report::ProgressAck, report::Progress, std::unique_ptr<Won>, report::Refused, report::Failed>;

namespace detail {
struct ReportQueue {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Report> queue;
    bool sender_gone = false;
    bool receiver_gone = false;
};
}  // namespace detail

class ReportSender {
public:
    explicit ReportSender(std::shared_ptr<detail::ReportQueue> queue) : queue_(std::move(queue)) {}
    ReportSender(ReportSender&&) noexcept = default;
    ReportSender& operator=(ReportSender&&) = delete;
    ReportSender(const ReportSender&) = delete;
    ReportSender& operator=(const ReportSender&) = delete;
    ~ReportSender();

    // False, dropping the report, once the receiver is gone.
    bool send(Report report) const;

private:
    std::shared_ptr<detail::ReportQueue> queue_;
};

class ReportReceiver {
public:
    explicit ReportReceiver(std::shared_ptr<detail::ReportQueue> queue) : queue_(std::move(queue)) {}
    ReportReceiver(ReportReceiver&&) noexcept = default;
    ReportReceiver& operator=(ReportReceiver&&) = delete;
    ReportReceiver(const ReportReceiver&) = delete;
    ReportReceiver& operator=(const ReportReceiver&) = delete;
    // Drops every queued report.
    ~ReportReceiver();

    struct Closed {};
    // The next report within `limit`; nothing when none came; Closed once
    // the sender is gone and the queue is empty.
    std::variant<std::monostate, Report, Closed> next(std::chrono::milliseconds limit) const;

private:
    std::shared_ptr<detail::ReportQueue> queue_;
};

std::pair<ReportSender, ReportReceiver> reports();

}  // namespace relvo_mac::helper
