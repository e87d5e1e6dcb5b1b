// The installed Brevant as a person meets it, in the desktop world
// (scripts/desktop, driven as the end-to-end test drives it) inside a
// mount and network namespace of this program's own.
//
// StartToSetupWindow: the helper and the app installed by the helper's
// installer, run as root through pkexec as the app runs it, and nothing
// set up; from posix_spawn of the installed app as the desktop user (in a
// session of its own, with the desktop's four variables only, as
// `scripts/desktop app` starts it) to its setup window "Brevant" mapped on
// the display, the app ended by its pid between starts. The window is
// watched by an X client of this program's own, told of every window
// mapped on the screen: `xdotool search --sync` looks only every half
// second, which would round every start up to a multiple of 500 ms;
// xdotool (without --sync) confirms each window found.
//
// IdleWhileArmed: then the person's steps as the demo takes them (Set up,
// 1Password, pairing with relvo-member as the phone, the emoji and the
// password) up to armed (which an approved read shows), the setup window
// closed and only the tray icon left; the voluntary context switches of
// every thread of the app over 30 s alone, in all and by thread.
//
// Needs root, Xvfb, xdotool, trayer, dbus-daemon, pkexec and zbarimg;
// skips with the reason otherwise.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop_person.hpp"
#include "processes.hpp"
#include "relvo_mac/io/fd.hpp"

// Last: Xlib's macros (None, Status, True) would rewrite the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Clock;
using e2e::DesktopPerson;

const std::string kApp = "/usr/local/lib/brevant/brevant";
// The setup window's title, and the smallest width that tells it from the
// tray's icon.
constexpr std::string_view kSetupTitle = "Brevant";
constexpr unsigned kSmallestWindow = 100;

