// The main job end to end, with the programs as built: relvo-relay on
// loopback TLS with a test CA; relvo-helper installed with the stand-in
// `op` in a folder only root can change, started again whenever it ends
// (as its unit's Restart=always does); relvo-app-sim as the app on the
// helper's setup and panel sockets; relvo-member as the person's phone; and
// relvo-op as the agents. One fixture pairs the Mac and the phone (after a
// first pairing that the helper's crash cut short); the rows then run in
// order against the same processes. Every process started here is ended by
// its pid. Needs root: the helper runs only from a folder owned by root.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <thread>

#include "crypto/bytes.hpp"
#include "crypto/sha256.hpp"
#include "programs.hpp"
#include "relvo_core/room/room.hpp"
#include "relvo_mac/install/install.hpp"
#include "relvo_mac/state/state.hpp"
#include "relvo_mac/store/store.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const std::string kValue = "s3cret-value";
const std::string kRead = "op://Private/Login/password";
const std::string kPassword = "correct horse battery staple";
const std::string kNeedsTouchId = "This Mac needs Touch ID in Brevant before your iPhone can approve.";
const std::string kDeclined = "Declined on 1 of your devices.";
const std::string kFirstProgress = "Waiting for your devices: 0 of 1 approved.";
const std::string kOpening = "Approved. Opening it.";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

std::string sha256_hex(const fs::path& path) {
    return crypto::to_hex(crypto::sha256(read_file(path)));
}

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(std::time(nullptr));
}

