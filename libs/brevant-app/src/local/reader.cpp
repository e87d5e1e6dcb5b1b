/*
 * Runs one reader from token to exit code: run() reads the token, claims with it at the helper,
 * receives the details, runs `op`, sends back its output or a give-up, and waits for the
 * acknowledgement. The messages must come in that order, and another kind in their place ends the
 * run. While `op` runs, its output, its end and the helper's connection are polled together until
 * the expiry. Exit code 0 means the helper acknowledged, which may follow a give-up as well as a
 * value.
 */
#include "brevant_app/local/reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "brevant_app/local/reader_launcher.hpp"
#include "brevant_app/process/process.hpp"
#include "relvo_mac/frames/frames.hpp"
#include "relvo_mac/io/fd.hpp"

namespace brevant_app::local::reader {

namespace io = relvo_mac::io;
using helper::frames::Malformed;

namespace {

// A zero byte inside would end the text early once it is used as a C string, so such bytes are
// refused whole.
std::optional<std::string> text_of(crypto::ByteView bytes) {
    if (std::ranges::find(bytes, std::uint8_t{0}) != bytes.end()) return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
}

// Wall-clock time, because the expiry it is compared with counts seconds since the epoch.
std::int64_t now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Exactly a token's bytes, or nothing when the stream ends first.
std::optional<Token> read_token(int stream) {
    Token token;
    std::size_t got = 0;
    while (got < kTokenSize) {
        const ssize_t n = ::read(stream, token.data() + got, kTokenSize - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return token;
}

// Failed makes run() send a give-up; HelperGone makes it exit without sending anything more.
enum class Ran { Value, Failed, HelperGone };

// Runs `op` as the details say and collects what it writes into `value`.
Ran run_op(const Details& details, int helper, crypto::LockedSecret& value) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return Ran::Failed;
    io::OwnedFd out(pipe[0]), out_write(pipe[1]);
    io::OwnedFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null.valid()) return Ran::Failed;
    const int descriptors[] = {null.get(), out_write.get(), STDERR_FILENO};
    const auto pid = process::spawn(details.op, details.arguments, descriptors);
    // The parent's write end must close too, or the pipe would never report end of file after `op`
    // exits.
    out_write.reset();
    null.reset();
    if (!pid) return Ran::Failed;
    io::OwnedFd pidfd(process::open_pidfd(*pid));
    const auto end_op = [&] {
        if (pidfd.valid()) process::kill_pidfd(pidfd.get());
        else ::kill(*pid, SIGKILL);
        ::waitpid(*pid, nullptr, 0);
    };
    if (!pidfd.valid()) {
        end_op();
        return Ran::Failed;
    }

    // Seconds become milliseconds, so an expiry of 100 gives 100000. One above INT64_MAX / 1000
    // would overflow and becomes the largest deadline instead.
    const std::int64_t deadline =
        details.expiry > static_cast<std::uint64_t>(INT64_MAX / 1000) ? INT64_MAX : static_cast<std::int64_t>(details.expiry) * 1000;
    std::size_t len = 0;
    bool reading = true, exited = false;
    int status = 0;
    // Both ends are awaited: `op` may close its output before it exits, and its last bytes may
    // still be in the pipe after it has.
    while (reading || !exited) {
        const std::int64_t left = deadline - now_ms();
        if (left <= 0) {
            end_op();
            return Ran::Failed;
        }
        // poll() skips a descriptor of -1, so a closed output or an exited `op` doesn't keep
        // waking the loop.
        pollfd fds[] = {{reading ? out.get() : -1, POLLIN, 0}, {exited ? -1 : pidfd.get(), POLLIN, 0}, {helper, POLLIN, 0}};
        const int ready = ::poll(fds, 3, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
        if (ready < 0 && errno != EINTR) {
            end_op();
            return Ran::Failed;
        }
        if (ready <= 0) continue;
        // The helper says nothing while op runs: anything from it means
        // the read was settled elsewhere or declined.
        if (fds[2].revents != 0) {
            end_op();
            return Ran::HelperGone;
        }
        if (fds[0].revents != 0) {
            // run() makes the buffer kMaxValue + 1 bytes long, so output that is too long shows up
            // as len above kMaxValue instead of being cut to a value that looks whole.
            const auto room = value.buffer().subspan(len);
            const ssize_t n = ::read(out.get(), room.data(), room.size());
            if (n < 0 && errno != EINTR && errno != EAGAIN) reading = false;
            if (n == 0) reading = false;
            if (n > 0) len += static_cast<std::size_t>(n);
            if (len > kMaxValue) {
                end_op();
                return Ran::Failed;
            }
        }
        if (fds[1].revents != 0 && ::waitpid(*pid, &status, WNOHANG) == *pid) exited = true;
    }
    value.set_len(len);
    // Output counts only after a normal exit with status 0; empty output with that status is still
    // a value.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Ran::Value : Ran::Failed;
}

}  // namespace

std::expected<Message, Malformed> read_message(crypto::ByteView body) {
    const auto frame = helper::frames::read(body);
    if (!frame) return std::unexpected(Malformed{});
    const auto& parts = frame->parts;
    if (frame->kind == kReceived && parts.empty()) return Received{};
    // A details frame holds the program, an eight-byte expiry and then any arguments, which may be
    // none.
    if (frame->kind != kDetails || parts.size() < 2 || parts[1].size() != 8) return std::unexpected(Malformed{});
    Details details;
    auto op = text_of(parts[0]);
    if (!op || op->empty()) return std::unexpected(Malformed{});
    details.op = std::move(*op);
    // Big-endian: six zero bytes followed by 1 and 44 give 1 * 256 + 44 = 300.
    for (const auto b : parts[1]) details.expiry = details.expiry << 8 | b;
    for (std::size_t i = 2; i < parts.size(); ++i) {
        auto argument = text_of(parts[i]);
        if (!argument) return std::unexpected(Malformed{});
        details.arguments.push_back(std::move(*argument));
    }
    return details;
}

std::expected<Message, Malformed> receive(int stream) {
    auto body = relvo_mac::frames::read_frame(stream, kMaxMessage);
    if (!body) return std::unexpected(Malformed{});
    return read_message(body->as_bytes());
}

int run(int token_stream, const Setup& setup) {
    auto token = read_token(token_stream);
    if (!token) return 1;
    auto connection = helper::helper_connection(setup.service, setup.requirement);
    if (!connection) return 1;
    const int helper = connection->get();
    {
        const crypto::ByteView claim[] = {token->view()};
        const bool sent = relvo_mac::frames::write_frame(helper, kClaim, claim).has_value();
        // One use: the helper wipes its copy on the claim too.
        token.reset();
        if (!sent) return 1;
    }
    const auto answer = receive(helper);
    if (!answer || !std::holds_alternative<Details>(*answer)) return 1;

    auto value = crypto::LockedSecret::create(kMaxValue + 1);
    // Without a buffer `op` is never started, and the helper still gets a give-up.
    const Ran ran = value ? run_op(std::get<Details>(*answer), helper, *value) : Ran::Failed;
    if (ran == Ran::HelperGone) return 1;
    io::Result<void> sent;
    if (ran == Ran::Value) {
        const crypto::ByteView parts[] = {value->as_bytes()};
        sent = relvo_mac::frames::write_frame(helper, kValue, parts);
    } else {
        sent = relvo_mac::frames::write_frame(helper, kGiveUp, {});
    }
    // Wiped now, not when the process ends.
    value = crypto::LockedSecret{};
    if (!sent) return 1;
    const auto received = receive(helper);
    return received && std::holds_alternative<Received>(*received) ? 0 : 1;
}

}  // namespace brevant_app::local::reader
