#include "serve.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "relvo_mac/caller/uid.hpp"
#include "relvo_mac/hardening/core_dumps.hpp"
#include "relvo_mac/helper/connection.hpp"
#include "relvo_mac/helper/refusals.hpp"
#include "relvo_mac/log.hpp"
#include "sockets.hpp"

namespace relvo_helper {

namespace io = relvo_mac::io;
namespace helper = relvo_mac::helper;
using relvo_mac::log;

namespace {

int startup_failed(const io::Error& e) {
    log(e.to_string());
    return 1;
}

}  // namespace

int run_serve(const Args& args, std::uint32_t owner) {
    if (auto r = relvo_mac::hardening::disable_core_dumps(); !r) return startup_failed(r.error());

    io::OwnedFd listener;
    io::OwnedFd setup;
    if (args.launchd) {
        const auto activated = take_activated_sockets();
        auto l = launchd_listener(activated, "Listener");
        if (!l) return startup_failed(l.error());
        auto s = launchd_listener(activated, "Setup");
        if (!s) return startup_failed(s.error());
        listener = std::move(*l);
        setup = std::move(*s);
    } else {
        auto l = bind(args.socket);
        if (!l) return startup_failed(l.error());
        auto s = bind(args.setup_socket);
        if (!s) return startup_failed(s.error());
        listener = std::move(*l);
        setup = std::move(*s);
    }
    // The setup socket stays open for the life of the process; connections
    // to it wait in its backlog until something serves it.

    log("serving");
    accept_loop(listener.get(), Serving{owner});
}

void answer(io::OwnedFd connection, const Serving& serving) {
    // Who is asking comes first: any local account can reach a 0666 socket,
    // and even whether this Mac is set up is the owner's business.
    const auto uid = relvo_mac::caller::uid(connection.get());
    if (!uid) {
        log("refused: " + helper::refused(std::move(connection), helper::unidentified_caller(uid.error())));
        return;
    }
    if (*uid != serving.owner) {
        log("refused: " + helper::refused(std::move(connection), std::string(helper::kOnlyOwner)));
        return;
    }
    switch (serving.phase()) {
        case Phase::setup:
            helper::refuse(std::move(connection), helper::kPairing);
            return;
        case Phase::not_set_up:
        case Phase::member:  // no request server to hand a member's request to yet
            helper::refuse(std::move(connection), helper::kNotSetUp);
            return;
    }
}

void accept_loop(int listener, const Serving& serving) {
    while (true) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            log("accept failed: " + std::system_category().message(errno));
            continue;
        }
        answer(io::OwnedFd(fd), serving);
    }
}

}  // namespace relvo_helper
