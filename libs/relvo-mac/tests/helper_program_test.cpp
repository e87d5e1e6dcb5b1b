// The helper program answering agents for real: relvo-helper installed in a
// folder only root can change, with the stand-in `op` whose account password
// is the group's password, device 0 of the fixture group in its state
// folder, on the real relay over loopback TLS. Devices 1 and 2 are group
// loops in this process, on the same relay, whose person is the test; the
// test is also the app, which arms the helper through the panel socket.
// The agents are relvo-op, and Python's agent_client.py for the agents that
// misbehave or run as another user. Between the helper and the relay sits
// relay_tap.py, which writes down what the helper sends the relay. Every
// process started here is ended by its pid.
// Needs root: the helper starts only from a folder owned by root, and an
// agent runs as another user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "processes.hpp"
#include "arming_fixture.hpp"
#include "attempt_driver.hpp"
#include "crypto/debug_text.hpp"
#include "crypto/testing.hpp"
#include "fake_op.hpp"
#include "fixture_room.hpp"
#include "host/loop_fixture.hpp"
#include "read_room.hpp"
#include "relay_fixture.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/host/presence.hpp"
#include "relvo_core/protocol/frame.hpp"
#include "relvo_mac/frames/frames.hpp"
#include "relvo_mac/panel/panel.hpp"
#include "relvo_mac/relay/transport.hpp"
#include "root_scratch.hpp"
#include "socket_pair.hpp"

extern char** environ;

