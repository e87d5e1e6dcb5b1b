/*
 * Talks to the helper over blocking Unix sockets: a socket for framed messages, a setup session on
 * top of it, and a single status query. Each message is a four-byte big-endian length and a body,
 * which for a frame starts with a kind byte. A setup session exists only after the peer was
 * checked and the token written, while the status query sends one fixed word and checks no peer.
 * Failures come back as values, and those of connecting carry their errno.
 */
#include "brevant_app/helper/sockets.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <algorithm>

#include "brevant_app/helper/frames.hpp"
#include "crypto/cursor.hpp"
#include "pelu_types/cbor/io.hpp"
#include "relvo_mac/helper/refusals.hpp"
#include "relvo_mac/ipc/agent.hpp"

namespace brevant_app::helper {

namespace io = relvo_mac::io;
using Failure = HelperSocket::Failure;

std::string Failure::to_string() const {
    switch (kind) {
        case Kind::connect:
            return "Couldn't reach Brevant's helper (" + std::string(std::strerror(error)) + ").";
        case Kind::closed:
            return "Brevant's helper closed the connection.";
        case Kind::badFrame:
            return "Brevant's helper sent something unexpected.";
        case Kind::notOurHelper:
            return "This Mac's helper isn't the one Brevant installed, so Brevant sent it nothing. Set up Brevant "
                   "again.";
    }
    return {};
}

std::expected<HelperSocket, Failure> HelperSocket::create(std::string_view path, std::optional<double> timeout,
                                                          const std::optional<HelperRequirement>& check_peer) {
    io::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::unexpected(Failure::connect(errno));
    // No SO_NOSIGPIPE here: every write below goes out with MSG_NOSIGNAL.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Refused before the copy, which has no bound of its own. The zeroed addr supplies the bytes
    // after the path.
    if (path.size() > kMaxPath) return std::unexpected(Failure::connect(ENAMETOOLONG));
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return std::unexpected(Failure::connect(errno));
    // Done before the socket is handed out, so nothing is written to a peer that fails. Without
    // check_peer, any listener at the path is accepted.
    if (check_peer && !check_helper_peer(fd.get(), *check_peer)) return std::unexpected(Failure::notOurHelper());
    // Set after connecting, so it limits reads and writes only. 2.5 becomes 2 seconds and 500000
    // microseconds. A negative, infinite or NaN value sets no limit, and zero has the same effect,
    // as the socket options take a zero time to mean waiting without end.
    if (timeout && std::isfinite(*timeout) && *timeout >= 0) {
        const double whole = std::floor(*timeout);
        const timeval limit{static_cast<time_t>(whole), static_cast<suseconds_t>((*timeout - whole) * 1'000'000)};
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
            ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
            return std::unexpected(Failure::connect(errno));
    }
    return HelperSocket(std::move(fd));
}

void HelperSocket::close() noexcept {
    if (!fd_.valid()) return;
    ::shutdown(fd_.get(), SHUT_RDWR);
    fd_.reset();
}

// Any write that fails is reported as closed, one that ran into the time limit included.
std::expected<void, Failure> HelperSocket::send(crypto::ByteView body) {
    if (!frames::write_message(fd_.get(), body)) return std::unexpected(Failure::closed());
    return {};
}

std::expected<crypto::Bytes, Failure> HelperSocket::receive(std::size_t max) {
    std::uint8_t word[4];
    if (!io::read_exact(fd_.get(), word)) return std::unexpected(Failure::closed());
    crypto::ByteReader in(word);
    const std::uint32_t length = *in.u32_be();
    // Checked before the body is allocated, so the peer's length word cannot ask for more than
    // max. The body is left unread, so the next receive would take its bytes for a length: the
    // socket is of no use after badFrame.
    if (length == 0 || length > max) return std::unexpected(Failure::badFrame());
    crypto::Bytes body(length);
    if (!io::read_exact(fd_.get(), body)) return std::unexpected(Failure::closed());
    return body;
}

std::expected<void, Failure> HelperSocket::send_frame(std::uint8_t kind, std::span<const crypto::ByteView> parts) {
    const auto body = frames::frame(kind, parts);
    // Parts that cannot be framed give badFrame, and nothing has been written by then.
    if (!body) return std::unexpected(Failure::badFrame());
    return send(*body);
}

std::expected<HelperSocket::Frame, Failure> HelperSocket::receive_frame(std::size_t max) {
    const auto body = receive(max);
    if (!body) return std::unexpected(body.error());
    const auto read = frames::read(*body);
    if (!read) return std::unexpected(Failure::badFrame());
    Frame frame{read->kind, {}};
    // Copied into bytes of their own, since body ends with this call.
    for (const auto part : read->parts) frame.parts.emplace_back(part.begin(), part.end());
    return frame;
}

// An unknown byte is not an error: read() passes the frame on with an empty kind, and its caller
// decides.
std::optional<SetupSession::Kind> SetupSession::kind_of(std::uint8_t raw) noexcept {
    switch (raw) {
        case relvo_mac::setup::kHello:
        case relvo_mac::setup::kAccount:
        case relvo_mac::setup::kKey:
        case relvo_mac::setup::kWelcome:
        case relvo_mac::setup::kAccountAdded:
        case relvo_mac::setup::kError:
        case relvo_mac::setup::kKeyFiled:
        case relvo_mac::setup::kTryAgain:
            return static_cast<Kind>(raw);
        default:
            return std::nullopt;
    }
}

std::expected<SetupSession, Failure> SetupSession::create(crypto::ByteView token, std::string path,
                                                          const std::optional<HelperRequirement>& requirement) {
    // HelperSocket::create() would take a missing requirement to mean that no check is wanted;
    // here it is a refusal, made before any socket is opened.
    if (!requirement) return std::unexpected(Failure::notOurHelper());
    auto socket = HelperSocket::create(path, std::nullopt, requirement);
    if (!socket) return std::unexpected(socket.error());
    // The token follows the kind byte as it is, not as a part.
    crypto::SecretBytes hello(1 + token.size());
    hello[0] = static_cast<std::uint8_t>(Kind::hello);
    std::copy(token.begin(), token.end(), hello.data() + 1);
    if (auto sent = socket->send(hello.view()); !sent) return std::unexpected(sent.error());
    return SetupSession(std::move(*socket));
}

std::expected<void, Failure> SetupSession::send(Kind kind, std::span<crypto::SecretBytes> parts) {
    // One kind byte, then four length bytes and the content for each part: parts of 3 and 5 bytes
    // make 1 + 7 + 9 = 17, and the message with its own length word takes 21.
    std::size_t body = 1;
    for (const auto& part : parts) body += 4 + part.size();
    std::expected<void, Failure> outcome;
    // The total has to fit the 32-bit length word. Each part is smaller than the total, so this
    // covers the casts of the part lengths too.
    if (body > std::numeric_limits<std::uint32_t>::max()) {
        outcome = std::unexpected(Failure::badFrame());
    } else {
        // One buffer, length word and all, wiped when it goes.
        crypto::SecretByteWriter message(4 + body);
        message.u32_be(static_cast<std::uint32_t>(body)).u8(static_cast<std::uint8_t>(kind));
        for (const auto& part : parts) message.u32_be(static_cast<std::uint32_t>(part.size())).bytes(part.view());
        // Written directly, not through send_frame(), which would build the body in ordinary
        // bytes.
        if (!io::write_all(socket_.fd(), message.view())) outcome = std::unexpected(Failure::closed());
    }
    // Wiped whatever the outcome, so a caller that wants to send again needs the parts afresh.
    for (auto& part : parts) crypto::wipe(part.span());
    return outcome;
}

// Unlike send(), this leaves the caller's bytes as they were.
std::expected<void, Failure> SetupSession::send_key(crypto::ByteView key) {
    const crypto::ByteView parts[] = {key};
    return socket_.send_frame(static_cast<std::uint8_t>(Kind::key), parts);
}

std::expected<SetupSession::Reply, Failure> SetupSession::read() {
    auto frame = socket_.receive_frame(kMaxReply);
    if (!frame) return std::unexpected(frame.error());
    return Reply{kind_of(frame->kind), std::move(frame->parts)};
}

// A missing part and an empty one both give empty text, and bytes that are not UTF-8 are converted
// with loss instead of failing.
std::string SetupSession::part_text(const std::vector<crypto::Bytes>& parts, std::size_t index) {
    if (index >= parts.size()) return {};
    return pelu_types::cbor::text::lossy_utf8(parts[index]);
}

// An empty reply also counts as paired, and testing for it first keeps reply[0] within bounds.
// query() never passes one, as receive() refuses a zero length.
HelperStatus HelperStatus::classify(crypto::ByteView reply) {
    // The helper says it holds no group, or is pairing, by refusing "status"
    // with one of two fixed texts, the helper's own constants, and nothing
    // else: the whole answer must be that refusal, byte for byte. Any other
    // answer is a member's.
    if (reply.empty() || reply[0] != static_cast<std::uint8_t>(relvo_mac::ipc::ReplyKind::refusal))
        return {Kind::paired};
    const auto text = reply.subspan(1);
    const auto is = [&](std::string_view refusal) {
        return std::ranges::equal(text, crypto::view(refusal));
    };
    if (is(relvo_mac::helper::kNotSetUp)) return {Kind::notSetUp};
    if (is(relvo_mac::helper::kPairing)) return {Kind::pairing};
    return {Kind::paired};
}

HelperStatus HelperStatus::query(const std::string& path) {
    // stat follows links, as /var/run is one.
    struct stat st{};
    // Any failure of stat counts as not installed. A path that is there but takes no connection
    // gives unknown instead.
    if (::stat(path.c_str(), &st) != 0) return {Kind::notInstalled};
    auto socket = HelperSocket::create(path, kTimeout);
    if (!socket) return {Kind::unknown};
    HelperStatus status{Kind::unknown};
    // The helper answers "status" with a refusal it writes without reading
    // the question, and closes at once: a quick helper can be gone before
    // the question is written, which then fails though the answer waits to
    // be read. The answer is read whatever became of the question.
    (void)socket->send(crypto::view("status"));
    // The status stays unknown when no whole reply comes: on a time-out, an early close or a
    // length outside the limit.
    if (const auto reply = socket->receive(kMaxReply)) status = classify(*reply);
    socket->close();
    return status;
}

}  // namespace brevant_app::helper
