// The brevant program itself: refused as root; and installed as the app,
// run by its owner on an X server of the test's own, where whatever the
// owner's other programs put in its environment and in the owner's files
// leads it neither into its key folder nor into a hang, a start on a
// platform nobody sees ends with its reason, and SIGTERM ends it in every
// state. Skipped without Xvfb or xdotool.
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "installed_app.hpp"
#include "platform/logind.hpp"
#include "relvo_mac/io/fd.hpp"
#include "abstract_relay.hpp"
#include "x_server.hpp"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using brevant_app::test::InstalledApp;
using brevant_app::test::run_program;
using brevant::test::XServer;
using brevant::test::AbstractRelay;

TEST(Program, RefusesToRunAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the refusal of root";
    const auto ran = run_program({BREVANT_PROGRAM});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.output, "brevant: Brevant doesn't run as root.\n");
}

// The names of the windows a process shows on an X server.
std::vector<std::string> shown_by(const XServer& x, pid_t pid) {
    const auto ran = run_program({"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)},
                                 {"DISPLAY=" + x.display});
    std::vector<std::string> names;
    std::istringstream ids(ran.output);
    for (std::string id; std::getline(ids, id);) {
        auto name = run_program({"/usr/bin/xdotool", "getwindowname", id}, {"DISPLAY=" + x.display}).output;
        if (!name.empty() && name.back() == '\n') name.pop_back();
        names.push_back(name);
    }
    return names;
}

bool tools_missing() {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool"})
        if (!std::filesystem::exists(tool)) return true;
    return false;
}

// The app installed in the fixture's place with its Qt plugins and
// fontconfig's configuration, as the bundle has them.
std::string install_bundle(InstalledApp& app) {
    const auto program = app.install(std::string(BREVANT_BUNDLE_DIR) + "/brevant");
    std::filesystem::copy(std::string(BREVANT_BUNDLE_DIR) + "/plugins", app.app_folder + "/plugins",
                          std::filesystem::copy_options::recursive);
    std::filesystem::copy_file(std::string(BREVANT_BUNDLE_DIR) + "/fonts.conf", app.app_folder + "/fonts.conf");
    return program;
}

// The app run by its owner with exactly the environment given.
class AppRun {
public:
    AppRun(const InstalledApp& app, const std::string& program, const std::vector<std::string>& environment) {
        int out[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        std::vector<std::string> argv = {"/usr/bin/env", "-i"};
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.push_back(program);
        pid = relvo_mac::test::spawn(app.as_owner(argv), -1, out[1], out[1]);
        ::close(out[1]);
        output_ = out[0];
    }
    AppRun(const AppRun&) = delete;
    AppRun& operator=(const AppRun&) = delete;
    ~AppRun() {
        if (pid > 0 && !ended_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(output_);
    }

    // Its exit status once it ended within the time, or -1; 256 and the
    // signal's number when a signal ended it, not the app itself.
    int ended(std::chrono::seconds limit) {
        int status = 0;
        const bool done = relvo_mac::test::within(limit, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
        if (!done) return -1;
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 256 + WTERMSIG(status);
    }

    // SIGTERM, then its exit status once it ended, or -1.
    int stopped() {
        ::kill(pid, SIGTERM);
        return ended(30s);
    }

    // What it wrote, once it ended or was killed.
    std::string output() {
        if (!ended_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            ended_ = true;
        }
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(output_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

    pid_t pid = -1;

private:
    int output_ = -1;
    bool ended_ = false;
};

// Everything in a folder, at any depth.
std::set<std::string> everything_in(const std::string& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        out.insert(it->path().string());
    return out;
}

// Whether a process holds the FIFO open for reading, or waits to: then a
// writer that doesn't wait gets in.
bool opened(const std::string& fifo) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// The owner's home as their programs may arrange it, and the app's
// environment that names it.
struct Owner {
    const InstalledApp& app;
    std::string home, runtime, display;

    std::vector<std::string> environment() const {
        return {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "XDG_RUNTIME_DIR=" + runtime,
                "DISPLAY=" + display, "LANG=C.UTF-8"};
    }
    // A folder of the owner's, with every folder above it up to the home.
    std::string folder(const std::string& path) const {
        std::filesystem::create_directories(path);
        for (std::filesystem::path p = path; p.string().size() > home.size(); p = p.parent_path())
            EXPECT_EQ(::chown(p.c_str(), app.owner_uid, app.owner_gid), 0) << p;
        return path;
    }
    // A file the owner wrote.
    std::string file(const std::string& path, const std::string& text) const {
        folder(std::filesystem::path(path).parent_path());
        std::ofstream(path) << text;
        EXPECT_EQ(::chown(path.c_str(), app.owner_uid, app.owner_gid), 0) << path;
        return path;
    }
    // A FIFO where a file is looked for: in the owner's home, theirs; in
    // the key folder, readable by the app's group.
    std::string fifo(const std::string& path, mode_t mode = 0666) const {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        EXPECT_EQ(::mkfifo(path.c_str(), mode), 0) << path;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
        if (path.starts_with(home)) {
            EXPECT_EQ(::chown(path.c_str(), app.owner_uid, app.owner_gid), 0) << path;
        }
        return path;
    }
};

// What a case put in the app's way.
struct Planted {
    std::vector<std::string> environment{};
    // FIFOs no library of the app may open.
    std::vector<std::string> fifos{};
    // A listening socket nothing of the app may connect to.
    std::string socket{};
};

int listening(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), 0777), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    return fd;
}

class InstalledProgram : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_UNLESS_APP_INSTALLS();
        if (tools_missing()) GTEST_SKIP() << "needs Xvfb and xdotool";
        app = std::make_unique<InstalledApp>();
        program = install_bundle(*app);
        x = std::make_unique<XServer>();
        ASSERT_FALSE(x->display.empty()) << "Xvfb didn't come up";
        const auto home = app->scratch.folder("home", 0700);
        ASSERT_EQ(::chown(home.c_str(), app->owner_uid, app->owner_gid), 0);
        const auto runtime = app->scratch.folder("runtime", 0700);
        ASSERT_EQ(::chown(runtime.c_str(), app->owner_uid, app->owner_gid), 0);
        owner = std::make_unique<Owner>(Owner{*app, home, runtime, x->display});
    }

    // Started with the owner's environment and `more`, until its window
    // shows; while it comes up, each FIFO's readers are looked for.
    ::testing::AssertionResult shows_window(AppRun& run, const std::vector<std::string>& fifos,
                                            std::set<std::string>& read) {
        const bool shown = relvo_mac::test::within(30s, [&] {
            for (const auto& fifo : fifos)
                if (opened(fifo)) read.insert(fifo);
            return !shown_by(*x, run.pid).empty();
        });
        if (shown) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no window in 30 s; FIFOs opened: " << read.size() << "\n"
                                             << run.output();
    }

    std::vector<std::string> with(const std::vector<std::string>& more) const {
        auto all = more;
        for (auto& e : owner->environment()) all.push_back(e);
        return all;
    }

    std::unique_ptr<InstalledApp> app;
    std::string program;
    std::unique_ptr<XServer> x;
    std::unique_ptr<Owner> owner;
};

// A font's bytes, one the app ships.
std::string a_font() {
    std::ifstream in(std::string(BREVANT_BUNDLE_DIR) + "/fonts/Geist-Regular.ttf", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(bytes.empty());
    return bytes;
}

TEST_F(InstalledProgram, WhatTheOwnersProgramsPlantLeadsItNowhere) {
    const auto& o = *owner;
    const std::string keys = app->key_folder;
    const std::string config = o.home + "/.config";
    struct Case {
        const char* name;
        std::function<Planted()> plant;
    };
    const std::vector<Case> cases = {
        {"nothing planted", [] { return Planted{}; }},
        // fontconfig writes a cache for a folder of fonts it finds no cache
        // for, into the first cache folder it may write or make.
        {"fontconfig's configuration of the owner's names a cache in the key folder",
         [&] {
             o.file(o.home + "/fonts/planted.ttf", a_font());
             o.file(config + "/fontconfig/fonts.conf",
                    "<?xml version=\"1.0\"?>\n<fontconfig><dir>" + o.home + "/fonts</dir><cachedir>" + keys +
                        "/planted</cachedir></fontconfig>\n");
             return Planted{};
         }},
        {"the cache home is the key folder",
         [&] {
             o.file(o.home + "/.fonts/planted.ttf", a_font());
             return Planted{{"XDG_CACHE_HOME=" + keys}};
         }},
        {"the runtime folder is the key folder", [&] { return Planted{{"XDG_RUNTIME_DIR=" + keys}}; }},
        // Qt makes the runtime folder it is given when there is none.
        {"the runtime folder is a new one in the key folder",
         [&] { return Planted{{"XDG_RUNTIME_DIR=" + keys + "/runtime"}}; }},
        // Looked for in place of the person's own, which is a FIFO: opened
        // as the owner, without waiting, and let be.
        {"the X authority file a FIFO of the owner's",
         [&] { return Planted{{"XAUTHORITY=" + o.home + "/authority"}, {o.fifo(o.home + "/authority")}}; }},
        {"X resources in the key folder",
         [&] { return Planted{{"XENVIRONMENT=" + keys + "/resources"}, {o.fifo(keys + "/resources")}}; }},
        {"the X authority file in the key folder",
         [&] { return Planted{{"XAUTHORITY=" + keys + "/authority"}, {o.fifo(keys + "/authority")}}; }},
        {"cursors in the key folder",
         [&] {
             return Planted{{"XCURSOR_PATH=" + keys + "/icons", "XCURSOR_THEME=planted"},
                            {o.fifo(keys + "/icons/planted/index.theme"),
                             o.fifo(keys + "/icons/planted/cursors/left_ptr")}};
         }},
        // Qt looks only at a file there: every category's debug output on.
        {"Qt's logging rules of the owner's",
         [&] {
             o.file(config + "/QtProject/qtlogging.ini", "[Rules]\n*.debug=true\n");
             return Planted{};
         }},
        {"the accessibility bus in the key folder",
         [&] { return Planted{{"AT_SPI_BUS_ADDRESS=unix:path=" + keys + "/bus"}, {}, keys + "/bus"}; }},
        // Opened, as the owner, without waiting, and let be; private to the
        // owner as their settings are, so its mode doesn't turn it away.
        {"a FIFO in place of the settings",
         [&] {
             o.fifo(config + "/brevant/settings.json", 0600);
             return Planted{};
         }},
    };
    const auto baseline = everything_in(keys);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto planted = c.plant();
        const int bus = planted.socket.empty() ? -1 : listening(planted.socket);
        const auto before = everything_in(keys);
        std::set<std::string> read;
        {
            AppRun run(*app, program, with(planted.environment));
            EXPECT_TRUE(shows_window(run, planted.fifos, read));
            const int status = run.stopped();
            // Only the app's own lines.
            const auto said = run.output();
            EXPECT_EQ(status, 0) << said;
            std::istringstream lines(said);
            for (std::string line; std::getline(lines, line);) EXPECT_TRUE(line.starts_with("brevant: ")) << line;
        }
        EXPECT_EQ(read, std::set<std::string>{});
        if (bus >= 0) {
            EXPECT_LT(::accept4(bus, nullptr, nullptr, SOCK_CLOEXEC), 0) << "the app connected to " << planted.socket;
            ::close(bus);
        }
        EXPECT_EQ(everything_in(keys), before);

        // What the case planted goes, for the next.
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(o.home))
            std::filesystem::remove_all(entry.path(), ignored);
        for (const auto& made : everything_in(keys))
            if (baseline.count(made) == 0) std::filesystem::remove_all(made, ignored);
    }
}

TEST_F(InstalledProgram, ItShowsItselfOnlyOnTheDesktopsDisplay) {
    for (const std::string platform : {"offscreen", "minimal", "vnc"}) {
        SCOPED_TRACE(platform);
        AppRun run(*app, program, with({"QT_QPA_PLATFORM=" + platform}));
        EXPECT_EQ(run.ended(30s), 1);
        EXPECT_EQ(run.output(),
                  "brevant: Brevant runs only on the display of your desktop session (QT_QPA_PLATFORM may be "
                  "\"xcb\" or \"wayland\").\n");
    }
    // A Wayland session's display is reached through XWayland.
    AppRun run(*app, program, with({"QT_QPA_PLATFORM=wayland"}));
    std::set<std::string> read;
    EXPECT_TRUE(shows_window(run, {}, read));
    EXPECT_EQ(run.stopped(), 0);
}

// A set-group-id copy of the app where the owner can write (a copy made
// set-group-id there, or a hard link to the installed one), with a
// platform plugin of the owner's beside it: it ends with its reason before
// it loads anything from there.
TEST_F(InstalledProgram, ACopyOutsideRootsFoldersRefusesToStart) {
    const auto& o = *owner;
    const std::string prefix =
        "brevant: Brevant runs only as it was installed, from folders only root can change: ";
    const std::string copies = o.folder(o.home + "/copies");
    struct Case {
        const char* name;
        std::string folder;
        bool link;
        std::string refused;  // the folder the reason names
    };
    const std::string deeper = copies + "/root-only";
    ASSERT_EQ(::mkdir(deeper.c_str(), 0755), 0);
    const std::vector<Case> cases = {
        {"a copy in a folder of the owner's", o.folder(copies + "/copy"), false, copies + "/copy"},
        {"a hard link in a folder of the owner's", o.folder(copies + "/link"), true, copies + "/link"},
        {"a copy in root's folder inside the owner's", deeper, false, copies},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto copy = c.folder + "/brevant";
        if (c.link) {
            ASSERT_EQ(::link(program.c_str(), copy.c_str()), 0);
        } else {
            std::filesystem::copy_file(program, copy);
            ASSERT_EQ(::chown(copy.c_str(), 0, app->group_gid), 0);
            ASSERT_EQ(::chmod(copy.c_str(), 02755), 0);
        }
        std::filesystem::create_directories(c.folder + "/plugins/platforms");
        std::filesystem::copy_file(BREVANT_PLANTED_PLUGIN, c.folder + "/plugins/platforms/libqxcb.so");
        AppRun run(*app, copy, with({}));
        EXPECT_EQ(run.ended(30s), 1);
        const auto said = run.output();
        EXPECT_TRUE(said.starts_with(prefix + c.refused + " must be owned by root")) << said;
        EXPECT_EQ(said.find("planted"), std::string::npos) << said;
    }
}

// An X resource names the cursor theme, any client of the display may set
// it, and libXcursor follows the name along its path: here to FIFOs of the
// owner's. The app names the system's theme itself, so it neither waits
// on them nor opens them.
TEST_F(InstalledProgram, AnXResourceChoosesNoCursorFile) {
    const auto& o = *owner;
    const std::vector<std::string> fifos = {o.fifo(o.home + "/theme/index.theme"),
                                            o.fifo(o.home + "/theme/cursors/left_ptr"),
                                            o.fifo(o.home + "/theme/cursors/default")};
    // Up from /usr/share/icons, the system's cursor folder.
    const auto set = run_program({"/usr/bin/xprop", "-root", "-f", "RESOURCE_MANAGER", "8s", "-set",
                                  "RESOURCE_MANAGER", "Xcursor.theme:\t../../.." + o.home + "/theme\n"},
                                 {"DISPLAY=" + x->display});
    ASSERT_EQ(set.status, 0) << set.output;
    AppRun run(*app, program, with({}));
    std::set<std::string> read;
    EXPECT_TRUE(shows_window(run, fifos, read));
    EXPECT_EQ(run.stopped(), 0);
    EXPECT_EQ(read, std::set<std::string>{});
}

// Started with no runtime folder (and no key folder of its own to keep
// one in), the app makes none where the owner's programs could reach it:
// Qt's own fallback is /tmp/runtime-<user>, which the owner's programs may
// have made first. The fixture's owner is a user of its own, so the
// fallback is no folder anybody else made, nor one left for the next run.
TEST_F(InstalledProgram, NoRuntimeFolderMakesNoneOfTheOwners) {
    const std::string fallback = "/tmp/runtime-" + app->owner;
    ASSERT_FALSE(std::filesystem::exists(fallback)) << "a runtime folder of the test's own owner before the test";
    std::vector<std::string> environment;
    for (const auto& entry : with({}))
        if (!entry.starts_with("XDG_RUNTIME_DIR=")) environment.push_back(entry);
    AppRun run(*app, program, environment);
    std::set<std::string> read;
    EXPECT_TRUE(shows_window(run, {}, read));
    EXPECT_EQ(run.stopped(), 0);
    EXPECT_FALSE(std::filesystem::exists(fallback)) << run.output();
    std::error_code ignored;
    std::filesystem::remove_all(fallback, ignored);
}

// An X display that takes connections and never answers them, on an
// abstract socket of a display number nobody uses.
class SilentDisplay {
public:
    SilentDisplay() {
        for (int number = 3000 + ::getpid() % 1000; fd_ < 0 && number < 5000; ++number) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
            name.copy(address.sun_path + 1, sizeof address.sun_path - 2);
            const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 && ::listen(fd, 8) == 0) {
                fd_ = fd;
                display = ":" + std::to_string(number);
            } else {
                ::close(fd);
            }
        }
    }
    SilentDisplay(const SilentDisplay&) = delete;
    SilentDisplay& operator=(const SilentDisplay&) = delete;
    ~SilentDisplay() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Whether a program connected (and now waits for an answer).
    bool connected() const {
        pollfd ready{fd_, POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1;
    }

    std::string display;

private:
    int fd_ = -1;
};

