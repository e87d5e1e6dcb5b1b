// For the relay client's tests: the real relvo-relay on loopback TLS with a
// fresh test CA, misbehaving Python relays (relay_peer.py), a group made by
// hand whose room the tests can unlock at the relay, and a count of the TCP
// connections the relay holds, read from the kernel's table.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "crypto/secp256k1/schnorr.hpp"
#include "pelu_ssh_auth/cc_key.hpp"
#include "pelu_ssh_auth/room.hpp"
#include "pelu_ssh_auth/tags.hpp"
#include "processes.hpp"
#include "quorix_core/keys.hpp"
#include "relvo_core/room/room.hpp"
#include "relvo_core/rooms/finder.hpp"
#include "relvo_relay_testing/relay_process.hpp"

namespace relvo_mac::test {

using relvo_relay_testing::test_ca;

// relay_peer.py in one scenario; ended by its pid.
class Peer {
public:
    explicit Peer(const std::string& scenario, const std::string& ca_out = "-")
        : child_({"/usr/bin/python3", RELVO_MAC_TESTS_DIR "/relay_peer.py", scenario,
                  test_ca().cert().string(), test_ca().key().string(), ca_out},
                 true) {
        const auto line = next_line();
        if (line && line->starts_with("port ")) port_ = std::stoi(line->substr(5));
        EXPECT_NE(port_, 0) << "relay_peer.py " << scenario << " printed: " << line.value_or("nothing");
    }
    std::string url(const std::string& path = "") const {
        return "wss://localhost:" + std::to_string(port_) + path;
    }
    int port() const { return port_; }

    // The next line the peer prints (the first is its port), if one comes
    // within the time.
    std::optional<std::string> next_line(std::chrono::seconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (rest_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{child_.output.get(), POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[64];
            const ssize_t n = ::read(child_.output.get(), buf, sizeof buf);
            if (n <= 0) break;
            rest_.append(buf, static_cast<std::size_t>(n));
        }
        const auto end = rest_.find('\n');
        if (end == std::string::npos) return std::nullopt;
        std::string line = rest_.substr(0, end);
        rest_.erase(0, end + 1);
        return line;
    }

private:
    Child child_;
    int port_ = 0;
    std::string rest_;  // read, not yet taken as a line
};

// The client ends of the established TCP connections to the port: their
// local ports.
inline std::set<int> client_ports(int port) {
    std::set<int> ports;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state != "01") continue;
            const int remote_port = std::stoi(remote.substr(remote.rfind(':') + 1), nullptr, 16);
            if (remote_port == port)
                ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
        }
    }
    return ports;
}

// Polls until the condition holds, for at most kHang.
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = kHang) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(std::time(nullptr));
}

inline crypto::ByteArray<32> filled(std::uint8_t b) {
    crypto::ByteArray<32> a{};
    a.fill(b);
    return a;
}

// A group of one secret, with the room of one chain code: what the relay
// needs to see to let signers and requesters in.
struct HandRoom {
    explicit HandRoom(std::uint8_t chain = 0x41) {
        namespace k1 = crypto::secp256k1;
        secret = k1::Scalar::from_u64(7).to_bytes();
        package = quorix_core::keys::PublicKeyPackage::create(
            {}, quorix_core::keys::VerifyingKey(k1::mul_base(k1::Scalar::from_u64(7))), 1);
        chain_code = filled(chain);
        room.emplace(std::move(*relvo_core::room::Room::derive(chain_code, package)));
    }

    // Signs a connection in as a member of the room, at the time.
    relvo_core::rooms::Connect connect(std::uint64_t time = unix_now()) const {
        relvo_core::rooms::Connect c;
        c.room.chain_code = chain_code;
        c.room.key = room->public_key();
        c.output_key = room->output_key();
        c.auth = relvo_core::room::signer_auth(room->key(), *room, time);
        return c;
    }

    // FF 01 with the group's signature: unlocks the room at the relay.
    crypto::Bytes init_frame() const {
        namespace k1 = crypto::secp256k1;
        const auto tweaked = *k1::bip341::tweak_secret_key(secret, std::nullopt);
        const auto digest =
            pelu_ssh_auth::tags::TaggedHash::room_init(room->output_key(), room->public_key(), 0);
        const auto signature = *k1::bip340::sign(tweaked, digest, crypto::ByteArray<32>{});
        const auto frame = *room->init_frame(package, signature);
        return crypto::Bytes(frame.begin(), frame.end());
    }

    relvo_core::room::RelayCredentials credentials(std::uint8_t seed = 0x33) const {
        crypto::SecretArray<32> secret_bytes;
        const auto s = filled(seed);
        std::copy(s.begin(), s.end(), secret_bytes.span().begin());
        const auto key = *pelu_ssh_auth::cc_key::RelayKey::from_secret_bytes(s);
        const auto endorsement =
            relvo_core::room::endorse(room->key(), room->output_key(), key.public_key());
        return std::move(
            *relvo_core::room::RelayCredentials::from_parts(std::move(secret_bytes), endorsement));
    }

    crypto::ByteArray<32> secret{};
    quorix_core::keys::PublicKeyPackage package = quorix_core::keys::PublicKeyPackage::create(
        {}, quorix_core::keys::VerifyingKey(crypto::secp256k1::Point()), 1);
    crypto::ByteArray<32> chain_code{};
    std::optional<relvo_core::room::Room> room;
};

}  // namespace relvo_mac::test
