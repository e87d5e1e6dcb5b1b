// One approved item read end to end on loopback, timed from the agent's
// request on the helper's socket to the value received: relvo-relay and
// relvo-helper run as processes (the helper holds device 0 of the core's
// test group at head 0, in a state folder sealed to an arming key made
// here), devices 1 and 2 are group loops in this process that approve at
// once. The app arms the helper as it does for real: this program,
// installed as the app is (a test owner, the app's group, setgid) and run
// as that owner, holds the arming key in a key store of its own and runs
// the panel model, whose person confirms at once. The agent asks as the
// owner. Warm: two reads go before the clock runs. Each member answers at
// most ten request asks a minute, so a run is a few reads. Needs root (the
// helper runs only from a folder owned by root; the test owner and group).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "attempt_driver.hpp"
#include "bench_util.hpp"
#include "brevant_app/keys/fakes.hpp"
#include "brevant_app/loop/poll_loop.hpp"
#include "fixture_room.hpp"
#include "host/loop_fixture.hpp"
#include "inside_model.hpp"
#include "programs.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/host/presence.hpp"
#include "relvo_mac/ipc/agent.hpp"
#include "relvo_mac/relay/transport.hpp"
#include "relvo_mac/store/store.hpp"
#include "relvo_mac/trace/trace.hpp"
#include "state_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace host = relvo_core::host;
namespace loop = relvo_core::test::loop;
namespace fixture = relvo_core::test::fixture;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

std::uint64_t unix_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

using relvo_mac::test::init_frame_of_head_0;

// The argument that makes this program the app's part.
constexpr std::string_view kArmInside = "--arm-inside";

// Devices 1 and 2 on the relay, approving every request ask at once.
struct Members {
    explicit Members(const relvo_mac::relay::Settings& settings) {
        for (std::size_t i = 0; i < 2; ++i) {
            auto channel = host::inbox();
            auto platform = loop::platform_of(i + 1);
            platform->set_approval_key(keys[i].public_key());
            auto network = relvo_mac::relay::RoomTransport::create(settings, channel.first);
            auto driven = host::Driven::create(std::move(platform), network, unix_ms, loop::config_of(i + 1));
            loops.push_back(host::Presence::start(std::move(driven), std::move(channel)));
        }
        // Each member's person watches that member's view alone, so that an
        // ask is seen the moment it shows, whichever member shows it first.
        for (std::size_t i = 0; i < loops.size(); ++i)
            people.emplace_back([this, i] {
                std::set<crypto::ByteArray<33>> answered;
                auto& shared = *loops[i]->view();
                std::uint64_t seen = 0;
                while (!stopping) {
                    std::vector<host::PersonAsk> asks;
                    {
                        std::unique_lock lock(shared.mutex);
                        shared.changed.wait_for(lock, 20ms, [&] { return shared.view.count != seen; });
                        seen = shared.view.count;
                        asks = shared.view.asks;
                    }
                    for (const auto& ask : asks) {
                        if (ask.reason() != 1) continue;
                        if (!answered.insert(ask.reference.to_bytes()).second) continue;
                        relvo_mac::trace::mark("member: the person approves, device", i + 1);
                        loops[i]->inbox().send(host::event::Approve{ask.reference, keys[i].sign(ask.message)});
                    }
                }
            });
    }
    ~Members() {
        stopping = true;
        for (auto& p : people) p.join();
        for (auto& l : loops) l->stop();
    }

    loop::ApprovalKey keys[2];
    std::vector<std::unique_ptr<host::Presence>> loops;
    std::atomic<bool> stopping{false};
    std::vector<std::thread> people;
};

// The programs and folders, made once for the process.
struct Rig {
    // Made first, gone last: the test owner and the app's group outlive
    // every program that runs as them.
    std::optional<brevant_app::test::InstalledApp> installed;
    fs::path work, install, state, run;
    std::unique_ptr<e2e::Program> relay, helper, app;
    std::unique_ptr<Members> members;
    std::string error;

