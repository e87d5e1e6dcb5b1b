/*
 * Exercises the process layer against real kernel objects: pipes, a pseudo-terminal, spawned
 * programs and this process's own environment. The reading test takes one pipe through idle,
 * readable and closed, so each step relies on the bytes the one before left behind. The spawn
 * tests give both output streams the same pipe end and look at what comes back from the spawn,
 * from the wait and from dropping the child. Waits and writes take an absolute deadline, while
 * reads take a duration.
 */
#include "relvo_mac/onepassword/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>


namespace relvo_mac::onepassword {
namespace {

using namespace std::chrono_literals;

TEST(OpProcess, ReadRawTellsBytesNothingAndTheEnd) {
    auto [r, w] = *pipe();
    std::array<std::uint8_t, 8> buf{};

    // With no room to read into, the call fails instead of returning a count of 0, which could
    // pass for the end.
    auto none = read_raw(r.get(), {}, 0ms);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().to_string(), "output too large");

    // The pipe is empty but its write end is open, so the 20 ms run out as Nothing, not End.
    auto idle = read_raw(r.get(), buf, 20ms);
    ASSERT_TRUE(idle.has_value());
    EXPECT_EQ(idle->kind, ReadStep::Kind::Nothing);

    ASSERT_EQ(::write(w.get(), "0123456789", 10), 10);
    auto some = read_raw(r.get(), buf, 0ms);
    ASSERT_TRUE(some.has_value());
    EXPECT_EQ(some->kind, ReadStep::Kind::Bytes);
    EXPECT_EQ(some->count, 8u);  // never more than the room given

    // read_into_vec appends, and refuses to grow past its cap.
    std::vector<std::uint8_t> grown{'x'};
    // The cap counts what the vector already holds: 'x' plus the two bytes left of the ten written
    // makes exactly 3.
    auto rest = read_into_vec(r.get(), grown, 3, 0ms);
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(grown, (std::vector<std::uint8_t>{'x', '8', '9'}));
    ASSERT_EQ(::write(w.get(), "a", 1), 1);
    // The vector is full at 3, so one more byte is refused. That byte still leaves the pipe, or
    // the read after the close would give Bytes before End.
    auto over = read_into_vec(r.get(), grown, 3, 0ms);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().to_string(), "output too large");

    w.reset();
    auto end = read_raw(r.get(), buf, 0ms);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->kind, ReadStep::Kind::End);

    // A terminal's master reports EIO once no one holds the other side.
    io::OwnedFd master;
    {
        auto pty = Pty::open();
        ASSERT_TRUE(pty.has_value());
        // The duplicate keeps the master open after the Pty is destroyed at the end of the block,
        // so the read meets a hang-up and not a closed descriptor.
        master = *io::duplicate(pty->master());
    }
    auto hung_up = read_raw(master.get(), buf, 20ms);
    ASSERT_TRUE(hung_up.has_value());
    EXPECT_EQ(hung_up->kind, ReadStep::Kind::End);
}

TEST(OpProcess, WritingToATerminalThatTakesNothingTimesOut) {
    auto [r, w] = *pipe();
    // Without this the filling loop would block for good on a full pipe; with it the write returns
    // -1 and the loop ends.
    ASSERT_EQ(::fcntl(w.get(), F_SETFL, O_NONBLOCK), 0);
    const std::vector<std::uint8_t> block(4096, 'x');
    while (::write(w.get(), block.data(), block.size()) > 0) {
    }
    auto stuck = write_all(w.get(), block, Clock::now() + 120ms);
    ASSERT_FALSE(stuck.has_value());
    EXPECT_EQ(stuck.error().to_string(), "1Password took too long to sign in");

    std::vector<std::uint8_t> drained(1 << 20);
    // A read short of the full 1 MiB has emptied the pipe. Stopping there avoids another read,
    // which could block while the write end is open.
    while (::read(r.get(), drained.data(), drained.size()) == static_cast<ssize_t>(drained.size())) {
    }
    EXPECT_TRUE(write_all(w.get(), crypto::ByteView(block).first(10), Clock::now() + 1s).has_value());
}

