// The main job end to end on the desktop world (scripts/desktop), with the
// programs as built and installed: the real app, started by the desktop
// user, installs its helper through pkexec (the helper's installer makes the
// app setgid to its group), the stand-in service manager runs the helper from
// the units it wrote, the person signs in to 1Password, scans the code with
// relvo-member as the phone, confirms the emoji with the password, and agents
// run the installed `op` look-alike. Every press is a keystroke into the
// app's windows. The fixture first cuts attempts short (no administrator,
// the app killed, the helper killed while pairing) and then pairs; the rows
// run in order against the same processes. Root only; skipped otherwise.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <deque>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "brevant_app/secure_envelope/secure_envelope.hpp"
#include "brevant_app/text/base64.hpp"
#include "crypto/bytes.hpp"
#include "desktop_person.hpp"
#include "processes.hpp"
#include "relvo_core/room/room.hpp"
#include "relvo_mac/panel/panel.hpp"
#include "relvo_mac/state/state.hpp"
#include "relvo_mac/store/store.hpp"
#include "world_left.hpp"

namespace e2e {
namespace {

const std::string kRead = "op://Private/Login/password";
const std::string kNeedsTouchId = "This Mac needs Touch ID in Brevant before your iPhone can approve.";
const std::string kNotSetUp = "Brevant isn't set up on this Mac yet. Open Brevant to finish.";
const std::string kDeclinedAtMac = "Declined at your Mac.";
const std::string kDeclinedByPhone = "Declined on 1 of your devices.";
const std::string kFirstProgress = "Waiting for your devices: 0 of 1 approved.";
const std::string kOpening = "Approved. Opening it.";
const std::string kServing = "relvo-helper: serving";
const std::string kDisarming = "relvo-helper: disarming";
const fs::path kHelperState = "/var/relvo";
const std::string kPolkitRule = "/etc/polkit-1/rules.d/10-brevant-world.rules";

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(std::time(nullptr));
}

// Where the saved state in the helper's state file stands, read under the
// store's lock as the helper reads it.
std::string saved_lifecycle() {
    const relvo_mac::store::Store store(kHelperState, "state");
    auto lock = store.lock();
    if (!lock) return "no lock: " + lock.error().to_string();
    auto bytes = store.open(relvo_mac::state::kReadLimit);
    if (!bytes) return "unreadable: " + bytes.error().to_string();
    if (!*bytes) return "no file";
    auto parts = relvo_mac::state::Parts::read((*bytes)->view());
    if (!parts) return "bad file";
    if (!parts->saved) return "no saved state";
    constexpr const char* kNames[] = {"an unfinished pairing", "joining", "a member"};
    return kNames[parts->saved->lifecycle.index()];
}

// How many times the helper logged that it armed.
std::size_t armed_lines(const DesktopPerson& person) {
    std::size_t n = 0;
    for (const auto& l : lines_of(person.helper_log()))
        if (l.starts_with("relvo-helper: armed with ") && l.ends_with(" secrets")) ++n;
    return n;
}

// An agent's `op` run on a thread of its own, its result taken when needed;
// ended, at the latest, with the row.
class Agent {
public:
    Agent(const DesktopPerson& person, std::vector<std::string> args)
        : thread_([this, &person, args = std::move(args)] {
              ran_ = person.agent(args, [this](std::string_view piece) {
                  std::lock_guard lock(mutex_);
                  err_.append(piece);
                  said_.notify_all();
              });
          }) {}
    ~Agent() {
        if (thread_.joinable()) thread_.join();
    }
    const Ran& result() {
        if (thread_.joinable()) thread_.join();
        return ran_;
    }
    // Waits at most `limit` for the first whole line on its error output.
    bool said_a_line(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return said_.wait_for(lock, limit, [&] { return err_.find('\n') != std::string::npos; });
    }

private:
    Ran ran_;
    std::mutex mutex_;
    std::condition_variable said_;
    std::string err_;
    std::thread thread_;
};

// What the fixture saw while it cut attempts short, for the rows to check.
struct Fixture {
    std::string setup_failure;
    // Install without an administrator.
    bool welcome_shot = false;
    bool welcome_again = false;
    bool failure_page_differs = false;
    bool nothing_installed_without_polkit = false;
    bool app_alive_after_failure = false;
    // The app killed on the account page and started again.
    pid_t installed_pid = -1;
    bool same_pid_after_handover = false;
    bool second_token_minted = false;
    pid_t helper_before_second = -1;
    pid_t helper_after_second = -1;
    // The pairing cut by the helper's crash.
    std::string first_link;
    std::string saved_before_cut;
    std::string saved_after_cut;
    Ran read_after_cut;
    std::string second_link;
};

struct World {
    relvo_mac::test::Folder scratch{"/var/tmp"};
    std::unique_ptr<DesktopPerson> person;
    App* app = nullptr;
    Fixture seen;
    // When the phone was asked, for its pace.
    std::deque<Clock::time_point> asks;
};

World* world = nullptr;

DesktopPerson::Paths paths() {
    return {BREVANT_SOURCE_DIR, BREVANT_BUILD_DIR, BREVANT_APP_REAPER, RELVO_MEMBER_PROGRAM};
}

// Whether pkexec lets the desktop user run the app's helper, as polkit now
// answers (it reads its rules again on a change, a moment later).
bool polkit_allows(const DesktopPerson& p) {
    const auto ran = run({"/usr/sbin/runuser", "-u", p.user(), "--", "/usr/bin/pkexec",
                          "/usr/local/lib/brevant/relvo-helper", "--version"});
    return ran.status != 127;
}

class MainJob : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) return;
        world = new World();
        auto& w = *world;
        auto& seen = w.seen;
        const auto fail = [&](const std::string& why) {
            seen.setup_failure = why;
            if (w.person) seen.setup_failure += "\n--- helper log\n" + w.person->helper_log();
        };
        ::chmod(w.scratch.path().c_str(), 0755);
        if (const auto why = e2e::take_the_machines_world(); !why.empty()) return fail(why);
        if (const auto why = enter_own_namespaces(); !why.empty()) return fail(why);
        w.person = std::make_unique<DesktopPerson>(paths(), fs::path(w.scratch.path()) / "world", "brevant-e2e");
        auto& p = *w.person;
        if (const auto up = p.up(); up.status != 0) return fail("the world didn't come up: " + up.err);

        // Install with no one to ask for an administrator's password: the
        // failure page, nothing installed, the app still there.
        auto* app = &p.start_app();
        if (app->pid() <= 0 || p.window(DesktopPerson::kSetupWindow).empty()) return fail("no setup window");
        const auto welcome = p.shot("00-welcome", DesktopPerson::kSetupWindow);
        seen.welcome_shot = !welcome.empty();
        // The welcome page as it stands still, without the keyboard.
        const std::string welcome_png = p.settled(DesktopPerson::kSetupWindow);
        const std::string away = kPolkitRule + ".off";
        if (::rename(kPolkitRule.c_str(), away.c_str()) != 0) return fail("the polkit rule can't be moved");
        if (!within(20s, [&] { return !polkit_allows(p); })) return fail("polkit still allows the helper");
        if (!p.press(DesktopPerson::kSetupWindow, "Return")) return fail("no Install to press");
        const auto failed = p.settled(DesktopPerson::kSetupWindow);
        p.shot("00-setup-failed", DesktopPerson::kSetupWindow);
        seen.failure_page_differs = !failed.empty() && failed != welcome_png;
        seen.nothing_installed_without_polkit =
            !fs::exists("/usr/local/libexec/relvo") && !fs::exists("/etc/pam.d/brevant");
        seen.app_alive_after_failure = app->running();
        if (::rename(away.c_str(), kPolkitRule.c_str()) != 0) return fail("the polkit rule can't be put back");
        if (!within(20s, [&] { return polkit_allows(p); })) return fail("polkit doesn't allow the helper again");

        // Try again (Return) installs; the app is cut (SIGKILL) on the
        // account page.
        const pid_t first_pid = app->pid();
        if (const auto why = p.install(*app); !why.empty()) return fail("the first install: " + why);
        seen.same_pid_after_handover = app->pid() == first_pid && app->running();
        const std::string first_token = p.minted();
        if (!p.account_page_shows()) return fail("no account page");
        app->kill(SIGKILL);

        // Started again: the welcome page; Install runs the installer
        // again, and the steps go on as the person's.
        app = &p.start_app();
        w.app = app;
        if (p.window(DesktopPerson::kSetupWindow).empty()) return fail("no setup window after the app's kill");
        p.shot("01-welcome", DesktopPerson::kSetupWindow);
        seen.welcome_again = p.settled(DesktopPerson::kSetupWindow) == welcome_png;
        seen.helper_before_second = p.helper_pid();
        if (const auto why = p.install(*app); !why.empty()) return fail("the second install: " + why);
        seen.second_token_minted = !p.minted().empty() && p.minted() != first_token;
        seen.helper_after_second = p.helper_pid();
        seen.installed_pid = app->pid();
        if (const auto why = p.add_account(); !why.empty()) return fail(why);

        // The first pairing, cut by the helper's crash while the emoji show.
        seen.first_link = p.pairing_link("04-pairing-code");
        if (seen.first_link.empty()) return fail("no pairing code");
        {
            auto& phone = p.phone(seen.first_link);
            if (!phone.line("emoji: ", 120s)) return fail("the phone showed no emoji: " + phone.text());
        }
        p.shot("05-emoji", DesktopPerson::kSetupWindow);
        seen.saved_before_cut = saved_lifecycle();
        const pid_t helper = p.helper_pid();
        if (helper <= 0) return fail("no helper pid");
        const auto serving = p.helper_count(kServing);
        ::kill(helper, SIGKILL);
        p.stop_phone();
        if (!p.helper_logs(kServing, serving + 1)) return fail("the helper didn't serve again");
        // The helper reads the state file on its group loop's thread: it may
        // say it serves before it gave the pairing up.
        within(20s, [] { return !fs::exists(kHelperState / "state"); });
        seen.saved_after_cut = saved_lifecycle();
        seen.read_after_cut = p.read();

        // A new code, another room; the phone, started again on its folder,
        // pairs with it.
        within(60s, [&] {
            seen.second_link = p.pairing_link("04-pairing-code-again", 5s);
            return !seen.second_link.empty() && seen.second_link != seen.first_link;
        });
        if (seen.second_link.empty() || seen.second_link == seen.first_link) return fail("no new pairing code");
        auto& phone = p.phone(seen.second_link);
        if (!phone.line("emoji: ", 120s)) return fail("the phone showed no emoji again: " + phone.text());
        if (const auto why = p.confirm_emoji(phone); !why.empty()) return fail(why);
        p.shot("06-paired", DesktopPerson::kSetupWindow);
        if (!p.press(DesktopPerson::kSetupWindow, "Return") || !p.gone(DesktopPerson::kSetupWindow))
            return fail("the setup window didn't close");
    }

    static void TearDownTestSuite() {
        if (world == nullptr) return;
        // The world taken down; its screenshots and logs are kept in the
        // build folder for a person to look at.
        if (world->person) {
            world->person->down();
            const fs::path kept = fs::path(BREVANT_BUILD_DIR) / "e2e" / "main_job";
            std::error_code ignored;
            fs::remove_all(kept, ignored);
            fs::create_directories(kept, ignored);
            fs::copy(world->person->dir(), kept, fs::copy_options::recursive, ignored);
        }
        delete world;
        world = nullptr;
    }

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the world installs into system folders and adds users";
        ASSERT_NE(world, nullptr);
        ASSERT_TRUE(world->seen.setup_failure.empty()) << world->seen.setup_failure;
    }

    DesktopPerson& p() { return *world->person; }
    Program& phone() { return *p().phone_program(); }
    const Fixture& seen() { return world->seen; }

    // The phone answers its next ask.
    void answer(bool yes, std::size_t asks_before) {
        ASSERT_TRUE(phone().reaches("ask: ", asks_before + 1, 60s)) << phone().text();
        phone().write(yes ? "y" : "n");
    }

    // Waits until the phone may be asked `more` times again: it takes at
    // most ten request asks a minute.
    static void pace(std::size_t more = 1) {
        auto& asks = world->asks;
        while (true) {
            while (!asks.empty() && Clock::now() - asks.front() > 61s) asks.pop_front();
            if (asks.size() + more <= 10) break;
            std::this_thread::sleep_until(asks.front() + 61s);
        }
        for (std::size_t i = 0; i < more; ++i) asks.push_back(Clock::now());
    }

    // The app started again once the helper is set up: it opens no window
    // but the password dialog to arm, and the helper arms after the
    // password.
    void arm_a_new_app() {
        const auto armed = armed_lines(p());
        world->app = &p().start_app();
        ASSERT_FALSE(p().window(DesktopPerson::kPamDialog, 60s).empty());
        EXPECT_FALSE(p().shows(DesktopPerson::kSetupWindow));
        ASSERT_TRUE(p().confirm_it_is_me());
        ASSERT_TRUE(within(30s, [&] { return armed_lines(p()) > armed; })) << p().helper_log();
    }

    // A read the phone approves; `while_open` runs before the phone is
    // asked to answer.
    void expect_approved_read(const std::string& why, const std::function<void()>& while_open = {}) {
        pace();
        const auto asks = phone().count("ask: ");
        Agent agent(p(), {"read", kRead});
        if (while_open) while_open();
        answer(true, asks);
        const auto& got = agent.result();
        EXPECT_EQ(got.status, 0) << why << ": " << got.err << "\n" << p().helper_log();
        EXPECT_EQ(got.out, DesktopPerson::kValue) << why;
    }
};

