// relvo-relay: the relay server that the members of a group meet through.
//
//   relvo-relay --listen HOST:PORT --cert FILE --key FILE [--wake-refusals]
//               [--log-answers]
//
// Default listen address "localhost:8443" (both 127.0.0.1 and ::1); port 0
// picks a free port. Once listening it prints
// "relvo-relay: listening on HOST:PORT"; it stops on SIGTERM. With
// --log-answers it prints each side-band query's answer as
// "relvo-relay: side-band 0xKK answered TEXT".
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "relvo_relay/server.hpp"

namespace {

#ifdef BREVANT_TEST_PLAIN_RELAY
constexpr std::string_view kUsage =
    "usage: relvo-relay --listen HOST:PORT (--cert FILE --key FILE | --plain) [--wake-refusals] [--log-answers]";
#else
constexpr std::string_view kUsage =
    "usage: relvo-relay --listen HOST:PORT --cert FILE --key FILE [--wake-refusals] [--log-answers]";
#endif

int usage(std::string_view why) {
    std::cerr << "relvo-relay: " << why << "\n" << "relvo-relay: " << kUsage << std::endl;
    return 2;
}

struct Listen {
    std::string host;       // without brackets
    std::string shown;      // as given
    std::uint16_t port = 0;
};

// "HOST:PORT" or "[V6]:PORT".
std::optional<Listen> parse_listen(std::string_view text) {
    Listen l;
    std::string_view port;
    if (text.starts_with('[')) {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        l.host = std::string(text.substr(1, close - 1));
        l.shown = std::string(text.substr(0, close + 1));
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        l.host = std::string(text.substr(0, colon));
        l.shown = l.host;
        port = text.substr(colon + 1);
    }
    if (l.host.empty() || port.empty() || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    l.port = static_cast<std::uint16_t>(value);
    return l;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::string listen_text = "localhost:8443";
    relvo_relay::ServerOptions options;
    bool have_cert = false, have_key = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (arg == "--listen" || arg == "--cert" || arg == "--key") {
            auto v = value();
            if (!v) return usage(std::string(arg) + " needs a value");
            if (arg == "--listen") listen_text = *v;
            else if (arg == "--cert") options.cert_file = *v, have_cert = true;
            else options.key_file = *v, have_key = true;
        } else if (arg == "--wake-refusals") {
            options.wake_refusals = true;
        } else if (arg == "--log-answers") {
            options.log_answers = true;
#ifdef BREVANT_TEST_PLAIN_RELAY
        } else if (arg == "--plain") {
            options.plain = true;
#endif
        } else {
            return usage("unknown argument " + std::string(arg));
        }
    }
    if (!options.plain && (!have_cert || !have_key)) return usage("--cert and --key are needed");
    auto listen = parse_listen(listen_text);
    if (!listen) return usage("--listen takes HOST:PORT");
    options.host = listen->host;
    options.port = listen->port;

    boost::asio::io_context io;
    auto server = relvo_relay::Server::start(io, options);
    if (!server) {
        std::cerr << "relvo-relay: " << server.error() << std::endl;
        return 1;
    }
    // The signal handler is in place before the line that tells a supervisor
    // we are up, so a stop sent right after that line ends us cleanly.
    boost::asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        (*server)->stop();
        io.stop();
    });
    std::cout << "relvo-relay: listening on " << listen->shown << ":" << (*server)->port()
              << std::endl;

    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
    return 0;
}