// Before its loop runs the app may wait on what the person's programs
// chose (a display that never answers, here): SIGTERM ends it there too,
// whatever mask or disposition its starter handed down.
TEST_F(InstalledProgram, SigtermEndsItBeforeItsLoopRuns) {
    SilentDisplay silent;
    ASSERT_FALSE(silent.display.empty());
    auto environment = with({});
    for (auto& entry : environment)
        if (entry.starts_with("DISPLAY=")) entry = "DISPLAY=" + silent.display;
    AppRun run(*app, program, environment);
    ASSERT_TRUE(relvo_mac::test::within(30s, [&] { return silent.connected(); })) << run.output();
    // Ended at once: 128 and the signal's number.
    EXPECT_EQ(run.stopped(), 128 + SIGTERM) << run.output();
}

// XSETTINGS as a settings manager publishes them (least significant byte
// first): each setting a string.
std::string xsettings(const std::vector<std::pair<std::string, std::string>>& strings, std::uint32_t serial) {
    std::string out;
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    const auto padded = [&](const std::string& text) {
        out += text;
        out.append((4 - text.size() % 4) % 4, '\0');
    };
    out += std::string("\0\0\0\0", 4);
    u32(serial);
    u32(static_cast<std::uint32_t>(strings.size()));
    for (const auto& [name, value] : strings) {
        out.push_back(1);  // a string
        out.push_back(0);
        out.push_back(static_cast<char>(name.size()));
        out.push_back(static_cast<char>(name.size() >> 8));
        padded(name);
        u32(serial);
        u32(static_cast<std::uint32_t>(value.size()));
        padded(value);
    }
    return out;
}

