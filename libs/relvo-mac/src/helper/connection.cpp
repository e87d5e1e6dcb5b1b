/*
 * Handles the edges of a local connection: sending a refusal, bounding blocking calls by a
 * deadline, and finding out whether the peer left or can take more output. The deadline runs on a
 * duplicate descriptor, which a watchdog shuts down when time is up; both descriptors name one
 * socket, so a read or write blocked on the original ends too.
 */
#include "relvo_mac/helper/connection.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "relvo_mac/io/fd.hpp"
#include "relvo_mac/ipc/agent.hpp"

namespace relvo_mac::helper {

void refuse(io::OwnedFd connection, std::string_view text, std::chrono::milliseconds limit) {
    // Cut before the header is built, so that the length in it matches the bytes that follow.
    const std::string_view cut = text.substr(0, ipc::kMaxPayload);
    const auto header = ipc::reply_header(ipc::ReplyKind::refusal, cut.size());
    {
        const auto watchdog = local_deadline(connection.get(), limit);
        if (!watchdog) {
            // Nothing bounds a blocking write (no thread for the watchdog,
            // or no descriptor): the refusal goes only as far as the
            // socket takes it now, which is all of it unless the peer left
            // earlier replies unread.
            crypto::Bytes reply(header.begin(), header.end());
            reply.insert(reply.end(), cut.begin(), cut.end());
            (void)::send(connection.get(), reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            return;
        }
        if (io::write_all(connection.get(), header))
            (void)io::write_all(connection.get(), crypto::view(cut));
    }  // disarmed before the connection closes
    connection.reset();
}

std::string refused(io::OwnedFd connection, std::string text, std::chrono::milliseconds limit) {
    refuse(std::move(connection), text, limit);
    return text;
}

io::Result<deadline::Watchdog> local_deadline(int connection, std::chrono::milliseconds limit) {
    auto dup = io::duplicate(connection);
    if (!dup) return io::fail(dup.error());
    return deadline::Watchdog::start(deadline::Clock::now() + limit, std::move(*dup));
}

// Peeks, so nothing is consumed. End of stream gives 0 and counts as gone, and so does unread
// input; an empty socket or an interrupted call means the peer still waits.
bool hung_up(int connection) {
    std::uint8_t b = 0;
    const ssize_t n = ::recv(connection, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return true;
    return !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

io::Result<void> writable(int connection, deadline::Clock::time_point deadline) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    while (true) {
        const auto now = deadline::Clock::now();
        if (now >= deadline) return io::fail(io::Error::timed_out());
        const auto left = duration_cast<milliseconds>(deadline - now).count();
        pollfd p{connection, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        // An error or hangup on the socket also lands here; the caller's next write reports it.
        if (r > 0) return {};
        if (r < 0 && errno != EINTR) return io::fail_errno();
    }
}

}  // namespace relvo_mac::helper
