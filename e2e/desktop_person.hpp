// A person at the desktop world of scripts/desktop, driven from a test: the
// world made and taken down in the test's own namespaces, the app started as
// the desktop user, its windows found by title, keys pressed and text typed
// into them, screenshots, the tray icon clicked, the pairing code read off
// the screen, the phone (relvo-member), agents run as the desktop user, and
// the helper as the stand-in service manager runs it. Every wait is for a
// state (a window, a log line, a file), bounded.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "on_stop.hpp"
#include "programs.hpp"

namespace e2e {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Polls until `done` holds, at most `limit`.
inline bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Puts the calling thread (and what it starts from then on) in a mount and
// network namespace of its own, its mounts private. Empty when done, else
// why not.
inline std::string enter_own_namespaces() {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mount: ") + std::strerror(errno);
    return {};
}

// Whether the process runs and isn't a zombie.
inline bool alive(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The effective group of a process, from /proc/PID/status; -1 when gone.
inline long effective_gid(pid_t pid) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Gid:")) {
            std::istringstream fields(line.substr(4));
            long real = -1, effective = -1;
            fields >> real >> effective;
            return effective;
        }
    return -1;
}

// The pids whose parent is `pid`.
inline std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const auto name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_file(e.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        long parent = 0;
        fields >> state >> parent;
        if (parent == pid && state != 'Z') out.push_back(std::stoi(name));
    }
    return out;
}

// What `pid`'s descendants are doing, a line each ("  pid state wchan:
// command line"), for a failure's message: an installer that hangs says
// where.
inline std::string descendants_of(pid_t pid, int depth = 0) {
    std::string out;
    for (const pid_t child : children_of(pid)) {
        const fs::path proc = "/proc/" + std::to_string(child);
        std::string command = read_file(proc / "cmdline");
        std::ranges::replace(command, '\0', ' ');
        const std::string stat = read_file(proc / "stat");
        const auto close = stat.rfind(')');
        const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
        out += std::string(2 * (depth + 1), ' ') + std::to_string(child) + " " + state + " " +
               read_file(proc / "wchan") + ": " + command + "\n";
        if (depth < 8) out += descendants_of(child, depth + 1);
    }
    return out;
}

// The app as the desktop starts it, its exit status told by app_reaper.
class App {
public:
    App(const std::string& reaper, const std::string& script, const std::string& dir)
        : program_(std::vector<std::string>{reaper, script, "app", dir}, false) {
        if (const auto line = program_.line("pid ", 30s)) pid_ = static_cast<pid_t>(std::stol(line->substr(4)));
    }
    ~App() { kill(SIGKILL); }
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && alive(pid_); }
    // Its exit status once it ended ("0", "by signal 9"), waiting at most
    // `limit`; empty when it still runs.
    std::string ended(std::chrono::milliseconds limit) {
        const auto line = program_.line("ended ", limit);
        return line ? line->substr(6) : std::string();
    }
    void kill(int signal) {
        if (running()) ::kill(pid_, signal);
        if (signal == SIGKILL) ended(10s);
    }

private:
    Program program_;
    pid_t pid_ = -1;
};

class DesktopPerson {
public:
    struct Paths {
        std::string source;  // the source tree (scripts/desktop)
        std::string build;   // the build folder
        std::string reaper;  // app_reaper
        std::string member;  // relvo-member
    };

    // The world in `dir` (a folder that doesn't exist yet, or is empty) for
    // the desktop user `user`.
    DesktopPerson(Paths paths, fs::path dir, std::string user)
        : paths_(std::move(paths)), dir_(std::move(dir)), user_(std::move(user)) {}
    ~DesktopPerson() { down(); }
    DesktopPerson(const DesktopPerson&) = delete;
    DesktopPerson& operator=(const DesktopPerson&) = delete;

