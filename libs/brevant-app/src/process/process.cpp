#include "brevant_app/process/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/fsuid.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "relvo_mac/install/paths.hpp"
#include "relvo_mac/io/fd.hpp"
#include "relvo_mac/onepassword/checks.hpp"

extern char** environ;

namespace brevant_app::process {

namespace io = relvo_mac::io;

namespace {

constexpr std::array<std::string_view, 5> kScrubbed = {"LD_", "QT_", "GTK_", "GDK_", "GIO_"};
constexpr std::array<std::string_view, 3> kPlatforms = {"xcb", "wayland", "offscreen"};

bool kept(std::string_view entry) {
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    if (name == "QT_QPA_PLATFORM" && eq != std::string_view::npos) {
        const std::string_view value = entry.substr(eq + 1);
        for (auto p : kPlatforms)
            if (value == p) return true;
        return false;
    }
    for (auto prefix : kScrubbed)
        if (name.starts_with(prefix)) return false;
    return true;
}

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
    return out;
}

// The person's environment as the program was started, once prepare has
// put the process's own in its place.
std::optional<std::vector<std::string>>& kept_aside() {
    static std::optional<std::vector<std::string>> environment;
    return environment;
}

std::vector<std::string> person_environment() {
    return kept_aside() ? *kept_aside() : current_environment();
}

std::optional<std::string> value_in(std::span<const std::string> environment, std::string_view name) {
    for (const auto& entry : environment)
        if (entry.size() > name.size() && entry[name.size()] == '=' && std::string_view(entry).starts_with(name))
            return entry.substr(name.size() + 1);
    return std::nullopt;
}

constexpr std::array<std::string_view, 5> kLetThrough = {"DISPLAY", "LANG", "LANGUAGE", "XDG_SESSION_ID",
                                                         "XDG_SESSION_TYPE"};

// The person's runtime folder, when it is theirs alone: Qt makes what it
// needs there.
bool private_folder(const std::string& path) {
    struct stat st{};
    return !path.empty() && path.front() == '/' && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::getuid() && (st.st_mode & 07777) == 0700;
}

// The person's X authority file, read as the person, in a memory file of
// the process's own: the X library opens only that.
std::optional<std::string> own_xauthority() {
    auto path = person_variable("XAUTHORITY");
    if (!path || path->empty()) {
        const auto home = person_variable("HOME");
        if (!home || home->empty()) return std::nullopt;
        path = *home + "/.Xauthority";
    }
    const auto bytes = read_person_file(*path, 1 << 20);
    if (!bytes) return std::nullopt;
    const int fd = ::memfd_create("xauthority", MFD_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const auto view = bytes->view();
    for (std::size_t done = 0; done < view.size();) {
        const ssize_t n = ::write(fd, view.data() + done, view.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return std::nullopt;
        }
        done += static_cast<std::size_t>(n);
    }
    return "/proc/self/fd/" + std::to_string(fd);
}

std::filesystem::path own_folder() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

[[noreturn]] void refuse(int argc, char** argv, std::string_view why) {
    const std::string name =
        argc > 0 && argv[0] != nullptr ? std::filesystem::path(argv[0]).filename().string() : "brevant";
    const std::string line = name + ": " + std::string(why) + "\n";
    std::fputs(line.c_str(), stderr);
    std::exit(1);
}

}  // namespace

std::optional<std::string> not_as_installed() {
    if (::getegid() == ::getgid()) return std::nullopt;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !self.is_absolute()) return "it can't tell which file it runs from";
    // The file and every folder above it root's and writable by root
    // alone: only then is nothing beside it (plugins, fonts, helper.req,
    // the reader) anybody else's, now or later. A hard link or a copy in a
    // folder of the person's fails here.
    if (auto root_only = relvo_mac::onepassword::check_root_only(self.string()); !root_only)
        return root_only.error().to_string();
    // And the file named there is the one running: not a file that took
    // the name of one unlinked since ("(deleted)" names none).
    struct stat running{}, named{};
    if (::stat("/proc/self/exe", &running) != 0 || ::lstat(self.c_str(), &named) != 0 ||
        running.st_dev != named.st_dev || running.st_ino != named.st_ino)
        return self.string() + " isn't the file it runs from";
    if (!S_ISREG(named.st_mode) || (named.st_mode & S_ISGID) == 0 || named.st_gid != ::getegid())
        return self.string() + " isn't installed set-group-id to its group";
    return std::nullopt;
}

