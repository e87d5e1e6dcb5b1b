// The installed Brevant as a person meets it, in the desktop world
// (scripts/desktop) inside a mount and network namespace of this
// program's own: the helper and the app installed by the helper's
// installer, run as root through pkexec as the app runs it, and nothing
// set up. Timed: from posix_spawn of the installed app as the desktop user
// (in a session of its own, with the desktop's four variables only, as
// `scripts/desktop app` starts it) to its setup window "Brevant" mapped on
// the display; the app is ended by its pid between starts.
//
// The window is watched by an X client of this program's own, told of
// every window mapped on the screen: `xdotool search --sync` looks only
// every half second, which would round every start up to a multiple of
// 500 ms. xdotool (without --sync) confirms each window found.
//
// Needs root, Xvfb, xdotool, trayer, dbus-daemon, pkexec and no install of
// Brevant on the machine (two worlds can't run at once); skips with the
// reason otherwise.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop_world.hpp"
#include "processes.hpp"
#include "relvo_mac/io/fd.hpp"

// Last: Xlib's macros (None, Status, True) would rewrite the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kScript = BREVANT_SOURCE_DIR "/scripts/desktop";
const std::string kUser = "brevant-bench";
const std::string kApp = "/usr/local/lib/brevant/brevant";
// The setup window's title, and the smallest width that tells it from the
// tray's icon.
constexpr std::string_view kSetupTitle = "Brevant";
constexpr unsigned kSmallestWindow = 100;

// The first of the programs the world needs that isn't on this machine.
std::optional<std::string> missing_tool() {
    for (const char* tool : {"Xvfb", "xdotool", "trayer", "dbus-daemon", "pkexec", "setpriv", "setsid"}) {
        bool found = false;
        for (const char* folder : {"/usr/bin", "/usr/sbin", "/bin", "/sbin"})
            found = found || ::access((std::string(folder) + "/" + tool).c_str(), X_OK) == 0;
        if (!found) return tool;
    }
    return std::nullopt;
}

// Why the world can't run here, if it can't.
std::optional<std::string> world_unavailable() {
    if (::geteuid() != 0) return "needs root: the world installs into system folders and adds users";
    if (const auto tool = missing_tool()) return "needs " + *tool + " (scripts/install-deps installs it)";
    for (const char* built : {"/apps/brevant/bundle/helper.req", "/tools/fake-systemctl/systemctl"})
        if (!fs::exists(BREVANT_BUILD_DIR + std::string(built))) return "not built: " BREVANT_BUILD_DIR + std::string(built);
    return std::nullopt;
}

