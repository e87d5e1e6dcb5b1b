// Installing the helper: what the installer's texts and statuses come to,
// the check of the helper before anything runs as root, and the runner's
// pipes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "brevant_app/setup/install.hpp"
#include "relvo_mac/install/install.hpp"
#include "root_scratch.hpp"

namespace brevant_app::setup {
namespace {

namespace installer = relvo_mac::install;
using relvo_mac::test::RootScratch;
using Kind = SetupFailure::Kind;

// 64 hex digits, which make 32 bytes. The letters are lower case, so the upper-case check further
// down really changes the text.
constexpr std::string_view kToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr char kNoToken[] = "The installer didn't hand back a setup token.";

crypto::Bytes token_bytes() { return *crypto::from_hex(kToken); }

// Login Items that answer one status.
struct FixedLoginItems final : LoginItems {
    int status = kServiceNotFound;
    int asked = 0;
    int helper_status() override {
        ++asked;
        return status;
    }
    void register_app() override {}
};

// A runner that replays one run and keeps what it was asked to run.
struct ReplayRunner final : AdminRunner {
    ChildRun reply;
    std::optional<std::string> cant_start;
    std::vector<std::vector<std::string>> calls;
    // The call is noted before the reply is chosen, so `calls` also shows attempts that couldn't
    // start. The arguments are copied because a span doesn't own them.
    std::expected<ChildRun, std::string> run(std::span<const std::string> argv) override {
        calls.emplace_back(argv.begin(), argv.end());
        if (cant_start) return std::unexpected(*cant_start);
        return reply;
    }
};

// A helper in a root-only folder beside a requirement that lists it, as
// the installed app's folder has them.
struct AppFolder {
    RootScratch scratch;
    std::string helper;
    Installation installation;

