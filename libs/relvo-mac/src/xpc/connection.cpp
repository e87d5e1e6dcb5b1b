#include "relvo_mac/xpc/connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "crypto/cursor.hpp"
#include "relvo_mac/caller/uid.hpp"
#include "relvo_mac/fatal.hpp"
#include "relvo_mac/hardening/locked_secret.hpp"
#include "relvo_mac/log.hpp"
#include "relvo_mac/threads/start.hpp"

namespace relvo_mac::xpc {

struct State {
    explicit State(io::OwnedFd socket) : fd(std::move(socket)) {}

    io::OwnedFd fd;
    std::mutex write;  // one writer at a time, so that messages never interleave
    std::mutex kept_mutex;
    std::vector<std::shared_ptr<void>> kept;  // the handlers a listener owns
};

namespace {

void serve_peer(std::shared_ptr<State> listener, io::OwnedFd socket, void* context, Deliver deliver) {
    const timeval limit{static_cast<time_t>(kSendLimit.count()), 0};
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return;

    const Connection peer(std::make_shared<State>(std::move(socket)));
    const int fd = peer.state()->fd.get();
    while (true) {
        crypto::ByteArray<4> word{};
        if (!io::read_exact(fd, word)) break;
        const std::size_t n = *crypto::ByteReader(word).u32_be();
        if (n > kMaxMessage) break;
        if (n == 0) {
            const crypto::ByteView empty;
            deliver(context, peer, &empty);
            continue;
        }
        auto body = hardening::LockedSecret::create(n);
        if (!body) break;
        if (!io::read_exact(fd, body->buffer().first(n))) break;
        body->set_len(n);
        const crypto::ByteView view = body->as_bytes();
        deliver(context, peer, &view);
    }
    // The peer sees its end too, whatever ended it here.
    peer.cancel();
    deliver(context, peer, nullptr);
    (void)listener;  // kept until here: it owns the context
}

bool transient_accept_error(int e) {
    return e == EINTR || e == ECONNABORTED || e == EPROTO || e == EPERM || e == EMFILE || e == ENFILE ||
           e == ENOBUFS || e == ENOMEM;
}

void accept_peers(std::shared_ptr<State> listener, std::uint32_t allowed_uid, std::uint32_t allowed_gid,
                  void* context, Deliver deliver) {
    while (true) {
        // Wake for the next peer, or when a minute of refusals ends so that
        // its count is logged even if nothing else comes.
        pollfd ready{listener->fd.get(), POLLIN, 0};
        const int woken = ::poll(&ready, 1, log_due(peer_refusals()));
        if (woken == 0 || (woken < 0 && errno == EINTR)) continue;
        const int fd = ::accept4(listener->fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (!transient_accept_error(errno)) return;  // cancelled, or the socket is gone
            // Out of descriptors: give the peers that hold them time to go.
            if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        io::OwnedFd socket(fd);
        // Another user's program, or one of the owner's that isn't the
        // app's: closed at once, unheard. Any of them may connect without
        // end, so the log hears of them through the throttle.
        const auto ids = caller::ids(fd);
        if (!ids) {
            log_noted(peer_refusals(), refused_peer("unidentified", std::nullopt,
                                                    "refused a peer that couldn't be identified: " +
                                                        ids.error().to_string()));
            continue;
        }
        if (ids->uid != allowed_uid || ids->gid != allowed_gid) {
            // The owner's programs posing as the app are followed apart
            // from everyone else, whom they can't crowd out.
            log_noted(peer_refusals(),
                      refused_peer("not the app", std::pair{ids->uid, ids->gid},
                                   "refused a peer that isn't the app (pid " + std::to_string(ids->pid) + ", " +
                                       ids_named(ids->uid, ids->gid) + ")",
                                   ids->uid == allowed_uid ? kOwnerAsAppPool : kCallersPool));
            continue;
        }
        // A peer whose thread can't start is closed unheard; the app
        // connects again.
        auto started =
            threads::start([listener, socket = std::move(socket), context, deliver]() mutable {
                serve_peer(std::move(listener), std::move(socket), context, deliver);
            });
        if (!started) threads::log_not_started("serve a peer", started.error());
    }
}

}  // namespace

Connection Connection::mach_service_listener(io::OwnedFd listening_socket) {
    if (!listening_socket.valid()) fatal("libxpc made no listener");
    return Connection(std::make_shared<State>(std::move(listening_socket)));
}

io::Result<void> Connection::listen(std::uint32_t allowed_uid, std::uint32_t allowed_gid,
                                    Handler handler) const {
    auto box = std::make_shared<Handler>(std::move(handler));
    {
        std::lock_guard lock(state_->kept_mutex);
        state_->kept.push_back(box);
    }
    return relvo_xpc_listen(*this, allowed_uid, allowed_gid, box.get(), deliver);
}

void Connection::send(crypto::ByteView body) const {
    // Nothing longer can be framed; the frame builder never makes one.
    if (body.size() > kMaxMessage) return;
    crypto::ByteWriter length(4);
    length.u32_be(static_cast<std::uint32_t>(body.size()));
    std::lock_guard lock(state_->write);
    const int fd = state_->fd.get();
    if (!io::write_all(fd, length.view()) || !io::write_all(fd, body)) {
        // Half a message cannot be taken back: end the peer, whose reader
        // then delivers its end.
        cancel();
    }
}

void Connection::cancel() const { ::shutdown(state_->fd.get(), SHUT_RDWR); }

void deliver(void* context, const Connection& peer, const crypto::ByteView* message) {
    const auto& handler = *static_cast<const Connection::Handler*>(context);
    handler(peer, message != nullptr ? std::optional(*message) : std::nullopt);
}

}  // namespace relvo_mac::xpc

relvo_mac::io::Result<void> relvo_xpc_listen(const relvo_mac::xpc::Connection& listener,
                                             std::uint32_t allowed_uid, std::uint32_t allowed_gid,
                                             void* context, relvo_mac::xpc::Deliver deliver) {
    namespace threads = relvo_mac::threads;
    auto started = threads::start([state = listener.state(), allowed_uid, allowed_gid, context,
                                   deliver]() mutable {
        relvo_mac::xpc::accept_peers(std::move(state), allowed_uid, allowed_gid, context, deliver);
    });
    if (!started)
        return relvo_mac::io::fail(
            relvo_mac::io::Error::other(threads::not_started("accept peers", started.error())));
    return {};
}
