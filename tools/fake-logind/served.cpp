/*
 * Listens on a Unix socket and runs the given function on a thread with that socket and an eventfd
 * for stopping. If the socket can't be set up, no thread starts and up() is false.
 */
#include "served.hpp"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace fake_logind {

Served::Served(const std::filesystem::path& path, std::function<void(int listener, int stop)> serve) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0) {
        if (fd >= 0) ::close(fd);
        return;
    }
    listener_ = fd;
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this, serve = std::move(serve)] { serve(listener_, stop_); });
}

// The write wakes the thread's poll; the join comes before the closes, so the thread never uses a
// closed descriptor.
Served::~Served() {
    if (listener_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(stop_);
    ::close(listener_);
}

}  // namespace fake_logind