    // With `listed` false the requirement holds the digest of other bytes, so the helper is in
    // place with the right owner and mode but fails the digest check. That separates a wrong build
    // from wrong permissions.
    explicit AppFolder(std::string_view helper_bytes = "#!/bin/sh\nexit 0\n", bool listed = true) {
        helper = scratch.file("relvo-helper", helper_bytes, 0755);
        const auto digest = relvo_mac::test::sha256_hex(listed ? helper_bytes : "another build");
        const auto req = scratch.file("helper.req", "helper " + digest + "\n", 0644);
        installation = {helper, helper::requirement_from(req, {0}, helper), 501};
    }
    // A stand-in for pkexec: a shell script of these lines.
    std::string pkexec(std::string_view body) const { return scratch.file("pkexec", "#!/bin/sh\n" + std::string(body), 0755); }
};

// What the flow makes of an installer that printed `report`.
SetupFlow::Installed through_flow(const installer::Report& report, int login_status, const AppFolder& app) {
    // The report's status and both texts become a finished run with signal 0. install() parses
    // that run, and installed() then weighs the result against the Login Items status. The 1234 is
    // the time given to installed(), which must come back as the token's `minted`.
    ReplayRunner runner;
    runner.reply = {report.status, 0, report.out, report.err};
    FixedLoginItems items;
    items.status = login_status;
    return installed(install(runner, app.installation), items, 1234);
}

TEST(InstallerTexts, EachOutcomeOfTheInstallersReport) {
    // install() accepts only a helper owned by root, so the fixture can't be set up by an ordinary
    // user.
    SKIP_UNLESS_ROOT();
    const AppFolder app;
    const auto ok = [](std::optional<std::string> not_running) {
        return installer::Result<installer::Installed>(installer::Installed{std::string(kToken), std::move(not_running)});
    };
    const auto error = [](installer::Reason reason, std::string text) {
        return installer::Result<installer::Installed>(
            std::unexpected(installer::Tagged(reason, relvo_mac::io::Error::other(text))));
    };

    {
        const auto flow = through_flow(installer::report(ok(std::nullopt)), kServiceNotFound, app);
        const auto* token = std::get_if<SetupFlow::Installed::Token>(&flow.value);
        ASSERT_NE(token, nullptr);
        EXPECT_EQ(crypto::Bytes(token->token.bytes.view().begin(), token->token.bytes.view().end()), token_bytes());
    }
    {
        // This report and the next are the same: a token, but a helper that isn't running. Only
        // the service status differs. With the service not found the attempt fails and carries the
        // installer's note; with approval required it waits and keeps the token.
        const auto flow =
            through_flow(installer::report(ok("systemctl enable: unit masked")), kServiceNotFound, app);
        const auto* failed = std::get_if<SetupFlow::Installed::Failed>(&flow.value);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->failure, SetupFailure::of(Kind::helperDidntStart, "systemctl enable: unit masked"));
    }
    {
        const auto flow =
            through_flow(installer::report(ok("systemctl enable: unit masked")), kServiceRequiresApproval, app);
        const auto* waiting = std::get_if<SetupFlow::Installed::WaitingForBackground>(&flow.value);
        ASSERT_NE(waiting, nullptr);
        EXPECT_TRUE(waiting->token.bytes.equals(token_bytes()));
        // The mint time travels with the token, since the wait for approval counts its limit from
        // it.
        EXPECT_EQ(waiting->token.minted, 1234);
    }
    {
        const auto flow = through_flow(installer::report(error(installer::Reason::NoOp, "Install 1Password's command line tool first: brew install 1password-cli")), kServiceNotFound, app);
        // A missing command line tool has an outcome of its own rather than a Failed with a kind.
        EXPECT_TRUE(std::holds_alternative<SetupFlow::Installed::NoOP>(flow.value));
    }
    const struct {
        installer::Reason reason;
        Kind kind;
    } failures[] = {
        {installer::Reason::OpNotSigned, Kind::opNotSigned},
        {installer::Reason::DamagedApp, Kind::damagedApp},
        {installer::Reason::UnsafeFolder, Kind::unsafeFolder},
        {installer::Reason::Other, Kind::other},
    };
    for (const auto& c : failures) {
        // The " (2)" at the end is dropped, as the number osascript puts after an error would be,
        // while the helper's own "relvo-helper: " prefix stays in the details.
        const auto flow = through_flow(installer::report(error(c.reason, "it went wrong (2)")), kServiceNotFound, app);
        const auto* failed = std::get_if<SetupFlow::Installed::Failed>(&flow.value);
        ASSERT_NE(failed, nullptr) << to_string(c.kind);
        EXPECT_EQ(failed->failure, SetupFailure::of(c.kind, "relvo-helper: it went wrong")) << to_string(c.kind);
    }
}

TEST(InstallerTexts, FailedRun) {
    // What the rows pin down: text up to the last "execution error: " goes, and so does a whole
    // number in parentheses at the end, negative or not. The reason line is taken out of the
    // details and its trailing spaces are trimmed. Of two reason lines the last one counts, and
    // without one the reason is "other". Empty text gives empty details.
    const struct {
        std::string text;
        std::string reason;
        std::string details;
    } cases[] = {
        {"osascript: execution error: boom (1)", "other", "boom"},
        {"execution error: first\nexecution error: boom (-128)\n", "other", "boom"},
        {"brevant-reason: unsafe-folder   \nrelvo-helper: /usr/local isn't root-only\n", "unsafe-folder",
         "relvo-helper: /usr/local isn't root-only"},
        {"brevant-reason: no-op\nbrevant-reason: damaged-app\nrelvo-helper: x\n", "damaged-app", "relvo-helper: x"},
        {"", "other", ""},
        // A number that isn't the whole parenthesis stays.
        {"relvo-helper: status (1a)", "other", "relvo-helper: status (1a)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_installer_error(c.text), InstallError::failed(c.reason, c.details)) << c.text;
    }
}

TEST(InstallerTexts, SuccessfulRun) {
    const std::string token(kToken);
    // 63 digits, 65 digits, a letter that isn't hex, nothing, only blank lines, and a good token
    // on the second line. The last one shows that the parser doesn't search further down for a
    // token when something else stands first.
    for (const std::string& bad : std::vector<std::string>{token.substr(1), token + "0", "g" + token.substr(1), std::string(), "\n\n",
                                  "helper-not-running x\n" + token}) {
        const auto out = parse_installer_output(bad + "\n");
        ASSERT_FALSE(out.has_value()) << bad;
        EXPECT_EQ(out.error(), InstallError::failed("other", kNoToken)) << bad;
    }

    // `not_running` keeps three cases apart: no note at all gives nullopt, a note without text
    // gives an empty string, and a note with text gives that text trimmed. Unrelated lines are
    // skipped, and of two notes the first one counts.
    const struct {
        std::string text;
        std::optional<std::string> not_running;
    } cases[] = {
        {token + "\n", std::nullopt},
        {"  " + token + "  \n\n", std::nullopt},
        {token + "\nhelper-not-running\n", ""},
        {token + "\nsomething else\nhelper-not-running  systemctl enable: no  \nhelper-not-running later\n",
         "systemctl enable: no"},
        {token.substr(0, 32) + std::string(token.substr(32)) + "\n", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto out = parse_installer_output(c.text);
        ASSERT_TRUE(out.has_value()) << c.text;
        EXPECT_TRUE(out->token.equals(token_bytes())) << c.text;
        EXPECT_EQ(out->not_running, c.not_running) << c.text;
    }
    // Upper-case digits read the same.
    std::string upper = token;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_TRUE(parse_installer_output(upper)->token.equals(token_bytes()));
}

// A runner that ends its lines with CR, or CRLF, gives what LF gives: the
// token line doesn't swallow the next one.
TEST(InstallerTexts, AnyLineEnd) {
    const std::string out = std::string(kToken) + "\nhelper-not-running systemctl enable: no\n";
    const std::string err = "brevant-reason: unsafe-folder\nrelvo-helper: one\ntwo\n";
    // Both texts are rewritten with a lone CR and then with CRLF, the final line end included.
    for (const std::string end : {"\r", "\r\n"}) {
        std::string o, e;
        for (char c : out) c == '\n' ? o += end : o += c;
        for (char c : err) c == '\n' ? e += end : e += c;
        const auto parsed = parse_installer_output(o);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_TRUE(parsed->token.equals(token_bytes()));
        EXPECT_EQ(parsed->not_running, "systemctl enable: no");
        // The details come back with a plain "\n" between "one" and "two", so line ends are
        // normalised and a CRLF doesn't turn into a blank line.
        EXPECT_EQ(parse_installer_error(e), InstallError::failed("unsafe-folder", "relvo-helper: one\ntwo"));
    }
}

TEST(InstallerScript, QuotesThePath) {
    // Only the AppleScript string literal is escaped here: a quote becomes \" and a backslash
    // becomes \\, so /a b/"x"\y turns into /a b/\"x\"\\y. The space stays as it is, because
    // `quoted form of` does the shell's quoting when the script runs.
    EXPECT_EQ(installer_script(R"(/a b/"x"\y)", 501),
              R"(do shell script (quoted form of "/a b/\"x\"\\y") & " install --owner-uid 501" with administrator privileges)");
}

TEST(Install, RunnerStatuses) {
    SKIP_UNLESS_ROOT();
    const AppFolder app;
    // Status 126 means the person dismissed the prompt, and it ends as cancelled rather than
    // failed. Status 127 means there was no authorization; its text is trimmed, and blank text is
    // replaced by the status number. Other ends without a reason line count as unexpected, with
    // any error text added after a colon. A run killed by a signal has status -1 and is described
    // by the signal. Status 1 with a reason line is the installer's own report.
    const struct {
        int status;
        int signal;
        std::string err;
        std::optional<InstallError> expected;
    } cases[] = {
        {126, 0, "Error executing command as another user: Request dismissed\n", InstallError::cancelled()},
        {127, 0, "Error executing command as another user: Not authorized\n",
         InstallError::failed("other", "couldn't ask for an administrator's password: Error executing command as "
                                       "another user: Not authorized")},
        {127, 0, "Error executing command as another user: Not authorized\n\nThis incident has been reported.\n",
         InstallError::failed("other", "couldn't ask for an administrator's password: Error executing command as "
                                       "another user: Not authorized\n\nThis incident has been reported.")},
        {127, 0, "  \n", InstallError::failed("other", "couldn't ask for an administrator's password: pkexec ended with status 127")},
        // Past the prompt: the installer's own end, which pkexec hands on.
        {2, 0, "", InstallError::failed("other", "the installer ended unexpectedly (status 2)")},
        {255, 0, "Segmentation fault\n", InstallError::failed("other", "the installer ended unexpectedly (status 255): Segmentation fault")},
        {-1, 9, "", InstallError::failed("other", "the installer ended unexpectedly (signal 9)")},
        {-1, 6, "free(): invalid pointer\n", InstallError::failed("other", "the installer ended unexpectedly (signal 6): free(): invalid pointer")},
        {1, 0, "brevant-reason: op-not-signed\nrelvo-helper: op isn't signed\n",
         InstallError::failed("op-not-signed", "relvo-helper: op isn't signed")},
    };
    for (const auto& c : cases) {
        ReplayRunner runner;
        runner.reply = {c.status, c.signal, "", c.err};
        const auto result = install(runner, app.installation);
        ASSERT_FALSE(result.has_value()) << c.status;
        EXPECT_EQ(result.error(), c.expected) << c.status;
    }

    // Here the run never began, so there is no status to interpret, and the runner's error text
    // becomes the details unchanged.
    ReplayRunner runner;
    runner.cant_start = "No such file or directory";
    const auto result = install(runner, app.installation);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), InstallError::failed("other", "No such file or directory"));
    // pkexec, then the helper as root runs it: five arguments, no shell.
    ASSERT_EQ(runner.calls.size(), 1u);
    EXPECT_EQ(runner.calls[0], (std::vector<std::string>{"pkexec", app.helper, "install", "--owner-uid", "501"}));
}

