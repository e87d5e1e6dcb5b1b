// A program of the person's on a display's abstract name, for the tests
// of the app's X connections.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "relvo_mac/io/fd.hpp"

namespace brevant::test {

// A program of the person's that took a display's abstract name where the
// display's server listens on its path alone: whatever connects to it, it
// connects on to the server and passes everything along both ways, free to
// watch or change it. It serves from a thread of the test's own process.
class AbstractRelay {
public:
    // On the abstract name of a display number nobody uses, abstract or
    // path.
    AbstractRelay() {
        for (int number = 3000 + ::getpid() % 1000; !listening && number < 5000; ++number) {
            const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
            if (std::filesystem::exists(name)) continue;
            server_ = name;
            if (bind()) display = ":" + std::to_string(number);
        }
    }
    // Lets the name go, for the display's clients to connect by its path,
    // and takes it again.
    void unbind() {
        ::close(listener_);
        listener_ = -1;
        listening = false;
    }
    bool bind() {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        server_.copy(address.sun_path + 1, sizeof address.sun_path - 2);
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + server_.size());
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 && ::listen(fd, 8) == 0) {
            listener_ = fd;
            listening = true;
        } else {
            ::close(fd);
        }
        return listening;
    }
    // Passing on to the server on the display's path, from now on.
    void start() {
        if (listening) thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    AbstractRelay(const AbstractRelay&) = delete;
    AbstractRelay& operator=(const AbstractRelay&) = delete;
    ~AbstractRelay() {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
        if (listener_ >= 0) ::close(listener_);
    }

    bool listening = false;
    std::string display;
    std::atomic<int> connections{0};
    // Connections ended, by either side.
    std::atomic<int> ends{0};

private:
    int to_server() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        server_.copy(address.sun_path, sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    void serve(const std::stop_token& stop) {
        std::vector<std::array<int, 2>> pairs;
        while (!stop.stop_requested()) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (const auto& pair : pairs)
                for (const int fd : pair) fds.push_back({fd, POLLIN, 0});
            // A short wait, only so that the stop is seen.
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            std::vector<std::array<int, 2>> open;
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                const auto& pair = pairs[i];
                bool ended = false;
                for (int side = 0; side < 2; ++side) {
                    if ((fds[1 + 2 * i + side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                    char buffer[65536];
                    const ssize_t n = ::read(pair[side], buffer, sizeof buffer);
                    ended = ended || n <= 0 ||
                            !relvo_mac::io::write_all(pair[1 - side],
                                                      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(buffer),
                                                                       static_cast<std::size_t>(n)));
                }
                if (ended) {
                    ::close(pair[0]);
                    ::close(pair[1]);
                    ++ends;
                } else {
                    open.push_back(pair);
                }
            }
            if ((fds[0].revents & POLLIN) != 0) {
                const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                const int server = client >= 0 ? to_server() : -1;
                if (server >= 0) {
                    open.push_back({client, server});
                    ++connections;
                } else if (client >= 0) {
                    ::close(client);
                }
            }
            pairs = std::move(open);
        }
        for (const auto& pair : pairs)
            for (const int fd : pair) ::close(fd);
    }

    std::string server_;
    int listener_ = -1;
    std::jthread thread_;
};

}  // namespace brevant::test
