// Handing an attempt over to the installed copy of the app, and taking it
// back at start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "brevant_app/setup/handover.hpp"
#include "processes.hpp"
#include "root_scratch.hpp"

namespace brevant_app::setup {
namespace {

// The bytes run from 0xA0 to 0xBF, all different, so a token that was shifted, cut or reordered
// can't compare equal.
crypto::SecretArray<32> test_token() {
    crypto::ByteArray<32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    return crypto::SecretArray<32>(bytes);
}

// A pipe holding `bytes`, its write end closed: the read end.
int pipe_holding(crypto::ByteView bytes) {
    // The caller owns the returned descriptor. The tests pass it on to code that is expected to
    // close it.
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // At most 33 bytes are written here, far less than a pipe holds, so the write can't block
    // although nobody is reading yet. Closing the write end afterwards lets a reader see the end
    // of the data instead of waiting for more.
    EXPECT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(ends[1]);
    return ends[0];
}

// One flag byte, then the first `token_bytes` bytes of the token, which must be at most 32. The
// buffer starts out full of the flag and the copy overwrites all but the first byte.
crypto::Bytes message(std::uint8_t flag, std::size_t token_bytes) {
    const auto token = test_token();
    crypto::Bytes m(1 + token_bytes, flag);
    std::copy_n(token.view().begin(), token_bytes, m.begin() + 1);
    return m;
}

TEST(Resume, ReadsExactlyTheFlagAndTheToken) {
    for (std::uint8_t flag : {0, 1}) {
        const int fd = pipe_holding(message(flag, 32));
        const auto resumed = read_resume(fd, true);
        ASSERT_TRUE(resumed.has_value());
        EXPECT_EQ(resumed->key_only, flag == 1);
        EXPECT_TRUE(resumed->token.equals(test_token().view()));
        // fcntl gives -1 for a descriptor that isn't open, so this shows that read_resume closed
        // it. The text after << is printed only when the check fails.
        EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor stays open";
    }
    // Anything else is an ordinary start, and the descriptor is closed all
    // the same.
    const struct {
        crypto::Bytes bytes;
        bool installed;
    } ordinary[] = {{message(0, 31), true}, {message(2, 32), true}, {message(2, 32), false}, {{}, false}};
    // In turn: 32 bytes where 33 are due, an unknown flag at the right length, the same without
    // the group, and an empty pipe. The last two show that a malformed message gives no attempt at
    // all, not one that failed for want of the group.
    for (const auto& c : ordinary) {
        const int fd = pipe_holding(c.bytes);
        EXPECT_FALSE(read_resume(fd, c.installed).has_value()) << c.bytes.size();
        EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    }
}

// The exec didn't give the installed copy its group: the attempt ends in a
// failure that says why, and the token goes no further.
TEST(Resume, WithoutTheGroupTheAttemptEndsSayingWhy) {
    const int fd = pipe_holding(message(1, 32));
    const auto resumed = read_resume(fd, false);
    ASSERT_TRUE(resumed.has_value());
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_TRUE(resumed->key_only);
    // The token handed back equals a default-made one, not the one that was in the pipe, while
    // key_only still follows the flag.
    EXPECT_TRUE(resumed->token.equals(crypto::SecretArray<32>().view()));
    ASSERT_TRUE(resumed->failed.has_value());
    // Called without arguments, without_group() looks at this same process, so it must come to the
    // answer that read_resume gave.
    EXPECT_EQ(*resumed->failed, without_group());

    const std::string start =
        "Brevant's installed copy started without its group, so it can't reach its keys or the helper. ";
    // no_new_privs is named first when both causes hold. When neither is seen, the text offers
    // both as likely instead of claiming one.
    const struct {
        bool no_new_privs, nosuid;
        std::string cause;
    } cases[] = {
        {true, true,
         "Brevant was started with no_new_privs set (as some sandboxes and service managers start programs), which "
         "keeps the system from giving a program its group."},
        {false, true, "Its folder, /usr/local/lib/brevant, is on a file system mounted nosuid, where a program can't "
                      "take its group."},
        {false, false,
         "The likely causes: its folder is on a file system mounted nosuid, or Brevant was started with "
         "no_new_privs set."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(without_group(c.no_new_privs, c.nosuid, "/usr/local/lib/brevant"),
                  (SetupFlow::Failed{SetupFailure::of(SetupFailure::Kind::other, start + c.cause), SetupFlow::installStep}));

    // This process is asked: under no_new_privs it says so.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The setting can't be taken back once made, so a child makes it and the tests that follow
    // keep their privileges. The child reports through its exit status. The searched phrase, with
    // its "(as", occurs only in the text for a cause that was found; the "likely causes" text has
    // "no_new_privs set." and wouldn't match.
    if (pid == 0) {
        const bool set = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
        const auto failed = without_group();
        ::_exit(set && failed.failure.details.find("no_new_privs set (as") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Resume, TakesOnlyAPipeNamedAfterTheArgument) {
    // `args` is the lambda's own copy, so the pointers into its strings stay good for the whole
    // call.
    const auto take = [](std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        return take_resume(static_cast<int>(argv.size()), argv.data(), true);
    };
    // One pipe serves all four calls. The three refusals must leave it open and unread, or the
    // last call would find no message.
    const int fd = pipe_holding(message(1, 32));
    EXPECT_FALSE(take({"brevant"}).has_value());
    EXPECT_FALSE(take({"brevant", "--resume-setup", std::to_string(fd) + "x"}).has_value());
    EXPECT_FALSE(take({"brevant", "--other", std::to_string(fd)}).has_value());
    EXPECT_TRUE(take({"brevant", "--resume-setup", std::to_string(fd)}).has_value());

    relvo_mac::test::Folder scratch;
    // These 33 bytes of value 1 would be a valid message in a pipe, flag 1 and a token, so only
    // the kind of descriptor can be the ground for refusal.
    std::ofstream(scratch / "file") << std::string(33, '\1');
    const int file = ::open((scratch / "file").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(take({"brevant", "--resume-setup", std::to_string(file)}).has_value());
    ::close(file);
}

TEST(Handover, AMissingProgramIsAFailureAtStepOne) {
    // hand_over returns only when the exec fails, so this case needs no child process.
    ExecHandover handover("/nonexistent/brevant");
    EXPECT_EQ(handover.hand_over(false, test_token()),
              (SetupFlow::Failed{SetupFailure::of(SetupFailure::Kind::other,
                                                  "Brevant couldn't start its installed copy: No such file or directory"),
                                 SetupFlow::installStep}));
}

// The process becomes the program, which finds the flag and the token on
// the descriptor it is told of, and no other descriptor of the app's.
TEST(Handover, TheInstalledCopyReadsTheAttempt) {
    relvo_mac::test::Folder scratch;
    const auto out = scratch / "out";
    const auto program = scratch / "brevant";
    const int kept_open = 40;
    // The script first leaves a marker if descriptor 40 is still open. It then writes its two
    // arguments on one line and the message as hex on the next. It asks for up to 40 bytes, more
    // than the 33 due, so surplus bytes would show; it also reads to the end of the data, which
    // comes only if no write end is left open.
    std::ofstream(program) << "#!/bin/sh\n"
                           << "[ -e /proc/$$/fd/" << kept_open << " ] && echo leaked > " << out << ".leak\n"
                           << "{ echo \"$1 $2\"; head -c 40 <&\"$2\" | od -An -v -tx1 | tr -d ' \\n'; echo; } > "
                           << out << "\n";
    ::chmod(program.c_str(), 0755);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // An open descriptor of the app's, not marked close-on-exec.
        ::dup2(::open("/dev/null", O_RDONLY), kept_open);
        // After a successful exec nothing below runs in the child, and the exit status is the
        // script's. Status 99 therefore means that hand_over came back.
        ExecHandover handover(program);
        (void)handover.hand_over(true, test_token());
        ::_exit(99);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const auto text = relvo_mac::test::read_file(out);
    const auto space = text.find(' ');
    ASSERT_NE(space, std::string::npos) << text;
    EXPECT_EQ(text.substr(0, space), "--resume-setup");
    const auto line_end = text.find('\n');
    // Descriptors 0 to 2 are the standard streams, so the message has to arrive on a higher one.
    EXPECT_GE(std::stoi(text.substr(space + 1, line_end - space - 1)), 3);
    // "01" is the flag for key_only, followed by the token's 64 hex digits. The exact match also
    // rules out trailing bytes.
    EXPECT_EQ(text.substr(line_end + 1), "01" + crypto::to_hex(test_token().view()) + "\n");
    EXPECT_FALSE(std::filesystem::exists(out + ".leak"));
}

}  // namespace
}  // namespace brevant_app::setup
