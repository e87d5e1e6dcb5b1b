/*
 * Reads secrets through `op_` against a fake 1Password program and checks both the result and what
 * was run. A read takes the password in locked memory, asks a `Handoff` whether it may be typed at
 * the prompt, then signs in, reads and signs out. The fake logs the arguments, environment,
 * descriptors and process of its runs, and the tests compare that log with what they expect. Its
 * knobs bend one command at a time, so tests that loop over cases clear both the log and the knobs
 * before each case.
 */
#include "relvo_mac/onepassword/op.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_op.hpp"
#include "relvo_mac/onepassword/text.hpp"

namespace relvo_mac::onepassword {
namespace {

using nlohmann::json;
using relvo_core::action::Read;
using namespace std::chrono_literals;

// Types the password, as the request server's gate does while it allows
// the request.
struct Allowing : Handoff {
    // Counts the hand-offs, so a test can tell that one read types the password exactly once.
    int calls = 0;
    // The action's own result is passed back unchanged, so a failure to type the password isn't
    // hidden by the gate.
    OpResult<void> hand_off(const hardening::LockedSecret& password, const Action& action) override {
        ++calls;
        return action(password);
    }
};

// Never calls the action, so the password isn't typed, and its error is the one the read ends
// with.
struct Refusing : Handoff {
    OpResult<void> hand_off(const hardening::LockedSecret&, const Action&) override {
        return std::unexpected(OpError::refused());
    }
};

Read reference(std::string ref) { return Read{Read::Reference{std::move(ref)}}; }

std::vector<std::string> strings(const json& j) { return j.get<std::vector<std::string>>(); }

// The pairs of this process that the runner passes on, as "NAME=value".
std::vector<std::string> kept_here() {
    // The order matters, because callers compare whole lists: the names taken from this process
    // first, then the two fixed pairs. A name that isn't set is left out, not passed on empty.
    std::vector<std::string> out;
    for (const char* name : {"HOME", "USER", "LOGNAME", "TMPDIR", "XDG_CONFIG_HOME", "LANG"})
        if (const char* v = std::getenv(name)) out.push_back(std::string(name) + "=" + v);
    out.push_back("PATH=/usr/bin:/bin:/usr/sbin:/sbin");
    out.push_back("OP_BIOMETRIC_UNLOCK_ENABLED=false");
    return out;
}

class OpRead : public test::FakeOp {
protected:
    // Each read gets its own locked copy of the password, which lives until `op_.read` has
    // returned.
    OpResult<hardening::LockedSecret> read(const Read& r, Handoff& handoff) {
        const auto password = test::locked_text(test::kPassword);
        return op_.read(password, r, handoff);
    }
    OpResult<hardening::LockedSecret> read(const Read& r) {
        Allowing allowing;
        return read(r, allowing);
    }
    // A read that succeeds gives "no error", so a test expecting a failure shows a plain mismatch
    // instead of asking a good result for its error.
    std::string error_of(const Read& r) {
        auto got = read(r);
        if (got) return "no error";
        return got.error().to_string();
    }
    std::vector<std::string> commands() {
        std::vector<std::string> out;
        for (const auto& run : runs()) {
            const auto args = strings(run["args"]);
            // The account may come before the command: `--account X read ...` gives "read" from
            // the third word, while `signin --raw ...` gives "signin" from the first.
            out.push_back(args[0] == "--account" ? args[2] : args[0]);
        }
        return out;
    }
};

TEST_F(OpRead, SignsInReadsAndSignsOutWithNothingButTheKeptEnvironment) {
    // A descriptor this process leaks into every child it starts, unless the
    // spawn closes it.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // A descriptor below 3 would be one of the three the child is expected to have, and the check
    // of its descriptors would then prove nothing.
    ASSERT_GE(leaked, 3);
    // With LANG unset, the comparisons of the environment also show that a missing name is
    // dropped.
    ASSERT_EQ(::getenv("LANG"), nullptr);

    Allowing allowing;
    auto value = read(reference("op://Private/Login/password"), allowing);
    ::close(leaked);
    ASSERT_TRUE(value.has_value()) << value.error().to_string();
    EXPECT_EQ(test::text_of(value->as_bytes()), "s3cret-value");
    EXPECT_EQ(allowing.calls, 1);

    const auto log = runs();
    ASSERT_EQ(log.size(), 3u);
    const std::string account(test::kAccount);
    EXPECT_EQ(strings(log[0]["args"]), (std::vector<std::string>{"signin", "--raw", "--account", account}));
    EXPECT_EQ(strings(log[1]["args"]),
              (std::vector<std::string>{"--account", account, "read", "--no-newline", "op://Private/Login/password"}));
    EXPECT_EQ(strings(log[2]["args"]), (std::vector<std::string>{"signout", "--account", account}));

    // The sign-in gets the kept pairs alone. The read and the sign-out get the same pairs with the
    // session variable last, which is why `back()` finds it, and both must carry the same token.
    const auto kept = kept_here();
    EXPECT_EQ(strings(log[0]["env"]), kept);
    const auto session_var = strings(log[1]["env"]).back();
    ASSERT_TRUE(session_var.starts_with("OP_SESSION_" + std::string(test::kUser) + "="));
    const std::string token = session_var.substr(session_var.find('=') + 1);
    EXPECT_EQ(token.size(), 43u);
    auto with_session = kept;
    with_session.push_back(session_var);
    EXPECT_EQ(strings(log[1]["env"]), with_session);
    EXPECT_EQ(strings(log[2]["env"]), with_session);

    for (std::size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log[i]["fds"], json::array({0, 1, 2}));
        EXPECT_TRUE(log[i]["session_leader"].get<bool>());
        // Only the sign-in, the first run, has a terminal, since that is where the password is
        // typed.
        EXPECT_EQ(log[i]["tty"].get<bool>(), i == 0);
        for (const auto& s : {log[i]["args"], log[i]["env"]})
            for (const auto& word : strings(s)) EXPECT_EQ(word.find(test::kPassword), std::string::npos) << word;
    }

