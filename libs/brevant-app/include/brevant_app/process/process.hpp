// What the app's programs do about the process they run in.
//
// The app is known to the helper by its group: its programs are installed
// root-owned and setgid to a group of their own, which runs them in the
// loader's secure-execution mode (no preloaded libraries, not dumpable), so
// the person's other programs can neither pose as the app nor look into
// it. What the environment could still steer (Qt's and GTK's plugin and
// module paths) is scrubbed first thing, and every program the app starts
// gets the person's own group back.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relvo_mac/io/error.hpp"

namespace brevant_app::process {

// First thing in every program of the app: as root (real or effective uid
// 0) it writes the program's name and ": Brevant doesn't run as root." to
// standard error and ends with status 1; otherwise the process environment
// is scrubbed.
void prepare(int argc, char** argv);

// The entries ("NAME=value") to keep: none beginning "LD_", "QT_", "GTK_",
// "GDK_" or "GIO_", except QT_QPA_PLATFORM when it is exactly "xcb",
// "wayland" or "offscreen".
std::vector<std::string> scrub(std::span<const std::string> environment);

// Whether a started program shares this process's process group or leads
// one of its own, which then holds everything it starts in turn.
enum class Group : std::uint8_t { shared, own };

// Starts `path` with `arguments` after its name, no shell, in the scrubbed
// environment, with descriptor i of the child being descriptors[i] and no
// other open. The child runs with the real user's and group's ids, signals
// unblocked and at their defaults. Its pid.
relvo_mac::io::Result<pid_t> spawn(const std::string& path, std::span<const std::string> arguments,
                                   std::span<const int> descriptors, Group group = Group::shared);

// A pidfd for a child of this process (closed on exec), or -1: readable once
// the child has ended, so that a loop can watch it.
int open_pidfd(pid_t pid);
// Kills the process behind a pidfd at once; a process already gone is let be.
void kill_pidfd(int pidfd);
// Kills every process of the group that `leader` (started with Group::own)
// leads. Only while the leader has not been reaped: until then its pid, and
// so the group's, can't be anyone else's.
void kill_group(pid_t leader);

// The id of the group of that name, looked up safely from any thread.
std::optional<gid_t> group_id(std::string_view group);

// For as long as it lives, the calling thread reaches files as the person:
// its filesystem group is the real group, not the app's, so that what the
// environment points at (the settings, the autostart entry, op's
// configuration) is read and written only where the person could, never
// in a folder only the app's group may enter. Only this thread changes;
// the app's group comes back when the guard goes.
class AsPerson {
public:
    AsPerson() noexcept;
    ~AsPerson();
    AsPerson(const AsPerson&) = delete;
    AsPerson& operator=(const AsPerson&) = delete;

    // Whether the thread took the person's group; touch nothing otherwise.
    bool held() const noexcept { return held_; }

private:
    gid_t before_;
    bool held_;
};

// Whether this process runs as the installed app: its effective group is
// the app's group (the one the helper's installer makes, or `group`), and
// its real group is another.
bool is_installed_app();
bool is_installed_app(std::string_view group);

}  // namespace brevant_app::process