// Where the saved state in the helper's state file stands, read under the
// store's lock as the helper reads it, without load's changes.
std::string saved_lifecycle(const fs::path& folder) {
    const relvo_mac::store::Store store(folder, "state");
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

// The id of the key the armed secrets in the helper's state file are sealed
// to, read under the store's lock.
std::string sealed_to(const fs::path& folder) {
    const relvo_mac::store::Store store(folder, "state");
    auto lock = store.lock();
    if (!lock) return "no lock: " + lock.error().to_string();
    auto bytes = store.open(relvo_mac::state::kReadLimit);
    if (!bytes || !*bytes) return "no file";
    auto parts = relvo_mac::state::Parts::read((*bytes)->view());
    if (!parts || !parts->keys) return "no keys";
    return crypto::to_hex(parts->keys->sealed_to);
}

// The names in a process's descriptor folder, in order.
std::vector<std::string> descriptors(pid_t pid) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Whether the process is sleeping (state S in /proc/PID/stat).
bool asleep(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

// What the pairing cut short by the helper's crash left, around the kill.
struct Interrupted {
    std::string saved_before;
    Ran read_before;
    bool file_after = true;
    std::string form_after;
    Ran read_after;
};

// Everything the rows share: the folders, the programs and what pairing
// printed.
struct World {
    fs::path work;     // scratch: CA, sockets, keys, 1Password's data
    fs::path install;  // root-only: helper, op, signatures, state, the app
    // The app's group, made for this run, and the app-sim installed setgid
    // to it in the app's folder, as the installer leaves the app.
    std::string group;
    fs::path app_program;
    fs::path state;
    fs::path member_state;  // the phone's folder
    std::string relay_url;
    std::unique_ptr<Program> relay;
    std::unique_ptr<Program> app;
    // The phone, started again by a row while the person watches it.
    std::mutex member_mutex;
    std::unique_ptr<Program> member;
    std::size_t member_starts = 0;
    std::vector<std::string> member_argv;
    Interrupted interrupted;

    // The helper, started again whenever it ends.
    std::mutex helpers_mutex;
    std::vector<std::unique_ptr<Program>> helpers;
    std::atomic<pid_t> helper_pid{-1};
    std::atomic<bool> stopping{false};
    std::thread supervisor;

    // The phone's person: answers each ask as told, approve unless told
    // otherwise; remembers when each ask came, for the phone's limit of ten
    // request asks a minute.
    std::atomic<bool> approve{true};
    std::thread person;
    std::mutex asks_mutex;
    std::deque<Clock::time_point> asks;

    std::vector<std::string> env;

    std::vector<std::string> helper_argv() const {
        return {(install / "relvo-helper").string(), "serve", "--allow-uid", std::to_string(::getuid()), "--op",
                (install / "op").string(), "--signatures", (install / "signatures").string(), "--state",
                state.string(), "--socket", (work / "relvo.sock").string(), "--setup-socket",
                (work / "setup.sock").string(), "--panel-socket", (work / "panel.sock").string(),
                "--reader-socket", (work / "reader.sock").string(), "--relay", relay_url, "--relay-ca",
                (work / "ca" / "ca.pem").string(), "--app-group", group};
    }

    // Every start's output, in order.
    std::string helper_log() {
        std::lock_guard lock(helpers_mutex);
        std::string all;
        for (const auto& h : helpers) all += h->text();
        return all;
    }
    std::size_t helper_count(const std::string& line) {
        std::size_t n = 0;
        for (const auto& l : lines_of(helper_log()))
            if (l == line) ++n;
        return n;
    }
    bool helper_reaches(const std::string& line, std::size_t n, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (helper_count(line) < n) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    void start_helpers() {
        supervisor = std::thread([this] {
            while (!stopping) {
                auto program = std::make_unique<Program>(helper_argv(), false, env);
                Program* p = program.get();
                {
                    std::lock_guard lock(helpers_mutex);
                    helpers.push_back(std::move(program));
                }
                helper_pid = p->pid();
                p->wait();
                helper_pid = -1;
                if (!stopping) std::this_thread::sleep_for(200ms);
            }
        });
    }

    std::vector<std::string> phone_argv(const std::string& link) const {
        return {RELVO_MEMBER_PROGRAM, "pair", link, "--relay", relay_url, "--relay-ca",
                (work / "ca" / "ca.pem").string(), "--name", "Test iPhone", "--password-file",
                (work / "password").string(), "--state", member_state.string(), "--ask"};
    }
    std::unique_ptr<Program> panel_app() const {
        return std::make_unique<Program>(
            std::vector<std::string>{app_program.string(), "panel", "--socket", (work / "panel.sock").string(),
                                     "--arming-key", (work / "arming.key").string(), "--approval-key",
                                     (work / "approval.key").string(), "--pair", "Test Mac"},
            true, env);
    }

    void start_person() {
        person = std::thread([this] {
            std::size_t seen = 0, watched = 0;
            while (!stopping) {
                {
                    std::lock_guard member_lock(member_mutex);
                    if (watched != member_starts) {
                        watched = member_starts;
                        seen = 0;
                    }
                    const auto n = member->count("ask: ");
                    while (seen < n) {
                        ++seen;
                        {
                            std::lock_guard lock(asks_mutex);
                            asks.push_back(Clock::now());
                        }
                        member->write(approve ? "y" : "n");
                    }
                }
                std::this_thread::sleep_for(20ms);
            }
        });
    }

    // Waits until the phone may be asked again: fewer than ten request
    // asks in the last minute (`more` asks ahead counted too).
    void pace(std::size_t more = 1) {
        std::unique_lock lock(asks_mutex);
        while (true) {
            while (!asks.empty() && Clock::now() - asks.front() > 61s) asks.pop_front();
            if (asks.size() + more <= 10) return;
            const auto until = asks.front() + 61s;
            lock.unlock();
            std::this_thread::sleep_until(until);
            lock.lock();
        }
    }

    Ran agent(const std::vector<std::string>& args) {
        std::vector<std::string> argv{RELVO_OP_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        auto e = env;
        e.push_back("RELVO_SOCKET=" + (work / "relvo.sock").string());
        return run(argv, e);
    }
    Ran read() { return agent({"read", kRead}); }

    void stop() {
        stopping = true;
        if (person.joinable()) person.join();
        if (member) member->stop();
        if (app) app->stop();
        if (const pid_t pid = helper_pid.load(); pid > 0) ::kill(pid, SIGTERM);
        if (supervisor.joinable()) supervisor.join();
        {
            std::lock_guard lock(helpers_mutex);
            helpers.clear();
        }
        if (relay) relay->stop();
        std::error_code ignored;
        fs::remove_all(work, ignored);
        fs::remove_all(install, ignored);
        if (!group.empty()) run({"/usr/sbin/groupdel", group});
    }
};

World* world = nullptr;
std::string setup_failure;

class MainJob : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) return;
        world = new World();
        auto& w = *world;
        char work[] = "/tmp/brevant-e2e-XXXXXX";
        char install[] = "/var/lib/brevant-e2e-XXXXXX";
        if (::mkdtemp(work) == nullptr || ::mkdtemp(install) == nullptr) {
            setup_failure = "no scratch folders";
            return;
        }
        w.work = work;
        w.install = install;
        ::chmod(install, 0755);
        w.state = w.install / "state";
        fs::create_directory(w.state);
        ::chmod(w.state.c_str(), 0700);
        w.member_state = w.work / "phone";
        fs::create_directory(w.member_state);
        ::chmod(w.member_state.c_str(), 0700);

        // The test CA and the relay, which prints its side-band answers.
        if (run({"/bin/bash", BREVANT_MAKE_TEST_CA, (w.work / "ca").string()}).status != 0) {
            setup_failure = "make-ca failed";
            return;
        }
        w.relay = std::make_unique<Program>(
            std::vector<std::string>{RELVO_RELAY_PROGRAM, "--listen", "localhost:0", "--cert",
                                     (w.work / "ca" / "server.pem").string(), "--key",
                                     (w.work / "ca" / "server.key").string(), "--log-answers"},
            false);
        const auto listening = w.relay->line("relvo-relay: listening on localhost:", 20s);
        if (!listening) {
            setup_failure = "the relay didn't start: " + w.relay->text();
            return;
        }
        w.relay_url = "wss://localhost:" + listening->substr(listening->rfind(':') + 1);

        // The helper, the stand-in `op` and the signatures, root's only.
        fs::copy_file(RELVO_HELPER_PROGRAM, w.install / "relvo-helper");
        fs::copy_file(BREVANT_FAKE_OP, w.install / "op");
        ::chmod((w.install / "relvo-helper").c_str(), 0755);
        ::chmod((w.install / "op").c_str(), 0755);
        write_file(w.install / "signatures",
                   "helper " + sha256_hex(w.install / "relvo-helper") + "\nop " + sha256_hex(w.install / "op") +
                       "\napp " + sha256_hex(RELVO_APP_SIM_PROGRAM) + "\n",
                   0644);

        // The app: the app-sim as "brevant" in the app's folder, made setgid
        // to a group of this run's by the installer's own steps.
        relvo_mac::install::Useradd directory;
        w.group = "brevant-e2e-" + std::to_string(::getpid());
        const auto gid = relvo_mac::install::app_group(directory, w.group, 0);
        if (!gid) {
            setup_failure = "no app group: " + gid.error().to_string();
            return;
        }
        fs::create_directory(w.install / "app");
        ::chmod((w.install / "app").c_str(), 0755);
        w.app_program = w.install / "app" / "brevant";
        fs::copy_file(RELVO_APP_SIM_PROGRAM, w.app_program);
        ::chmod(w.app_program.c_str(), 0755);
        if (auto r = relvo_mac::install::setgid_app(w.install / "app", *gid); !r) {
            setup_failure = "the app isn't setgid: " + r.error().to_string();
            return;
        }

        // 1Password's stand-in: no account yet, one to accept.
        fs::create_directories(w.work / "config" / "op");
        write_file(w.work / "config" / "op" / "fake-op.json",
                   R"({"accounts": [], "knobs": {},
                       "accepted": {"url": "my.1password.com", "email": "pat@example.com",
                                    "secret_key": "A3-TEST00-TEST00-TEST0-TEST0-TEST0-TEST0",
                                    "password": ")" +
                       kPassword + R"(", "account_uuid": "ACCTE2E4Q7ZL3BXNVHWE2YRKT",
                                    "user_uuid": "USERE2E7C2HX9QWMPK4R3TD",
                                    "vaults": {"Private": {"Login": {"username": "pat",
                                                                      "password": ")" +
                       kValue + R"("}}}}})",
                   0600);
        write_file(w.work / "details",
                   "my.1password.com\npat@example.com\nA3-TEST00-TEST00-TEST0-TEST0-TEST0-TEST0\n" + kPassword + "\n",
                   0600);
        write_file(w.work / "password", kPassword, 0600);
        w.env = {"XDG_CONFIG_HOME=" + (w.work / "config").string()};

        // The installer's token, the helper, and the app's setup: the
        // helper adds the account and starts again.
        const auto token = run({RELVO_APP_SIM_PROGRAM, "mint-token", "--state", w.state.string()});
        if (token.status != 0 || token.out.size() != 65) {
            setup_failure = "mint-token: " + token.err;
            return;
        }
        w.start_helpers();
        if (!w.helper_reaches("relvo-helper: serving", 1, 30s)) {
            setup_failure = "the helper didn't serve: " + w.helper_log();
            return;
        }
        const auto setup = run({w.app_program.string(), "setup", "--socket", (w.work / "setup.sock").string(),
                                "--token", token.out.substr(0, 64), "--details", (w.work / "details").string(),
                                "--approval-key", (w.work / "approval.key").string()});
        if (setup.status != 0 || setup.out != "account added\napproval key filed\n") {
            setup_failure = "setup: " + setup.out + setup.err + w.helper_log();
            return;
        }
        if (!w.helper_reaches("relvo-helper: serving", 2, 30s)) {
            setup_failure = "the helper didn't start again: " + w.helper_log();
            return;
        }

        // A first pairing, cut short: the app shows the link and stops
        // there (its person hasn't confirmed the emoji yet), the phone scans
        // it and shows the emoji; the helper is killed and comes back.
        {
            auto app = w.panel_app();
            const auto link = app->line("link: ", 60s);
            if (!link) {
                setup_failure = "no first link: " + app->text() + w.helper_log();
                return;
            }
            ::kill(app->pid(), SIGSTOP);
            Program phone(w.phone_argv(link->substr(6)), true);
            if (!phone.line("emoji: ", 180s)) {
                setup_failure = "the first pairing showed no emoji: " + phone.text() + "\n" + w.helper_log();
                return;
            }
            auto& cut = w.interrupted;
            cut.saved_before = saved_lifecycle(w.state);
            cut.read_before = w.read();
            const auto serving = w.helper_count("relvo-helper: serving");
            ::kill(w.helper_pid, SIGKILL);
            if (!w.helper_reaches("relvo-helper: serving", serving + 1, 30s)) {
                setup_failure = "the helper didn't serve after the kill: " + w.helper_log();
                return;
            }
            // The group loop reads the state file on its own thread, so
            // the helper may say it serves before it gave the pairing up.
            for (const auto until = Clock::now() + 20s; fs::exists(w.state / "state") && Clock::now() < until;)
                std::this_thread::sleep_for(20ms);
            cut.file_after = fs::exists(w.state / "state");
            auto stored = relvo_mac::state::Stored::open(relvo_mac::store::Store(w.state, "state"), unix_now());
            cut.form_after = !stored ? stored.error().to_string()
                             : std::holds_alternative<relvo_mac::state::NotSetUp>(stored->form()) ? "not set up"
                                                                                               : "set up";
            cut.read_after = w.read();
            phone.stop();
            app->stop(SIGKILL);
        }

        // Pairing: the app shows the link, the phone scans it from the
        // same folder.
        w.app = w.panel_app();
        const auto link = w.app->line("link: ", 60s);
        if (!link) {
            setup_failure = "no link: " + w.app->text() + w.helper_log();
            return;
        }
        w.member_argv = w.phone_argv(link->substr(6));
        w.member = std::make_unique<Program>(w.member_argv, true);
        if (!w.member->line("paired ", 180s) || !w.app->line("paired", 60s)) {
            setup_failure = "not paired: " + w.member->text() + "\n" + w.app->text() + "\n" + w.helper_log();
            return;
        }
        if (!w.app->line("armed", 60s)) {
            setup_failure = "not armed: " + w.app->text() + w.helper_log();
            return;
        }
        w.start_person();
    }

    static void TearDownTestSuite() {
        if (world == nullptr) return;
        world->stop();
        delete world;
        world = nullptr;
    }

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the helper runs only from a folder owned by root";
        ASSERT_TRUE(setup_failure.empty()) << setup_failure;
        ASSERT_NE(world, nullptr);
    }

    World& w() { return *world; }

    // An approved read of the item's password, the phone's pace kept.
    void expect_approved_read(const std::string& why) {
        w().pace();
        const auto got = w().read();
        EXPECT_EQ(got.status, 0) << why << ": " << got.err << "\n" << w().helper_log();
        EXPECT_EQ(got.out, kValue) << why;
    }
};

