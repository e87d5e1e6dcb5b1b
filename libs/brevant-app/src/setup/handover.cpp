/*
 * Carries a running setup from this copy of the program into the installed one, across an execve.
 * hand_over puts a flag byte and the setup token into a pipe, then replaces the process, passing
 * the pipe's descriptor number as an argument. In the new program take_resume recognises those
 * arguments and read_resume reads the pipe. If the new program runs without its group,
 * without_group supplies the failure to show, and no token is handed on.
 */
#include "brevant_app/setup/handover.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "brevant_app/process/process.hpp"
#include "relvo_mac/install/paths.hpp"
#include "relvo_mac/io/fd.hpp"

namespace brevant_app::setup {

namespace {

constexpr std::string_view kCouldntStart = "Brevant couldn't start its installed copy: ";

SetupFlow::Failed couldnt_start(int error) {
    return {SetupFailure::of(SetupFailure::Kind::other, std::string(kCouldntStart) + std::strerror(error)),
            SetupFlow::installStep};
}

}  // namespace

// Returns only on failure, as a successful execve replaces the process. The token travels through
// the pipe, so it appears in neither the arguments nor the environment.
SetupFlow::Failed ExecHandover::hand_over(bool key_only, const crypto::SecretArray<32>& token) {
    std::string program;
    if (program_) {
        program = *program_;
    } else {
        std::error_code ec;
        program = (std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() /
                   relvo_mac::install::kAppExecutable)
                      .string();
    }

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return couldnt_start(errno);
    relvo_mac::io::OwnedFd read_end(ends[0]);
    {
        relvo_mac::io::OwnedFd write_end(ends[1]);
        // 33 bytes fit in any pipe's buffer: the write doesn't wait for a
        // reader.
        crypto::SecretArray<kResumeBytes> message;
        message.data()[0] = key_only ? 1 : 0;
        std::memcpy(message.data() + 1, token.data(), token.size());
        if (auto written = relvo_mac::io::write_all(write_end.get(), message.view()); !written)
            return couldnt_start(written.error().os_code());
    }

    // Nothing but the pipe's read end goes to the installed copy.
    ::syscall(SYS_close_range, 3u, UINT_MAX, CLOSE_RANGE_CLOEXEC);
    // The call above covers the read end too, so its close-on-exec flag is cleared afterwards; in
    // the other order execve would close the pipe and the token would be lost.
    const int flags = ::fcntl(read_end.get(), F_GETFD);
    if (flags < 0 || ::fcntl(read_end.get(), F_SETFD, flags & ~FD_CLOEXEC) != 0) return couldnt_start(errno);

    std::string name(relvo_mac::install::kAppExecutable);
    std::string resume(kResumeSetup);
    std::string number = std::to_string(read_end.get());
    // execve takes null-terminated arrays of writable pointers, so the strings behind argv and
    // envp are kept as locals until the call.
    char* argv[] = {name.data(), resume.data(), number.data(), nullptr};
    // The person's environment, as this copy was started with it: the
    // installed copy chooses its own from it.
    auto environment = process::children_environment();
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    ::execve(program.c_str(), argv, envp.data());
    // Saved at once, because later calls may overwrite errno.
    const int error = errno;
    // Still this program: the token in the pipe goes with the pipe.
    return couldnt_start(error);
}

// Owns fd from here on and closes it on every return. A short read, or a first byte other than 0
// or 1, gives no resume.
std::optional<Resume> read_resume(int fd, bool installed_app) {
    relvo_mac::io::OwnedFd owned(fd);
    crypto::SecretArray<kResumeBytes> buffer;
    const bool whole = relvo_mac::io::read_exact(fd, buffer.span()).has_value();
    if (!whole || buffer.data()[0] > 1) return std::nullopt;
    Resume resume;
    resume.key_only = buffer.data()[0] == 1;
    // Without the group the attempt can't go on: the person hears why
    // instead of finding the welcome page again.
    if (!installed_app) {
        resume.failed = without_group();
        return resume;
    }
    std::memcpy(resume.token.data(), buffer.data() + 1, resume.token.size());
    return resume;
}

// When both causes hold, only no_new_privs is reported; when neither was found, the text offers
// both as likely.
SetupFlow::Failed without_group(bool no_new_privs, bool nosuid, std::string_view folder) {
    std::string details =
        "Brevant's installed copy started without its group, so it can't reach its keys or the helper. ";
    if (no_new_privs)
        details += "Brevant was started with no_new_privs set (as some sandboxes and service managers start "
                   "programs), which keeps the system from giving a program its group.";
    else if (nosuid)
        details += "Its folder, " + std::string(folder) +
                   ", is on a file system mounted nosuid, where a program can't take its group.";
    else
        details += "The likely causes: its folder is on a file system mounted nosuid, or Brevant was started "
                   "with no_new_privs set.";
    return {SetupFailure::of(SetupFailure::Kind::other, std::move(details)), SetupFlow::installStep};
}

// A lookup that fails counts as a cause not found, so the message then falls back to the likely
// causes unless the other check finds one.
SetupFlow::Failed without_group() {
    std::error_code ec;
    const auto folder = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
    struct statvfs vfs{};
    const bool nosuid = !folder.empty() && ::statvfs(folder.c_str(), &vfs) == 0 && (vfs.f_flag & ST_NOSUID) != 0;
    return without_group(::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1, nosuid, folder);
}

std::optional<Resume> take_resume(int argc, char** argv, bool installed_app) {
    if (argc != 3 || std::string_view(argv[1]) != kResumeSetup) return std::nullopt;
    const std::string_view text(argv[2]);
    int fd = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
    // The whole argument must be a number: "7x" stops from_chars before the end and is refused, as
    // are 0 to 2, the standard streams.
    if (error != std::errc() || end != text.data() + text.size() || fd < 3) return std::nullopt;
    // Only a pipe is taken: the number could name a descriptor the program
    // holds for something else.
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return std::nullopt;
    return read_resume(fd, installed_app);
}

}  // namespace brevant_app::setup