TEST_F(MainJob, SetupSurvivesNoAdministratorAndTheAppKilled) {
    EXPECT_TRUE(seen().welcome_shot);
    // Started again after its kill on the account page, the app shows the
    // welcome page it first showed ("Set up Brevant.").
    EXPECT_TRUE(seen().welcome_again);
    // Without polkit's consent the installer never ran and the page moved
    // off the welcome page (onto the failure page).
    EXPECT_TRUE(seen().failure_page_differs);
    EXPECT_TRUE(seen().nothing_installed_without_polkit);
    EXPECT_TRUE(seen().app_alive_after_failure);
    // The app replaced itself with its installed copy under the same pid.
    EXPECT_TRUE(seen().same_pid_after_handover);
    // Started again after its kill, Install ran the installer once more: a
    // new token, and the helper left as it was.
    EXPECT_TRUE(seen().second_token_minted);
    EXPECT_GT(seen().helper_before_second, 0);
    EXPECT_EQ(seen().helper_after_second, seen().helper_before_second);

    // The app's programs are setgid to the app's group; the desktop user
    // can't look into its own key folder.
    const struct group* app_group = ::getgrnam("_relvo-app");
    ASSERT_NE(app_group, nullptr);
    for (const char* program : {"brevant", "brevant-reader"}) {
        struct stat st{};
        ASSERT_EQ(::stat((std::string("/usr/local/lib/brevant/") + program).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << program;
        EXPECT_EQ(st.st_gid, app_group->gr_gid) << program;
        EXPECT_EQ(st.st_mode & 07777, 02755u) << program;
    }
    EXPECT_EQ(effective_gid(world->app->pid()), static_cast<long>(app_group->gr_gid));
    const auto peek = run({"/usr/sbin/runuser", "-u", p().user(), "--", "/bin/ls", p().key_folder()});
    EXPECT_NE(peek.status, 0);
    EXPECT_TRUE(peek.err.contains("Permission denied")) << peek.err;
    // The helper's approval key is the public key of the app's item.
    const auto item = nlohmann::json::parse(read_file(p().key_folder() + "/approval-key"), nullptr, false);
    ASSERT_TRUE(item.is_object() && item.contains("data"));
    const auto record = brevant_app::text::base64_decode(item["data"].get<std::string>());
    ASSERT_TRUE(record);
    const auto key = brevant_app::secure_envelope::WrappingKey::create(
        record->view(), brevant_app::secure_envelope::KeyPolicy::softwareForTesting);
    ASSERT_TRUE(key);
    const relvo_mac::store::Store helper_key(kHelperState, "approval-key");
    const auto filed = helper_key.open(relvo_mac::store::Limit{64, "bad approval key"});
    ASSERT_TRUE(filed && *filed);
    const auto app_public = key->public_key().compressed();
    EXPECT_EQ(crypto::to_hex((*filed)->view()), crypto::to_hex(app_public));
}

TEST_F(MainJob, APairingCutByTheHelpersCrashLeavesNothingAndTheNextPairs) {
    EXPECT_EQ(seen().saved_before_cut, "an unfinished pairing");
    EXPECT_EQ(seen().saved_after_cut, "no file");
    EXPECT_EQ(seen().read_after_cut.status, 1);
    EXPECT_EQ(seen().read_after_cut.err, kNotSetUp + "\n");
    EXPECT_TRUE(seen().first_link.starts_with("brevant://pair?room="));
    EXPECT_NE(seen().second_link, seen().first_link);

    // A member whose head is the phone's.
    const auto paired = phone().line("paired ", 1s);
    ASSERT_TRUE(paired) << phone().text();
    auto stored = relvo_mac::state::Stored::open(relvo_mac::store::Store(kHelperState, "state"), unix_now());
    ASSERT_TRUE(stored) << stored.error().to_string();
    const auto* member = std::get_if<relvo_mac::state::State>(&stored->form());
    ASSERT_NE(member, nullptr);
    const auto* lifecycle = std::get_if<relvo_core::saved::Member>(&member->saved().lifecycle);
    ASSERT_NE(lifecycle, nullptr);
    EXPECT_EQ(crypto::to_hex(lifecycle->membership.active), paired->substr(7));
    const auto relay = read_file(p().dir() / "relay.log");
    EXPECT_TRUE(relay.contains("relvo-relay: side-band 0x01 answered OK:room made")) << relay;
    EXPECT_TRUE(relay.contains("relvo-relay: side-band 0x02 answered OK:registered")) << relay;
}

TEST_F(MainJob, AnApprovedReadShowsTheRequestAndAsksThePhoneOnce) {
    pace();
    const auto asks = phone().count("ask: ");
    Agent agent(p(), {"read", kRead});
    EXPECT_FALSE(p().window(DesktopPerson::kRequestWindow, 60s).empty());
    p().shot("09-request", DesktopPerson::kRequestWindow);
    answer(true, asks);
    const auto& got = agent.result();
    EXPECT_EQ(got.status, 0) << got.err << p().helper_log();
    EXPECT_EQ(got.out, DesktopPerson::kValue);
    const auto lines = lines_of(got.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), kFirstProgress);
    EXPECT_EQ(lines.back(), kOpening);
    EXPECT_EQ(phone().count("ask: "), asks + 1);
    const auto ask = phone().line("ask: ", 1s, 0);
    ASSERT_TRUE(ask);
    EXPECT_NE(ask->find(DesktopPerson::kAgentOp), std::string::npos) << *ask;
    EXPECT_TRUE(ask->ends_with(" read " + kRead)) << *ask;
    EXPECT_TRUE(p().gone(DesktopPerson::kRequestWindow, 2s));
}

TEST_F(MainJob, ReadsDeclinedAtTheMacAndByThePhone) {
    {
        pace();
        const auto asks = phone().count("ask: ");
        const auto answers = phone().count("approved") + phone().count("declined");
        Agent agent(p(), {"item", "get", "Login", "--fields", "username", "--vault", "Private"});
        ASSERT_FALSE(p().window(DesktopPerson::kRequestWindow, 60s).empty());
        ASSERT_TRUE(phone().reaches("ask: ", asks + 1, 60s)) << phone().text();
        // Return is the window's "Decline"; the password confirms it.
        ASSERT_TRUE(p().press(DesktopPerson::kRequestWindow, "Return"));
        ASSERT_FALSE(p().window(DesktopPerson::kPamDialog, 30s).empty());
        p().shot("10-decline-prompt", DesktopPerson::kPamDialog);
        ASSERT_TRUE(p().confirm_it_is_me());
        const auto& got = agent.result();
        EXPECT_EQ(got.status, 1) << got.err;
        EXPECT_EQ(got.out, "");
        ASSERT_FALSE(lines_of(got.err).empty());
        EXPECT_EQ(lines_of(got.err).back(), kDeclinedAtMac);
        EXPECT_TRUE(p().gone(DesktopPerson::kRequestWindow, 2s));
        // The phone's ask stayed unanswered.
        EXPECT_EQ(phone().count("approved") + phone().count("declined"), answers);
    }
    {
        pace();
        const auto asks = phone().count("ask: ");
        Agent agent(p(), {"read", kRead});
        answer(false, asks);
        const auto& got = agent.result();
        EXPECT_EQ(got.status, 1) << got.err;
        EXPECT_EQ(got.out, "");
        ASSERT_FALSE(lines_of(got.err).empty());
        EXPECT_EQ(lines_of(got.err).back(), kDeclinedByPhone);
    }
}

// The devices from the icon's panel, then Ctrl+Q there: the app ends with
// status 0 and the helper disarms; started again it opens no window, asks to
// arm, and the next read is approved.
TEST_F(MainJob, QuittingDisarmsUntilTheAppArmsAgain) {
    // The last read's window is gone before the person opens the panel.
    ASSERT_TRUE(p().gone(DesktopPerson::kRequestWindow, 30s));
    ASSERT_TRUE(p().click_tray());
    p().shot("07-menu");
    ASSERT_TRUE(p().press("Return"));
    ASSERT_FALSE(p().window(DesktopPerson::kDevicesWindow, 30s).empty());
    p().shot("08-devices", DesktopPerson::kDevicesWindow);

    const auto disarming = p().helper_count(kDisarming);
    ASSERT_TRUE(p().click_tray());
    ASSERT_TRUE(p().press("ctrl+q"));
    EXPECT_EQ(world->app->ended(30s), "0");
    EXPECT_TRUE(p().helper_logs(kDisarming, disarming + 1, 30s)) << p().helper_log();
    const auto refused = p().read();
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, kNeedsTouchId + "\n");

    arm_a_new_app();
    EXPECT_FALSE(p().shows(DesktopPerson::kSetupWindow));
    expect_approved_read("after arming again");
}