// The helper is checked before the prompt: one that isn't the build the
// app lists never runs as root, nor does one anybody but root could have
// swapped.
TEST(Install, RefusesAHelperThatIsNotTheAppsOwn) {
    ReplayRunner runner;
    // The path doesn't exist either, yet the error is about the requirement, so that is looked at
    // first. This part stands before the root check so that it also runs for ordinary users.
    const auto none = install(runner, {"/nonexistent/relvo-helper", std::nullopt, 501});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(),
              InstallError::failed("damaged-app", "Brevant has no helper requirement to check its helper against."));
    EXPECT_TRUE(runner.calls.empty());

    SKIP_UNLESS_ROOT();
    const AppFolder other_build("#!/bin/sh\nexit 0\n", false);
    const auto ran_marker = other_build.scratch / "ran";
    PkexecRunner pkexec(other_build.pkexec("touch " + ran_marker + "\n"));
    auto result = install(pkexec, other_build.installation);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), InstallError::failed("damaged-app", other_build.helper + " isn't signed as expected"));
    FixedLoginItems items;
    // The refusal must also reach the flow as damagedApp, not only come back from install(). The
    // result is moved from here, so it can't be used afterwards.
    const auto flow = installed(std::move(result), items, 0);
    ASSERT_TRUE(std::holds_alternative<SetupFlow::Installed::Failed>(flow.value));
    EXPECT_EQ(std::get<SetupFlow::Installed::Failed>(flow.value).failure.kind, Kind::damagedApp);
    EXPECT_FALSE(std::filesystem::exists(ran_marker));

    // A helper the person could replace.
    const AppFolder writable;
    // The helper's bytes still match its requirement, so only the check of owner and mode can
    // refuse it. A matching digest isn't enough while others could replace the file between the
    // check and the run.
    ASSERT_EQ(::chmod(writable.helper.c_str(), 0777), 0);
    const auto swapped = install(pkexec, writable.installation);
    ASSERT_FALSE(swapped.has_value());
    EXPECT_EQ(swapped.error(), InstallError::failed("damaged-app", writable.helper + " must be owned by root, writable only by root, not a link, and without ACLs"));
    EXPECT_FALSE(std::filesystem::exists(ran_marker));
}

