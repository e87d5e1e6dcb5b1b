/*
 * Stands between callers and a real bus and holds back what the bus says. One thread polls every
 * connection: a caller's bytes go straight on to the bus behind, while the bus's bytes are delayed
 * by late_, or passed on only until the caller's BEGIN, as stall_ says. With Stall::silent there
 * is no bus behind at all, and callers are accepted but never answered.
 */
#include "stalling_bus.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <vector>

namespace fake_logind {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_un address_of(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// Goes on after a partial send until all is out. MSG_NOSIGNAL turns a peer that has gone into a
// false here instead of a SIGPIPE that would end the process.
bool send_all(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const auto sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Owns both descriptors, so erasing it from the list hangs up on both sides. It is built in place
// in the list, since a copy would close them twice. bus stays -1 for a silent stall.
struct Connection {
    int caller = -1;
    int bus = -1;
    // The caller's last bytes, to find its BEGIN across reads.
    std::string said;
    bool begun = false;
    // The bus's bytes still held back, each with when it may go.
    std::deque<std::pair<Clock::time_point, std::string>> held;
    ~Connection() {
        if (caller >= 0) ::close(caller);
        if (bus >= 0) ::close(bus);
    }
};

}  // namespace

StallingBus::StallingBus(const std::filesystem::path& path, Stall stall, std::filesystem::path behind,
                         std::chrono::milliseconds late)
    : stall_(stall), behind_(std::move(behind)), late_(late),
      served_(path, [this](int listener, int stop) { serve(listener, stop); }) {}

void StallingBus::serve(int listener, int stop) {
    std::list<Connection> connections;
    for (;;) {
        // Rebuilt each round: stop, listener, then each connection's caller and, if it has one,
        // its bus. The walk below steps through the entries in this same order.
        std::vector<pollfd> waits{{stop, POLLIN, 0}, {listener, POLLIN, 0}};
        auto timeout = -1;
        const auto now = Clock::now();
        for (auto& c : connections) {
            waits.push_back({c.caller, POLLIN, 0});
            if (c.bus >= 0) waits.push_back({c.bus, POLLIN, 0});
            if (!c.held.empty()) {
                // Rounded up, so that 0.3 ms left waits 1 ms; rounded down it would be 0, and poll
                // would spin until the time came. The front is the earliest, as all bytes are held
                // equally long.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.held.front().first - now).count();
                const int ms = left < 0 ? 0 : static_cast<int>(left);
                timeout = timeout < 0 ? ms : std::min(timeout, ms);
            }
        }
        if (::poll(waits.data(), waits.size(), timeout) < 0) continue;
        if (waits[0].revents != 0) return;
        std::size_t at = 2;
        for (auto it = connections.begin(); it != connections.end();) {
            auto& c = *it;
            bool open = true;
            char bytes[4096];
            const short from_caller = waits[at++].revents;
            const short from_bus = c.bus >= 0 ? waits[at++].revents : 0;
            if (from_caller != 0) {
                const auto got = ::recv(c.caller, bytes, sizeof bytes, 0);
                // With no bus behind, the bytes read are simply dropped; left unread, they would
                // make poll return at once each round.
                if (got <= 0) {
                    open = false;
                } else if (c.bus >= 0) {
                    c.said.append(bytes, static_cast<std::size_t>(got));
                    if (c.said.find("BEGIN\r\n") != std::string::npos) c.begun = true;
                    // Sixteen bytes are enough to find the seven of BEGIN and its line end when
                    // they come split, say "BEG" and then "IN\r\n". The trim follows the search,
                    // so a long read is searched whole.
                    if (c.said.size() > 16) c.said.erase(0, c.said.size() - 16);
                    open = send_all(c.bus, bytes, static_cast<std::size_t>(got));
                }
            }
            // The caller was read first, so bus bytes met in the same round as its BEGIN are
            // already withheld.
            if (open && from_bus != 0) {
                const auto got = ::recv(c.bus, bytes, sizeof bytes, 0);
                if (got <= 0)
                    open = false;
                else if (stall_ == Stall::late)
                    c.held.emplace_back(Clock::now() + late_, std::string(bytes, static_cast<std::size_t>(got)));
                else if (!c.begun)
                    open = send_all(c.caller, bytes, static_cast<std::size_t>(got));
            }
            while (open && !c.held.empty() && c.held.front().first <= Clock::now()) {
                open = send_all(c.caller, c.held.front().second.data(), c.held.front().second.size());
                c.held.pop_front();
            }
            it = open ? std::next(it) : connections.erase(it);
        }
        // Accepted only after the walk, because a new connection has no entry in this round's
        // waits.
        if (waits[1].revents != 0) {
            const int caller = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (caller >= 0) {
                // Counts every caller accepted, also one dropped just below because the bus behind
                // couldn't be reached.
                ++connections_;
                auto& c = connections.emplace_back();
                c.caller = caller;
                if (stall_ != Stall::silent) {
                    c.bus = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    const auto address = address_of(behind_);
                    if (::connect(c.bus, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                        connections.pop_back();
                }
            }
        }
    }
}

}  // namespace fake_logind
