// The panel service over its Unix socket.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include "brevant_app/helper/frames.hpp"
#include "brevant_app/helper/panel_connection.hpp"
#include "brevant_app/helper/panel_stream.hpp"
#include "crypto/cursor.hpp"
#include "relvo_mac/xpc/connection.hpp"

namespace brevant_app::helper {

// Gathers bytes until whole messages are there, each a four-byte big-endian length and a body,
// with start_ marking how far they were read. Given 00 00 00 02 AA BB 00 00, it reports AA BB and
// start_ becomes 6; as 12 is at least 8, those six bytes are dropped and the last two wait for
// more.
void PanelStream::feed(crypto::ByteView bytes, const PanelTransport::Events& events) {
    if (ended_) return;
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    for (;;) {
        crypto::ByteReader rest(crypto::ByteView(buffer_.data() + start_, buffer_.size() - start_));
        const auto length = rest.u32_be();
        if (!length) break;
        // Judged from the length alone, before the body is gathered, so the buffer never grows to
        // meet an excessive claim. The stream cannot find the next message after this, so it ends
        // for good.
        if (*length > kMaxMessage) {
            ended_ = true;
            buffer_.clear();
            buffer_.shrink_to_fit();
            start_ = 0;
            events(PanelEvent{PanelEvent::Kind::invalidated, std::nullopt});
            return;
        }
        const auto body = rest.take(*length);
        if (!body) break;
        // Moved on before the handler is called. The body is a view into buffer_, so a handler
        // that wants to keep it must copy it during the call.
        start_ += 4 + *length;
        if (*length == 0)
            events(PanelEvent{PanelEvent::Kind::message, std::nullopt});
        else
            events(PanelEvent{PanelEvent::Kind::message, *body});
        // The handler may have ended the link, and this stream with it.
        if (ended_) return;
    }
    // What was read is dropped once it is most of the buffer.
    if (start_ > 0 && start_ * 2 >= buffer_.size()) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
}

namespace {

namespace io = relvo_mac::io;

class SocketTransport;

class SocketLink final : public PanelLink, public std::enable_shared_from_this<SocketLink> {
public:
    SocketLink(io::OwnedFd fd, loop::Loop& queue, PanelTransport::Events events, SocketTransport& owner)
        : fd_(std::move(fd)), queue_(queue), events_(std::move(events)), owner_(owner) {}
    ~SocketLink() override { close(); }

    void start() {
        // Set up here and not in the constructor, because weak_from_this() is empty until a
        // shared_ptr owns the link. The watch does not keep the link alive, but self does for the
        // length of one call, even if the handler drops the last other pointer.
        watch_ = queue_.watch(fd_.get(), [weak = weak_from_this()] {
            if (const auto self = weak.lock()) self->readable();
        });
    }

    void post(crypto::ByteView frame) override {
        if (done_) return;
        // A failed write may have left part of a frame on the stream, so the link is finished and
        // later posts do nothing.
        if (frames::write_message(fd_.get(), frame)) return;
        // Reported from the queue, not from within the caller's send.
        done_ = true;
        queue_.post([weak = weak_from_this()] {
            if (const auto self = weak.lock()) self->events_(PanelEvent{PanelEvent::Kind::invalidated, std::nullopt});
        });
    }

    void cancel() override {
        done_ = true;
        close();
    }

private:
    void readable() {
        std::uint8_t buffer[65536];
        // Tested on each turn because a handler called from feed() may cancel the link, which
        // closes the descriptor.
        while (!done_) {
            // The socket itself stays blocking, so that writes can wait for the helper; only this
            // read returns at once when nothing is left. A result of zero means the peer closed,
            // and is handled below like an error.
            const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) {
                end();
                return;
            }
            stream_.feed(crypto::ByteView(buffer, static_cast<std::size_t>(n)), [this](const PanelEvent& event) {
                if (event.kind == PanelEvent::Kind::invalidated) done_ = true;
                events_(event);
            });
        }
    }

    void end() {
        done_ = true;
        events_(PanelEvent{PanelEvent::Kind::invalidated, std::nullopt});
    }

    void close();

    io::OwnedFd fd_;
    loop::Loop& queue_;
    PanelTransport::Events events_;
    // Has to outlive the link, as close() calls into it. PanelConnection drops its link before its
    // transport goes.
    SocketTransport& owner_;
    std::optional<loop::Watch> watch_;
    PanelStream stream_;
    bool done_ = false;
};

class SocketTransport final : public PanelTransport {
public:
    SocketTransport(std::string service, std::optional<HelperRequirement> requirement)
        : service_(std::move(service)), requirement_(std::move(requirement)) {}

    std::expected<std::shared_ptr<PanelLink>, ConnectionFailure> open(loop::Loop& queue, Events events) override {
        auto fd = helper_connection(service_, requirement_);
        if (!fd) return std::unexpected(fd.error());
        // A helper that takes nothing for this long is treated as gone.
        const timeval limit{static_cast<time_t>(relvo_mac::xpc::kSendLimit.count()), 0};
        // The limit is what keeps a blocking write from holding up the queue without end.
        if (::setsockopt(fd->get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
            return std::unexpected(Unreachable{errno});
        {
            std::lock_guard lock(mutex_);
            // Tested under the same lock as the insertion: either stop() finds the descriptor in
            // open_, or this call sees stopped_ and gives up.
            if (stopped_) return std::unexpected(Unreachable{ESHUTDOWN});
            open_.insert(fd->get());
        }
        auto link = std::make_shared<SocketLink>(std::move(*fd), queue, std::move(events), *this);
        link->start();
        return link;
    }

    void stop() override {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        // Shut down but not closed: a write blocked on another thread returns, while the link
        // still owns the descriptor and closes it itself.
        for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }

    // Before the descriptor is closed, so that stop() never shuts down a
    // number that was reused.
    void closing(int fd) {
        std::lock_guard lock(mutex_);
        open_.erase(fd);
    }

private:
    std::string service_;
    std::optional<HelperRequirement> requirement_;
    std::mutex mutex_;
    std::set<int> open_;
    bool stopped_ = false;
};

// Runs again from the destructor after cancel(), and then finds nothing to do. The watch goes
// first, so the queue no longer watches a number that is about to be closed.
void SocketLink::close() {
    if (watch_) queue_.unwatch(*watch_);
    watch_.reset();
    if (!fd_.valid()) return;
    owner_.closing(fd_.get());
    ::shutdown(fd_.get(), SHUT_RDWR);
    fd_.reset();
}

}  // namespace

std::unique_ptr<PanelTransport> socket_panel_transport(std::string service,
                                                       std::optional<HelperRequirement> requirement) {
    return std::make_unique<SocketTransport>(std::move(service), std::move(requirement));
}

}  // namespace brevant_app::helper