// A publication that claims 2^32 - 1 settings, its one setting a string of
// length -16: a reader that trusts both reads that one setting again and
// again, for minutes.
std::string endless_xsettings() {
    std::string out = xsettings({{"a", ""}}, 2);
    out.resize(out.size() - 4);  // the length, written again below
    for (int i = 0; i < 4; ++i) out[8 + i] = '\xff';
    out += std::string("\xf0\xff\xff\xff", 4);
    return out;
}

// A client of the display that is its settings manager: it owns
// _XSETTINGS_S0 and publishes on a window of its own.
class SettingsManager {
public:
    SettingsManager(const std::string& display, const std::string& settings)
        : connection_(xcb_connect(display.c_str(), nullptr)) {
        if (xcb_connection_has_error(connection_) != 0) return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        settings_ = atom("_XSETTINGS_SETTINGS");
        const xcb_atom_t selection = atom("_XSETTINGS_S0");
        publish(settings);
        xcb_set_selection_owner(connection_, window_, selection, XCB_CURRENT_TIME);
        xcb_client_message_event_t manager{};
        manager.response_type = XCB_CLIENT_MESSAGE;
        manager.format = 32;
        manager.window = screen->root;
        manager.type = atom("MANAGER");
        manager.data.data32[0] = XCB_CURRENT_TIME;
        manager.data.data32[1] = selection;
        manager.data.data32[2] = window_;
        char event[32] = {};
        std::memcpy(event, &manager, sizeof event);
        xcb_send_event(connection_, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, event);
        auto* owner = xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection), nullptr);
        owns = owner != nullptr && owner->owner == window_;
        std::free(owner);
    }
    SettingsManager(const SettingsManager&) = delete;
    SettingsManager& operator=(const SettingsManager&) = delete;
    ~SettingsManager() { xcb_disconnect(connection_); }

    // Every other client's requests wait until this connection ends.
    void grab() {
        xcb_grab_server(connection_);
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

    void publish(const std::string& settings) {
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, settings_, settings_, 8,
                            static_cast<std::uint32_t>(settings.size()), settings.data());
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

    bool owns = false;

private:
    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t out = reply != nullptr ? reply->atom : XCB_ATOM_NONE;
        std::free(reply);
        return out;
    }

    xcb_connection_t* connection_;
    xcb_window_t window_ = 0;
    xcb_atom_t settings_ = XCB_ATOM_NONE;
};