std::vector<std::string> let_through(std::span<const std::string> environment) {
    std::vector<std::string> out;
    for (const auto& entry : environment) {
        const auto eq = entry.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        const std::string_view name = std::string_view(entry).substr(0, eq);
        bool keep = name.starts_with("LC_");
        for (auto n : kLetThrough) keep = keep || name == n;
        if (keep) out.push_back(entry);
    }
    return out;
}

std::vector<std::string> children_environment() { return scrub(person_environment()); }

std::optional<std::string> person_variable(std::string_view name) {
    if (kept_aside()) return value_in(*kept_aside(), name);
    const char* v = std::getenv(std::string(name).c_str());
    return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

std::expected<std::string, std::string> qt_platform(std::optional<std::string_view> asked, bool installed) {
    const std::string_view value = asked ? *asked : std::string_view();
    if (installed) {
        if (value.empty() || value == "xcb" || value == "wayland") return "xcb";
        return std::unexpected(std::string(kDesktopOnly));
    }
    for (auto p : kPlatforms)
        if (value == p) return std::string(p);
    return std::string();
}

std::expected<crypto::SecretBytes, PersonFile> read_person_file(const std::filesystem::path& path,
                                                                std::size_t most) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno == ENOENT ? PersonFile::missing : PersonFile::refused);
    const io::OwnedFd file(fd);
    struct stat st{};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(PersonFile::refused);
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > most) return std::unexpected(PersonFile::too_large);
    crypto::SecretBytes bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    crypto::SecretBytes chunk(4096);
    for (;;) {
        const ssize_t n = ::read(file.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(PersonFile::refused);
        if (n == 0) return bytes;
        // A file that grew after it was measured is held to the bound too.
        if (bytes.size() + static_cast<std::size_t>(n) > most) return std::unexpected(PersonFile::too_large);
        bytes.append(chunk.view().first(static_cast<std::size_t>(n)));
    }
}

std::vector<std::string> scrub(std::span<const std::string> environment) {
    std::vector<std::string> out;
    for (const auto& entry : environment)
        if (kept(entry)) out.push_back(entry);
    return out;
}