// The app killed while armed: the helper disarms within its 30 s without an
// app; started again, the app arms and a read is approved.
TEST_F(MainJob, TheAppKilledWhileArmedDisarmsTheHelper) {
    const auto disarming = p().helper_count(kDisarming);
    world->app->kill(SIGKILL);
    EXPECT_TRUE(p().helper_logs(kDisarming, disarming + 1, 35s)) << p().helper_log();
    arm_a_new_app();
    expect_approved_read("after the app's kill");
}

// The whole reply to bytes sent on one connection to a Unix socket, by a
// program of the desktop user's: everything the other side wrote before it
// closed. The program is started inside the world, as the person's
// programs are, so that the helper finds the file it runs at its path there
// (this test process entered the world's namespaces after it started).
std::string exchange(const std::string& user, const fs::path& socket, const std::string& bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string sent;
    for (const unsigned char c : bytes) {
        sent.push_back(hex[c >> 4]);
        sent.push_back(hex[c & 15]);
    }
    const auto ran = run({"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", "/usr/bin/python3",
                          "-c", R"(
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
try:
    s.connect(sys.argv[1])
except OSError:
    sys.exit(3)
s.settimeout(20)
try:
    s.sendall(bytes.fromhex(sys.argv[2]))
except OSError:
    pass
got = b""
try:
    while True:
        piece = s.recv(4096)
        if not piece:
            break
        got += piece
except OSError:
    pass
sys.stdout.write(got.hex())
)",
                          socket.string(), sent});
    if (ran.status != 0) return "(no connection)";
    std::string got;
    for (std::size_t i = 0; i + 1 < ran.out.size(); i += 2)
        got.push_back(static_cast<char>(std::stoi(ran.out.substr(i, 2), nullptr, 16)));
    return got;
}

