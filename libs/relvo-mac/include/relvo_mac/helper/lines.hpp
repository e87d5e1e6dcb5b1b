// Progress lines of one agent request. While a read waits for the person's
// devices, the asking program is told how far the approval has come. A
// writer thread of its own puts the lines on the connection, so that a
// program that stops reading can hold up neither the answering thread nor
// the request worker: each line is bounded by a watchdog, and once one line
// could not be written no later line is tried.
//
// The first line of a request carries an acknowledgement back to the
// request worker, which asks the group only once that line went out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "relvo_core/requester/requester.hpp"
#include "relvo_mac/helper/connection.hpp"

namespace relvo_mac::helper {

namespace detail {
struct Answer {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<bool> written;
    bool closed = false;
};
}  // namespace detail

// The writer's end of a one-shot yes or no. Dropping it unanswered closes
// it, which the waiting side reads as "not written".
class AckSender {
public:
    explicit AckSender(std::shared_ptr<detail::Answer> answer) : answer_(std::move(answer)) {}
    AckSender(AckSender&&) noexcept = default;
    AckSender& operator=(AckSender&& other) noexcept;
    AckSender(const AckSender&) = delete;
    AckSender& operator=(const AckSender&) = delete;
    ~AckSender() { close(); }

    void send(bool written);

private:
    void close() noexcept;
    std::shared_ptr<detail::Answer> answer_;
};

// The waiting end.
class AckReceiver {
public:
    explicit AckReceiver(std::shared_ptr<detail::Answer> answer) : answer_(std::move(answer)) {}

    // True once the line was written; false when it was not, or when the
    // sender went without answering.
    bool wait() const;
    // The answer, if one came (or the sender went) within `limit`.
    std::optional<bool> wait_for(std::chrono::milliseconds limit) const;

private:
    std::shared_ptr<detail::Answer> answer_;
};

std::pair<AckSender, AckReceiver> acknowledgement();

// The line the asking program sees for the requester's counts.
std::string progress_line(const relvo_core::requester::Counted& counts);

class Lines {
public:
    // Starts the writer on a duplicate of the connection: the refusal
    // "couldn't guard the request: {}" when it cannot be duplicated. Each
    // line is given `limit` to be written.
    static std::expected<Lines, std::string> start(int connection,
                                                   std::chrono::milliseconds limit = kAgentDeadline);

    Lines(Lines&&) noexcept = default;
    Lines& operator=(Lines&&) = delete;
    Lines(const Lines&) = delete;
    Lines& operator=(const Lines&) = delete;
    // Finishes the lines if nobody did.
    ~Lines();

    // Whether a line could not be written.
    bool failed() const noexcept;

    // Hands a line to the writer, in order. After finish there is no writer:
    // the line is dropped and so is the acknowledgement, which closes it.
    void queue(std::string line, std::optional<AckSender> ack);

    // Closes the queue, waits for the writer to end, and says whether every
    // line was written. Nothing is written on the connection by the lines
    // after this returns.
    bool finish();

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::pair<std::string, std::optional<AckSender>>> queue;
        bool closed = false;
        std::atomic<bool> failed{false};
    };

    Lines(std::shared_ptr<Shared> shared, std::thread writer)
        : shared_(std::move(shared)), writer_(std::move(writer)) {}
    static void write_lines(const std::shared_ptr<Shared>& shared, io::OwnedFd connection,
                            std::chrono::milliseconds limit);

    std::shared_ptr<Shared> shared_;
    std::thread writer_;
};

}  // namespace relvo_mac::helper