    static constexpr const char* kHelperLog = "/var/relvo/helper.log";
    static constexpr const char* kHelperMain = "/run/systemd/fake-systemctl/relvo-helper.service.main";
    static constexpr const char* kSetupToken = "/var/relvo/setup-token";
    static constexpr const char* kAgentOp = "/usr/local/libexec/relvo/bin/op";
    static constexpr const char* kSetupWindow = "^Brevant$";
    static constexpr const char* kPamDialog = "^Brevant: confirm it's you$";
    static constexpr const char* kDevicesWindow = "^Your devices$";
    static constexpr const char* kRequestWindow = "^Brevant request$";
    // The helper's 1Password account to accept, and the item's value.
    static constexpr const char* kOpPassword = "correct horse battery staple";
    static constexpr const char* kValue = "s3cret-value";

    const fs::path& dir() const { return dir_; }
    const std::string& user() const { return user_; }

    // Makes the world (the caller is in namespaces of its own); the
    // script's output on failure. Until down, the test program stopped
    // takes the world down as well.
    Ran up() {
        up_ = true;
        on_stop_ = std::make_unique<relvo_mac::test::OnStop>([this] { take_down(); });
        auto ran = script({"up", dir_.string(), user_});
        if (ran.status == 0) load();
        return ran;
    }
    Ran down() {
        phone_.reset();
        apps_.clear();
        std::error_code ignored;
        fs::remove(dir_ / "op-password", ignored);
        fs::remove(dir_ / "phone-password", ignored);
        auto ran = take_down();
        on_stop_.reset();
        return ran;
    }

    std::string env(const std::string& name) const {
        const auto at = env_.find(name);
        return at == env_.end() ? std::string() : at->second;
    }
    uid_t uid() const { return uid_; }
    std::string key_folder() const { return "/var/lib/brevant/" + std::to_string(uid_); }

    // ---- the app

    // Starts the app as the desktop starts it; it stays the person's until
    // the world goes down.
    App& start_app() {
        apps_.push_back(std::make_unique<App>(paths_.reaper, script_path(), dir_.string()));
        return *apps_.back();
    }
    std::string app_log() const { return read_file(dir_ / "app.log"); }

    // ---- the display

