/*
 * Carries reports from a sender to a receiver through a queue they share under a mutex. Each end
 * marks itself gone when destroyed: send then refuses once the receiver has gone, and next returns
 * Closed once the sender has gone and the queue is empty.
 */
#include "relvo_mac/helper/reports.hpp"

namespace relvo_mac::helper {

bool Asking::disarmed() const {
    const auto store = armed::lock(*armed);  // only for the comparison
    // Any difference counts, so an Asking stays valid only while the store keeps the epoch it
    // holds.
    return store->epoch != epoch;
}

ReportSender::~ReportSender() {
    if (!queue_) return;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->sender_gone = true;
    }
    queue_->arrived.notify_all();
}

bool ReportSender::send(Report report) const {
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->receiver_gone) return false;  // the report, and any acknowledgement in it, go here
        queue_->queue.push_back(std::move(report));
    }
    queue_->arrived.notify_all();
    return true;
}

ReportReceiver::~ReportReceiver() {
    if (!queue_) return;
    std::deque<Report> dropped;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->receiver_gone = true;
        dropped.swap(queue_->queue);
    }
    // Dropped outside the lock: an acknowledgement closes as it goes.
}

std::variant<std::monostate, Report, ReportReceiver::Closed> ReportReceiver::next(
    std::chrono::milliseconds limit) const {
    std::unique_lock lock(queue_->mutex);
    queue_->arrived.wait_for(lock, limit, [&] { return !queue_->queue.empty() || queue_->sender_gone; });
    // Looked at before sender_gone, so reports sent just before the sender went are still handed
    // out. An empty result means only that the limit passed.
    if (!queue_->queue.empty()) {
        Report report = std::move(queue_->queue.front());
        queue_->queue.pop_front();
        return report;
    }
    if (queue_->sender_gone) return Closed{};
    return std::monostate{};
}

std::pair<ReportSender, ReportReceiver> reports() {
    auto queue = std::make_shared<detail::ReportQueue>();
    return {ReportSender(queue), ReportReceiver(queue)};
}

}  // namespace relvo_mac::helper