TEST_F(MainJob, PairsWithTheSameEmojiAndFilesTheFoundedHead) {
    const auto mac = w().app->line("emoji: ", 1s);
    const auto phone = w().member->line("emoji: ", 1s);
    ASSERT_TRUE(mac && phone);
    EXPECT_EQ(*mac, *phone);
    EXPECT_EQ(lines_of(mac->substr(7)).size(), 1u);
    {
        std::size_t words = 0;
        for (std::size_t at = 7; at != std::string::npos; at = mac->find(' ', at + 1)) ++words;
        EXPECT_EQ(words, 8u) << *mac;
    }

    // The helper's state file is a member whose head is the phone's.
    const auto paired = w().member->line("paired ", 1s);
    ASSERT_TRUE(paired);
    auto stored = relvo_mac::state::Stored::open(relvo_mac::store::Store(w().state, "state"), unix_now());
    ASSERT_TRUE(stored) << stored.error().to_string();
    const auto* member = std::get_if<relvo_mac::state::State>(&stored->form());
    ASSERT_NE(member, nullptr);
    const auto* lifecycle = std::get_if<relvo_core::saved::Member>(&member->saved().lifecycle);
    ASSERT_NE(lifecycle, nullptr);
    EXPECT_EQ(crypto::to_hex(lifecycle->membership.active), paired->substr(7));

    // The relay made the group's room and registered the Mac.
    EXPECT_TRUE(w().relay->line("relvo-relay: side-band 0x01 answered OK:room made", 1s)) << w().relay->text();
    EXPECT_TRUE(w().relay->line("relvo-relay: side-band 0x02 answered OK:registered", 1s)) << w().relay->text();
}

