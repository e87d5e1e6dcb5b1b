/*
 * Runs a child program to its end, collecting its output, and offers two small helpers for cutting
 * up text. run_child() drains both pipes with poll() before it waits for the child, since a child
 * blocked on a full pipe would never exit. lines() and trim() return views into the text they are
 * given, so that text must outlive the results.
 */
#include "child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "brevant_app/process/process.hpp"
#include "pelu_types/cbor/io.hpp"
#include "relvo_mac/io/fd.hpp"

namespace brevant_app::setup::detail {

namespace {

// Copied at once, because a later strerror() call may overwrite the text it returned.
std::string system_text(int error) { return std::strerror(error); }

}  // namespace

std::expected<ChildRun, std::string> run_child(const std::string& program, std::span<const std::string> arguments) {
    using relvo_mac::io::OwnedFd;
    const OwnedFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null.get() < 0) return std::unexpected(system_text(errno));
    int out[2], err[2];
    // Close-on-exec keeps a program started meanwhile by another thread from inheriting a write
    // end, which would hold the pipe open after this child is gone.
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
    OwnedFd out_read(out[0]), out_write(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
    OwnedFd err_read(err[0]), err_write(err[1]);

    // In the order standard input, output, error.
    const std::array<int, 3> descriptors{null.get(), out_write.get(), err_write.get()};
    const auto pid = process::spawn(program, arguments, descriptors);
    if (!pid) return std::unexpected(pid.error().to_string());
    // Only the child holds the write ends now, so each pipe ends with it.
    out_write = OwnedFd();
    err_write = OwnedFd();

    std::array<std::string, 2> text;
    std::array<pollfd, 2> fds{{{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}}};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // poll() skips negative descriptors and sets their revents to 0. A hang-up also sets
            // revents, so what is left in the pipe is still read before the end is seen.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                text[i].append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                // Takes the pipe out of the poll set; the descriptor itself is closed later by its
                // OwnedFd.
                fds[i].fd = -1;
                --open;
            }
        }
    }

    ChildRun ran;
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(*pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // Either the exit status or the signal is set. If waitpid() failed, both keep the defaults of
    // ChildRun.
    if (waited == *pid && WIFEXITED(status)) {
        ran.status = WEXITSTATUS(status);
    } else if (waited == *pid && WIFSIGNALED(status)) {
        ran.signal = WTERMSIG(status);
    }
    const auto bytes = [](const std::string& s) {
        return crypto::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    // Decoded only once complete, so a character split between two reads isn't taken for an
    // invalid sequence.
    ran.out = pelu_types::cbor::text::lossy_utf8(bytes(text[0]));
    ran.err = pelu_types::cbor::text::lossy_utf8(bytes(text[1]));
    return ran;
}

// The piece after the last line end is always added: "a\r\nb\n" gives "a", "b" and "", and an
// empty text gives one empty line.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        out.push_back(text.substr(start, i - start));
        // Skips the LF of a CRLF, which would otherwise add an empty line.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    out.push_back(text.substr(start));
    return out;
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view blank = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blank);
    // Needed for empty or all-blank text, where there is no first character to cut from.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blank);
    return text.substr(first, last - first + 1);
}

}  // namespace brevant_app::setup::detail