TEST(OpProcess, SpawnRefusesWhatItCannotRun) {
    auto env = CEnv::create(kept_env());
    ASSERT_TRUE(env.has_value());
    auto [r, w] = *pipe();
    const PipeStreams streams{w.get(), w.get()};
    // The explicit length 3 keeps the NUL inside the string. Built from the bare literal it would
    // end at "a" and be a valid argument.
    const std::vector<std::string> nul{std::string("a\0b", 3)};
    auto bad_arg = spawn_op(BREVANT_FAKE_OP, nul, env->get(), streams);
    ASSERT_FALSE(bad_arg.has_value());
    EXPECT_EQ(bad_arg.error().to_string(), "couldn't run 1Password: Invalid argument");
    // A program that can't be started is an error from the spawn itself, not a child that later
    // exits with a failure.
    auto missing = spawn_op("/nonexistent/op", {}, env->get(), streams);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(), "couldn't run 1Password: No such file or directory");
    EXPECT_FALSE(CEnv::create(std::vector<EnvPair>{{"A", std::string("x\0y", 3)}}).has_value());
}

TEST(OpProcess, AChildThatOutlivesItsWaitIsKilledWhenDropped) {
    auto env = CEnv::create(kept_env());
    auto [r, w] = *pipe();
    const std::vector<std::string> args{"60"};
    auto child = spawn_op("/bin/sleep", args, env->get(), PipeStreams{w.get(), w.get()});
    ASSERT_TRUE(child.has_value());
    // Taken before the handle is moved away, since the check after the drop needs the id.
    const pid_t pid = child->pid();
    auto waited = child->wait(Clock::now() + 30ms);
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error().to_string(), "1Password took too long to finish");
    { auto dropped = std::move(*child); }
    // Reaped by the drop: the process id names no child of ours any more.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    // WNOHANG would give 0 for a child still running and its pid for one not yet reaped; ECHILD
    // means neither is left.
    EXPECT_EQ(errno, ECHILD);

    // Status 0 and nothing else is success.
    for (const auto& [program, ok] : {std::pair{"/bin/true", true}, std::pair{"/bin/false", false}}) {
        auto c = spawn_op(program, {}, env->get(), PipeStreams{w.get(), w.get()});
        ASSERT_TRUE(c.has_value());
        // A failing exit is still a completed wait: it holds false, while an error is kept for
        // cases such as the deadline passing.
        auto done = c->wait(Clock::now() + 10s);
        ASSERT_TRUE(done.has_value());
        EXPECT_EQ(*done, ok) << program;
    }
}

// Sets variables for one test and puts back what was there.
class Environment {
public:
    // Restores in the order saved, so change a name only once per object: a second entry for it
    // would hold the test's own value and be put back last.
    ~Environment() {
        for (const auto& [name, value] : saved_)
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
    }
    void set(const char* name, const char* value) {
        save(name);
        ::setenv(name, value, 1);
    }
    void unset(const char* name) {
        save(name);
        ::unsetenv(name);
    }

private:
    // Has to run before the change. The value is copied because setenv may invalidate the pointer
    // getenv returned, and nullopt keeps "not set" apart from "set to empty".
    void save(const char* name) {
        const char* v = std::getenv(name);
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(OpProcess, KeptEnvironmentLeavesOutWhatIsNotSet) {
    Environment e;
    e.set("HOME", "/home/pat");
    e.set("LANG", "");  // set, though empty
    e.unset("TMPDIR");
    e.set("SECRET_TOKEN", "never passed");
    const auto pairs = kept_env();
    std::vector<std::string> names;
    for (const auto& p : pairs) names.push_back(p.name);
    EXPECT_EQ(pairs.front(), (EnvPair{"HOME", "/home/pat"}));
    // An unset name is left out altogether, whereas LANG, set to an empty string, is passed on as
    // empty.
    EXPECT_EQ(std::find(names.begin(), names.end(), "TMPDIR"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "SECRET_TOKEN"), names.end());
    EXPECT_NE(std::find(pairs.begin(), pairs.end(), EnvPair{"LANG", ""}), pairs.end());
    // The last two entries are fixed values in a fixed order; PATH is not taken from this process.
    EXPECT_EQ(pairs[pairs.size() - 2], (EnvPair{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}));
    EXPECT_EQ(pairs.back(), (EnvPair{"OP_BIOMETRIC_UNLOCK_ENABLED", "false"}));
}

}  // namespace
}  // namespace relvo_mac::onepassword
