// The reader program as installed, against the helper's real reader
// service: the built brevant-reader, root's and setgid to a scratch app
// group beside the test program, run as a scratch owner; the service is
// the helper's own registry of local reads, served by this test on a
// socket of its own. The reader finds the helper where the installed
// system has it (/var/run/relvo-reader.sock and the helper under
// /usr/local/libexec/relvo), so each run has those two folders bound, in a
// mount namespace of its own, to scratch folders holding the test's socket
// and a listed helper.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "processes.hpp"
#include "brevant_app/local/local_reads.hpp"
#include "brevant_app/local/reader.hpp"
#include "brevant_app/local/reader_launcher.hpp"
#include "brevant_app/loop/poll_loop.hpp"
#include "brevant_app/process/process.hpp"
#include "brevant_app/view/group_view.hpp"
#include "installed_app.hpp"
#include "relvo_mac/local/local.hpp"
#include "relvo_mac/panel/panel.hpp"

namespace brevant_app::local {
namespace {

using namespace std::chrono_literals;
using relvo_mac::test::read_file;
using relvo_mac::test::sha256_hex;

const std::string kAccount = "ACCOUNT-UUID-1";
// As 1Password writes them: letters and digits, a name the shell passes on.
const std::string kUser = "USERUUID1";
const std::string kSession = "SessionToken_1";
const std::string kReference = "op://Private/Login/password";
const std::string kValue = "s3cret-value";

crypto::SecretArray<32> token_of(std::uint8_t fill) {
    crypto::ByteArray<32> bytes;
    bytes.fill(fill);
    return crypto::SecretArray<32>(bytes);
}

// Entries of this process's environment for a scope: the launcher hands
// the reader its own.
struct ScopedEnvironment {
    std::vector<std::string> names;
    explicit ScopedEnvironment(const std::vector<std::string>& entries) {
        for (const auto& e : entries) {
            const auto eq = e.find('=');
            names.push_back(e.substr(0, eq));
            ::setenv(names.back().c_str(), e.substr(eq + 1).c_str(), 1);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& n : names) ::unsetenv(n.c_str());
    }
};

// How a run of the reader ended.
struct Ended {
    int status = -1;
    std::string output;
    std::chrono::milliseconds after{0};
};

class Reader : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_UNLESS_APP_INSTALLS();
        app.emplace();
        auto& scratch = app->scratch;
        // The installed reader, and one copy without its setgid mode.
        reader = relvo_mac::test::copy_program(BREVANT_READER_PROGRAM, app->app_folder + "/brevant-reader");
        ASSERT_EQ(::chown(reader.c_str(), 0, app->group_gid), 0);
        ASSERT_EQ(::chmod(reader.c_str(), 02755), 0);
        plain_reader = relvo_mac::test::copy_program(BREVANT_READER_PROGRAM, app->plain_folder + "/brevant-reader");
        // The helper the reader accepts: the built helper, as installed.
        usr_local = scratch.folder("usr-local");
        scratch.folder("usr-local/libexec");
        scratch.folder("usr-local/libexec/relvo");
        const auto helper =
            relvo_mac::test::copy_program(RELVO_HELPER_PROGRAM, usr_local + "/libexec/relvo/relvo-helper");
        const std::string listed = "helper " + sha256_hex(read_file(helper)) + "\n";
        scratch.file("app/helper.req", listed, 0644);
        scratch.file("plain/helper.req", listed, 0644);
        run_folder = scratch.folder("run");
        bare_run_folder = scratch.folder("bare-run");

        // `op`: the stand-in, with one account signed in.
        op = relvo_mac::test::copy_program(BREVANT_FAKE_OP, scratch / "op");
        op_config = scratch.folder("op-config", 0755);
        scratch.folder("op-config/op", 0700);
        scratch.folder("op-config/op/sessions", 0700);
        write_op_data({});
        scratch.file("op-config/op/sessions/" + kSession, kAccount + "\n", 0600);
        for (const auto& p : {op_config + "/op", op_config + "/op/sessions", op_config + "/op/sessions/" + kSession})
            ASSERT_EQ(::chown(p.c_str(), app->owner_uid, app->owner_gid), 0) << p;

        // The reader service.
        listener.emplace(relvo_mac::xpc::Connection::mach_service_listener(listen_at(run_folder + "/relvo-reader.sock")));
        registry->serve_readers(*listener, app->owner_uid, app->group_gid);
        registry->present(0, true);
    }
    void TearDown() override {
        if (listener) listener->cancel();
    }