// The fixture's first pairing was killed with the emoji shown on the phone:
// the helper had saved that it was pairing, and after the restart nothing
// of it is left; the second pairing then went through (the phone scanning
// again from the same folder).
TEST_F(MainJob, APairingKilledBeforePairedLeavesNothing) {
    const auto& cut = w().interrupted;
    EXPECT_EQ(cut.saved_before, "an unfinished pairing");
    EXPECT_EQ(cut.read_before.status, 1);
    EXPECT_EQ(cut.read_before.err, "Your Mac is pairing. Try again in a minute.\n");
    EXPECT_FALSE(cut.file_after);
    EXPECT_EQ(cut.form_after, "not set up");
    EXPECT_EQ(cut.read_after.status, 1);
    EXPECT_EQ(cut.read_after.err, "Brevant isn't set up on this Mac yet. Open Brevant to finish.\n");
    EXPECT_EQ(saved_lifecycle(w().state), "a member");
    EXPECT_TRUE(w().member->line("paired ", 1s)) << w().member->text();
}

TEST_F(MainJob, AnApprovedReadGivesTheItemAndAskedThePhoneOnce) {
    const auto asked = w().member->count("ask: ");
    w().pace();
    const auto got = w().read();
    EXPECT_EQ(got.status, 0) << got.err << w().helper_log();
    EXPECT_EQ(got.out, kValue);
    const auto lines = lines_of(got.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), kFirstProgress);
    EXPECT_EQ(lines.back(), kOpening);
    EXPECT_EQ(w().member->count("ask: "), asked + 1);
    const auto ask = w().member->line("ask: ", 1s, 0);
    ASSERT_TRUE(ask);
    EXPECT_NE(ask->find(fs::canonical(RELVO_OP_PROGRAM).string()), std::string::npos) << *ask;
    EXPECT_TRUE(ask->ends_with(" read " + kRead)) << *ask;
}