// The first of the programs the world needs that isn't on this machine.
std::optional<std::string> missing_tool() {
    for (const char* tool : {"Xvfb", "xdotool", "trayer", "dbus-daemon", "pkexec", "setpriv", "setsid", "zbarimg"}) {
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
    return std::nullopt;
}

// Waits for a child's end at most `limit`; whether it ended (and was
// reaped).
bool reaped(pid_t pid, std::chrono::milliseconds limit) {
    const relvo_mac::io::OwnedFd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (handle.get() < 0) return false;
    pollfd p{handle.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    return ::waitpid(pid, nullptr, 0) == pid;
}

// Ends a child of ours by its pid: SIGTERM, then SIGKILL after 5 s.
void end_child(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (reaped(pid, 5s)) return;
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

// The world, up for the whole run once a benchmark asks for it, with the
// helper installed and nothing set up.
class World {
public:
    World() {
        ::chmod(scratch_.path().c_str(), 0755);
        if (const auto why = e2e::enter_own_namespaces(); !why.empty()) {
            error = "no namespaces of our own: " + why;
            return;
        }
        person = std::make_unique<DesktopPerson>(
            DesktopPerson::Paths{BREVANT_SOURCE_DIR, BREVANT_BUILD_DIR, BREVANT_APP_REAPER, RELVO_MEMBER_PROGRAM},
            fs::path(scratch_.path()) / "world", "brevant-bench");
        if (const auto up = person->up(); up.status != 0) {
            error = "the world didn't come up: " + up.err;
            return;
        }
        // The installer as the app runs it: through pkexec, as root.
        const auto installed =
            e2e::run({"/usr/sbin/runuser", "-u", person->user(), "--", "pkexec", "/usr/local/lib/brevant/relvo-helper",
                      "install", "--owner-uid", std::to_string(person->uid())});
        if (installed.status != 0) {
            error = "the installer failed: " + installed.err;
            return;
        }
        if (!person->helper_logs("relvo-helper: serving", 1)) {
            error = "the installed helper didn't serve: " + person->helper_log();
            return;
        }
        watch_ = std::make_unique<MapWatch>(person->env("DISPLAY"));
        if (!watch_->open()) error = "no connection to the display " + person->env("DISPLAY");
    }
    ~World() {
        for (const pid_t pid : apps_) end_child(pid);
        watch_.reset();
        person.reset();
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // The installed app started as the desktop user, as the desktop starts
    // it: in a session of its own, without a terminal, with the desktop's
    // variables only. Its pid; it is ended by end_app.
    pid_t start_app() {
        const auto dir = person->dir().string();
        const relvo_mac::io::OwnedFd log(
            ::open((dir + "/app.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        const auto& user = person->user();
        const pid_t pid = relvo_mac::test::spawn(
            {"/usr/bin/setsid", "/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups", "--",
             "/usr/bin/env", "-i", "HOME=" + dir + "/home", "XDG_RUNTIME_DIR=" + dir + "/runtime",
             "XDG_CONFIG_HOME=" + dir + "/home/.config", "DISPLAY=" + person->env("DISPLAY"), kApp},
            -1, log.get(), log.get());
        if (pid > 0) apps_.push_back(pid);
        return pid;
    }
    void end_app(pid_t pid) {
        end_child(pid);
        std::erase(apps_, pid);
    }

    MapWatch& watch() { return *watch_; }

    std::string error;
    // Set up and armed once IdleWhileArmed took the person's steps.
    bool armed = false;
    std::unique_ptr<DesktopPerson> person;

private:
    relvo_mac::test::Folder scratch_{"/var/tmp"};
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
    const bool confirmed = shown && w.person->shows(DesktopPerson::kSetupWindow);
    w.end_app(pid);
    if (!shown || !confirmed) {
        why = std::string(shown ? "xdotool didn't find the setup window" : "no setup window in 20 s") +
              "; the app said: " + w.person->app_log();
        return std::nullopt;
    }
    // Gone before the next start.
    if (!w.person->gone(DesktopPerson::kSetupWindow, 5s)) {
        why = "the setup window outlived the app";
        return std::nullopt;
    }
    return std::chrono::duration<double>(*shown - start).count();
}

void BM_StartToSetupWindow(benchmark::State& state) {
    std::string why;
    World* w = world(why);
    if (w == nullptr || w->armed) {
        state.SkipWithError(w == nullptr ? why.c_str() : "the world is set up already");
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

// The person's steps up to armed, the helper installed already: Set up,
// the account, the code scanned by the phone, the emoji confirmed with the
// password, and the setup window closed; the helper then holds its
// secrets, which one read the phone approves shows. Empty when armed,
// else where they stopped.
std::string arm(World& w) {
    auto& p = *w.person;
    // The helper is there: Set up goes on to the account at once.
    if (!p.press(DesktopPerson::kSetupWindow, "Return")) return "no setup window";
    if (auto why = p.add_account(); !why.empty()) return why;
    const auto link = p.pairing_link("04-pairing-code");
    if (link.empty()) return "no pairing code on the screen";
    auto& phone = p.phone(link);
    if (!phone.line("emoji: ", 120s)) return "the phone showed no emoji: " + phone.text();
    if (auto why = p.confirm_emoji(phone); !why.empty()) return why;
    if (!p.press(DesktopPerson::kSetupWindow, "Return") || !p.gone(DesktopPerson::kSetupWindow))
        return "the setup window didn't close";
    // An agent's read, which the phone approves.
    e2e::Ran read;
    std::thread agent([&] { read = p.read(); });
    const bool asked = phone.reaches("ask: ", 1, 60s);
    if (asked) phone.write("y");
    agent.join();
    if (!asked || read.status != 0 || read.out != DesktopPerson::kValue)
        return "the read wasn't approved: " + read.err + p.helper_log();
    return {};
}

// Voluntary context switches of each thread of `pid`, by thread id; empty
// once it has gone.
std::map<long, long> voluntary_switches(pid_t pid) {
    std::map<long, long> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::istringstream status(e2e::read_file(task.path() / "status"));
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:"))
                out[std::stol(task.path().filename().string())] = std::stol(line.substr(line.find(':') + 1));
    }
    return out;
}

// How often the app's threads gave up the processor over `span`, summed
// over every thread it had, and how many threads it started meanwhile. A
// thread that ends takes its count with it, so every thread is looked at
// each 100 ms (which wakes none of them) and keeps the last count seen;
// one started meanwhile counts from 0.
struct Idle {
    long switches = 0;
    long threads_started = 0;
    bool ran_throughout = true;
    // The switches by thread name (the main thread has the program's).
    std::map<std::string, long> by_thread;
};
Idle idle_over(pid_t pid, std::chrono::seconds span) {
    Idle idle;
    const auto first = voluntary_switches(pid);
    std::map<long, long> last = first;
    for (const auto until = Clock::now() + span; Clock::now() < until;) {
        std::this_thread::sleep_for(100ms);
        const auto now = voluntary_switches(pid);
        if (now.empty()) {
            idle.ran_throughout = false;
            break;
        }
        for (const auto& [tid, count] : now) {
            if (!last.contains(tid)) ++idle.threads_started;
            last[tid] = count;
        }
    }
    for (const auto& [tid, count] : last) {
        const auto at = first.find(tid);
        const long switches = count - (at == first.end() ? 0 : at->second);
        idle.switches += switches;
        auto name = e2e::read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        idle.by_thread[name.empty() ? "(ended)" : name] += switches;
    }
    idle.ran_throughout = idle.ran_throughout && !first.empty();
    return idle;
}

void BM_IdleWhileArmed(benchmark::State& state) {
    std::string why;
    World* w = world(why);
    if (w == nullptr) {
        state.SkipWithError(why.c_str());
        return;
    }
    auto& p = *w->person;
    auto& app = p.start_app();
    if (const auto failed = arm(*w); !failed.empty()) {
        state.SkipWithError(failed.c_str());
        return;
    }
    w->armed = true;
    // Only the tray's icon: no window of the app's shows (the request
    // window goes with the read).
    for (const char* title : {DesktopPerson::kSetupWindow, DesktopPerson::kPamDialog, DesktopPerson::kDevicesWindow,
                              DesktopPerson::kRequestWindow})
        if (!p.gone(title, 10s)) {
            state.SkipWithError((std::string("a window still shows: ") + title).c_str());
            return;
        }
    // The read's work ends (its request window has gone already).
    std::this_thread::sleep_for(5s);
    for (auto _ : state) {
        const auto idle = idle_over(app.pid(), 30s);
        if (!idle.ran_throughout) {
            state.SkipWithError(("the app ended: " + p.app_log()).c_str());
            return;
        }
        state.counters["voluntary_switches_30s"] = static_cast<double>(idle.switches);
        state.counters["threads_started_30s"] = static_cast<double>(idle.threads_started);
        for (const auto& [name, switches] : idle.by_thread)
            state.counters["switches_30s_" + name] = static_cast<double>(switches);
    }
}
BENCHMARK(BM_IdleWhileArmed)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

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