void prepare(int argc, char** argv) {
    // First, while the process has one thread: every thread starts from it.
    files_as_person();
    if (::getuid() == 0 || ::geteuid() == 0) refuse(argc, argv, "Brevant doesn't run as root.");
    // Before anything beside the program is looked at.
    if (const auto why = not_as_installed())
        refuse(argc, argv, std::string(kNotAsInstalled) + *why);
    kept_aside() = current_environment();
    std::vector<std::pair<std::string, std::string>> own;
    for (const auto& entry : let_through(*kept_aside())) {
        const auto eq = entry.find('=');
        own.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    // Qt's runtime folder is the person's when it is theirs alone, and Qt
    // reaches it as the person. Set-group-id, the temporary folder is the
    // app's root-only folder, so that Qt's fallback ("/tmp/runtime-<user>",
    // where a folder of the person's may already wait) is neither made nor
    // taken.
    const bool setgid = ::getegid() != ::getgid();
    if (auto person = person_variable("XDG_RUNTIME_DIR"); person && private_folder(*person))
        own.emplace_back("XDG_RUNTIME_DIR", *person);
    if (setgid) own.emplace_back("TMPDIR", own_folder().string());
    if (const auto xauthority = own_xauthority()) own.emplace_back("XAUTHORITY", *xauthority);
    // What libraries look for under a home (fontconfig's and Qt's
    // configuration, X resources, cursors and icons, caches) they look for
    // in the app's own folder, root's where the app is installed.
    const auto folder = own_folder().string();
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        own.emplace_back(name, folder);
    own.emplace_back("XDG_CONFIG_DIRS", "/etc/xdg");
    own.emplace_back("XDG_DATA_DIRS", "/usr/share");
    // The system's cursors, named here: libXcursor takes the theme from
    // an X resource (which any client of the display may set) only when
    // none is named, and looks for it along its path.
    own.emplace_back("XCURSOR_THEME", "default");
    own.emplace_back("XCURSOR_PATH", "/usr/share/icons:/usr/share/pixmaps");
    // fontconfig's configuration beside the app: the system's fonts and
    // its read-only cache, nothing of the person's.
    const auto fonts = own_folder() / "fonts.conf";
    std::error_code ec;
    if (std::filesystem::is_regular_file(fonts, ec)) own.emplace_back("FONTCONFIG_FILE", fonts.string());
    // clearenv drops the table itself; setenv builds it again from copies
    // this process owns.
    ::clearenv();
    for (const auto& [name, value] : own) ::setenv(name.c_str(), value.c_str(), 1);
}

io::Result<pid_t> spawn(const std::string& path, std::span<const std::string> arguments,
                        std::span<const int> descriptors, Group group) {
    const int count = static_cast<int>(descriptors.size());
    // Each given descriptor first goes above the range it will be moved
    // into, so that moving one never overwrites another that is still to
    // come; the copies close in this process on the way out.
    std::vector<int> lifted;
    const auto close_lifted = [&] {
        for (int fd : lifted) ::close(fd);
    };
    for (int fd : descriptors) {
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, count);
        if (copy < 0) {
            const auto e = io::fail_errno();
            close_lifted();
            return e;
        }
        lifted.push_back(copy);
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    for (int i = 0; i < count; ++i) posix_spawn_file_actions_adddup2(&actions, lifted[i], i);
    posix_spawn_file_actions_addclosefrom_np(&actions, count);

    // POSIX_SPAWN_RESETIDS: the child's effective ids are the real ones, so
    // it leaves the app's group behind (exec then drops the saved one too).
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    short flags = POSIX_SPAWN_RESETIDS | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (group == Group::own) {
        // Process group 0: the child's own pid.
        posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);

    std::vector<std::string> argv_text{path};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_text = children_environment();
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close_lifted();
    if (failed != 0) return io::fail(io::Error::os(failed));
    return pid;
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void kill_pidfd(int pidfd) {
    if (pidfd >= 0) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

// setfsgid is the thread's own (glibc doesn't pass it to the other threads
// as it does setgid), and it answers with the group the thread had: asked
// again with an id it can't take, it tells the group now in force.
namespace {
gid_t file_group_now() noexcept { return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))); }
}  // namespace

void files_as_person() noexcept {
    ::setfsgid(::getgid());
    if (file_group_now() != ::getgid()) {
        static constexpr char kLine[] = "brevant: the app can't take the person's rights to files\n";
        [[maybe_unused]] const auto n = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
        ::_exit(1);
    }
}

AppGroup::AppGroup() noexcept : before_(static_cast<gid_t>(::setfsgid(::getegid()))) {
    held_ = file_group_now() == ::getegid();
}

AppGroup::~AppGroup() { ::setfsgid(before_); }

void kill_group(pid_t leader) {
    if (leader > 0) ::kill(-leader, SIGKILL);
}

bool is_installed_app() { return is_installed_app(relvo_mac::install::Paths{}.app_group); }

std::optional<gid_t> group_id(std::string_view group) {
    ::group entry{};
    ::group* found = nullptr;
    std::string buffer(16384, '\0');
    if (::getgrnam_r(std::string(group).c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr)
        return std::nullopt;
    return found->gr_gid;
}

bool is_installed_app(std::string_view group) {
    const auto gid = group_id(group);
    return gid && ::getegid() == *gid && ::getgid() != *gid;
}

}  // namespace brevant_app::process