    Rig() {
        char w[] = "/tmp/brevant-bench-XXXXXX";
        char i[] = "/var/lib/brevant-bench-XXXXXX";
        if (::mkdtemp(w) == nullptr || ::mkdtemp(i) == nullptr) {
            error = "no scratch folders";
            return;
        }
        work = w;
        install = i;
        ::chmod(i, 0755);
        installed.emplace();
        if (installed->owner_uid == 0 || installed->group_gid == 0) {
            error = "the app couldn't be installed";
            return;
        }
        state = install / "state";
        // The helper's sockets, in a folder only root may change: the app
        // takes no helper whose socket lies elsewhere.
        run = install / "run";
        fs::create_directory(run);
        ::chmod(run.c_str(), 0755);
        fs::create_directory(state);
        ::chmod(state.c_str(), 0700);
        if (e2e::run({"/bin/bash", BREVANT_MAKE_TEST_CA, (work / "ca").string()}).status != 0) {
            error = "make-ca failed";
            return;
        }
        relay = std::make_unique<e2e::Program>(
            std::vector<std::string>{RELVO_RELAY_PROGRAM, "--listen", "localhost:0", "--cert",
                                     (work / "ca" / "server.pem").string(), "--key",
                                     (work / "ca" / "server.key").string(), "--store",
                                     (work / "relay-store").string()},
            false);
        const auto listening = relay->line("relvo-relay: listening on localhost:", 20s);
        if (!listening) {
            error = "the relay didn't start";
            return;
        }
        const std::string url = "wss://localhost:" + listening->substr(listening->rfind(':') + 1);
        const relvo_mac::relay::Settings settings{url, work / "ca" / "ca.pem"};

        // The app's arming key, and device 0's state sealed to it.
        const relvo_mac::state::test::ArmingKey arming;
        const auto scalar = arming.secret.to_bytes();
        const auto bytes = relvo_mac::state::Stored::to_bytes_of(relvo_mac::state::test::member_parts(arming));
        if (!bytes || !relvo_mac::store::Store(state, "state").write(bytes->view())) {
            error = "the state file wasn't written";
            return;
        }

        // The stand-in `op` with the one account, whose password is the
        // group's password.
        fs::copy_file(RELVO_HELPER_PROGRAM, install / "relvo-helper");
        fs::copy_file(BREVANT_FAKE_OP, install / "op");
        ::chmod((install / "relvo-helper").c_str(), 0755);
        ::chmod((install / "op").c_str(), 0755);
        write_file(install / "signatures",
                   "helper " + crypto::to_hex(crypto::sha256(read_file(install / "relvo-helper"))) + "\nop " +
                       crypto::to_hex(crypto::sha256(read_file(install / "op"))) + "\n",
                   0644);
        // The group's sealed password (testdata/relvo-core/records.json).
        const std::string password = "correct horse battery staple";
        fs::create_directories(work / "config" / "op");
        nlohmann::json data = {
            {"accounts",
             {{{"url", "my.1password.com"},
               {"email", "pat@example.com"},
               {"account_uuid", "ACCT4Q7ZL3BXNVHWE2YRKT5FMA"},
               {"user_uuid", "USER7C2HX9QWMPK4R3TDZYJ6LB"},
               {"password", password},
               {"vaults", {{"Private", {{"Login", {{"password", "s3cret-value"}}}}}}}}}},
            {"knobs", nlohmann::json::object()}};
        write_file(work / "config" / "op" / "fake-op.json", data.dump(), 0600);
        const std::vector<std::string> env{"XDG_CONFIG_HOME=" + (work / "config").string()};

        // Head 0's room, made at the relay by one of its signers.
        std::optional<relvo_core::room::Room> room;
        const auto init = init_frame_of_head_0(room);
        auto signer = relvo_mac::relay::RoomTransport::open(
            settings, relvo_mac::relay::signer_url(url, room->id_hex()),
            [&] {
                const auto a = relvo_core::room::signer_auth(room->key(), *room, unix_ms() / 1000);
                return crypto::Bytes(a.begin(), a.end());
            }(),
            relvo_mac::relay::Clock::now() + 10s);
        if (!signer || !signer->send(init) || !signer->recv(relvo_mac::relay::Clock::now() + 10s)) {
            error = "the room wasn't made";
            return;
        }

        helper = std::make_unique<e2e::Program>(
            std::vector<std::string>{(install / "relvo-helper").string(), "serve", "--allow-uid",
                                     std::to_string(installed->owner_uid), "--app-group", installed->group, "--op", (install / "op").string(),
                                     "--signatures", (install / "signatures").string(), "--state", state.string(),
                                     "--socket", (run / "relvo.sock").string(), "--setup-socket",
                                     (run / "setup.sock").string(), "--panel-socket", (run / "panel.sock").string(),
                                     "--reader-socket", (run / "reader.sock").string(), "--relay", url,
                                     "--relay-ca", (work / "ca" / "ca.pem").string()},
            false, env);
        if (!helper->line("relvo-helper: serving", 30s)) {
            error = "the helper didn't serve: " + helper->text();
            return;
        }
        const auto requirement = installed->scratch.file(
            "app/helper.req", "helper " + crypto::to_hex(crypto::sha256(read_file(install / "relvo-helper"))) + "\n",
            0644);
        app = std::make_unique<e2e::Program>(
            installed->as_owner({installed->program, std::string(kArmInside)}), true,
            std::vector<std::string>{"BREVANT_INSIDE_PANEL=" + (run / "panel.sock").string(),
                                     "BREVANT_INSIDE_HELPER=" + (install / "relvo-helper").string(),
                                     "BREVANT_INSIDE_REQ=" + requirement,
                                     "BREVANT_INSIDE_ARMING=" + crypto::to_hex(scalar.view())});
        if (!app->line("armed", 30s)) {
            error = "not armed: " + app->text() + helper->text();
            return;
        }
        members = std::make_unique<Members>(settings);
    }
    ~Rig() {
        members.reset();
        if (app) app->stop();
        if (helper) helper->stop();
        if (relay) relay->stop();
        std::error_code ignored;
        fs::remove_all(work, ignored);
        fs::remove_all(install, ignored);
    }

