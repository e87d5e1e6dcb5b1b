// The helper's two plain sockets: the setup socket, on which setup proves
// it holds the installer's token, hands over the 1Password sign-in and
// files the approval key; and the agent socket, on which the app asks how
// far the helper is. Both carry messages of a 4-byte big-endian length and
// a body. Every call blocks its thread: run them off the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brevant_app/helper/trust.hpp"
#include "crypto/bytes.hpp"
#include "relvo_mac/io/fd.hpp"
#include "relvo_mac/setup/setup.hpp"

namespace brevant_app::helper {

// A connected Unix stream socket to the helper, closed when it goes.
class HelperSocket {
public:
    // What went wrong, with the text the person is shown.
    struct Failure {
        enum class Kind : std::uint8_t { connect, closed, badFrame, notOurHelper };
        Kind kind = Kind::closed;
        // For connect: the system's error number.
        int error = 0;

        static Failure connect(int error) noexcept { return {Kind::connect, error}; }
        static Failure closed() noexcept { return {Kind::closed, 0}; }
        static Failure badFrame() noexcept { return {Kind::badFrame, 0}; }
        static Failure notOurHelper() noexcept { return {Kind::notOurHelper, 0}; }
        std::string to_string() const;
        bool operator==(const Failure&) const = default;
    };

    // A frame as received: its kind and its parts, copied out.
    struct Frame {
        std::uint8_t kind = 0;
        std::vector<crypto::Bytes> parts;
        bool operator==(const Frame&) const = default;
    };

    // The longest path a socket address takes here, as on the Mac.
    static constexpr std::size_t kMaxPath = 103;

    // Connects to `path`; with a requirement, only to a peer that meets it
    // (a peer that doesn't has been sent nothing). With a time-out in
    // seconds, every read and write gives up after it.
    static std::expected<HelperSocket, Failure> create(std::string_view path, std::optional<double> timeout = {},
                                                       const std::optional<HelperRequirement>& check_peer = {});

    // One message with this body.
    std::expected<void, Failure> send(crypto::ByteView body);
    // One message's body, 1 to `max` bytes: a length outside that is
    // refused before any of the body is read.
    std::expected<crypto::Bytes, Failure> receive(std::size_t max);
    // One message whose body is the helper frame of `kind` and `parts`.
    std::expected<void, Failure> send_frame(std::uint8_t kind, std::span<const crypto::ByteView> parts);
    // One message read as a helper frame.
    std::expected<Frame, Failure> receive_frame(std::size_t max);

    // A socket already connected to the helper, taken as it is.
    static HelperSocket adopt(relvo_mac::io::OwnedFd fd) { return HelperSocket(std::move(fd)); }

    int fd() const noexcept { return fd_.get(); }
    // Shuts the socket down both ways and closes it.
    void close() noexcept;

private:
    explicit HelperSocket(relvo_mac::io::OwnedFd fd) : fd_(std::move(fd)) {}
    relvo_mac::io::OwnedFd fd_;
};

// One connection to the setup socket, opened with the setup hello.
class SetupSession {
public:
    enum class Kind : std::uint8_t {
        hello = relvo_mac::setup::kHello,
        account = relvo_mac::setup::kAccount,
        key = relvo_mac::setup::kKey,
        ready = relvo_mac::setup::kWelcome,
        accountAdded = relvo_mac::setup::kAccountAdded,
        failure = relvo_mac::setup::kError,
        keyFiled = relvo_mac::setup::kKeyFiled,
        tryAgain = relvo_mac::setup::kTryAgain,
    };
    static std::optional<Kind> kind_of(std::uint8_t raw) noexcept;

    // The largest reply taken.
    static constexpr std::size_t kMaxReply = 8192;

    struct Reply {
        // Nothing for a kind byte that isn't one of the eight.
        std::optional<Kind> kind;
        std::vector<crypto::Bytes> parts;
        bool operator==(const Reply&) const = default;
    };

    // Connects to the setup socket (only when there is a requirement, and
    // only to a helper that meets it) and says hello with the installer's
    // token. The token stays the caller's to wipe.
    static std::expected<SetupSession, HelperSocket::Failure> create(
        crypto::ByteView token, std::string path = helper_socket("Setup"),
        const std::optional<HelperRequirement>& requirement = helper_requirement());

    // A frame that holds secrets (the account). Its parts are overwritten
    // with zeros in place once the write was tried, as is every copy made
    // here, whatever came of it.
    std::expected<void, HelperSocket::Failure> send(Kind kind, std::span<crypto::SecretBytes> parts);
    // The approval key (public): frame 0x05 with that one part.
    std::expected<void, HelperSocket::Failure> send_key(crypto::ByteView key);
    // The helper's next reply.
    std::expected<Reply, HelperSocket::Failure> read();

    // Part `index` as text, anything not UTF-8 replaced; "" when there is
    // no such part.
    static std::string part_text(const std::vector<crypto::Bytes>& parts, std::size_t index);

    // A session on a socket whose hello was already said.
    static SetupSession adopt(HelperSocket socket) { return SetupSession(std::move(socket)); }

    HelperSocket& socket() noexcept { return socket_; }

private:
    explicit SetupSession(HelperSocket socket) : socket_(std::move(socket)) {}
    HelperSocket socket_;
};

// How far the helper is, as its agent socket tells.
struct HelperStatus {
    enum class Kind : std::uint8_t { notInstalled, notSetUp, pairing, paired, unknown };
    Kind kind = Kind::unknown;

    // How long the question may wait on each read or write.
    static constexpr double kTimeout = 0.7;
    // The largest answer read.
    static constexpr std::size_t kMaxReply = 65536;

    // Asks the agent socket at `path` with the request "status". Never
    // fails: what can't be told is unknown.
    static HelperStatus query(const std::string& path = helper_socket("Listener"));
    // What an answer's body says: notSetUp or pairing for exactly the
    // helper's refusal saying so (kind byte and text), paired for any other.
    static HelperStatus classify(crypto::ByteView reply);

    bool operator==(const HelperStatus&) const = default;
};

}  // namespace brevant_app::helper