    // The sign-out ended the session: the token no longer reads anything.
    auto env = *hardening::LockedSecret::create(kEnvBlockSize);
    std::size_t at = 0;
    for (const auto& pair : with_session) {
        std::copy(pair.begin(), pair.end(), env.buffer().begin() + static_cast<std::ptrdiff_t>(at));
        // The step of one more than the pair's size leaves a byte between pairs: "A=b" fills bytes
        // 0 to 2 and the next pair starts at 4.
        at += pair.size() + 1;
    }
    env.set_len(at);
    auto out = *hardening::LockedSecret::create(64);
    const auto args = op_.local(reference("op://Private/Login/password")).second;
    // The run itself works, so `again` has a value; it is the command that fails, which shows in
    // `success`, the empty output and the last error line.
    auto again = op_.run(args, env, out, kReading);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_FALSE(again->success);
    EXPECT_EQ(out.len(), 0u);
    EXPECT_EQ(last_line(again->error_output),
              "[ERROR] You are not currently signed in. Please run `op signin --help` for instructions");
}

// The vault's name is passed as the word after `--vault`, so it is taken as that option's value
// though it begins with dashes. The fake's record of the account confirms that it wasn't read as a
// second `--account`.
TEST_F(OpRead, AVaultThatLooksLikeAFlagStaysTheVaultAndTheAccountStaysOurs) {
    const Read item{Read::Item{"Odd", {"note"}, "--account=other", false}};
    const auto [path, args] = op_.local(item);
    EXPECT_EQ(path, op_.path);
    EXPECT_EQ(args, (std::vector<std::string>{"--account", std::string(test::kAccount), "item", "get", "Odd",
                                              "--fields", "note", "--vault", "--account=other"}));

    auto value = read(item);
    ASSERT_TRUE(value.has_value()) << value.error().to_string();
    // The item form has no `--no-newline`, unlike a reference, so the newline at the end stays in
    // the value.
    EXPECT_EQ(test::text_of(value->as_bytes()), "from the oddly named vault\n");
    const auto log = runs();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(strings(log[1]["args"]), std::vector<std::string>(args.begin(), args.end()));
    EXPECT_EQ(log[1]["account"], test::kAccount);
}

// One case of the test below. A null `error` means the read must succeed with `value_size` bytes;
// otherwise the size is ignored. The commands are checked either way.
struct Limit {
    const char* name;
    const char* command;
    json knobs;
    std::size_t value_size;  // when the read succeeds
    const char* error;       // otherwise
    std::vector<std::string> commands;
};

TEST_F(OpRead, OutputIsBoundedAndThePromptIsFoundInPieces) {
    const std::vector<std::string> all{"signin", "read", "signout"};
    // Output of 65535 bytes passes and 65536 fails, yet the sign-out still runs because a session
    // was open. A sign-in that fails has none to end, so it runs alone. Before the prompt, 4096 -
    // 60 = 4036 bytes leave room for the prompt itself. The size 12 is the length of
    // "s3cret-value".
    const std::vector<Limit> cases = {
        {"the largest value a value frame carries", "read", {{"output_bytes", 65535}}, 65535, nullptr, all},
        {"one byte more", "read", {{"output_bytes", 65536}}, 0, "1Password printed more than expected", all},
        {"far more", "read", {{"output_bytes", 200000}}, 0, "1Password printed more than expected", all},
        {"too much before the prompt", "signin", {{"before_prompt_bytes", 4097}}, 0,
         "couldn't run 1Password: output too large", {"signin"}},
        {"just enough before the prompt", "signin", {{"before_prompt_bytes", 4096 - 60}}, 12, nullptr, all},
        {"a prompt in three pieces", "signin", {{"prompt_pieces", 3}}, 12, nullptr, all},
        {"too much after the password", "signin", {{"output_bytes", 4097}}, 0,
         "1Password printed more than expected", {"signin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // `commands()` reports the whole log, so runs of the case before would be counted in this
        // one.
        std::filesystem::remove(root_ / "op" / "runs.jsonl");
        data_["knobs"] = json::object();
        knob(c.command, c.knobs);
        auto value = read(reference("op://Private/Login/password"));
        if (c.error == nullptr) {
            ASSERT_TRUE(value.has_value()) << value.error().to_string();
            EXPECT_EQ(value->len(), c.value_size);
            if (c.value_size == 65535) {
                // Samples 16 places, from 0 to 61485. Each step moves 17 letters on (4099 % 26),
                // so index 4099 must hold 'r', and no two samples expect the same letter; output
                // put together in the wrong order would show.
                for (std::size_t i = 0; i < value->len(); i += 4099)
                    EXPECT_EQ(value->as_bytes()[i], 'a' + i % 26);
            }
        } else {
            ASSERT_FALSE(value.has_value());
            EXPECT_EQ(value.error().to_string(), c.error);
        }
        EXPECT_EQ(commands(), c.commands);
    }
}

TEST_F(OpRead, FailuresCarryOpsOwnLine) {
    struct Case {
        const char* name;
        const char* command;
        json knobs;
        Read read;
        const char* error;
        std::vector<std::string> commands;
    };
    const std::vector<std::string> all{"signin", "read", "signout"};
    // The message takes the last line printed: the note before the missing item's error is
    // dropped, and "[WARN] old\nno account here\r\n" gives "no account here" without its line
    // ending. With no line to quote, a general reason stands in. A token with a full stop counts
    // as none.
    const std::vector<Case> cases = {
        {"a missing item", "read", {{"stderr", "a note first\n"}}, reference("op://Private/Nope/password"),
         "1Password couldn't read it: [ERROR] could not find item Nope in vault Private", all},
        {"a sign-in that never asks", "signin", {{"prompt", false}, {"before_prompt", "[WARN] old\nno account here\r\n"}},
         reference("op://Private/Login/password"), "1Password sign-in failed: no account here", {"signin"}},
        {"a refused sign-in without an error line", "signin", {{"status", 1}}, reference("op://Private/Login/password"),
         "1Password sign-in failed: 1Password refused the sign-in", {"signin"}},
        {"a token with a full stop", "signin", {{"token", "abcdefghij.klmnopqrstuvwxyz"}},
         reference("op://Private/Login/password"), "1Password sign-in failed: no session token came back",
         {"signin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(root_ / "op" / "runs.jsonl");
        data_["knobs"] = json::object();
        knob(c.command, c.knobs);
        EXPECT_EQ(error_of(c.read), c.error);
        EXPECT_EQ(commands(), c.commands);
    }

    // A wrong password is the sign-in's own error line.
    data_["knobs"] = json::object();
    // The fake's stored password changes, not the typed one, so the usual password is now the
    // wrong one. The edit is made directly on `data_`, hence the `save()` before the read.
    data_["accounts"][0]["password"] = "something else";
    save();
    std::filesystem::remove(root_ / "op" / "runs.jsonl");
    EXPECT_EQ(error_of(reference("op://Private/Login/password")),
              "1Password sign-in failed: [ERROR] 2024/01/01 00:00:00 You have entered an incorrect password. "
              "Please try again.");
    EXPECT_EQ(commands(), std::vector<std::string>{"signin"});
}

// The read would take 60 seconds against a limit of 3. Killing it doesn't end the session, so the
// sign-out must still follow as the third run.
TEST_F(OpRead, ARunPastItsTimeLimitIsKilledWithWhatItLeftBehind) {
    knob("read", {{"delay_ms", 60'000}, {"leave_child", true}});
    op_.timeout = 3s;
    EXPECT_EQ(error_of(reference("op://Private/Login/password")), "1Password took too long to read");
    const auto log = runs();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(strings(log[2]["args"])[0], "signout");
    EXPECT_TRUE(test::group_ended(log[1]["pid"].get<pid_t>()));
    const auto left = left_behind();
    ASSERT_EQ(left.size(), 1u);
    // The child left behind is checked by its own pid, and is given a moment to end.
    EXPECT_TRUE(test::holds_soon([&] { return test::ended(left[0]); }));
}

TEST_F(OpRead, AUserIdTooLongForTheEnvironmentRunsNothing) {
    // The user id is part of the session variable's name, so this one leaves 200 bytes of the
    // block for the rest, which is too few.
    op_.user = std::string(kEnvBlockSize - 200, 'U');
    EXPECT_EQ(error_of(reference("op://Private/Login/password")), "couldn't run 1Password: environment too large");
    // No log at all means that not even the sign-in started: the size is refused before the
    // password could be asked for.
    EXPECT_FALSE(std::filesystem::exists(root_ / "op" / "runs.jsonl"));
}

TEST_F(OpRead, AGateThatRefusesStopsTheSignInAtThePrompt) {
    Refusing refusing;
    auto value = read(reference("op://Private/Login/password"), refusing);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().to_string(), "This Mac's group changed. Try again.");
    const auto log = runs();
    // No sign-out follows, as the sign-in never got far enough to open a session.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(strings(log[0]["args"])[0], "signin");
    // Killed where it waited for the password, with its whole group.
    EXPECT_TRUE(test::group_ended(log[0]["pid"].get<pid_t>()));
    EXPECT_FALSE(std::filesystem::exists(root_ / "op" / "sessions"));
}

}  // namespace
}  // namespace relvo_mac::onepassword