// Waits for a child's end at most `limit`; its exit status, or nothing
// (it still runs, or a signal ended it).
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit) {
    const relvo_mac::io::OwnedFd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (handle.get() < 0) return std::nullopt;
    pollfd p{handle.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

// Ends a child of ours by its pid: SIGTERM, then SIGKILL after 5 s.
void end_child(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (wait_child(pid, 5s)) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// An X client told of every top-level window mapped on the display.
class MapWatch {
public:
    explicit MapWatch(const std::string& display) : display_(::XOpenDisplay(display.c_str())) {
        if (display_ != nullptr) {
            ::XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
            ::XSync(display_, True);
        }
    }
    ~MapWatch() {
        if (display_ != nullptr) ::XCloseDisplay(display_);
    }
    MapWatch(const MapWatch&) = delete;
    MapWatch& operator=(const MapWatch&) = delete;

    bool open() const { return display_ != nullptr; }

    // Forgets the maps seen so far.
    void drain() {
        ::XSync(display_, False);
        XEvent event;
        while (::XPending(display_) > 0) ::XNextEvent(display_, &event);
    }

    // Waits at most `limit` for a window titled `title`, at least
    // kSmallestWindow wide, to be mapped; when it was seen.
    std::optional<Clock::time_point> mapped(std::string_view title, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (true) {
            while (::XPending(display_) > 0) {
                XEvent event;
                ::XNextEvent(display_, &event);
                if (event.type == MapNotify && is_it(event.xmap.window, title)) return Clock::now();
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms) return std::nullopt;
            pollfd p{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
    }

private:
    bool is_it(Window window, std::string_view title) {
        XWindowAttributes attributes{};
        if (::XGetWindowAttributes(display_, window, &attributes) == 0) return false;
        if (static_cast<unsigned>(attributes.width) < kSmallestWindow) return false;
        XTextProperty name{};
        if (::XGetWMName(display_, window, &name) == 0 || name.value == nullptr) return false;
        const std::string text(reinterpret_cast<const char*>(name.value), name.nitems);
        ::XFree(name.value);
        return text == title;
    }

    Display* display_;
};

// The world, up for the whole run once a benchmark asks for it.
class World {
public:
    World() {
        if (const auto left = e2e::world::what_is_left(kUser); !left.empty()) {
            error = "an install is already on this machine: " + left.front();
            return;
        }
        ::chmod(scratch_.path().c_str(), 0755);
        // This thread's namespaces, which the programs it starts inherit.
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            error = std::string("no namespaces of our own: ") + std::strerror(errno);
            return;
        }
        up_ = true;
        const auto up = run({kScript, "up", dir_, kUser});
        if (up.status != 0) {
            error = "the world didn't come up: " + up.err;
            return;
        }
        env_ = e2e::world::env_of(fs::path(dir_) / "world.env");
        const ::passwd* pw = ::getpwnam(kUser.c_str());
        if (pw == nullptr) {
            error = "no desktop user";
            return;
        }
        // The installer as the app runs it: through pkexec, as root.
        const auto installed = run({"/usr/sbin/runuser", "-u", kUser, "--", "pkexec", "/usr/local/lib/brevant/relvo-helper",
                                    "install", "--owner-uid", std::to_string(pw->pw_uid)});
        if (installed.status != 0) {
            error = "the installer failed: " + installed.err;
            return;
        }
        if (!relvo_mac::test::within(10s, [] {
                return e2e::world::read_text("/var/relvo/helper.log").contains("relvo-helper: serving\n");
            })) {
            error = "the installed helper didn't serve: " + e2e::world::read_text("/var/relvo/helper.log");
            return;
        }
        watch_ = std::make_unique<MapWatch>(display());
        if (!watch_->open()) error = "no connection to the display " + display();
    }
    ~World() {
        for (const pid_t pid : apps_) end_child(pid);
        watch_.reset();
        if (up_) run({kScript, "down", dir_});
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    const std::string& display() const { return env_.at("DISPLAY"); }
    MapWatch& watch() { return *watch_; }

    // The installed app started as the desktop user, as the desktop starts
    // it: in a session of its own, without a terminal, with the desktop's
    // variables only. Its pid; it is ended by end_app.
    pid_t start_app() {
        const relvo_mac::io::OwnedFd log(
            ::open((dir_ + "/app.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        const pid_t pid = relvo_mac::test::spawn(
            {"/usr/bin/setsid", "/usr/bin/setpriv", "--reuid=" + kUser, "--regid=" + kUser, "--init-groups", "--",
             "/usr/bin/env", "-i", "HOME=" + dir_ + "/home", "XDG_RUNTIME_DIR=" + dir_ + "/runtime",
             "XDG_CONFIG_HOME=" + dir_ + "/home/.config", "DISPLAY=" + display(), kApp},
            -1, log.get(), log.get());
        if (pid > 0) apps_.push_back(pid);
        return pid;
    }
    void end_app(pid_t pid) {
        end_child(pid);
        std::erase(apps_, pid);
    }

    // Whether xdotool finds a visible window titled exactly `title`.
    bool xdotool_finds(std::string_view title) {
        std::string pattern = "^";
        pattern.append(title).append("$");
        return run({"/usr/bin/env", "DISPLAY=" + display(), "xdotool", "search", "--onlyvisible", "--name", pattern})
                   .status == 0;
    }

    std::string app_log() const { return e2e::world::read_text(dir_ + "/app.log"); }

    std::string error;

private:
    relvo_mac::test::Finished run(const std::vector<std::string>& argv) {
        return relvo_mac::test::run_to_end(scratch_, argv, {"BREVANT_BUILD=" BREVANT_BUILD_DIR});
    }

    relvo_mac::test::Folder scratch_{"/var/tmp"};
    std::string dir_ = scratch_ / "world";
    bool up_ = false;
    std::map<std::string, std::string> env_;
    std::unique_ptr<MapWatch> watch_;
    std::vector<pid_t> apps_;
};

std::unique_ptr<World>& the_world() {
    static std::unique_ptr<World> world;
    return world;
}

// The world, made on first use; null with `why` set when it can't be.
World* world(std::string& why) {
    if (const auto unavailable = world_unavailable()) {
        why = *unavailable;
        return nullptr;
    }
    auto& w = the_world();
    if (!w) w = std::make_unique<World>();
    if (!w->error.empty()) {
        why = w->error;
        return nullptr;
    }
    return w.get();
}

// One start: its seconds from posix_spawn to the setup window mapped, or
// nothing with `why` set.
std::optional<double> start_to_setup_window(World& w, std::string& why) {
    w.watch().drain();
    const auto start = Clock::now();
    const pid_t pid = w.start_app();
    const auto shown = pid > 0 ? w.watch().mapped(kSetupTitle, 20s) : std::nullopt;
    const bool confirmed = shown && w.xdotool_finds(kSetupTitle);
    w.end_app(pid);
    if (!shown || !confirmed) {
        why = std::string(shown ? "xdotool didn't find the setup window" : "no setup window in 20 s") +
              "; the app said: " + w.app_log();
        return std::nullopt;
    }
    // Gone before the next start.
    if (!relvo_mac::test::within(5s, [&] { return !w.xdotool_finds(kSetupTitle); })) {
        why = "the setup window outlived the app";
        return std::nullopt;
    }
    return std::chrono::duration<double>(*shown - start).count();
}

void BM_StartToSetupWindow(benchmark::State& state) {
    std::string why;
    World* w = world(why);
    if (w == nullptr) {
        state.SkipWithError(why.c_str());
        return;
    }
    // Warm: the first start reads the app and Qt from the disk.
    if (!start_to_setup_window(*w, why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
        const auto seconds = start_to_setup_window(*w, why);
        if (!seconds) {
            state.SkipWithError(why.c_str());
            return;
        }
        state.SetIterationTime(*seconds);
    }
}
BENCHMARK(BM_StartToSetupWindow)->Iterations(10)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The world goes before the process: down ends its programs by pid
    // and removes what it and the installer made.
    the_world().reset();
    return 0;
}
