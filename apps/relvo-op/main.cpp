// The `op` that agents run. It knows nothing of op's commands: it sends its
// whole command line to the helper's agent socket and passes the replies
// on. Progress lines and a refusal go to standard error, a value's bytes to
// standard output exactly as they came.
//
// Exit status: 0 for a value, 1 for a refusal, 2 when the helper cannot be
// reached or closes without a final reply.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "relvo_mac/io/fd.hpp"
#include "relvo_mac/ipc/agent.hpp"

namespace {

namespace io = relvo_mac::io;
namespace ipc = relvo_mac::ipc;

// Every argument belongs to the agent's op command, so the socket is named
// by the environment.
constexpr const char* kSocketVariable = "RELVO_SOCKET";
constexpr std::string_view kDefaultSocket = "/var/run/relvo.sock";

void write_out(int fd, crypto::ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void line_to_stderr(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    write_out(STDERR_FILENO, crypto::view(line));
}

io::Result<io::OwnedFd> connect_to(std::string_view path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return io::fail(io::Error::other("bad socket path"));
    std::memcpy(addr.sun_path, path.data(), path.size());
    io::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return io::fail_errno();
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return io::fail_errno();
    return fd;
}

int run(const std::vector<std::string>& arguments) {
    const char* from_env = std::getenv(kSocketVariable);
    const std::string path = from_env != nullptr ? from_env : std::string(kDefaultSocket);
    auto connection = connect_to(path);
    if (!connection) {
        line_to_stderr("op: couldn't reach Brevant at " + path + ": " + connection.error().to_string());
        return 2;
    }
    // The helper may refuse without reading the request and close at once,
    // so a send that fails is not the end: its refusal may be waiting.
    const auto sent = io::write_all(connection->get(), ipc::request(arguments));
    while (true) {
        auto reply = ipc::read_reply(connection->get());
        if (!reply) {
            const auto& why = sent ? reply.error() : sent.error();
            line_to_stderr("op: Brevant closed the connection without an answer: " + why.to_string());
            return 2;
        }
        const crypto::ByteView payload = reply->payload.as_bytes();
        switch (reply->kind) {
            case ipc::ReplyKind::progress:
                write_out(STDERR_FILENO, payload);
                write_out(STDERR_FILENO, crypto::view("\n"));
                break;
            case ipc::ReplyKind::value:
                write_out(STDOUT_FILENO, payload);
                return 0;
            case ipc::ReplyKind::refusal:
                write_out(STDERR_FILENO, payload);
                write_out(STDERR_FILENO, crypto::view("\n"));
                return 1;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    return run(std::vector<std::string>(argv + 1, argv + argc));
}