// What the process's main thread waits in now, as /proc tells it: the
// system call's number and its first arguments.
std::vector<std::string> main_thread_call(pid_t pid) {
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    std::vector<std::string> words;
    for (std::string word; words.size() < 4 && syscall >> word;) words.push_back(word);
    return words;
}

// Whether the main thread waits for the X server's answer: libxcb's wait
// is on Qt's thread that reads the connection (a futex), or, when no thread
// reads it, on the connection alone with no time limit (the loop polls
// more than one descriptor).
bool waits_for_the_x_server(pid_t pid) {
    const auto call = main_thread_call(pid);
    if (!call.empty() && call[0] == std::to_string(SYS_futex)) return true;
    return call.size() == 4 && call[0] == std::to_string(SYS_poll) && call[2] == "0x1" &&
           call[3] == "0xffffffff";
}

constexpr const char* kDeadlineLine = "brevant: quitting took too long, so Brevant ended at once.\n";

// The file-system group of every thread of the running app is the
// person's, and its effective group the app's: whatever file a library
// opens for it, on any thread, it opens as the person would, and the
// helper still knows it by its group.
TEST_F(InstalledProgram, EveryThreadReachesFilesAsThePerson) {
    AppRun run(*app, program, with({}));
    std::set<std::string> read;
    ASSERT_TRUE(shows_window(run, {}, read));
    std::size_t threads = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(run.pid) + "/task")) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (!line.starts_with("Gid:")) continue;
            std::istringstream ids(line.substr(4));
            gid_t real = 0, effective = 0, saved = 0, files = 0;
            ids >> real >> effective >> saved >> files;
            EXPECT_EQ(real, app->owner_gid) << task.path();
            EXPECT_EQ(effective, app->group_gid) << task.path();
            EXPECT_EQ(files, app->owner_gid) << task.path();
            ++threads;
        }
    }
    EXPECT_GT(threads, 1u);
    EXPECT_EQ(run.stopped(), 0) << run.output();
}