TEST_F(MainJob, TheDeclinedReadEndsWithStatusOne) {
    w().approve = false;
    w().pace();
    const auto got = w().agent({"item", "get", "Login", "--fields", "username", "--vault", "Private"});
    w().approve = true;
    EXPECT_EQ(got.status, 1) << got.err;
    EXPECT_EQ(got.out, "");
    ASSERT_FALSE(lines_of(got.err).empty());
    EXPECT_EQ(lines_of(got.err).back(), kDeclined);
}

TEST_F(MainJob, DisarmedTheMacRefusesArmedItReadsAgain) {
    const auto disarmed = w().app->count("disarmed");
    w().app->write("disarm");
    ASSERT_TRUE(w().app->reaches("disarmed", disarmed + 1, 20s)) << w().app->text();
    const auto refused = w().read();
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, kNeedsTouchId + "\n");

    const auto armed = w().app->count("armed");
    w().app->write("arm");
    ASSERT_TRUE(w().app->reaches("armed", armed + 1, 30s)) << w().app->text();
    expect_approved_read("after arming again");
}


// The whole reply of the helper to bytes sent on one connection to a Unix
// socket: everything it wrote before it closed.
std::string exchange(const fs::path& socket, const std::string& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "(no connection)";
    }
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    while (true) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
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