    Ran x(std::vector<std::string> args) const {
        args.insert(args.begin(), {"/usr/bin/env", "DISPLAY=" + env("DISPLAY")});
        return run(args);
    }
    // The first shown window whose title matches, waiting at most `limit`;
    // empty when none.
    std::string window(const std::string& title, std::chrono::milliseconds limit = 30s) const {
        std::string found;
        within(limit, [&] {
            const auto ran = x({"xdotool", "search", "--onlyvisible", "--name", title});
            if (ran.status != 0 || ran.out.empty()) return false;
            found = ran.out.substr(0, ran.out.find('\n'));
            return true;
        });
        return found;
    }
    bool shows(const std::string& title) const { return !window(title, 0ms).empty(); }
    // Gone, and forgotten since when it was up (see click).
    bool gone(const std::string& title, std::chrono::milliseconds limit = 30s) const {
        if (!within(limit, [&] { return !shows(title); })) return false;
        std::erase_if(up_since_, [&](const auto& seen) { return seen.first.first == title; });
        return true;
    }
    // The app takes a click on a window only once the window has been on
    // screen a while (half a second from when it last drew what is new
    // after the server mapped it): a sooner one is held and chooses
    // nothing. The person can tell only since when they have seen a window
    // mapped, so they click once that was long enough ago, leaving the app
    // time to draw on a loaded machine.
    static constexpr auto kUpAWhile = 800ms;
    // A click at (`across`, `down`) in the window `w` titled so, once it has
    // been up a while. The pointer moves without waiting to see it move:
    // where it is there already no motion comes, and xdotool's --sync
    // would wait 15 s for one.
    bool click(const std::string& title, const std::string& w, int across, int down) const {
        const auto seen = up_since_.try_emplace({title, w}, Clock::now()).first->second;
        std::this_thread::sleep_until(seen + kUpAWhile);
        return x({"xdotool", "mousemove", "--window", w, std::to_string(across), std::to_string(down), "click", "1"})
                   .status == 0;
    }
    // How long a person looks at what came up before they type: the app's
    // windows take no key until they have paused (half a second).
    static constexpr auto kLook = 1s;
    // Keys (xdotool's names: Return, Escape, Down, ctrl+q) into the window
    // titled so, once it shows and the person has looked at it.
    bool press(const std::string& title, const std::string& keys) const {
        const auto w = focus(title);
        return !w.empty() && x({"xdotool", "key", "--clearmodifiers", keys}).status == 0;
    }
    // Keys into whatever has the keyboard (the panel, a popup, grabs it),
    // once the person has looked.
    bool press(const std::string& keys) const {
        std::this_thread::sleep_for(kLook);
        return x({"xdotool", "key", "--clearmodifiers", keys}).status == 0;
    }
    // The text of a file typed into the window titled so (the text stays off
    // every command line).
    bool type_file(const std::string& title, const fs::path& file) const {
        const auto w = focus(title);
        return !w.empty() && x({"xdotool", "type", "--file", file.string()}).status == 0;
    }
    // The window titled so, once it shows, clicked (in its margin, on
    // nothing: a window that came up by itself takes no key until the
    // person comes to it), given the keyboard and looked at; empty when it
    // doesn't show.
    std::string focus(const std::string& title) const {
        const auto w = window(title);
        if (w.empty() || !click(title, w, 4, 4) ||
            x({"xdotool", "windowfocus", "--sync", w}).status != 0)
            return {};
        std::this_thread::sleep_for(kLook);
        return w;
    }
    // The desktop user's password, as PAM asks for it, then Return. The
    // person comes to the dialog with a click first (on its wordmark): one
    // that came up by itself takes no key until then.
    bool confirm_it_is_me() const {
        const auto w = window(kPamDialog);
        return !w.empty() && click(kPamDialog, w, 12, 12) &&
               type_file(kPamDialog, env("PASSWORD_FILE")) && press(kPamDialog, "Return") && gone(kPamDialog, 30s);
    }
    // DIR/shots/NAME.png of the window titled so (else the whole screen).
    fs::path shot(const std::string& name, const std::string& title = {}) const {
        std::vector<std::string> args{"shot", dir_.string(), name};
        if (!title.empty()) args.push_back(title);
        return script(args).status == 0 ? dir_ / "shots" / (name + ".png") : fs::path();
    }
    // A click on the app's icon in the tray: the first child of the tray's
    // window.
    bool click_tray() const {
        std::optional<std::pair<int, int>> at;
        within(30s, [&] {
            const auto windows = x({"xdotool", "search", "--pid", env("TRAYER_PID")});
            for (const auto& w : lines_of(windows.out)) {
                if (w.empty()) continue;
                if ((at = tray_icon(x({"xwininfo", "-tree", "-id", w}).out))) return true;
            }
            return false;
        });
        if (!at) return false;
        // No --sync: the pointer may be on the icon already (see click).
        if (x({"xdotool", "mousemove", std::to_string(at->first), std::to_string(at->second), "click", "1"})
                .status != 0)
            return false;
        // The person presses a key in the panel only once they see it: it
        // is the app's one window that the window manager doesn't place.
        return within(30s, [&] {
            for (const auto& w : lines_of(x({"xdotool", "search", "--onlyvisible", "--class", "^brevant$"}).out))
                if (!w.empty() && x({"xwininfo", "-id", w}).out.find("Override Redirect State: yes") != std::string::npos)
                    return true;
            return false;
        });
    }
    // The pairing link off the setup window's screenshot, as the phone
    // scans it, waiting for a code at most `limit`.
    std::string pairing_link(const std::string& shot_name, std::chrono::milliseconds limit = 60s) const {
        std::string link;
        within(limit, [&] {
            const auto png = shot(shot_name, kSetupWindow);
            if (png.empty()) return false;
            const auto ran = run({"/usr/bin/zbarimg", "--raw", "-q", png.string()});
            if (ran.status != 0) return false;
            link = ran.out.substr(0, ran.out.find('\n'));
            return link.starts_with("brevant://pair?room=");
        });
        return link;
    }

    // ---- the phone

