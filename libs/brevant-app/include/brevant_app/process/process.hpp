// What the app's programs do about the process they run in.
//
// The app is known to the helper by its group: its programs are installed
// root-owned and setgid to a group of their own, which runs them in the
// loader's secure-execution mode (no preloaded libraries, not dumpable), so
// the person's other programs can neither pose as the app nor look into
// it. The environment it runs in is one it chose: a short list let
// through from the person's, and its own places for everything a library
// would otherwise look for under the person's home; every program the app
// starts gets the person's own group and environment back.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <expected>
#include <filesystem>

#include "crypto/bytes.hpp"
#include "relvo_mac/io/error.hpp"

namespace brevant_app::process {

// First thing in every program of the app, while it has one thread: its
// files are reached as the person from then on (files_as_person). As root
// (real or effective uid 0) it writes the program's name and ": Brevant doesn't run as root." to
// standard error and ends with status 1; set-group-id and not as
// installed (not_as_installed), the program's name, ": ", kNotAsInstalled
// and why, and status 1, before it looks at anything beside itself.
// Otherwise the person's
// environment is kept aside (for person_variable and the programs the app
// starts) and the process gets its own: what let_through keeps, the
// person's runtime folder when it is theirs alone (a folder, not a link,
// owned by the real user, mode 0700), a private copy of their X
// authority file, and the app's own folder as the home and every XDG
// home, /etc/xdg and /usr/share as the XDG folders, the app's own
// fontconfig file, and set-group-id, the app's own folder as the temporary
// folder: no library follows a path the person's files or environment
// name, and what one opens all the same it opens as the person.
void prepare(int argc, char** argv);

// Why a set-group-id process doesn't run as installed: the file it runs
// from, and every folder above it, must be root's, writable by root alone,
// no link and without ACLs (the installer's own check), and that file must
// be the one running, set-group-id to the process's group. None when it
// is, or when the process isn't set-group-id (a build tree, a test).
std::optional<std::string> not_as_installed();
inline constexpr std::string_view kNotAsInstalled =
    "Brevant runs only as it was installed, from folders only root can change: ";

// The entries ("NAME=value") to keep: none beginning "LD_", "QT_", "GTK_",
// "GDK_" or "GIO_", except QT_QPA_PLATFORM when it is exactly "xcb",
// "wayland" or "offscreen". What the app's children get of the person's
// environment.
std::vector<std::string> scrub(std::span<const std::string> environment);

// The entries of the person's environment the app's own process runs with:
// the display (DISPLAY), the locale (LANG, LANGUAGE, LC_*), the session's
// names (XDG_SESSION_ID, XDG_SESSION_TYPE) and QT_QPA_PLATFORM as scrub
// keeps it. Nothing else: no path a library would follow.
std::vector<std::string> let_through(std::span<const std::string> environment);

// What the programs the app starts, or the installed app it becomes,
// get: the person's environment as the program was started, scrubbed.
std::vector<std::string> children_environment();

// A variable of the person's environment as the program was started with
// it (before prepare, the process's own): the person's HOME, XDG_CONFIG_HOME
// and OP_CONFIG_DIR for the files of theirs that the app reads and writes.
std::optional<std::string> person_variable(std::string_view name);

// The Qt platform the app runs on: the set-group-id app (`setgid`) runs
// only on a real desktop session's display, through X11 ("xcb"; a Wayland session's
// XWayland included), whatever the person's QT_QPA_PLATFORM says among
// "xcb" and "wayland"; any other platform is refused with the sentence
// that says why. Run from elsewhere (the build tree, tests) the person's
// choice among "xcb", "wayland" and "offscreen" stands, and none gives "".
inline constexpr std::string_view kDesktopOnly =
    "Brevant runs only on the display of your desktop session (QT_QPA_PLATFORM may be \"xcb\" or \"wayland\").";
std::expected<std::string, std::string> qt_platform(std::optional<std::string_view> asked, bool setgid);

// Why a file of the person's wasn't read.
enum class PersonFile : std::uint8_t { missing, refused, too_large };

// A file of the person's, read as the person (see files_as_person):
// opened without following a last link and without blocking (a FIFO or a
// device can't hold the app up), and read only when it is a regular file
// of at most `most` bytes.
std::expected<crypto::SecretBytes, PersonFile> read_person_file(const std::filesystem::path& path,
                                                                std::size_t most);

// Whether a started program shares this process's process group or leads
// one of its own, which then holds everything it starts in turn.
enum class Group : std::uint8_t { shared, own };

// Starts `path` with `arguments` after its name, no shell, in the person's
// scrubbed environment, with descriptor i of the child being descriptors[i] and no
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

// The file-system group of the calling thread becomes the person's (the
// real group): every file and folder it opens, makes or connects to by
// path, it reaches as the person would, whatever library asks and wherever
// a name it was given points. prepare() does it first, before any thread
// exists, so that every thread of the process starts from it (the file-
// system group is each thread's own: a change on one thread reaches no
// other). The effective group stays the app's, so a peer's SO_PEERCRED
// still names it.
void files_as_person() noexcept;

// For as long as it lives, the calling thread reaches files with the app's
// group: the one way the app's own places (the key folder and the one-app
// lock in it) are opened. Only the calling thread changes, and only until
// the guard goes; it starts no thread meanwhile, since a thread takes the
// file-system group of the one that starts it.
class AppGroup {
public:
    AppGroup() noexcept;
    ~AppGroup();
    AppGroup(const AppGroup&) = delete;
    AppGroup& operator=(const AppGroup&) = delete;

    // Whether the thread holds the app's group now.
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