// Programs of the owner's that pose as the app against the armed helper.
// Each row ends with the helper having heard none of them: it logged the
// refused peer, re-keyed nothing, the armed secrets are still sealed to the
// app's key and the app's own session goes on; then the app still arms.
TEST_F(MainJob, NoOtherProgramOfTheOwnersPassesAsTheApp) {
    World& world = w();
    const std::string refused = "relvo-helper: refused a peer that isn't the app (pid ";
    const auto impostor_argv = [&](const std::string& program, const fs::path& socket) {
        return std::vector<std::string>{program, "panel", "--socket", socket.string(), "--arming-key",
                                        (world.work / "impostor.key").string(), "--approval-key",
                                        (world.work / "impostor-approval.key").string()};
    };
    const auto refused_pid = [&](pid_t pid) {
        const auto until = Clock::now() + 20s;
        while (world.helper_log().find(refused + std::to_string(pid) + ",") == std::string::npos) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    };
    struct Row {
        const char* name;
        std::function<void()> pose;
    };
    const std::vector<Row> rows = {
        {"the app's own code run as an ordinary program: hello, re-key to its key, unseal",
         [&] {
             Program impostor(impostor_argv(RELVO_APP_SIM_PROGRAM, world.work / "panel.sock"), false, world.env);
             EXPECT_TRUE(impostor.line("connected", 20s)) << impostor.text();
             EXPECT_TRUE(refused_pid(impostor.pid())) << world.helper_log();
             impostor.stop();
         }},
        {"a library preloaded into the app",
         [&] {
             const auto marker = world.work / "preloaded";
             const std::vector<std::string> env{"LD_PRELOAD=" + std::string(BREVANT_PRELOAD_MARKER),
                                                "BREVANT_MARKER=" + marker.string()};
             // The loader ignores it in the app, which runs as itself...
             EXPECT_EQ(run({world.app_program.string()}, env).status, 2);
             EXPECT_FALSE(fs::exists(marker));
             // ...and runs it in any other program, which is then refused.
             Program impostor(impostor_argv(RELVO_APP_SIM_PROGRAM, world.work / "panel.sock"), false, env);
             EXPECT_TRUE(refused_pid(impostor.pid())) << world.helper_log();
             impostor.stop();
             EXPECT_TRUE(fs::exists(marker));
         }},
        {"a program that connects, then runs the app in the connecting process",
         [&] {
             auto argv = impostor_argv(world.app_program.string(), world.work / "nowhere.sock");
             argv.insert(argv.begin(), {RELVO_MAC_TEST_PEER, "connect-then-run", (world.work / "panel.sock").string()});
             Program impostor(argv, true);
             // Once the connecting process runs the app, its child's copy of
             // the connection says hello, arms with a key of its own and
             // asks to unseal.
             const auto until = Clock::now() + 20s;
             std::error_code ec;
             while (fs::read_symlink("/proc/" + std::to_string(impostor.pid()) + "/exe", ec) != world.app_program &&
                    Clock::now() < until)
                 std::this_thread::sleep_for(10ms);
             EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(impostor.pid()) + "/exe", ec), world.app_program);
             impostor.write(frame(0x10, {}) + frame(0x1F, {std::string(65, '\x04')}) + frame(0x30, {}));
             EXPECT_TRUE(refused_pid(impostor.pid())) << world.helper_log();
             EXPECT_FALSE(impostor.line("", 20s));  // the copy ended without a byte from the helper
             EXPECT_EQ(impostor.text(), "");
             impostor.stop();
         }},
        {"a child the app starts",
         [&] {
             const auto before = world.app->count("child: ");
             world.app->write("spawn");
             ASSERT_TRUE(world.app->reaches("child: ", before + 1, 20s)) << world.app->text();
             std::string last;
             for (const auto& l : world.app->lines())
                 if (l.starts_with("child: ")) last = l;
             const pid_t child = static_cast<pid_t>(std::stol(last.substr(7)));
             ASSERT_GT(child, 0);
             // Nothing of the app's but the standard three: no panel
             // connection for it to speak on. The kernel lets the spawner
             // go on before it has closed the close-on-exec descriptors, so
             // they are counted once the child sleeps in its own program.
             const auto until = Clock::now() + 20s;
             while (!asleep(child) && Clock::now() < until) std::this_thread::sleep_for(10ms);
             EXPECT_TRUE(asleep(child));
             EXPECT_EQ(descriptors(child), (std::vector<std::string>{"0", "1", "2"}));
             ::kill(child, SIGKILL);
         }},
    };
    const auto sealed = sealed_to(world.state);
    ASSERT_EQ(sealed.size(), 64u) << sealed;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto rekeyed = world.helper_count("relvo-helper: re-keyed");
        const auto connected = world.app->count("connected");
        row.pose();
        EXPECT_EQ(world.helper_count("relvo-helper: re-keyed"), rekeyed);
        EXPECT_EQ(sealed_to(world.state), sealed);
        EXPECT_EQ(world.app->count("connected"), connected);
    }

    // The app arms again with its own key, and the phone's approval reads.
    const auto disarmed = world.app->count("disarmed");
    world.app->write("disarm");
    ASSERT_TRUE(world.app->reaches("disarmed", disarmed + 1, 20s)) << world.app->text();
    const auto armed = world.app->count("armed");
    world.app->write("arm");
    ASSERT_TRUE(world.app->reaches("armed", armed + 1, 30s)) << world.app->text();
    EXPECT_EQ(sealed_to(world.state), sealed);
    expect_approved_read("after the impostors");
}

