#include "brevant_app/pages/services.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "brevant_app/process/process.hpp"

namespace brevant_app::pages {

namespace io = relvo_mac::io;

std::uint64_t Motion::watch(std::function<void()> changed) {
    watchers_.emplace(++next_, std::move(changed));
    return next_;
}

void Motion::unwatch(std::uint64_t id) {
    watchers_.erase(id);
}

void Motion::notify() {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, _] : watchers_) ids.push_back(id);
    for (auto id : ids) {
        const auto it = watchers_.find(id);
        if (it == watchers_.end()) continue;
        const auto changed = it->second;
        changed();
    }
}

XdgBrowser::XdgBrowser(loop::Loop& loop, std::string program)
    : loop_(loop), program_(std::move(program)) {}

XdgBrowser::~XdgBrowser() {
    // An opener still running is left to finish on its own; the app is
    // going, and init reaps what it leaves.
    for (auto& [pid, child] : children_) {
        loop_.unwatch(child.watch);
        ::close(child.pidfd);
    }
}

io::Result<void> XdgBrowser::open(std::string_view address) {
    if (address.empty() || address.front() == '-')
        return io::fail(io::Error::other("the address isn't one a browser opens"));
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return io::fail_errno();
    // Its complaints, if any, go where the app's own go.
    const int fds[] = {null, null, 2};
    const std::string argument(address);
    const auto pid = process::spawn(program_, std::span<const std::string>(&argument, 1), fds);
    ::close(null);
    if (!pid) return io::fail(pid.error());
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
    if (pidfd < 0) {
        // Without a descriptor to watch, wait for it on a thread of the
        // loop's own rather than leave it unreaped.
        loop_.background([p = *pid] { ::waitpid(p, nullptr, 0); }, [] {});
        return {};
    }
    const pid_t child = *pid;
    const auto watch = loop_.watch(pidfd, [this, child] { reap(child); });
    children_.emplace(child, Child{pidfd, watch});
    return {};
}

void XdgBrowser::reap(pid_t pid) {
    const auto it = children_.find(pid);
    if (it == children_.end()) return;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == 0) return;
    loop_.unwatch(it->second.watch);
    ::close(it->second.pidfd);
    children_.erase(it);
}

}  // namespace brevant_app::pages
