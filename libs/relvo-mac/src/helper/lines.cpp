/*
 * Writes progress lines to a connected program from a thread of its own, so that queueing a line
 * never waits for a slow reader. Lines::start gives the thread a duplicate of the connection;
 * queue appends under the shared mutex, and write_lines takes the lines off in order, writes them
 * and answers any acknowledgement that came along. An AckSender and its AckReceiver share one
 * answer, settled by a sent result or by closing. finish closes the queue, lets the thread drain
 * it and joins it.
 */
#include "relvo_mac/helper/lines.hpp"

#include <algorithm>
#include <system_error>

#include "relvo_mac/io/fd.hpp"
#include "relvo_mac/ipc/agent.hpp"
#include "relvo_mac/threads/start.hpp"
#include "relvo_mac/trace/trace.hpp"

namespace relvo_mac::helper {

AckSender& AckSender::operator=(AckSender&& other) noexcept {
    if (this != &other) {
        // Closing first lets go of a receiver still waiting on the old answer, which would
        // otherwise wait forever.
        close();
        answer_ = std::move(other.answer_);
    }
    return *this;
}

void AckSender::send(bool written) {
    if (!answer_) return;
    {
        std::lock_guard lock(answer_->mutex);
        // The first result stands: a second send, or one after the close, changes nothing.
        if (!answer_->written && !answer_->closed) answer_->written = written;
    }
    answer_->answered.notify_all();
}

void AckSender::close() noexcept {
    if (!answer_) return;
    {
        std::lock_guard lock(answer_->mutex);
        // A result sent earlier stays readable after the close; without one, the receiver reads
        // false.
        answer_->closed = true;
    }
    answer_->answered.notify_all();
    answer_.reset();
}

bool AckReceiver::wait() const {
    std::unique_lock lock(answer_->mutex);
    // The test is whether a result is there, not what it is, so a sent false ends the wait too.
    answer_->answered.wait(lock, [&] { return answer_->written || answer_->closed; });
    return answer_->written.value_or(false);
}

// No value means the limit passed with the question still open, while false means the line wasn't
// written or the sender closed without a result.
std::optional<bool> AckReceiver::wait_for(std::chrono::milliseconds limit) const {
    std::unique_lock lock(answer_->mutex);
    if (!answer_->answered.wait_for(lock, limit, [&] { return answer_->written || answer_->closed; }))
        return std::nullopt;
    return answer_->written.value_or(false);
}

std::pair<AckSender, AckReceiver> acknowledgement() {
    auto answer = std::make_shared<detail::Answer>();
    return {AckSender(answer), AckReceiver(answer)};
}

// With 3 approved, 2 needed and 1 declined on a first attempt, this gives "Waiting for your
// devices: 2 of 2 approved. 1 declined."
std::string progress_line(const relvo_core::requester::Counted& counts) {
    if (counts.attempt >= 2) return "Trying again with your other devices.";
    if (counts.signing) return "Approved. Opening it.";
    // More approvals than needed can arrive before the attempt starts; the
    // line never claims more than it asks for.
    std::string line = "Waiting for your devices: " + std::to_string(std::min(counts.approved, counts.needed)) +
                       " of " + std::to_string(counts.needed) + " approved.";
    if (counts.declined != 0) line += " " + std::to_string(counts.declined) + " declined.";
    return line;
}

std::expected<Lines, std::string> Lines::start(int connection, std::chrono::milliseconds limit) {
    auto dup = io::duplicate(connection);
    if (!dup) return std::unexpected("couldn't guard the request: " + dup.error().to_string());
    auto shared = std::make_shared<Shared>();
    auto writer = threads::start_joinable([shared, dup = std::move(*dup), limit]() mutable {
        write_lines(std::move(shared), std::move(dup), limit);
    });
    if (!writer)
        return std::unexpected(
            threads::not_started("write the request's progress", writer.error()));
    return Lines(std::move(shared), std::move(*writer));
}

Lines::~Lines() {
    // After an explicit finish the thread is already joined; without one, the lines still queued
    // are dealt with here.
    if (writer_.joinable()) (void)finish();
}

bool Lines::failed() const noexcept { return shared_->failed.load(); }

void Lines::queue(std::string line, std::optional<AckSender> ack) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->closed) return;  // the acknowledgement closes on the way out
        shared_->queue.emplace_back(std::move(line), std::move(ack));
    }
    shared_->changed.notify_one();
}

bool Lines::finish() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->closed = true;
    }
    shared_->changed.notify_one();
    if (writer_.joinable()) writer_.join();
    return !failed();
}

void Lines::write_lines(const std::shared_ptr<Shared>& shared, io::OwnedFd connection,
                        std::chrono::milliseconds limit) {
    while (true) {
        std::pair<std::string, std::optional<AckSender>> next;
        {
            std::unique_lock lock(shared->mutex);
            shared->changed.wait(lock, [&] { return shared->closed || !shared->queue.empty(); });
            if (shared->queue.empty()) break;  // closed, and every line handled
            // Moved out so that the write below runs without the lock and queue stays free.
            next = std::move(shared->queue.front());
            shared->queue.pop_front();
        }
        auto& [line, ack] = next;
        bool written = false;
        // After one failure the program is taken to have stopped reading;
        // trying again would only hold the next line for the whole limit.
        if (!shared->failed.load()) {
            if (auto watchdog = local_deadline(connection.get(), limit))
                written = ipc::write_progress(connection.get(), line).has_value();
        }
        trace::mark("lines: progress line written");
        // Stored before the acknowledgement goes out, so whoever receives false finds failed()
        // already true.
        if (!written) shared->failed.store(true);
        if (ack) ack->send(written);
    }
}

}  // namespace relvo_mac::helper
