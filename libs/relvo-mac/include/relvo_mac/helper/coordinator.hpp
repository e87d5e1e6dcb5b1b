// The answering thread's state for one request: it merges what the group
// path reports, what the person at the Mac does and whether the asking
// program is still there, and settles the request's outcome once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "relvo_core/requester/requester.hpp"
#include "relvo_mac/helper/group_path.hpp"
#include "relvo_mac/helper/lines.hpp"
#include "relvo_mac/helper/outcome.hpp"
#include "relvo_mac/helper/reports.hpp"
#include "relvo_mac/local/local.hpp"

namespace relvo_mac::helper {

inline constexpr std::string_view kStoppedReading = "The program that asked stopped reading.";
inline constexpr std::string_view kStoppedWaiting = "The program that asked stopped waiting.";

struct Coordinator {
    // Only the progress lines: what the lines alone need.
    explicit Coordinator(Lines lines) : lines(std::move(lines)) {}
    Coordinator(ReportReceiver reports, Lines lines, int connection, std::shared_ptr<Outcome> outcome,
                std::optional<local::LocalRead> local, std::uint64_t expiry, Timing timing)
        : reports(std::move(reports)),
          lines(std::move(lines)),
          connection(connection),
          outcome(std::move(outcome)),
          local(std::move(local)),
          expiry(expiry),
          timing(std::move(timing)) {}

    // The next report within a turn. Once the worker's channel closed: one
    // failed report with the remembered failure (or "Nobody approved it in
    // time."), and from then on only a turn's sleep.
    std::optional<Report> next();
    // The answering thread's own reasons to end the request: a line not
    // written, the asking program gone, the expiry reached.
    std::optional<std::string> over();
    // Records the outcome; any outcome but "at the Mac" voids the local read.
    void settle(Settled settled);
    // Builds the line for the counts and queues it. A line equal to the last
    // one sent is dropped, unless it carries an acknowledgement: the worker
    // waits for that one, so it always goes out.
    void progress(const relvo_core::requester::Counted& counts, std::optional<AckSender> ack);
    // While a local read is pending the failure is only remembered; else it
    // is the answer, after settling as failed.
    std::optional<std::string> group_failed(std::string text);

    std::optional<ReportReceiver> reports;
    Lines lines;
    std::optional<std::string> group_failure;
    // The last line handed to the writer.
    std::optional<std::string> last_line;
    int connection = -1;
    std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
    std::optional<local::LocalRead> local;
    // Unix seconds.
    std::uint64_t expiry = 0;
    Timing timing;
    bool closed_told = false;
};

}  // namespace relvo_mac::helper
