// A socket of a test's own, listened on and served by a thread of this
// object's until it goes: the stand-in buses' common part.
#pragma once

#include <filesystem>
#include <functional>
#include <thread>

namespace fake_logind {

class Served {
public:
    // `serve` runs on the thread with the listening socket and a
    // descriptor that becomes readable when the object goes; it returns
    // then.
    Served(const std::filesystem::path& path, std::function<void(int listener, int stop)> serve);
    ~Served();
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

    bool up() const noexcept { return listener_ >= 0; }

private:
    int listener_ = -1;
    int stop_ = -1;
    std::thread thread_;
};

}  // namespace fake_logind