std::string u32_be(std::size_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// A helper frame on a stream: its length, the kind, then each field behind
// its length.
std::string frame(std::uint8_t kind, const std::vector<std::string>& fields) {
    std::string body(1, static_cast<char>(kind));
    for (const auto& f : fields) body += u32_be(f.size()) + f;
    return u32_be(body.size()) + body;
}

TEST_F(MainJob, BadInputOnEverySocketLeavesTheHelperServing) {
    const pid_t pid = p().helper_pid();
    ASSERT_GT(pid, 0);
    const auto send = [&](const fs::path& socket, const std::string& bytes) {
        return exchange(p().user(), socket, bytes);
    };
    const auto armed = armed_lines(p());

    // The agent socket: a request length of 0xFFFFFFFF.
    const std::string too_large = "bad request: frame too large";
    EXPECT_EQ(send("/run/relvo.sock", "\xFF\xFF\xFF\xFF"), u32_be(too_large.size() + 1) + "\x01" + too_large);
    // The setup socket: a hello that is none.
    EXPECT_EQ(send("/run/relvo-setup.sock", u32_be(5) + "hello"),
              frame(0x86, {"This setup has expired. Open setup in Brevant again."}));
    // The panel socket: three stray bytes from another program end that
    // connection only.
    EXPECT_EQ(send("/run/relvo-panel.sock", "\x10\x10\x10"), "");
    // The reader socket: garbage, and the connection is cut.
    EXPECT_EQ(send("/run/relvo-reader.sock", u32_be(4) + "junk"), "");

    // The relay: a signer authentication for the group's room whose
    // signature is forged is closed with 1008.
    auto stored = relvo_mac::state::Stored::open(relvo_mac::store::Store(kHelperState, "state"), unix_now());
    ASSERT_TRUE(stored);
    const auto* member = std::get_if<relvo_mac::state::State>(&stored->form());
    ASSERT_NE(member, nullptr);
    auto auth = relvo_core::room::signer_auth(member->room().key(), member->room(), unix_now());
    auth.back() ^= 0x01;
    const auto forged = run({"/usr/bin/python3", "-c", R"(
import asyncio, ssl, sys, websockets
async def main():
    context = ssl.create_default_context(cafile=sys.argv[2])
    async with websockets.connect(sys.argv[1], ssl=context) as ws:
        await ws.send(bytes.fromhex(sys.argv[3]))
        try:
            await asyncio.wait_for(ws.recv(), 20)
            print("no close")
        except websockets.ConnectionClosed as closed:
            rcvd = getattr(closed, "rcvd", None)
            print(rcvd.code if rcvd else getattr(closed, "code", "none"))
asyncio.run(main())
)",
                             "wss://localhost:8443/v3/room/" + member->room().id_hex() + "?role=signer",
                             p().env("RELAY_CA"), crypto::to_hex(auth)});
    EXPECT_EQ(forged.out, "1008\n") << forged.err;

    // The app's session went on: no new arming, no prompt, and the next read
    // is approved.
    expect_approved_read("after bad input on every socket");
    EXPECT_EQ(armed_lines(p()), armed);
    EXPECT_FALSE(p().shows(DesktopPerson::kPamDialog));
    EXPECT_EQ(p().helper_pid(), pid);
}