    void write_op_data(const nlohmann::json& knobs) {
        const nlohmann::json data = {
            {"accounts",
             {{{"url", "my.1password.com"},
               {"email", "kim@example.com"},
               {"account_uuid", kAccount},
               {"user_uuid", kUser},
               {"vaults", {{"Private", {{"Login", {{"password", kValue}}}}}}}}}},
            {"knobs", knobs}};
        app->scratch.file("op-config/op/fake-op.json", data.dump(), 0644);
    }

    static relvo_mac::io::OwnedFd listen_at(const std::string& path) {
        relvo_mac::io::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
        EXPECT_EQ(::listen(fd.get(), 8), 0);
        EXPECT_EQ(::chmod(path.c_str(), 0666), 0);
        return fd;
    }

    std::vector<std::string> op_environment() const {
        return {"XDG_CONFIG_HOME=" + op_config, "OP_SESSION_" + kUser + "=" + kSession};
    }

    // `argv` in a mount namespace where the installed system's reader
    // socket and helper are the test's.
    std::vector<std::string> in_place(const std::string& run, const std::vector<std::string>& argv) const {
        std::vector<std::string> out = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                                        "mount --bind \"$1\" /run && mount --bind \"$2\" /usr/local || exit 98\n"
                                        "shift 2\nexec \"$@\"",
                                        "sh", run, usr_local};
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }

    // A read offered for the person at the computer.
    relvo_mac::local::LocalRead offer(std::uint64_t expiry_in = 60) {
        relvo_mac::local::Details details{"/usr/bin/agent", "/home/kim",
                                          relvo_core::action::Read{relvo_core::action::Read::Reference{kReference}}};
        std::vector<std::string> args{"--account", kAccount};
        for (auto& a : details.read.op_args()) args.push_back(std::move(a));
        auto read = registry->offer(details, op, args, relvo_mac::helper::now() + expiry_in);
        EXPECT_TRUE(read);
        return std::move(*read);
    }

    nlohmann::json first() { return registry->view().second; }

    // The reader run directly, as the owner (or as root), with `input` on
    // its standard input; its status and what it wrote.
    Ended run_reader(crypto::ByteView input, const std::string& program, bool as_root = false,
                     const std::string& run = "") {
        std::vector<std::string> argv = as_root ? std::vector<std::string>{program} : app->as_owner({program});
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        const auto started = std::chrono::steady_clock::now();
        const pid_t pid =
            relvo_mac::test::spawn(in_place(run.empty() ? run_folder : run, argv), in[0], out[1], out[1], op_environment());
        ::close(in[0]);
        ::close(out[1]);
        EXPECT_TRUE(relvo_mac::test::write_pipe(in[1], input));
        ::close(in[1]);
        if (during) during();
        Ended ended;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(out[0], buf, sizeof buf)) > 0) ended.output.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 0;
        if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) ended.status = WEXITSTATUS(status);
        ended.after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        return ended;
    }

    // The runs of `op`, as its log has them.
    std::vector<nlohmann::json> op_runs() const {
        std::vector<nlohmann::json> runs;
        std::ifstream in(op_config + "/op/runs.jsonl");
        for (std::string line; std::getline(in, line);) runs.push_back(nlohmann::json::parse(line));
        return runs;
    }

    // Waits (turning nothing) until `done`, at most `limit`.
    template <class Done>
    static bool wait_for(Done done, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        return done();
    }

    std::optional<test::InstalledApp> app;
    std::string reader, plain_reader, usr_local, run_folder, bare_run_folder, op, op_config;
    // Set before the first reader connects; called on the service's threads.
    std::function<void()> woken = [] {};
    std::shared_ptr<relvo_mac::local::Local> registry = relvo_mac::local::Local::create([this] { woken(); });
    std::optional<relvo_mac::xpc::Connection> listener;
    std::function<void()> during;
};