// Whatever holds the app's screen thread (any client of the display can:
// by grabbing the server while the app waits for an answer, or with a
// settings publication Qt reads for minutes), SIGTERM ends the app within
// its limit: the deadline starts in the signal's handler, not on the
// loop, and the exit status says the app was ended.
TEST_F(InstalledProgram, SigtermEndsItWhileItsScreenThreadIsHeld) {
    struct Case {
        const char* name;
        std::function<bool(SettingsManager&, AppRun&)> hold;
    };
    const std::vector<Case> cases = {
        // A client that grabs the server holds every other client's
        // requests; a change of the settings then has the app ask for them
        // and wait. (Had the loop seen the stop first, the app would wait
        // as it quits: Qt's X connection ends through the server.)
        {"waiting on the X server",
         [&](SettingsManager& manager, AppRun& run) {
             manager.grab();
             manager.publish(xsettings({{"Net/CursorBlink", "0"}}, 2));
             return relvo_mac::test::within(30s, [&] { return waits_for_the_x_server(run.pid); });
         }},
        {"busy reading settings",
         [&](SettingsManager& manager, AppRun& run) {
             manager.publish(endless_xsettings());
             // Busy: a second of the processor's time taken after the publication.
             const auto cpu = [&] {
                 std::ifstream stat("/proc/" + std::to_string(run.pid) + "/stat");
                 std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
                 std::istringstream after(text.substr(text.rfind(')') + 2));
                 std::string field;
                 long ticks = 0;
                 for (int i = 0; i < 12 && after >> field; ++i) ticks = std::atol(field.c_str());
                 return ticks;  // user time, in clock ticks
             };
             const long before = cpu();
             return relvo_mac::test::within(60s, [&] { return cpu() - before >= ::sysconf(_SC_CLK_TCK); });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsManager manager(x->display, xsettings({{"Gtk/CursorThemeName", "default"}}, 1));
        ASSERT_TRUE(manager.owns);
        AppRun run(*app, program, with({}));
        std::set<std::string> read;
        ASSERT_TRUE(shows_window(run, {}, read));
        ASSERT_TRUE(c.hold(manager, run)) << run.output();
        // The loop never sees the stop: the deadline ends the process.
        EXPECT_EQ(run.stopped(), 128 + SIGTERM);
        EXPECT_TRUE(run.output().ends_with(kDeadlineLine));
    }
}

// libxcb connects to a display's abstract name first. Where the display's
// server listens on its path alone, a program of the person's that took
// the abstract name gets the connection: the app finds it served by that
// program, not by the server the display's path leads to, and ends with
// the display message before it shows anything.
TEST_F(InstalledProgram, AProgramOnTheDisplaysAbstractNameGetsNoWindow) {
    AbstractRelay relay;
    ASSERT_TRUE(relay.listening);
    XServer path_only({relay.display, "-nolisten", "local"});
    ASSERT_EQ(path_only.display, relay.display);
    relay.start();
    auto environment = with({});
    for (auto& entry : environment)
        if (entry.starts_with("DISPLAY=")) entry = "DISPLAY=" + path_only.display;
    AppRun run(*app, program, environment);
    EXPECT_EQ(run.ended(30s), 1);
    EXPECT_GT(relay.connections.load(), 0);
    EXPECT_EQ(run.output(), "brevant: " + std::string(logind::kNotYourDisplay) + "\n");
}

}  // namespace
}  // namespace brevant