    // relvo-member pairing from the link, keeping its keys in DIR/phone,
    // answering each ask with a line the test writes ("y", "n").
    Program& phone(const std::string& link) {
        fs::create_directories(dir_ / "phone");
        ::chmod((dir_ / "phone").c_str(), 0700);
        write_private(dir_ / "phone-password", kOpPassword);
        phone_link_ = link;
        return phone_again();
    }
    // The phone started again on its folder.
    Program& phone_again() {
        phone_.reset();
        phone_ = std::make_unique<Program>(
            std::vector<std::string>{paths_.member, "pair", phone_link_, "--relay", "wss://localhost:8443",
                                     "--relay-ca", env("RELAY_CA"), "--name", "Test iPhone", "--password-file",
                                     (dir_ / "phone-password").string(), "--state", (dir_ / "phone").string(), "--ask"},
            true);
        return *phone_;
    }
    Program* phone_program() { return phone_.get(); }
    void stop_phone() { phone_.reset(); }

    // ---- agents

    // `op ARGS` as an agent of the desktop user's, with the done page's
    // PATH; `err_seen`, when given, is told of its error output as it comes.
    Ran agent(const std::vector<std::string>& args, const std::function<void(std::string_view)>& err_seen = {}) const {
        std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=" + user_, "--regid=" + user_, "--init-groups",
                                      "/usr/bin/env", "-i", "HOME=" + (dir_ / "home").string(),
                                      "PATH=/usr/local/libexec/relvo/bin:/usr/bin:/bin", "op"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, {}, err_seen);
    }
    Ran read() const { return agent({"read", "op://Private/Login/password"}); }

    // ---- the helper

    std::string helper_log() const { return read_file(kHelperLog); }
    pid_t helper_pid() const {
        const auto text = read_file(kHelperMain);
        const pid_t pid = text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
        return pid > 0 && alive(pid) ? pid : -1;
    }
    std::size_t helper_count(const std::string& line) const {
        std::size_t n = 0;
        for (const auto& l : lines_of(helper_log()))
            if (l == line) ++n;
        return n;
    }
    // Waits until the helper logged the line at least `n` times.
    bool helper_logs(const std::string& line, std::size_t n, std::chrono::milliseconds limit = 30s) const {
        return within(limit, [&] { return helper_count(line) >= n; });
    }
    // The helper's 1Password (the stand-in `op`'s data): no account yet, one
    // to accept, the vault "Private" with the item "Login".
    void give_helper_1password() const {
        const fs::path config = "/var/relvo/.config";
        fs::create_directories(config / "op");
        const std::string json =
            std::string(R"({"accounts": [],
 "accepted": {"url": "my.1password.com", "email": "pat@example.com",
              "secret_key": "A3-DEMO00-DEMO00-DEMO0-DEMO0-DEMO0-DEMO0",
              "password": ")") +
            kOpPassword + R"(",
              "account_uuid": "ACCTDEMO4Q7ZL3BXNVHWE2YRKT", "user_uuid": "USERDEMO7C2HX9QWMPK4R3TD",
              "vaults": {"Private": {"Login": {"username": "pat", "password": ")" +
            kValue + R"("}}}},
 "knobs": {}}
)";
        write_private(config / "op" / "fake-op.json", json);
        const struct passwd* pw = ::getpwnam("_relvo");
        if (pw == nullptr) return;
        for (const auto& p : {config, config / "op", config / "op" / "fake-op.json"}) {
            (void)::chown(p.c_str(), pw->pw_uid, pw->pw_gid);
            ::chmod(p.c_str(), p == config / "op" / "fake-op.json" ? 0600 : 0700);
        }
    }

    // ---- the person's steps

    // From a fresh world to paired (and armed): Install through pkexec, the
    // app's handover to its installed copy, the account with the helper's
    // 1Password password, the code scanned by the phone, the emoji confirmed
    // with the password, and the setup window closed. Empty when done, else
    // where it stopped. `shots` names each stage's screenshot (01-… to 06-…).
    std::string set_up(App& app, bool shots = false) {
        const auto stage = [&](const char* name, const std::string& title = kSetupWindow) {
            if (shots) shot(name, title);
        };
        if (window(kSetupWindow).empty()) return "no setup window";
        stage("01-welcome");
        if (auto why = install(app); !why.empty()) return why;
        if (auto why = add_account(); !why.empty()) return why;
        const auto link = pairing_link("04-pairing-code");
        if (link.empty()) return "no pairing code on the screen";
        auto& phone_program = phone(link);
        if (!phone_program.line("emoji: ", 120s)) return "the phone showed no emoji: " + phone_program.text();
        stage("05-emoji");
        if (auto why = confirm_emoji(phone_program); !why.empty()) return why;
        stage("06-paired");
        // Done: Return closes the setup window.
        if (!press(kSetupWindow, "Return") || !gone(kSetupWindow)) return "the setup window didn't close";
        return {};
    }

    // Return on the welcome page (or the failure page's "Start again"): the
    // installer runs through pkexec and mints a new setup token, the helper
    // serves, and the app comes back as its installed copy. The installing
    // page is shot at once.
    std::string install(App& app) {
        minted_.clear();
        const auto token = read_file(kSetupToken);
        // Looked for often, from before the press and while the shots are
        // taken: the app spends the token (the helper removes it) as soon
        // as it comes back as the installed copy, a Qt start later, and on
        // a loaded machine a shot can take longer than the whole install.
        std::string minted;
        std::atomic<bool> seen = false;
        std::jthread watch([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                auto now = read_file(kSetupToken);
                if (!now.empty() && now != token) {
                    minted = std::move(now);
                    seen = true;
                    return;
                }
                std::this_thread::sleep_for(2ms);
            }
        });
        left_pages_.push_back(read_file(shot("02-installing", kSetupWindow)));
        if (!press(kSetupWindow, "Return")) return "no setup window to install from";
        left_pages_.push_back(read_file(shot("02-installing", kSetupWindow)));
        if (!within(60s, [&] { return seen.load(); })) {
            shot("02-no-token", kSetupWindow);
            return "the installer minted no token (the window as it stood: shots/02-no-token.png); the app " +
                   std::string(app.running() ? "runs" : "has ended") + ", its descendants:\n" +
                   descendants_of(app.pid()) + "the helper's log:\n" + helper_log();
        }
        watch.join();
        minted_ = minted;
        if (!helper_logs("relvo-helper: serving", 1, 60s)) return "the helper didn't serve: " + helper_log();
        // pkexec and the installer have ended.
        if (!within(60s, [&] { return children_of(app.pid()).empty(); }))
            return "the installer didn't end:\n" + descendants_of(app.pid());
        const struct group* gr = ::getgrnam("_relvo-app");
        if (gr == nullptr) return "no group _relvo-app";
        const gid_t app_gid = gr->gr_gid;
        if (!within(30s, [&] { return effective_gid(app.pid()) == static_cast<long>(app_gid); }))
            return "the app didn't become the installed one";
        if (window(kSetupWindow).empty()) return "the setup window didn't come back";
        return {};
    }

    // The setup token the last install minted, as it was first seen.
    const std::string& minted() const noexcept { return minted_; }

    // The account page: the helper's 1Password is given, the password typed
    // and Return; the helper adds the account and starts again.
    std::string add_account() {
        give_helper_1password();
        if (!account_page_shows()) return "the account page didn't show";
        shot("03-account", kSetupWindow);
        write_private(dir_ / "op-password", kOpPassword);
        const auto added = helper_count("relvo-helper: the account was added; restarting");
        if (!type_file(kSetupWindow, dir_ / "op-password") || !press(kSetupWindow, "Return"))
            return "couldn't type into the account page";
        if (!helper_logs("relvo-helper: the account was added; restarting", added + 1, 60s)) {
            shot("03-account-not-added", kSetupWindow);
            return "the account wasn't added: " + helper_log() + "\nwindows: " +
                   x({"xdotool", "search", "--name", "^Brevant$"}).out + " visible: " +
                   x({"xdotool", "search", "--onlyvisible", "--name", "^Brevant$"}).out +
                   " focus: " + x({"xdotool", "getwindowfocus"}).out;
        }
        return {};
    }

    // The emoji confirmed with Return and the password: the phone pairs.
    std::string confirm_emoji(Program& phone_program) {
        if (!press(kSetupWindow, "Return")) return "no setup window on the emoji";
        if (window(kPamDialog).empty()) return "no password dialog for the emoji";
        if (!confirm_it_is_me()) return "the password dialog didn't go";
        if (!phone_program.line("paired ", 120s)) return "the phone didn't pair: " + phone_program.text();
        return {};
    }

    // Whether the account page shows: once the app is the installed one,
    // the only page after the checking page ("Getting ready.", whose dot
    // breathes) that holds still.
    bool account_page_shows() {
        return within(60s, [&] {
            const auto now = settled(kSetupWindow);
            return !now.empty() && std::find(left_pages_.begin(), left_pages_.end(), now) == left_pages_.end();
        });
    }

    // The window's picture once it held still over three shots at least
    // 250 ms apart (a waiting page's dot breathes in 1.2 s and never looks
    // the same three times in a row), waiting at most 30 s; empty when it
    // didn't. The window is left without the keyboard.
    std::string settled(const std::string& title) {
        // The keyboard away from the app, so that no text cursor blinks.
        const auto root = x({"xwininfo", "-root"}).out;
        const auto id = root.find("Window id: ");
        if (id != std::string::npos) {
            const auto start = id + 11;
            x({"xdotool", "windowfocus", "--sync", root.substr(start, root.find(' ', start) - start)});
        }
        std::string last;
        int same = 0;
        const bool still = within(30s, [&] {
            std::this_thread::sleep_for(250ms);
            const auto png = shot("settling", title);
            if (png.empty()) return false;
            std::string now = read_file(png);
            same = now == last ? same + 1 : 0;
            last = std::move(now);
            return same >= 2;
        });
        std::error_code ignored;
        fs::remove(dir_ / "shots" / "settling.png", ignored);
        return still ? last : std::string();
    }