// A read settled at this computer, end to end: the app's driver registers
// the launch with the helper's registry and starts the installed reader
// through the real launcher; the reader claims, runs `op` and hands over
// exactly what `op` wrote; the app says done and the read leaves the queue.
TEST_F(Reader, SettlesAReadEndToEnd) {
    // The person's `op` takes a moment, so that the running reader can be
    // looked at.
    write_op_data({{"read", {{"delay_ms", 300}}}});
    const ScopedEnvironment environment(op_environment());
    auto read = offer();
    // The launcher starts this, which takes the reader into the test's
    // namespace as the owner and notes how it ended.
    const auto status_file = app->scratch / "reader-status";
    std::string script = "#!/bin/sh\nexec 2>>" + (app->scratch / "wrapper.log") + "\nset -x\n";
    for (const auto& a : in_place(run_folder, app->as_owner({reader}))) script += "'" + a + "' ";
    script.resize(script.size() - 1);
    // Not exec'd: the status is written once the reader has ended.
    script.replace(script.find("exec \"$@\""), 9, "\"$@\"; echo $? > \"" + status_file + "\"");
    const auto wrapper = app->scratch.file("start-reader", script, 0755);

    loop::PollLoop loop;
    SpawnReaderLauncher launcher(loop, wrapper);
    std::vector<crypto::Bytes> tokens;
    std::vector<std::uint8_t> kinds;
    std::vector<std::uint32_t> launched;
    bool seen_running = false;
    std::string proc_text;
    std::shared_ptr<LocalReads> reads;
    reads = LocalReads::create(
        loop, launcher,
        [&](LocalReads::Kind kind, std::span<const crypto::ByteView> parts) {
            kinds.push_back(static_cast<std::uint8_t>(kind));
            if (kind == LocalReads::Kind::launch) tokens.emplace_back(parts[2].begin(), parts[2].end());
            // As the helper's panel takes the app's frames.
            const auto body = helper::frames::frame(static_cast<std::uint8_t>(kind), parts);
            ASSERT_TRUE(body);
            auto input = relvo_mac::panel::local_input(*body);
            ASSERT_TRUE(input);
            if (auto* l = std::get_if<relvo_mac::panel::Launch>(&*input))
                registry->launch(0, l->receipt, l->number, std::move(l->secret));
            else if (const auto* d = std::get_if<relvo_mac::panel::Done>(&*input))
                registry->done(0, d->receipt);
        });
    // Every change of the registry becomes a view, decoded by the app.
    std::uint64_t shown_version = ~0ull;
    std::function<void()> push;
    // As the helper pushes a view whenever the registry changes.
    woken = [&] { loop.post([&] { push(); }); };
    push = [&] {
        const auto [version, local] = registry->view();
        if (version != shown_version) {
            shown_version = version;
            // A fresh helper's view, with the registry's read in it.
            auto document = nlohmann::json::parse(
                R"({"approvalKey":false,"asks":[],"confirm":null,"notice":null,"progress":null,"screen":null,)"
                R"("stage":null})");
            document["local"] = local;
            const auto view = view::GroupView::decode(document.dump());
            ASSERT_TRUE(view) << view.error().to_string();
            if (view->local) launched.push_back(view->local->launched);
            if (view->local && view->local->bound && !seen_running) {
                // The reader runs: its command line and environment are
                // open to the person's other programs, and hold no token.
                seen_running = true;
                for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
                    std::error_code ec;
                    if (std::filesystem::read_symlink(entry.path() / "exe", ec).string() != reader) continue;
                    proc_text += read_file(entry.path() / "cmdline") + read_file(entry.path() / "environ");
                }
            }
            reads->take_view(&*view);
        }
        if (local.is_null() && !reads->has_reader() && !tokens.empty()) loop.quit();
    };
    loop.post([&] { push(); });
    loop.after(30s, [&] {
        ADD_FAILURE() << "the read wasn't settled in 30 s";
        loop.quit();
    });
    loop.run();

    // Launch 1, then done. The reader's end may reach the app before the
    // view that shows the read bound: the app then registers the next
    // number, which the helper ignores for a read that no longer waits.
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds.front(), relvo_mac::panel::kLaunch);
    EXPECT_EQ(kinds.back(), relvo_mac::panel::kDone);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), relvo_mac::panel::kDone), 1);
    ASSERT_FALSE(tokens.empty());
    // The helper took launch 1 and no other.
    EXPECT_NE(std::ranges::find(launched, 1u), launched.end());
    for (const auto n : launched) EXPECT_LE(n, 1u);
    EXPECT_EQ(read_file(status_file), "0\n") << read_file(app->scratch / "wrapper.log");
    EXPECT_TRUE(seen_running);
    EXPECT_FALSE(proc_text.empty());
    EXPECT_EQ(proc_text.find(std::string(tokens[0].begin(), tokens[0].end())), std::string::npos);
    EXPECT_EQ(proc_text.find(crypto::to_hex(tokens[0])), std::string::npos);

    auto result = read.take();
    ASSERT_TRUE(result);
    auto* value = std::get_if<relvo_mac::local::Value>(&*result);
    ASSERT_TRUE(value) << result->index() << read_file(op_config + "/op/runs.jsonl");
    EXPECT_EQ(std::string(value->bytes.as_bytes().begin(), value->bytes.as_bytes().end()), kValue);
    EXPECT_TRUE(first().is_null());
    const auto runs = op_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["args"],
              (std::vector<std::string>{"--account", kAccount, "read", "--no-newline", kReference}));
}