// The real pkexec's place is taken by a script; the runner starts it with
// the arguments after "pkexec" and reads both of its pipes together.
TEST(Install, RunnerReadsBothPipesTogether) {
    SKIP_UNLESS_ROOT();
    const AppFolder app;
    const auto args = app.scratch / "args";
    // More on standard error than a pipe holds, before a word on standard
    // output: a runner reading one pipe to its end first waits for good.
    PkexecRunner pkexec(app.pkexec("printf '%s\\n' \"$@\" > " + args + "\nhead -c 300000 /dev/zero | tr '\\0' x >&2\necho " +
                                   std::string(kToken) + "\necho 'helper-not-running systemctl enable: no'\n"));
    // Success is read from standard output alone: the 300000 bytes on standard error neither fail
    // the run nor get into the note.
    const auto result = install(pkexec, app.installation);
    ASSERT_TRUE(result.has_value()) << result.error().details;
    EXPECT_TRUE(result->token.equals(token_bytes()));
    EXPECT_EQ(result->not_running, "systemctl enable: no");
    // The script's "$@" begins with the helper's path, so the word "pkexec" was used up as the
    // program's own name and isn't passed on.
    EXPECT_EQ(relvo_mac::test::read_file(args), app.helper + "\ninstall\n--owner-uid\n501\n");

    // The shell kills itself, so a real process shows the signal that RunnerStatuses only replays,
    // and it must give the same text.
    PkexecRunner killed(app.pkexec("kill -9 $$\n"));
    EXPECT_EQ(install(killed, app.installation).error(),
              InstallError::failed("other", "the installer ended unexpectedly (signal 9)"));
    // A runner that can't be started reports the system's error. It must not pass for status 127,
    // which would speak of the administrator's password.
    PkexecRunner missing(app.scratch / "no-pkexec");
    EXPECT_EQ(install(missing, app.installation).error(), InstallError::failed("other", "No such file or directory"));
}

// The real installer, run without root: its refusal comes through as the
// person would see it.
TEST(Install, RealInstallerWithoutRoot) {
    SKIP_UNLESS_ROOT();
    // The helper built with these tests is copied in, and the requirement is made from the same
    // bytes, so the check before the prompt passes and the helper really starts.
    const AppFolder app(relvo_mac::test::read_file(RELVO_HELPER_PROGRAM));
    // In pkexec's place: the helper run as nobody.
    PkexecRunner as_nobody(app.pkexec("exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups \"$@\"\n"));
    Installation installation = app.installation;
    // Only this copy's uid changes, because the fixture is const.
    installation.uid = 1000;
    const auto result = install(as_nobody, installation);
    ASSERT_FALSE(result.has_value());
    // The text is the helper's own, with its reason line taken off. The run gets past install()'s
    // checks and is refused by the installer itself.
    EXPECT_EQ(result.error(), InstallError::failed("other", "relvo-helper: install needs administrator authorization"));
}

}  // namespace
}  // namespace brevant_app::setup