// The id of the key the armed secrets in the helper's state file are sealed
// to, read under the store's lock.
std::string sealed_to() {
    const relvo_mac::store::Store store(kHelperState, "state");
    auto lock = store.lock();
    if (!lock) return "no lock: " + lock.error().to_string();
    auto bytes = store.open(relvo_mac::state::kReadLimit);
    if (!bytes || !*bytes) return "no file";
    auto parts = relvo_mac::state::Parts::read((*bytes)->view());
    if (!parts || !parts->keys) return "no keys";
    return crypto::to_hex(parts->keys->sealed_to);
}

// The sockets a process holds ("socket:[INODE]").
std::set<std::string> sockets_of(pid_t pid) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const auto target = fs::read_symlink(e.path(), ec).string();
        if (target.starts_with("socket:")) out.insert(target);
    }
    return out;
}

// An X display that takes connections and never answers them: the app
// started on it waits in its own program, before it reaches for the
// helper, until it is stopped. Its socket is abstract, in the
// test's own network namespace, as the X server's is.
class SilentDisplay {
public:
    explicit SilentDisplay(int number) : number_(number) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), length) != 0 || ::listen(fd_, 8) != 0) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
        }
    }
    ~SilentDisplay() {
        for (int fd : taken_) ::close(fd);
        if (fd_ >= 0) ::close(fd_);
    }
    SilentDisplay(const SilentDisplay&) = delete;
    SilentDisplay& operator=(const SilentDisplay&) = delete;

    bool listening() const { return fd_ >= 0; }
    std::string name() const { return ":" + std::to_string(number_); }
    // Waits at most `limit` for the next program to connect; that program
    // then waits for ever on the connection kept here.
    bool connected(std::chrono::milliseconds limit) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return false;
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return false;
        taken_.push_back(fd);
        return true;
    }

