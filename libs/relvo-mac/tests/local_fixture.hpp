// A registry of local reads on a clock the test turns, with reads to offer
// and a reader connection whose other end the test holds.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/random.hpp"
#include "relvo_mac/frames/frames.hpp"
#include "relvo_mac/local/local.hpp"
#include "socket_pair.hpp"

namespace relvo_mac::test {

inline local::Details item_read(std::string item = "Login") {
    return {"/usr/local/bin/agent", "/Users/kim/work",
            relvo_core::action::Read{relvo_core::action::Read::Item{item, {"username", "password"}, std::nullopt, true}}};
}

inline local::Details reference_read() {
    return {"/opt/tools/deploy", "unknown",
            relvo_core::action::Read{relvo_core::action::Read::Reference{"op://Private/Server/password"}}};
}

// The op arguments of a read at the Mac, as the runner builds them.
inline std::vector<std::string> op_args(const local::Details& details) {
    std::vector<std::string> args{"--account", "ACCOUNT-UUID"};
    for (auto& a : details.read.op_args()) args.push_back(std::move(a));
    return args;
}

inline crypto::SecretArray<32> secret_of(std::uint8_t fill) {
    crypto::ByteArray<32> bytes;
    bytes.fill(fill);
    return crypto::SecretArray<32>(bytes);
}

inline crypto::Bytes frame(std::uint8_t kind, std::vector<crypto::Bytes> fields = {}) {
    std::vector<crypto::ByteView> views(fields.begin(), fields.end());
    auto body = frames::body(kind, views);
    EXPECT_TRUE(body.has_value());
    return body.value_or(crypto::Bytes{});
}

class LocalFixture : public ::testing::Test {
protected:
    static constexpr std::uint64_t kStart = 1'800'000'000;
    static constexpr std::uint64_t kExpiry = kStart + 60;

    std::optional<local::LocalRead> offer(const local::Details& details = item_read(),
                                          std::uint64_t expiry = kExpiry) {
        return registry->offer(details, "/usr/local/libexec/relvo/op", op_args(details), expiry);
    }

    std::uint64_t version() { return registry->view().first; }
    nlohmann::json first() { return registry->view().second; }

    std::atomic<std::uint64_t> clock{kStart};
    std::atomic<int> wakes{0};
    crypto::DeterministicRandom random{0x10ca1};
    std::shared_ptr<local::Local> registry = local::Local::create(
        [this] { ++wakes; }, [this] { return clock.load(); }, random);
};

// A reader connection without the service around it: the handler is
// called directly, and the test reads what the registry sent back, or sees
// that the connection was cut.
struct DirectReader {
    SocketPair pair;
    xpc::Connection connection = xpc::Connection::mach_service_listener(std::move(pair.helper));

    // The next reply, or none when the connection was cut (or nothing came
    // for a second).
    std::optional<crypto::Bytes> reply() const {
        pollfd p{pair.peer.get(), POLLIN, 0};
        if (::poll(&p, 1, 1000) != 1) return std::nullopt;
        crypto::ByteArray<4> word{};
        if (!io::read_exact(pair.peer.get(), word)) return std::nullopt;
        const std::size_t n = static_cast<std::size_t>(word[0]) << 24 | word[1] << 16 | word[2] << 8 | word[3];
        crypto::Bytes body(n);
        if (!io::read_exact(pair.peer.get(), body)) return std::nullopt;
        return body;
    }
    // Whether this side shut the connection down.
    bool cut() const {
        pollfd p{pair.peer.get(), POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) return false;
        std::uint8_t b;
        return ::recv(pair.peer.get(), &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }
};

}  // namespace relvo_mac::test
