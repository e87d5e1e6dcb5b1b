// The relay's network side: TLS 1.3 over TCP, the HTTP opening
// request, the WebSocket upgrade and one outgoing queue per connection, all
// on Boost.Asio and Boost.Beast. Everything the relay decides is the Hub's.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "relvo_relay/limits.hpp"
#include "relvo_relay/store.hpp"

namespace boost::asio {
class io_context;
}

namespace relvo_relay {

struct ServerOptions {
    std::string host = "localhost";
    std::uint16_t port = 8443;  // 0: a free port
    std::string cert_file;      // PEM chain, server certificate first
    std::string key_file;       // PEM private key
    bool wake_refusals = false;
    // Prints each side-band query's answer on standard output.
    bool log_answers = false;
    bool plain = false;         // ws:// only; any other build refuses to start with it
    Limits limits;
    // The rooms kept past a restart (one in memory when none is given).
    std::shared_ptr<Store> store;
};

class Server {
public:
    // Binds every address of the host ("localhost": 127.0.0.1 and ::1) on
    // one port and starts accepting on the io_context. The error is a line
    // for a person.
    static std::expected<std::unique_ptr<Server>, std::string> start(boost::asio::io_context& io,
                                                                      const ServerOptions& options);
    ~Server();

    std::uint16_t port() const noexcept;
    // Stops accepting and ends every open connection.
    void stop();

    struct State;

private:
    explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace relvo_relay