private:
    int number_;
    int fd_ = -1;
    std::vector<int> taken_;
};

// Programs of the owner's that pose as the app against the armed helper,
// and the app itself started a second time. The second app says so and
// never connects to the helper; every other is refused as it connects, so it hears nothing; the
// helper re-keys nothing, the armed secrets stay sealed to the app's key,
// and the app's own session goes on without asking to arm again.
TEST_F(MainJob, NoOtherProgramOfTheOwnersPassesAsTheApp) {
    // A write to a program that the helper already left ends on EPIPE, not
    // on a signal.
    ::signal(SIGPIPE, SIG_IGN);
    const fs::path installed_app = "/usr/local/lib/brevant/brevant";
    const std::string own_display = p().env("DISPLAY");
    SilentDisplay display(own_display == ":97" ? 98 : 97);
    ASSERT_TRUE(display.listening()) << std::strerror(errno);

    // A folder of the desktop user's for the preloaded library's marker.
    const fs::path work = p().dir() / "impostor";
    fs::create_directories(work);
    const struct passwd* pw = ::getpwnam(p().user().c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::chown(work.c_str(), pw->pw_uid, pw->pw_gid), 0);
    const fs::path marker = work / "preloaded";
    // The impostor and the library are run from the user's folder: the
    // build tree needn't be open to the desktop user.
    const auto copied = [&](const fs::path& from) {
        const fs::path to = work / from.filename();
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
        return to;
    };
    const fs::path peer = copied(RELVO_MAC_TEST_PEER);
    // The library preloaded, and where it marks that it ran. A sanitizer
    // build's program stops at once when a library is preloaded ahead of
    // the sanitizer's runtime, unless it is told to go on.
    std::vector<std::string> preloaded = {"LD_PRELOAD=" + copied(BREVANT_PRELOAD_MARKER).string(),
                                          "BREVANT_MARKER=" + marker.string()};
#if defined(__SANITIZE_ADDRESS__)
    preloaded.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
#endif

    // A program run as the desktop user, with only the environment given.
    const auto as_user = [&](std::vector<std::string> argv, const std::vector<std::string>& env) {
        std::vector<std::string> full{"/usr/bin/setpriv", "--reuid=" + p().user(), "--regid=" + p().user(),
                                      "--init-groups", "/usr/bin/env", "-i", "HOME=" + work.string(),
                                      "DISPLAY=" + display.name()};
        full.insert(full.end(), env.begin(), env.end());
        full.insert(full.end(), argv.begin(), argv.end());
        return full;
    };
    // The helper's log hears of refused peers through its throttle: the
    // first of a uid in a minute by its pid, the rest of that minute as a
    // count. That the impostor was refused unheard is what it got (below);
    // the log shows the desktop user's programs were refused as not the app.
    const std::string refused = "relvo-helper: refused a peer that isn't the app (pid ";
    const auto refused_pid = [&](pid_t) {
        const std::string uid = ", uid " + std::to_string(p().uid()) + ",";
        return within(20s, [&] {
            for (const auto& line : lines_of(p().helper_log()))
                if (line.starts_with(refused) && line.contains(uid)) return true;
            return false;
        });
    };
    const auto exe = [](pid_t pid) {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    };
    // Hello, arming with a key of its own, and asking to unseal, as the app
    // would speak first.
    const std::string posing = frame(relvo_mac::panel::kHello, {}) +
                               frame(relvo_mac::panel::kArm, {std::string(65, '\x04')}) +
                               frame(relvo_mac::panel::kUnseal, {});
    // The impostor says it; the helper refused it as it connected, so it
    // ends (every copy of its connection closed) and got no byte: its
    // output is only what it said itself.
    const auto refused_unheard = [&](Program& impostor, const std::string& said = "") {
        impostor.write(posing);
        EXPECT_TRUE(refused_pid(impostor.pid())) << p().helper_log();
        EXPECT_TRUE(impostor.closed(20s));
        EXPECT_EQ(impostor.text(), said);
    };
    // What the installed app says when the person's app already runs, and
    // when its display isn't the person's.
    const std::string already_running = "brevant: Brevant is already running: its icon is in the menu bar.\n";
    const std::string not_persons =
        "brevant: This display isn't your desktop's: Brevant starts only on the display you're logged in at.\n";
    const auto connect_as_user = [&](const std::vector<std::string>& env) {
        return as_user({peer.string(), "connect", "/run/relvo-panel.sock"}, env);
    };

    struct Row {
        const char* name;
        std::function<void()> pose;
    };
    const std::vector<Row> rows = {
        {"another program of the owner's speaking the app's words",
         [&] {
             Program impostor(connect_as_user({}), true);
             refused_unheard(impostor);
         }},
        {"the app started again, on a display of the starter's choosing",
         [&] {
             // A display that isn't the person's: the app ends before it
             // takes the one place an app may run, says a word to the helper
             // or opens the display. The person's app keeps its connection.
             const auto sockets = sockets_of(world->app->pid());
             Program again(as_user({installed_app.string()}, {}), false);
             EXPECT_TRUE(again.closed(30s));
             EXPECT_EQ(again.wait(), 1);
             EXPECT_EQ(again.text(), not_persons);
             EXPECT_FALSE(display.connected(0s));
             // On the person's own display the person's app holds that
             // place: the second says so, in a window too, and SIGTERM ends
             // it at once while that window waits for the person (its
             // loop never watched for stops: ended, 128 and the signal).
             Program on_own(as_user({installed_app.string()}, {"DISPLAY=" + own_display}), false);
             // The place is taken once Qt has connected, so Qt's own
             // warnings may come before the line (the starter here gives
             // no runtime folder): the line stands whole on a line of its own.
             const auto says_running = [&] {
                 const auto text = on_own.text();
                 return text.starts_with(already_running) || text.contains("\n" + already_running);
             };
             EXPECT_TRUE(within(30s, says_running)) << on_own.text();
             EXPECT_EQ(on_own.stop(), 128 + SIGTERM);
             EXPECT_TRUE(says_running()) << on_own.text();
             // A displaced app would find its connection ended and come
             // back on a new one a second later.
             std::this_thread::sleep_for(3s);
             EXPECT_TRUE(world->app->running());
             EXPECT_EQ(sockets_of(world->app->pid()), sockets);
         }},
        {"a library preloaded into the app",
         [&] {
             // The installed app, as the desktop user, with the library
             // preloaded: the loader ignores it in a setgid program, which
             // says the person's app runs...
             Program app(as_user({installed_app.string()}, preloaded), false);
             EXPECT_TRUE(app.closed(30s));
             EXPECT_EQ(app.text(), not_persons);
             EXPECT_FALSE(fs::exists(marker));
             // ...and runs it in any other program, which the helper refuses.
             Program impostor(connect_as_user(preloaded), true);
             refused_unheard(impostor);
             EXPECT_TRUE(fs::exists(marker));
         }},
        {"a program that connects, then runs the app in the connecting process",
         [&] {
             Program impostor(as_user({peer.string(), "connect-then-run", "/run/relvo-panel.sock",
                                       installed_app.string()},
                                      {}),
                              true);
             // The connecting process becomes the app, setgid to its group,
             // which ends as the person's app runs (its output goes nowhere);
             // the connection's copy, in its child, says what the app would.
             refused_unheard(impostor);
         }},
        {"the reader the app starts for a read offered at the Mac",
         [&] {
             expect_approved_read("while the reader runs", [&] {
                 // The reader runs the person's slow `op` (so it is well into
                 // its own program, its close-on-exec descriptors gone) while
                 // the read stays open.
                 const fs::path reader_program = installed_app.parent_path() / "brevant-reader";
                 pid_t reader = -1;
                 EXPECT_TRUE(within(60s, [&] {
                     for (const pid_t child : children_of(world->app->pid()))
                         if (exe(child) == reader_program && !children_of(child).empty()) reader = child;
                     return reader > 0;
                 })) << p().app_log();
                 if (reader > 0) {
                     // No socket of the app's (its panel connection, its display)
                     // is the reader's.
                     const auto app_sockets = sockets_of(world->app->pid());
                     ASSERT_FALSE(app_sockets.empty());
                     for (const auto& socket : sockets_of(reader))
                         EXPECT_FALSE(app_sockets.contains(socket)) << socket;
                 }
             });
         }},
    };

    const auto sealed = sealed_to();
    ASSERT_EQ(sealed.size(), 64u) << sealed;
    const auto armed = armed_lines(p());
    const pid_t helper = p().helper_pid();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto rekeyed = p().helper_count("relvo-helper: re-keyed");
        row.pose();
        EXPECT_EQ(p().helper_count("relvo-helper: re-keyed"), rekeyed);
        EXPECT_EQ(sealed_to(), sealed);
    }

    // The app's session went on: no new arming, no prompt, and a read is
    // approved.
    expect_approved_read("after the impostors");
    EXPECT_EQ(armed_lines(p()), armed);
    EXPECT_FALSE(p().shows(DesktopPerson::kPamDialog));
    EXPECT_EQ(sealed_to(), sealed);
    EXPECT_EQ(p().helper_pid(), helper);
}