// The reader's group never reaches `op`: a stand-in that prints its real,
// effective and saved group ids hands over the owner's, three times.
TEST_F(Reader, OpRunsWithoutTheAppsGroup) {
    const auto ids = app->scratch.file("ids-op", "#!/bin/sh\nexec grep '^Gid:' /proc/self/status\n", 0755);
    relvo_mac::local::Details details{"/usr/bin/agent", "/home/kim",
                                      relvo_core::action::Read{relvo_core::action::Read::Reference{kReference}}};
    auto read = registry->offer(details, ids, {}, relvo_mac::helper::now() + 60);
    ASSERT_TRUE(read);
    registry->launch(0, read->receipt(), 1, token_of(7));
    const auto token = token_of(7);
    const auto ended = run_reader(token.view(), reader);
    EXPECT_EQ(ended.status, 0) << ended.output;
    auto result = read->take();
    ASSERT_TRUE(result);
    auto* value = std::get_if<relvo_mac::local::Value>(&*result);
    ASSERT_TRUE(value);
    const std::string g = std::to_string(app->owner_gid);
    EXPECT_EQ(std::string(value->bytes.as_bytes().begin(), value->bytes.as_bytes().end()),
              "Gid:\t" + g + "\t" + g + "\t" + g + "\t" + g + "\n");
}

// The reader's bad paths, one row each.
TEST_F(Reader, RefusalsAndFailures) {
    // A listener of root's for the rows where nothing may reach the helper.
    const auto bare = listen_at(bare_run_folder + "/relvo-reader.sock");
    const auto connections = [&] {
        int n = 0;
        for (;;) {
            const int c = ::accept4(bare.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) return n;
            ::close(c);
            ++n;
        }
    };
    ASSERT_EQ(::fcntl(bare.get(), F_SETFL, O_NONBLOCK), 0);
    const auto token = token_of(1);

    {
        SCOPED_TRACE("as root");
        const auto ended = run_reader(token.view(), reader, true, bare_run_folder);
        EXPECT_EQ(ended.status, 1);
        EXPECT_EQ(ended.output, "brevant-reader: Brevant doesn't run as root.\n");
        EXPECT_EQ(connections(), 0);
    }
    {
        SCOPED_TRACE("31 bytes of token");
        EXPECT_EQ(run_reader(token.view().first(31), reader, false, bare_run_folder).status, 1);
        EXPECT_EQ(connections(), 0);
    }
    {
        SCOPED_TRACE("no helper.req");
        std::filesystem::remove(app->app_folder + "/helper.req");
        EXPECT_EQ(run_reader(token.view(), reader, false, bare_run_folder).status, 1);
        EXPECT_EQ(connections(), 0);
        app->scratch.file("app/helper.req", read_file(app->plain_folder + "/helper.req"), 0644);
    }
    {
        SCOPED_TRACE("not setgid");
        auto read = offer();
        registry->launch(0, read.receipt(), 1, token_of(1));
        EXPECT_EQ(run_reader(token.view(), plain_reader).status, 1);
        EXPECT_EQ(first()["bound"], false);
        // The installed reader with the same token still can.
        EXPECT_EQ(run_reader(token.view(), reader).status, 0);
        EXPECT_EQ(first()["bound"], true);
        read.void_();
    }
    {
        SCOPED_TRACE("a stale token");
        // The first read of the queue has settled: a fresh one comes first.
        registry->done(0, first().is_null() ? relvo_mac::local::Receipt{} : *crypto::array_from_hex<16>(first()["receipt"].get<std::string>()));
        auto read = offer();
        registry->launch(0, read.receipt(), 1, token_of(2));
        registry->launch(0, read.receipt(), 2, token_of(3));
        EXPECT_EQ(run_reader(token_of(2).view(), reader).status, 1);
        EXPECT_EQ(first()["bound"], false);
        EXPECT_EQ(first()["launched"], 2);
        registry->done(0, read.receipt());
    }
}