TEST_F(MainJob, BadInputOnEverySocketLeavesTheHelperServing) {
    const pid_t pid = w().helper_pid;
    ASSERT_GT(pid, 0);

    // The agent socket: a request length of 0xFFFFFFFF.
    const std::string too_large = "bad request: frame too large";
    EXPECT_EQ(exchange(w().work / "relvo.sock", "\xFF\xFF\xFF\xFF"),
              u32_be(too_large.size() + 1) + "\x01" + too_large);
    expect_approved_read("after a request too large");

    // The setup socket: a hello that is none.
    EXPECT_EQ(exchange(w().work / "setup.sock", u32_be(5) + "hello"),
              frame(0x86, {"This setup has expired. Open setup in Brevant again."}));
    expect_approved_read("after a bad hello");

    // The panel socket: garbage from another program is cut at once; the
    // app's own session ended by a malformed frame, the app connects again,
    // says hello, arms, and is served.
    EXPECT_EQ(exchange(w().work / "panel.sock", u32_be(3) + "\x10\x10\x10"), "");
    const auto connected = w().app->count("connected");
    const auto armed = w().app->count("armed");
    w().app->write("garbage");
    ASSERT_TRUE(w().app->reaches("connected", connected + 1, 20s)) << w().app->text();
    ASSERT_TRUE(w().app->reaches("armed", armed + 1, 30s)) << w().app->text();
    expect_approved_read("after garbage on the panel");

    // The reader socket: garbage, and the connection is cut.
    EXPECT_EQ(exchange(w().work / "reader.sock", u32_be(4) + "junk"), "");
    expect_approved_read("after garbage on the reader socket");

    // The relay: a signer authentication for the group's room whose
    // signature is forged is closed with 1008; the group goes on.
    auto stored = relvo_mac::state::Stored::open(relvo_mac::store::Store(w().state, "state"), unix_now());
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
                             w().relay_url + "/v3/room/" + member->room().id_hex() + "?role=signer",
                             (w().work / "ca" / "ca.pem").string(), crypto::to_hex(auth)});
    EXPECT_EQ(forged.out, "1008\n") << forged.err;
    expect_approved_read("after a forged signer at the relay");

    EXPECT_EQ(w().helper_pid.load(), pid);
    EXPECT_EQ(w().helper_count("relvo-helper: serving"), 3u);
}