private:
    // The script's down, once, from whichever thread comes first: the
    // test's, or a stop's (the script ends what the test started in the
    // world, the phone and the app, and enters the world's namespace from
    // outside it).
    Ran take_down() {
        if (!up_.exchange(false)) return {};
        return script({"down", dir_.string()});
    }

    Ran script(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"/bin/bash", script_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, {"BREVANT_BUILD=" + paths_.build});
    }
    std::string script_path() const { return paths_.source + "/scripts/desktop"; }

    void load() {
        std::istringstream in(read_file(dir_ / "world.env"));
        for (std::string line; std::getline(in, line);)
            if (const auto eq = line.find('='); eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
        if (const struct passwd* pw = ::getpwnam(user_.c_str())) uid_ = pw->pw_uid;
    }

    static void write_private(const fs::path& path, const std::string& text) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << text;
        }
        ::chmod(path.c_str(), 0600);
    }

    // The middle of the tray's first child window, from `xwininfo -tree`'s
    // lines ("0x… (has no name): ()  22x22+0+0  +1258+1").
    static std::optional<std::pair<int, int>> tray_icon(const std::string& tree) {
        bool children = false;
        for (const auto& line : lines_of(tree)) {
            if (line.find("child") != std::string::npos && line.find(':') != std::string::npos) {
                children = true;
                continue;
            }
            if (!children) continue;
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string s; words >> s;) w.push_back(s);
            if (w.size() < 2) continue;
            int width = 0, height = 0, x = 0, y = 0;
            if (std::sscanf(w[w.size() - 2].c_str(), "%dx%d", &width, &height) != 2) continue;
            if (std::sscanf(w.back().c_str(), "+%d+%d", &x, &y) != 2) continue;
            if (width < 8 || height < 8) continue;
            return std::pair{x + width / 2, y + height / 2};
        }
        return std::nullopt;
    }

    Paths paths_;
    fs::path dir_;
    std::string user_;
    std::atomic<bool> up_ = false;
    std::map<std::string, std::string> env_;
    uid_t uid_ = static_cast<uid_t>(-1);
    std::vector<std::unique_ptr<App>> apps_;
    std::unique_ptr<Program> phone_;
    std::string phone_link_;
    // Pictures of the setup window on its way to the account page.
    std::vector<std::string> left_pages_;
    std::string minted_;
    std::unique_ptr<relvo_mac::test::OnStop> on_stop_;
    // Since when each window (title, id) has been seen up, until seen gone.
    mutable std::map<std::pair<std::string, std::string>, Clock::time_point> up_since_;
};

}  // namespace e2e