// `op` writes one byte past the most a value may hold: the reader gives
// up, and the request gets no value.
TEST_F(Reader, GivesUpOnAValueTooLarge) {
    write_op_data({{"read", {{"output_bytes", reader::kMaxValue + 1}}}});
    auto read = offer();
    registry->launch(0, read.receipt(), 1, token_of(4));
    const auto ended = run_reader(token_of(4).view(), reader);
    EXPECT_EQ(ended.status, 0) << ended.output;
    EXPECT_EQ(op_runs().size(), 1u) << ended.output;
    auto result = read.take();
    ASSERT_TRUE(result);
    EXPECT_TRUE(std::holds_alternative<relvo_mac::local::NoValue>(*result));
}

// The read is settled elsewhere while `op` runs: the helper ends the
// reader's connection, and the reader kills `op` and ends at once.
TEST_F(Reader, EndsWithItsOpWhenTheHelperLetsGo) {
    write_op_data({{"read", {{"delay_ms", 30'000}}}});
    std::optional<relvo_mac::local::LocalRead> read(offer());
    registry->launch(0, read->receipt(), 1, token_of(5));
    std::chrono::steady_clock::time_point cut;
    pid_t op_pid = -1;
    during = [&] {
        ASSERT_TRUE(wait_for([&] { return !op_runs().empty(); }, relvo_mac::test::kHang));
        op_pid = op_runs()[0]["pid"].get<pid_t>();
        cut = std::chrono::steady_clock::now();
        read->void_();
    };
    const auto ended = run_reader(token_of(5).view(), reader);
    const auto gone = std::chrono::steady_clock::now() - cut;
    EXPECT_EQ(ended.status, 1) << ended.output;
    EXPECT_LT(gone, 1s);
    // Killed and reaped by the reader: no such process is left.
    EXPECT_NE(::kill(op_pid, 0), 0);
}

// The app force-quits a reader while its `op` runs (1Password's prompt on
// screen): the `op` ends with it rather than running on as an orphan.
TEST_F(Reader, ForceQuitEndsTheReadersOp) {
    write_op_data({{"read", {{"delay_ms", 600'000}}}});
    const ScopedEnvironment environment(op_environment());
    auto read = offer();
    registry->launch(0, read.receipt(), 1, token_of(6));
    // The launcher starts this, which becomes the reader in the test's
    // namespace, as the owner.
    std::string script = "#!/bin/sh\nexec";
    for (const auto& a : in_place(run_folder, app->as_owner({reader}))) script += " '" + a + "'";
    const auto wrapper = app->scratch.file("start-reader", script + "\n", 0755);

    loop::PollLoop loop;
    SpawnReaderLauncher launcher(loop, wrapper);
    std::shared_ptr<RunningReader> running;
    bool ended = false;
    relvo_mac::io::OwnedFd op;
    std::function<void()> look_for_op = [&] {
        const auto runs = op_runs();
        if (runs.empty()) {
            loop.after(10ms, [&] { look_for_op(); });
            return;
        }
        // Held before the reader goes: it names this `op` whoever reaps it.
        op = relvo_mac::io::OwnedFd(process::open_pidfd(runs[0]["pid"].get<pid_t>()));
        ASSERT_TRUE(op.valid());
        running->force_terminate();
    };
    launcher.launch(token_of(6), [&](std::shared_ptr<RunningReader> started) {
        running = std::move(started);
        ASSERT_TRUE(running);
        running->watch([&] {
            ended = true;
            loop.quit();
        });
        look_for_op();
    });
    loop.after(30s, [&] {
        ADD_FAILURE() << "the reader didn't run op and end in 30 s";
        loop.quit();
    });
    loop.run();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(op.valid());
    // Readable once that `op` has ended; it would wait ten minutes.
    pollfd gone{op.get(), POLLIN, 0};
    const int ready = ::poll(&gone, 1, 20'000);
    EXPECT_EQ(ready, 1) << "op runs on after its reader was force-quit";
    if (ready != 1) process::kill_pidfd(op.get());
    read.void_();
}

}  // namespace
}  // namespace brevant_app::local