TEST_F(MainJob, TwoAgentsTogetherBothGetTheirValues) {
    w().pace(2);
    Ran first, second;
    std::thread a([&] { first = w().read(); });
    std::thread b([&] { second = w().read(); });
    a.join();
    b.join();
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, kValue);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, kValue);
}

// The phone ended by SIGTERM and started again on its folder: it is the same
// member at once, without a pairing, and approves the next read; its files
// are its own.
TEST_F(MainJob, ThePhoneStartsAgainFromItsFolder) {
    const auto paired = w().member->line("paired ", 1s);
    ASSERT_TRUE(paired);
    {
        std::lock_guard lock(w().member_mutex);
        EXPECT_EQ(w().member->stop(), 0) << w().member->text();
        w().member = std::make_unique<Program>(w().member_argv, true);
        ++w().member_starts;
    }
    const auto again = w().member->line("paired ", 30s);
    ASSERT_TRUE(again) << w().member->text();
    EXPECT_EQ(*again, *paired);
    expect_approved_read("from the phone started again");
    EXPECT_EQ(w().member->count("ask: "), 1u);
    EXPECT_EQ(w().member->count("emoji: "), 0u);

    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(w().member_state)) {
        struct stat st {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << entry.path();
        EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
        ++files;
    }
    EXPECT_GE(files, 1u);
}

// The helper killed at seeded moments while a read runs: a read cut by the
// kill ends with status 2 and nothing on its output; after each restart the
// app arms it again and the next read is approved, so nothing the helper
// saved is lost.
TEST_F(MainJob, KilledWhileReadingTheHelperComesBackWhole) {
    const char* seed_text = std::getenv("BREVANT_TEST_SEED");
    const unsigned seed = seed_text != nullptr ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : 0;
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> moment(0, 2500);
    for (int round = 0; round < 20; ++round) {
        const int after = moment(random);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) + ", killed after " +
                     std::to_string(after) + " ms");
        const auto serving = w().helper_count("relvo-helper: serving");
        const auto armed = w().app->count("armed");
        const pid_t pid = w().helper_pid;
        ASSERT_GT(pid, 0);
        w().pace();
        Ran cut;
        std::thread agent([&] { cut = w().read(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(after));
        ::kill(pid, SIGKILL);
        agent.join();
        if (cut.status == 0) {
            EXPECT_EQ(cut.out, kValue);
        } else {
            EXPECT_EQ(cut.status, 2) << cut.err;
            EXPECT_EQ(cut.out, "");
        }
        ASSERT_TRUE(w().helper_reaches("relvo-helper: serving", serving + 1, 30s)) << w().helper_log();
        ASSERT_TRUE(w().app->reaches("armed", armed + 1, 30s)) << w().app->text();
        expect_approved_read("after the restart");
    }
}

}  // namespace
}  // namespace e2e