    // One read as the owner's agent makes it; the value, or the refusal's
    // text. The helper knows the agent by the uid it connected with: this
    // thread alone takes the owner's for the connect (the raw call changes
    // one thread's ids, where the library's would change every thread's).
    std::string read() const {
        relvo_mac::trace::mark("agent: asks");
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (run / "relvo.sock").c_str());
        const uid_t owner = installed->owner_uid;
        if (::syscall(SYS_setresuid, -1, owner, -1) != 0) {
            ::close(fd);
            return "(couldn't take the owner's uid)";
        }
        const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        if (::syscall(SYS_setresuid, -1, 0, -1) != 0) std::abort();
        if (connected != 0) {
            ::close(fd);
            return "(no connection)";
        }
        std::string out = "(no reply)";
        if (relvo_mac::io::write_all(fd, relvo_mac::ipc::request({"read", "op://Private/Login/password"})))
            while (auto reply = relvo_mac::ipc::read_reply(fd)) {
                const auto payload = reply->payload.as_bytes();
                if (reply->kind == relvo_mac::ipc::ReplyKind::progress) continue;
                out = std::string(payload.begin(), payload.end());
                relvo_mac::trace::mark("agent: answer received");
                break;
            }
        ::close(fd);
        return out;
    }
};

void BM_ApprovedReadThroughTheHelper(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root: the helper runs only from a folder owned by root");
        return;
    }
    Rig rig;
    // Warm: the tables the capsule work builds, the connections.
    if (!brevant_bench::warmed(
            state, rig.error, 2, [&] { return rig.read() == "s3cret-value"; }, [&] { return rig.helper->text(); }))
        return;
    for (auto _ : state) {
        const auto value = rig.read();
        if (value != "s3cret-value") {
            state.SkipWithError(("a read failed: " + value).c_str());
            return;
        }
    }
}
// Two warm reads and eight timed: ten request asks in a minute, as many
// as each member takes.
BENCHMARK(BM_ApprovedReadThroughTheHelper)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The app's part, run by the installed copy as the owner: the panel model
// holding the arming key the state is sealed to, until its input closes.
int arm_inside() {
    namespace app = brevant_app;
    using brevant_app::test::inside;
    app::keys::FakeKeyStore store;
    app::keys::FakeAuthenticator person;
    const auto scalar = crypto::from_hex(inside("BREVANT_INSIDE_ARMING"));
    const auto id = scalar ? app::panel::test::file_arming_key(store, *scalar) : std::nullopt;
    if (!id) {
        std::fputs("no arming key\n", stderr);
        return 1;
    }
    app::loop::PollLoop loop;
    app::panel::test::FakeSession session;
    app::panel::test::NoLauncher launcher;
    app::panel::MemorySettings settings;
    app::panel::Termination termination;
    app::panel::Services services{loop, store, person, session, launcher, settings, termination};
    const auto model = app::panel::PanelModel::create(
        services, app::panel::PanelConnection::create(app::helper::socket_panel_transport(
                      inside("BREVANT_INSIDE_PANEL"), app::helper::requirement_from(inside("BREVANT_INSIDE_REQ"), {0},
                                                                                    inside("BREVANT_INSIDE_HELPER")))));
    bool armed = false;
    model->observe([&](app::panel::PanelModel::Field) {
        const auto& view = model->view();
        if (armed || !view || !view->arming || view->arming->key != *id || !view->arming->open) return;
        armed = true;
        std::puts("armed");
        std::fflush(stdout);
    });
    // The benchmark ends the app by closing its input.
    std::jthread ending([&] {
        char byte = 0;
        while (::read(STDIN_FILENO, &byte, 1) > 0) {
        }
        termination.run();
        loop.quit();
    });
    loop.post([&] { model->start(); });
    loop.run();
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return brevant_bench::main_with_part(argc, argv, kArmInside, arm_inside); }