// A listener on the panel socket's path whose listen() ran as uid 65534:
// bound by root, then nobody's. It tells how many bytes each connection
// brought before it ended (or 10 s passed).
const char* const kNotOurHelper = R"(
import os, socket, sys
path = sys.argv[1]
os.unlink(path)
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(path)
os.chmod(path, 0o666)
os.setgroups([])
os.setgid(65534)
os.setuid(65534)
s.listen(8)
print("listening", flush=True)
while True:
    c, _ = s.accept()
    c.settimeout(10)
    got = 0
    try:
        while True:
            data = c.recv(4096)
            if not data:
                break
            got += len(data)
    except socket.timeout:
        pass
    print("got %d bytes" % got, flush=True)
    c.close()
)";

TEST_F(MainJob, AHelperThatIsntOursGetsNothingFromTheApp) {
    world->app->kill(SIGTERM);
    EXPECT_EQ(world->app->ended(30s), "0");
    const pid_t helper = p().helper_pid();
    Program impostor({"/usr/bin/python3", "-c", kNotOurHelper, "/run/relvo-panel.sock"}, false);
    ASSERT_TRUE(impostor.line("listening", 20s)) << impostor.text();

    // The app started now finds it: it sends it nothing, and "Your
    // devices" says this isn't the helper it installed.
    world->app = &p().start_app();
    ASSERT_TRUE(impostor.line("got ", 60s)) << impostor.text();
    ASSERT_TRUE(p().click_tray());
    p().shot("11-panel-not-our-helper");
    ASSERT_TRUE(p().press("Return"));
    ASSERT_FALSE(p().window(DesktopPerson::kDevicesWindow, 30s).empty());
    p().shot("11-not-our-helper", DesktopPerson::kDevicesWindow);
    EXPECT_FALSE(p().shows(DesktopPerson::kPamDialog));
    for (const auto& line : impostor.lines()) {
        if (line.starts_with("got ")) {
            EXPECT_EQ(line, "got 0 bytes");
        }
    }
    // The helper still serves its other sockets.
    const auto refused = p().read();
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, kNeedsTouchId + "\n");
    EXPECT_EQ(p().helper_pid(), helper);

    // The service started again takes its socket back; the app started
    // again arms and a read is approved.
    impostor.stop(SIGKILL);
    world->app->kill(SIGTERM);
    EXPECT_EQ(world->app->ended(30s), "0");
    const std::vector<std::string> units{"relvo-listener.socket", "relvo-setup.socket", "relvo-panel.socket",
                                         "relvo-reader.socket", "relvo-helper.service"};
    auto disable = std::vector<std::string>{"/usr/bin/systemctl", "disable", "--now"};
    auto enable = std::vector<std::string>{"/usr/bin/systemctl", "enable", "--now"};
    disable.insert(disable.end(), units.begin(), units.end());
    enable.insert(enable.end(), units.begin(), units.end());
    const auto serving = p().helper_count(kServing);
    ASSERT_EQ(run(disable).status, 0);
    const auto enabled = run(enable);
    ASSERT_EQ(enabled.status, 0) << enabled.err;
    ASSERT_TRUE(p().helper_logs(kServing, serving + 1)) << p().helper_log();
    arm_a_new_app();
    expect_approved_read("after the service started again");
}

