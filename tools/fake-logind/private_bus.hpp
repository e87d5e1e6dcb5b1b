// A bus of a test's own where the system bus is: dbus-daemon on the socket
// `path`, ended by its pid when this goes. Tests and benchmarks name the
// place in DBUS_SYSTEM_BUS_ADDRESS before anything in the process reads it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace fake_logind {

class PrivateBus {
public:
    // With `per_user` connections at most for each user. The config goes
    // beside the socket.
    explicit PrivateBus(const std::filesystem::path& path, std::optional<int> per_user = std::nullopt);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Whether the bus came up; its address.
    bool up() const noexcept { return !address.empty(); }
    std::string address;

private:
    pid_t daemon_ = -1;
};

}  // namespace fake_logind