namespace relvo_mac::helper::test {
namespace {

using relvo_mac::test::commands_of;

using namespace std::chrono_literals;
using namespace relvo_mac::arming::test;
using relvo_relay_testing::RelayProcess;
namespace host = relvo_core::host;
namespace loop = relvo_core::test::loop;
namespace signing = relvo_core::test::signing;

const std::string kFirst = "Waiting for your devices: 0 of 1 approved.";
const std::string kOpeningLine = "Approved. Opening it.";

using relvo_mac::test::init_frame_of_head_0;

// A program with its standard output and error, ended by its pid.
struct Ran {
    std::string out;
    std::string err;
    int status = -1;
};

pid_t spawn(const std::vector<std::string>& argv, int out, int err, const std::vector<std::string>& extra_env = {}) {
    return relvo_mac::test::spawn(argv, -1, out, err, extra_env);
}

std::string drain(int fd) {
    std::string s;
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return s;
        s.append(buf, static_cast<std::size_t>(n));
    }
}

Ran run_agent(const std::string& op, const std::string& socket, const std::vector<std::string>& args) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> argv{op};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = spawn(argv, out[1], err[1], {"RELVO_SOCKET=" + socket});
    ::close(out[1]);
    ::close(err[1]);
    Ran ran;
    std::thread e([&] { ran.err = drain(err[0]); });
    ran.out = drain(out[0]);
    e.join();
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        out.push_back(text.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

// The app's end of the panel socket: frames behind a 4-byte length.
class App {
public:
    explicit App(const std::string& path) {
        fd_ = io::OwnedFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        EXPECT_EQ(::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        reader_ = std::thread([this] {
            while (true) {
                crypto::ByteArray<4> word{};
                if (!io::read_exact(fd_.get(), word)) return;
                const std::size_t n = static_cast<std::size_t>(word[0]) << 24 | word[1] << 16 | word[2] << 8 | word[3];
                crypto::Bytes body(n);
                if (!io::read_exact(fd_.get(), body)) return;
                std::lock_guard lock(mutex_);
                if (!body.empty() && body[0] == panel::kSealed) sealed_ = std::move(body);
            }
        });
    }
    ~App() {
        ::shutdown(fd_.get(), SHUT_RDWR);
        reader_.join();
    }

    void send(std::uint8_t kind, const std::vector<crypto::Bytes>& fields = {}) {
        std::vector<crypto::ByteView> views(fields.begin(), fields.end());
        const auto body = frames::body(kind, views).value();
        crypto::Bytes framed = relvo_mac::test::u32_be(static_cast<std::uint32_t>(body.size()));
        framed.insert(framed.end(), body.begin(), body.end());
        ASSERT_TRUE(io::write_all(fd_.get(), framed));
    }

    // Arms the helper with the secrets it hands out, opened with the
    // arming key's private half.
    void arm(const ArmingKey& as) {
        send(panel::kHello);
        const auto x963 = as.secret.public_key().uncompressed();
        send(panel::kArm, {crypto::Bytes(x963.begin(), x963.end())});
        {
            std::lock_guard lock(mutex_);
            sealed_.clear();
        }
        send(panel::kUnseal);
        crypto::Bytes body;
        ASSERT_TRUE(relvo_mac::test::eventually([&] {
            std::lock_guard lock(mutex_);
            body = sealed_;
            return !body.empty();
        }, relvo_mac::test::kHang));
        const auto fields = frames::fields(body).value();
        ASSERT_GE(fields.size(), 1u);
        arming::Sealed sealed;
        std::copy(fields[0].begin(), fields[0].end(), sealed.ticket.begin());
        for (std::size_t i = 1; i + 1 < fields.size(); i += 2)
            sealed.envelopes.push_back(
                {std::string(fields[i].begin(), fields[i].end()), crypto::Bytes(fields[i + 1].begin(), fields[i + 1].end())});
        std::vector<crypto::Bytes> out{crypto::Bytes(sealed.ticket.begin(), sealed.ticket.end())};
        for (auto& opened : open_all(sealed, as)) out.push_back(std::move(opened));
        send(panel::kArming, out);
    }

    void disarm() { send(panel::kDisarm); }

private:
    io::OwnedFd fd_;
    std::thread reader_;
    std::mutex mutex_;
    crypto::Bytes sealed_;
};

// relay_tap.py in front of the relay, ended by its pid; what the helper
// sent the relay, connection by connection.
class Tap {
public:
    Tap(int relay_port, std::string log)
        : log_(std::move(log)),
          child_({"/usr/bin/python3", RELVO_MAC_TESTS_DIR "/relay_tap.py", relvo_mac::test::test_ca().cert().string(),
                  relvo_mac::test::test_ca().key().string(), relvo_mac::test::test_ca().ca().string(),
                  std::to_string(relay_port), log_},
                 true) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + relvo_mac::test::kHang;
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{child_.output.get(), POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[64];
            const ssize_t n = ::read(child_.output.get(), buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        if (line.starts_with("port ")) port_ = std::stoi(line.substr(5));
        EXPECT_NE(port_, 0) << "relay_tap.py printed: " << line;
    }
    std::string url() const { return "wss://localhost:" + std::to_string(port_); }

    // The binary messages of each requester connection, in the order the
    // connections came.
    std::vector<std::vector<crypto::Bytes>> requesters() const {
        std::map<int, std::vector<crypto::Bytes>> by_conn;
        std::set<int> requester;
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line)) {
            const auto entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_discarded()) continue;  // a line still being written
            const int conn = entry["conn"].get<int>();
            if (entry.contains("path")) {
                if (entry["path"].get<std::string>().ends_with("?role=requester")) {
                    requester.insert(conn);
                    by_conn[conn];
                }
            } else if (requester.contains(conn)) {
                by_conn[conn].push_back(crypto::testing::hex(entry["binary"].get<std::string>()));
            }
        }
        std::vector<std::vector<crypto::Bytes>> out;
        for (auto& [conn, messages] : by_conn) out.push_back(std::move(messages));
        return out;
    }

    static bool is_wake(const crypto::Bytes& m) { return m.size() >= 2 && m[0] == 0xFF && m[1] == 0x05; }
    static bool is_request(const crypto::Bytes& m) {
        const auto frame = relvo_core::protocol::Unchecked::read(m);
        return frame && frame->kind() == relvo_core::protocol::MessageKind::Request;
    }
    static std::size_t count(const std::vector<crypto::Bytes>& messages, bool (*which)(const crypto::Bytes&)) {
        return static_cast<std::size_t>(std::ranges::count_if(messages, which));
    }
    std::size_t requests() const {
        std::size_t n = 0;
        for (const auto& conn : requesters()) n += count(conn, is_request);
        return n;
    }
    // How the request a connection carried was closed, as device 1 reads
    // the close (0 approved, 1 declined, 2 withdrawn).
    static std::optional<std::size_t> close_of(const std::vector<crypto::Bytes>& messages) {
        relvo_core::test::read::Approver reader(0, 1, relvo_core::test::read::Script::Silent, 41);
        for (const auto& m : messages) {
            if (m.empty() || m[0] == 0xFF) continue;
            try {
                reader.take(m, relvo_mac::test::unix_now());
            } catch (const std::exception&) {
            }
        }
        if (!reader.close) return std::nullopt;
        return reader.close->form.index();
    }

private:
    std::string log_;
    relvo_mac::test::Child child_;
    int port_ = 0;
};

constexpr std::size_t kWithdrawnForm = 2;

// One of agent_client.py's agents; the replies it read.
std::vector<std::pair<int, std::string>> misbehave(const std::vector<std::string>& how,
                                                   const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", RELVO_MAC_TESTS_DIR "/agent_client.py"};
    argv.insert(argv.end(), how.begin(), how.end());
    argv.push_back("--");
    argv.insert(argv.end(), args.begin(), args.end());
    const auto ran = relvo_relay_testing::run(argv, std::chrono::seconds(120));
    EXPECT_EQ(ran.status, 0) << ran.out;
    std::vector<std::pair<int, std::string>> out;
    const auto json = nlohmann::json::parse(ran.out, nullptr, false);
    if (json.is_discarded()) return out;
    for (const auto& r : json["replies"]) out.emplace_back(r[0].get<int>(), r[1].get<std::string>());
    return out;
}

std::size_t occurrences(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

enum class Person { Approve, Decline, Silent };

// Devices 1 and 2 of head 0, each a group loop on the relay; the test is
// their person, who answers every request it is asked.
struct Members {
    Members(const relay::Settings& settings) {
        for (std::size_t i = 0; i < 2; ++i) {
            auto channel = host::inbox();
            auto platform = loop::platform_of(i + 1);
            platform->set_approval_key(keys[i].public_key());
            auto network = relay::RoomTransport::create(settings, channel.first);
            auto driven = host::Driven::create(std::move(platform), network, clock, loop::config_of(i + 1));
            loops.push_back(host::Presence::start(std::move(driven), std::move(channel)));
        }
        person = std::thread([this] {
            while (!stopping) {
                for (std::size_t i = 0; i < loops.size(); ++i) {
                    for (const auto& ask : loop::view_of(*loops[i]->view()).asks) {
                        if (ask.reason() != 1) continue;
                        std::lock_guard lock(mutex);
                        if (asked.insert(ask.ask.subject).second) order.push_back(ask.ask.subject);
                        const auto key = std::make_pair(i, ask.ask.subject);
                        if (answered.contains(key)) continue;
                        const auto how = answer.load();
                        if (how == Person::Silent) continue;
                        answered.insert(key);
                        if (how == Person::Approve)
                            loops[i]->inbox().send(host::event::Approve{ask.reference, keys[i].sign(ask.message)});
                        else
                            loops[i]->inbox().send(host::event::Decline{ask.reference});
                    }
                }
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    ~Members() {
        stopping = true;
        person.join();
        for (auto& l : loops) l->stop();
    }
    std::size_t asks_seen() {
        std::lock_guard lock(mutex);
        return asked.size();
    }
    // Whether any member shows a request ask now.
    bool asking() const {
        for (const auto& l : loops)
            for (const auto& ask : loop::view_of(*l->view()).asks)
                if (ask.reason() == 1) return true;
        return false;
    }

    host::Clock clock = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    };
    loop::ApprovalKey keys[2];
    std::vector<std::unique_ptr<host::Presence>> loops;
    std::atomic<Person> answer{Person::Approve};
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::set<crypto::ByteArray<32>> asked;
    // The requests, in the order their asks were first shown.
    std::vector<crypto::ByteArray<32>> order;
    std::set<std::pair<std::size_t, crypto::ByteArray<32>>> answered;
    std::thread person;
};

class HelperProgram : public relvo_mac::test::FakeOp {
protected:
    void SetUp() override {
        SKIP_UNLESS_ROOT();
        relay.emplace(relvo_mac::test::test_ca(), relay_extra);
        settings = relay::Settings{relay->url(), relvo_mac::test::test_ca().ca()};
        FakeOp::SetUp();
        // The one account this Mac's helper uses.
        data_["accounts"].erase(1);
        save();
        scratch.emplace();
        helper_path = relvo_mac::test::copy_program(RELVO_HELPER_PROGRAM, *scratch / "relvo-helper");
        op_path = relvo_mac::test::copy_program(BREVANT_FAKE_OP, *scratch / "op");
        agent_op = RELVO_OP_PROGRAM;
        signatures = scratch->file("signatures",
                                   "helper " + relvo_mac::test::sha256_hex(relvo_mac::test::read_file(helper_path)) +
                                       "\nop " + relvo_mac::test::sha256_hex(relvo_mac::test::read_file(op_path)) + "\n",
                                   0644);
        state_dir = scratch->folder("state", 0700);
        const auto bytes = state::Stored::to_bytes_of(member_parts()).value();
        ASSERT_TRUE(store::Store(state_dir, "state").write(bytes.view()));
        socket = *scratch / "relvo.sock";
        panel_socket = *scratch / "panel.sock";
        log_path = *scratch / "helper.log";

        // The fixture group's room, made at the relay by one of its signers.
        init = init_frame_of_head_0(room);
        auto signer = relay::RoomTransport::open(
            settings, relay::signer_url(relay->url(), room->id_hex()),
            [&] {
                const auto a = relvo_core::room::signer_auth(room->key(), *room, relvo_mac::test::unix_now());
                return crypto::Bytes(a.begin(), a.end());
            }(),
            relay::Clock::now() + 10s);
        ASSERT_TRUE(signer) << signer.error().to_string();
        ASSERT_TRUE(signer->send(init));
        ASSERT_TRUE(signer->recv(relay::Clock::now() + 10s));
        tap.emplace(relay->port(), *scratch / "tap.jsonl");
    }

    void TearDown() override {
        if (helper_pid > 0) {
            ::kill(helper_pid, SIGKILL);
            ::waitpid(helper_pid, nullptr, 0);
        }
        if (scratch) FakeOp::TearDown();
    }

    std::string log_text() const { return relvo_mac::test::read_file(log_path); }

    void start_helper() {
        const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(log, 0);
        helper_pid = spawn({helper_path, "serve", "--allow-uid", std::to_string(::getuid()), "--op", op_path,
                            "--signatures", signatures, "--state", state_dir, "--socket", socket, "--setup-socket",
                            *scratch / "setup.sock", "--panel-socket", panel_socket, "--reader-socket",
                            *scratch / "reader.sock", "--relay", tap->url(), "--relay-ca", relvo_mac::test::test_ca().ca(),
                            "--app-group", relvo_mac::test::own_group()},
                           log, log);
        ::close(log);
        ASSERT_TRUE(relvo_mac::test::eventually([&] { return log_text().find("relvo-helper: serving\n") != std::string::npos; }, relvo_mac::test::kHang))
            << log_text();
        // The helper takes agents once its state file is loaded and the
        // request context published for it: even the first answer knows
        // this Mac is set up and its group not updating.
        const auto first = agent({"status"}).err;
        EXPECT_NE(first, "Brevant isn't set up on this Mac yet. Open Brevant to finish.\n");
        EXPECT_NE(first, "This Mac's group is updating. Try again in a minute.\n");
    }

    void arm() {
        app.emplace(panel_socket);
        app->arm(arming_a());
        ASSERT_TRUE(relvo_mac::test::eventually(
            [&] { return log_text().find("relvo-helper: armed with 3 secrets") != std::string::npos; }, relvo_mac::test::kHang))
            << log_text();
    }

    // Waits until the helper logged `line` (a whole line) `times` times.
    bool logged(const std::string& line, std::size_t times = 1) {
        return relvo_mac::test::eventually([&] { return occurrences(log_text(), line + "\n") >= times; }, relvo_mac::test::kHang);
    }

    // Waits until the helper logged the refusal `text` of an owner's
    // program `times` times, each line naming the caller and quoting the
    // refusal: "relvo-helper: refused: uid 0, gid 0, pid 42,
    // \"/path/of/op\": \"{text}\"".
    bool refusal_logged(const std::string& text, std::size_t times = 1) {
        return relvo_mac::test::eventually([&] { return refusals(text) >= times; }, relvo_mac::test::kHang);
    }
    std::size_t refusals(const std::string& text) const {
        const std::string who = "relvo-helper: refused: uid " + std::to_string(::getuid()) + ", gid " +
                                std::to_string(::getgid()) + ", pid ";
        std::size_t n = 0;
        for (const auto& line : lines_of(log_text()))
            n += line.starts_with(who) && (line.ends_with("\": " + crypto::debug_quoted(text)) ||
                                           line.ends_with(", an unknown program: " + crypto::debug_quoted(text)));
        return n;
    }

    Ran agent(const std::vector<std::string>& args) { return run_agent(agent_op, socket, args); }

    // Once the members show the request: how an approved read ends.
    void approved_read() {
        const auto ran = agent(read);
        EXPECT_EQ(ran.status, 0) << ran.err << log_text();
        EXPECT_EQ(ran.out, "s3cret-value");
    }

    const std::vector<std::string> read{"read", "op://Private/Login/password"};
    std::vector<std::string> relay_extra;
    std::optional<RelayProcess> relay;
    relay::Settings settings;
    std::optional<Tap> tap;
    std::optional<relvo_core::room::Room> room;
    crypto::Bytes init;
    std::optional<relvo_mac::test::RootScratch> scratch;
    std::string helper_path, op_path, agent_op, signatures, state_dir, socket, panel_socket, log_path;
    pid_t helper_pid = -1;
    std::optional<App> app;
};

// The same with a relay that refuses every wake.
class HelperProgramRefusingWakes : public HelperProgram {
protected:
    HelperProgramRefusingWakes() { relay_extra = {"--wake-refusals"}; }
};

TEST_F(HelperProgram, AgentsReadThroughTheGroupAndAreRefusedWordForWord) {
    ASSERT_NO_FATAL_FAILURE(start_helper());
    Members members(settings);

    // Not armed: the relay never hears of it.
    auto refused = agent(read);
    EXPECT_EQ(refused.err, "This Mac needs Touch ID in Brevant before your iPhone can approve.\n");
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refusal_logged("This Mac needs Touch ID in Brevant before your iPhone can approve."));
    // Named by its program too.
    EXPECT_NE(log_text().find(", \"" + std::filesystem::canonical(agent_op).string() + "\": \"This Mac needs Touch ID"),
              std::string::npos)
        << log_text();
    EXPECT_TRUE(tap->requesters().empty());

    ASSERT_NO_FATAL_FAILURE(arm());
    // Another user's program, however well formed its request, past the
    // kernel (the socket opened to everyone, as only root could).
    ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
    EXPECT_EQ(misbehave({"as-uid", socket, "65534"}, read),
              (std::vector<std::pair<int, std::string>>{{1, "This helper answers only its owner's programs."}}));
    // Logged with its uid and gid.
    EXPECT_TRUE(relvo_mac::test::eventually([&] {
        const auto text = log_text();
        const auto at = text.find("relvo-helper: refused: uid 65534, gid 65534, pid ");
        return at != std::string::npos &&
               text.find(": This helper answers only its owner's programs.\n", at) != std::string::npos;
    }, relvo_mac::test::kHang)) << log_text();
    // An agent that puts itself over a file at another path, in a user and
    // mount namespace of its own, and runs that path: refused before it is
    // read, and the line says why.
    if (const auto why_not = relvo_mac::test::no_namespaces(); !why_not) {
        const auto path = relvo_mac::test::copy_program("/bin/true", *scratch / "git");
        auto posing = run_agent("/usr/bin/unshare", socket,
                                {"-Urm", "/bin/sh", "-c", "t=\"$0\"; a=\"$1\"; shift; mount --bind \"$a\" \"$t\" && exec \"$t\" \"$@\"",
                                 path, agent_op, read[0], read[1]});
        const std::string why = "couldn't identify the caller: the asking program runs in a mount namespace of its own";
        EXPECT_EQ(posing.err, why + "\n");
        EXPECT_EQ(posing.status, 1);
        EXPECT_TRUE(refusal_logged(why)) << log_text();
    } else {
        std::cout << "not run, a program in a namespace of its own: " << *why_not << "\n";
    }
    // The app's status query, refused by the read parser once set up.
    const auto parser = relvo_core::action::parse(std::vector<std::string>{"status"}).error().text();
    auto status = agent({"status"});
    EXPECT_EQ(status.err, parser + "\n");
    EXPECT_EQ(status.status, 1);
    EXPECT_TRUE(refusal_logged(parser));
    EXPECT_TRUE(tap->requesters().empty());

    const auto ran_before = runs().size();
    const auto approved = agent(read);
    EXPECT_EQ(approved.status, 0) << approved.err << log_text();
    EXPECT_EQ(approved.out, "s3cret-value");
    const auto lines = lines_of(approved.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), kFirst);
    EXPECT_EQ(lines.back(), kOpeningLine);
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_NE(lines[i], lines[i - 1]);
    EXPECT_TRUE(logged("relvo-helper: answered a request"));
    {
        std::lock_guard lock(members.mutex);
        EXPECT_EQ(members.asked.size(), 1u);
    }
    // The members' asks go once the close reaches them.
    EXPECT_TRUE(relvo_mac::test::eventually([&] { return !members.asking(); }, relvo_mac::test::kHang));
    // `op` signed in (with the group's password, which the stand-in checks),
    // read and signed out.
    const auto all_runs = runs();
    EXPECT_EQ(commands_of({all_runs.begin() + static_cast<std::ptrdiff_t>(ran_before), all_runs.end()}),
              (std::vector<std::string>{"signin", "read", "signout"}));
    // The relay got the request and one wake, on a requester connection.
    const auto requesters = tap->requesters();
    ASSERT_EQ(requesters.size(), 1u);
    EXPECT_EQ(Tap::count(requesters[0], Tap::is_request), 1u);
    EXPECT_EQ(Tap::count(requesters[0], Tap::is_wake), 1u);

    const auto item = agent({"item", "get", "Login", "--fields", "username,password", "--vault", "Private"});
    EXPECT_EQ(item.status, 0) << item.err;
    EXPECT_NE(item.out.find("pat"), std::string::npos);
    EXPECT_NE(item.out.find("s3cret-value"), std::string::npos);
    EXPECT_EQ(lines_of(item.err).front(), kFirst);
    EXPECT_EQ(lines_of(item.err).back(), kOpeningLine);

    members.answer = Person::Decline;
    const auto declined = agent(read);
    EXPECT_EQ(lines_of(declined.err).back(), "Declined on 2 of your devices.");
    EXPECT_EQ(declined.status, 1);
    EXPECT_TRUE(refusal_logged("Declined on 2 of your devices."));

    members.answer = Person::Approve;
    approved_read();
}

// The asking program goes away: while it waits (the group hears that the
// request was withdrawn), or right after sending (the group never hears of
// it). The helper goes on serving.
TEST_F(HelperProgram, AnAgentThatGoesAwayIsWithdrawnOrNeverAsked) {
    ASSERT_NO_FATAL_FAILURE(start_helper());
    Members members(settings);
    ASSERT_NO_FATAL_FAILURE(arm());
    members.answer = Person::Silent;

    // It closes its writing half once it saw the first line; the refusal is
    // still written to it.
    EXPECT_EQ(misbehave({"stopwaiting", socket}, read),
              (std::vector<std::pair<int, std::string>>{{2, kFirst}, {1, "The program that asked stopped waiting."}}));
    EXPECT_TRUE(refusal_logged("The program that asked stopped waiting."));
    EXPECT_TRUE(relvo_mac::test::eventually([&] {
        const auto r = tap->requesters();
        return r.size() == 1 && Tap::close_of(r[0]) == kWithdrawnForm;
    }, relvo_mac::test::kHang));
    EXPECT_TRUE(relvo_mac::test::eventually([&] { return !members.asking(); }, relvo_mac::test::kHang));

    // Hung up at once: refused for the log, and no request reaches the relay.
    // A program gone before the helper looked at it can't be told from one
    // whose identity doesn't hold, and is refused as that; one still there
    // when it was identified is found gone once its request's turn comes.
    // It sends its request, closes and is gone while another agent's
    // request waits. The members may never have shown the first request:
    // withdrawn at once, it can be gone before their person looks.
    const auto seen = members.asks_seen();
    Ran waited;
    std::jthread waiting([&] { waited = agent(read); });  // joined also when an assertion ends the case
    ASSERT_TRUE(relvo_mac::test::eventually([&] { return members.asks_seen() == seen + 1; }, relvo_mac::test::kHang)) << log_text();
    const auto requests = tap->requests();
    EXPECT_TRUE(misbehave({"hangup", socket}, read).empty());
    members.answer = Person::Approve;
    waiting.join();
    EXPECT_EQ(waited.status, 0) << waited.err;
    const std::string went = "\"couldn't identify the caller: the asking program went away\"";
    // A second "stopped waiting" within the minute is only counted, and
    // told when the minute ends.
    const auto hung_up = [&] {
        const auto text = log_text();
        return occurrences(text, went) + refusals("The program that asked stopped waiting.") +
               occurrences(text, "refused 2 requests of uid " + std::to_string(::getuid()) + ", gid " +
                                     std::to_string(::getgid()) +
                                     ", " + crypto::debug_quoted(std::filesystem::canonical("/usr/bin/python3").string()) +
                                     " in the last minute: \"The program that asked stopped waiting.\"");
    };
    EXPECT_TRUE(relvo_mac::test::eventually([&] { return hung_up() >= 2; }, relvo_mac::test::kHang)) << log_text();
    // Nothing more comes of it.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(hung_up(), 2u) << log_text();
    EXPECT_EQ(refusals("The program that asked stopped reading."), 0u);
    EXPECT_EQ(tap->requests(), requests);
    EXPECT_EQ(members.asks_seen(), seen + 1);

    approved_read();
}

// The app disarms the helper while a request waits: the agent is told to
// arm it again and the group hears that the request was withdrawn.
TEST_F(HelperProgram, DisarmedThroughThePanelWhileARequestWaits) {
    ASSERT_NO_FATAL_FAILURE(start_helper());
    Members members(settings);
    ASSERT_NO_FATAL_FAILURE(arm());
    members.answer = Person::Silent;

    Ran waited;
    std::thread agent_thread([&] { waited = agent(read); });
    EXPECT_TRUE(relvo_mac::test::eventually([&] { return members.asks_seen() == 1; }, relvo_mac::test::kHang));
    app->disarm();
    agent_thread.join();
    EXPECT_EQ(waited.status, 1);
    EXPECT_EQ(lines_of(waited.err).front(), kFirst);
    EXPECT_EQ(lines_of(waited.err).back(), "This Mac needs Touch ID in Brevant before your iPhone can approve.");
    EXPECT_TRUE(logged("relvo-helper: disarming"));
    EXPECT_TRUE(refusal_logged("This Mac needs Touch ID in Brevant before your iPhone can approve."));
    EXPECT_TRUE(relvo_mac::test::eventually([&] {
        const auto r = tap->requesters();
        return r.size() == 1 && Tap::close_of(r[0]) == kWithdrawnForm;
    }, relvo_mac::test::kHang));
    EXPECT_TRUE(relvo_mac::test::eventually([&] { return !members.asking(); }, relvo_mac::test::kHang));

    // Until the wipe is done the helper hands nothing out, so the app arms
    // again only once it has been told the secrets are gone.
    ASSERT_TRUE(logged("relvo-helper: disarmed")) << log_text();
    app->arm(arming_a());
    ASSERT_TRUE(logged("relvo-helper: armed with 3 secrets", 2)) << log_text();
    members.answer = Person::Approve;
    approved_read();
}

// One connection at a time: a second agent waits for the first request to
// be settled, then is answered.
TEST_F(HelperProgram, ASecondAgentIsAnsweredAfterTheFirst) {
    ASSERT_NO_FATAL_FAILURE(start_helper());
    Members members(settings);
    ASSERT_NO_FATAL_FAILURE(arm());
    members.answer = Person::Silent;

    Ran first, second;
    std::jthread a([&] { first = agent(read); });  // joined also when an assertion ends the case
    ASSERT_TRUE(relvo_mac::test::eventually([&] { return members.asks_seen() == 1; }, relvo_mac::test::kHang));
    std::jthread b([&] { second = agent({"item", "get", "Login", "--fields", "username", "--vault", "Private"}); });
    std::this_thread::sleep_for(2s);
    // The second is connected but not yet asked for.
    EXPECT_EQ(members.asks_seen(), 1u);
    members.answer = Person::Approve;
    a.join();
    b.join();
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "s3cret-value");
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.out.find("pat"), std::string::npos);
    EXPECT_EQ(members.asks_seen(), 2u);
    EXPECT_TRUE(logged("relvo-helper: answered a request", 2));
}

// A relay that refuses every wake gets the first and 20 more, 250 ms apart,
// and no more; the request goes on waiting for the devices.
TEST_F(HelperProgramRefusingWakes, TwentyWakesAreSentAgainAndNoMore) {
    ASSERT_NO_FATAL_FAILURE(start_helper());
    Members members(settings);
    ASSERT_NO_FATAL_FAILURE(arm());
    members.answer = Person::Silent;

    Ran waited;
    std::thread agent_thread([&] { waited = agent(read); });
    auto wakes = [&] {
        const auto r = tap->requesters();
        return r.empty() ? std::size_t{0} : Tap::count(r[0], Tap::is_wake);
    };
    EXPECT_TRUE(relvo_mac::test::eventually([&] { return wakes() >= 21; }, 30s)) << wakes();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(wakes(), 21u);
    members.answer = Person::Approve;
    agent_thread.join();
    EXPECT_EQ(waited.status, 0) << waited.err;
    EXPECT_EQ(waited.out, "s3cret-value");
    EXPECT_EQ(tap->requesters().size(), 1u);
}

}  // namespace
}  // namespace relvo_mac::helper::test