TEST_F(MainJob, TwoAgentsTogetherBothGetTheirValues) {
    pace(2);
    const auto asks = phone().count("ask: ");
    Agent first(p(), {"read", kRead});
    Agent second(p(), {"read", kRead});
    // The phone takes one question at a time.
    answer(true, asks);
    answer(true, asks + 1);
    EXPECT_EQ(first.result().status, 0) << first.result().err;
    EXPECT_EQ(first.result().out, DesktopPerson::kValue);
    EXPECT_EQ(second.result().status, 0) << second.result().err;
    EXPECT_EQ(second.result().out, DesktopPerson::kValue);
}

// The phone ended and started again on its folder: the same member at once,
// without a pairing.
TEST_F(MainJob, ThePhoneStartsAgainFromItsFolder) {
    const auto paired = phone().line("paired ", 1s);
    ASSERT_TRUE(paired);
    EXPECT_EQ(phone().stop(), 0) << phone().text();
    p().phone_again();
    const auto again = phone().line("paired ", 30s);
    ASSERT_TRUE(again) << phone().text();
    EXPECT_EQ(*again, *paired);
    expect_approved_read("from the phone started again");
    EXPECT_EQ(phone().count("emoji: "), 0u);
}

// The helper killed at seeded moments while reads run: a cut read ends with
// status 2 and nothing on its output; after each restart the app reconnects,
// asks to arm, and after the password the next read is approved.
TEST_F(MainJob, KilledWhileReadingTheHelperComesBackWhole) {
    const char* seed_text = std::getenv("BREVANT_TEST_SEED");
    const unsigned seed = seed_text != nullptr ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : 0;
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> moment(0, 2500);
    for (int round = 0; round < 20; ++round) {
        const int after = moment(random);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) + ", killed after " +
                     std::to_string(after) + " ms");
        const auto serving = p().helper_count(kServing);
        const pid_t pid = p().helper_pid();
        ASSERT_GT(pid, 0);
        pace();
        const auto asks = phone().count("ask: ");
        Agent agent(p(), {"read", kRead});
        // The moment counts from the read's first line, once this helper has
        // taken it. Killed before that, it could leave the agent's
        // connection waiting on the socket for the helper started again,
        // which isn't armed yet: no read cut short, but one that waits for
        // the person at the Mac.
        ASSERT_TRUE(agent.said_a_line(60s)) << p().helper_log();
        // The phone says yes whenever it is asked before the kill.
        std::this_thread::sleep_for(std::chrono::milliseconds(after));
        if (phone().count("ask: ") > asks) phone().write("y");
        ::kill(pid, SIGKILL);
        const auto& cut = agent.result();
        if (cut.status == 0) {
            EXPECT_EQ(cut.out, DesktopPerson::kValue);
        } else {
            EXPECT_EQ(cut.status, 2) << cut.err << "\n" << p().helper_log();
            EXPECT_EQ(cut.out, "");
        }
        ASSERT_TRUE(p().helper_logs(kServing, serving + 1, 30s)) << p().helper_log();
        ASSERT_FALSE(p().window(DesktopPerson::kPamDialog, 30s).empty()) << "the app didn't reconnect and ask";
        const auto armed = armed_lines(p());
        ASSERT_TRUE(p().confirm_it_is_me());
        ASSERT_TRUE(within(30s, [&] { return armed_lines(p()) > armed; })) << p().helper_log();
        expect_approved_read("after the restart");
    }
}

}  // namespace
}  // namespace e2e
