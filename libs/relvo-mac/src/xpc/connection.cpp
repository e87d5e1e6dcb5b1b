#include "relvo_mac/xpc/connection.hpp"

#include <fcntl.h>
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

namespace relvo_mac::xpc {

struct State {
    explicit State(io::OwnedFd socket) : fd(std::move(socket)) {}

    io::OwnedFd fd;
    std::mutex write;  // one writer at a time, so that messages never interleave
    std::mutex kept_mutex;
    std::vector<std::shared_ptr<void>> kept;  // the handlers a listener owns
};

namespace {

template <class F>
void spawn(F&& f) {
    try {
        std::thread(std::forward<F>(f)).detach();
    } catch (const std::system_error&) {
        fatal("failed to spawn thread");
    }
}

// Whether the program behind the connection runs an executable listed for
// the requirement's signer. The running inode is hashed through
// /proc/PID/exe, whatever its path names now, and the process must still be
// the one that connected once that is done.
bool signed_peer(int connection, caller::Moment accepted, const onepassword::Requirement& requirement) {
    auto process = caller::PeerProcess::of(connection);
    if (!process) return false;
    auto signatures = onepassword::Signatures::load(requirement.signatures);
    if (!signatures) return false;
    io::OwnedFd exe(::open(("/proc/" + std::to_string(process->pid()) + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
    if (!exe.valid()) return false;
    const auto digest = onepassword::digest_of(exe.get());
    if (!digest || !signatures->lists(requirement.signer, *digest)) return false;
    return process->still_there(accepted).has_value();
}

void serve_peer(std::shared_ptr<State> listener, io::OwnedFd socket, caller::Moment accepted,
                std::optional<onepassword::Requirement> requirement, void* context, Deliver deliver) {
    // A refused peer is closed here, before anything of it is read.
    if (requirement && !signed_peer(socket.get(), accepted, *requirement)) return;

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

void accept_peers(std::shared_ptr<State> listener, std::uint32_t allowed_uid,
                  std::optional<onepassword::Requirement> requirement, void* context, Deliver deliver) {
    while (true) {
        const int fd = ::accept4(listener->fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (!transient_accept_error(errno)) return;  // cancelled, or the socket is gone
            // Out of descriptors: give the peers that hold them time to go.
            if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        const auto accepted = caller::Moment::now();
        io::OwnedFd socket(fd);
        const auto uid = caller::uid(fd);
        if (!uid || *uid != allowed_uid) continue;  // another user's program: closed at once
        spawn([listener, socket = std::move(socket), accepted, requirement, context, deliver]() mutable {
            serve_peer(std::move(listener), std::move(socket), accepted, std::move(requirement), context,
                       deliver);
        });
    }
}

}  // namespace

Connection Connection::mach_service_listener(io::OwnedFd listening_socket) {
    if (!listening_socket.valid()) fatal("libxpc made no listener");
    return Connection(std::make_shared<State>(std::move(listening_socket)));
}

void Connection::listen(std::uint32_t allowed_uid, std::optional<onepassword::Requirement> requirement,
                        Handler handler) const {
    auto box = std::make_shared<Handler>(std::move(handler));
    {
        std::lock_guard lock(state_->kept_mutex);
        state_->kept.push_back(box);
    }
    relvo_xpc_listen(*this, allowed_uid, requirement ? &*requirement : nullptr, box.get(), deliver);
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

void relvo_xpc_listen(const relvo_mac::xpc::Connection& listener, std::uint32_t allowed_uid,
                      const relvo_mac::onepassword::Requirement* requirement, void* context,
                      relvo_mac::xpc::Deliver deliver) {
    std::optional<relvo_mac::onepassword::Requirement> copy;
    if (requirement != nullptr) copy = *requirement;
    relvo_mac::xpc::spawn([state = listener.state(), allowed_uid, copy = std::move(copy), context, deliver]() mutable {
        relvo_mac::xpc::accept_peers(std::move(state), allowed_uid, std::move(copy), context, deliver);
    });
}
