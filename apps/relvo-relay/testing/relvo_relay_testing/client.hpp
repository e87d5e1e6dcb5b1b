// A WebSocket client of the relay over TLS for the relay's tests and
// benchmark (Boost.Beast): it checks the relay's certificate against the
// test CA and "localhost", may take its source from a given loopback
// address, and bounds every step by a timeout. One io_context may serve
// many clients; each call runs it until its own step ends.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "crypto/bytes.hpp"

namespace relvo_relay_testing {

class Client {
public:
    struct Received {
        bool text = false;
        crypto::Bytes bytes;
        std::string as_text() const { return {bytes.begin(), bytes.end()}; }
    };
    struct Closed {
        std::uint16_t code = 0;
        std::string reason;
    };

    static std::unique_ptr<Client> connect(boost::asio::io_context& io, boost::asio::ssl::context& tls,
                                           std::uint16_t port, const std::string& target,
                                           const std::string& from = "127.0.0.1",
                                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        auto c = std::unique_ptr<Client>(new Client(io, tls));
        namespace net = boost::asio;
        auto& sock = boost::beast::get_lowest_layer(c->ws_);
        const auto address = net::ip::make_address(from);
        boost::system::error_code ec;
        sock.open(address.is_v4() ? net::ip::tcp::v4() : net::ip::tcp::v6(), ec);
        if (!ec) sock.bind({address, 0}, ec);
        // Each message goes out as it is sent, not when the last is acked.
        if (!ec) sock.set_option(net::ip::tcp::no_delay(true), ec);
        if (ec) return nullptr;
        const net::ip::tcp::endpoint to(address.is_v4() ? net::ip::make_address("127.0.0.1")
                                                        : net::ip::make_address("::1"),
                                        port);
        SSL_set_tlsext_host_name(c->ws_.next_layer().native_handle(), "localhost");
        c->ws_.next_layer().set_verify_mode(net::ssl::verify_peer);
        c->ws_.next_layer().set_verify_callback(net::ssl::host_name_verification("localhost"));
        const bool ok = c->step(timeout, [&](auto done) { sock.async_connect(to, done); }) &&
                        c->step(timeout, [&](auto done) {
                            c->ws_.next_layer().async_handshake(net::ssl::stream_base::client, done);
                        }) &&
                        c->step(timeout, [&](auto done) {
                            c->ws_.async_handshake("localhost:" + std::to_string(port), target, done);
                        });
        if (!ok) return nullptr;
        c->ws_.binary(true);
        c->ws_.read_message_max(1u << 20);
        return c;
    }

    bool send(crypto::ByteView bytes, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return step(timeout, [&](auto done) {
            ws_.async_write(boost::asio::buffer(bytes.data(), bytes.size()),
                            [done](boost::system::error_code ec, std::size_t) { done(ec); });
        });
    }

    // The next message; none when the connection closed (see closed()) or
    // the time ran out.
    std::optional<Received> recv(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        boost::beast::flat_buffer buffer;
        const bool ok = step(timeout, [&](auto done) {
            ws_.async_read(buffer, [done](boost::system::error_code ec, std::size_t) { done(ec); });
        });
        if (!ok) {
            if (last_ == boost::beast::websocket::error::closed) {
                closed_ = Closed{ws_.reason().code, std::string(ws_.reason().reason.data(), ws_.reason().reason.size())};
            }
            return std::nullopt;
        }
        const auto data = buffer.cdata();
        const auto* p = static_cast<const std::uint8_t*>(data.data());
        return Received{ws_.got_text(), crypto::Bytes(p, p + data.size())};
    }

    // Reads until the relay closes; its close code and reason.
    std::optional<Closed> wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (recv(left)) continue;
            return closed_;
        }
        return std::nullopt;
    }

    const std::optional<Closed>& closed() const noexcept { return closed_; }

private:
    Client(boost::asio::io_context& io, boost::asio::ssl::context& tls) : io_(io), ws_(io, tls) {}

    // Starts one asynchronous step and runs the io_context until it ends or
    // the time runs out (then the connection is cut).
    template <class Start>
    bool step(std::chrono::milliseconds timeout, Start start) {
        auto finished = std::make_shared<std::optional<boost::system::error_code>>();
        start([finished](boost::system::error_code ec) { *finished = ec; });
        io_.restart();
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!*finished && std::chrono::steady_clock::now() < end) {
            io_.run_one_until(end);
        }
        if (!*finished) {
            boost::system::error_code ignored;
            boost::beast::get_lowest_layer(ws_).close(ignored);
            while (!*finished) io_.run_one();
            last_ = boost::asio::error::timed_out;
            return false;
        }
        last_ = **finished;
        return !last_;
    }

    boost::asio::io_context& io_;
    boost::beast::websocket::stream<boost::beast::ssl_stream<boost::asio::ip::tcp::socket>> ws_;
    boost::system::error_code last_;
    std::optional<Closed> closed_;
};

// A TLS client context that trusts only the test CA.
inline std::unique_ptr<boost::asio::ssl::context> client_tls(const std::string& ca_file) {
    auto ctx = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    ctx->load_verify_file(ca_file);
    return ctx;
}

}  // namespace relvo_relay_testing
