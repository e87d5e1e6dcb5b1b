#include "relvo_mac/relay/transport.hpp"

#include <chrono>
#include <condition_variable>

#include "pelu_ssh_auth/room.hpp"
#include "relvo_mac/threads/start.hpp"
#include "relvo_mac/trace/trace.hpp"

namespace relvo_mac::relay {

namespace event = relvo_core::host::event;

namespace {

constexpr std::string_view kNotKeepingUp = "the relay isn't keeping up";
constexpr std::string_view kLinkClosed = "the relay connection closed";

std::uint64_t unix_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 signs in at 0 rather than wrapping.
    return since.count() < 0 ? 0
                             : static_cast<std::uint64_t>(
                                   std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// A relay connection's thread that couldn't start: the group loop takes it
// as a connection that failed, and tries again in its time.
template <class F>
relvo_core::Result<void> carried(F&& body) {
    if (!threads::start(std::forward<F>(body)))
        return relvo_core::fail(
            relvo_core::Error::state("couldn't start a thread for the relay connection"));
    return {};
}

}  // namespace

std::string signer_url(std::string_view base, std::string_view room_id_hex) {
    return std::string(base) + "/v3/room/" + std::string(room_id_hex) + "?role=signer";
}

std::string requester_url(std::string_view base, std::string_view room_id_hex) {
    return std::string(base) + "/v3/room/" + std::string(room_id_hex) + "?role=requester";
}

std::string setup_url(std::string_view base, const crypto::ByteArray<16>& channel) {
    return std::string(base) + "/setup/" + crypto::to_hex(channel) + "?single=true";
}

// --- the two queues of a link -----------------------------------------------

namespace detail {

struct Outgoing {
    std::mutex mutex;
    std::deque<crypto::Bytes> frames;
    std::size_t senders = 0;
    bool worker_gone = false;
    Waker waker{nullptr};
};

struct Incoming {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<io::Result<approver::Incoming>> items;
    bool worker_gone = false;
    bool receiver_gone = false;

    // Without waiting: false when the queue is full or nobody takes any more.
    bool offer(io::Result<approver::Incoming> item) {
        {
            std::lock_guard lock(mutex);
            if (receiver_gone || items.size() >= kQueueCapacity) return false;
            items.push_back(std::move(item));
        }
        ready.notify_all();
        return true;
    }
    void worker_ended() {
        {
            std::lock_guard lock(mutex);
            worker_gone = true;
        }
        ready.notify_all();
    }
};

}  // namespace detail

FrameSender::FrameSender(std::shared_ptr<detail::Outgoing> queue) : queue_(std::move(queue)) {
    std::lock_guard lock(queue_->mutex);
    ++queue_->senders;
}

FrameSender::FrameSender(const FrameSender& other) : FrameSender(other.queue_) {}

FrameSender::~FrameSender() {
    bool last;
    {
        std::lock_guard lock(queue_->mutex);
        last = --queue_->senders == 0;
    }
    // The worker ends at once instead of at the end of its slice.
    if (last) queue_->waker.wake();
}

std::optional<FrameSender::Refused> FrameSender::push(crypto::ByteView frame) const {
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->worker_gone) return Refused::Closed;
        if (queue_->frames.size() >= kQueueCapacity) return Refused::Full;
        queue_->frames.emplace_back(frame.begin(), frame.end());
    }
    // A frame queued while the worker receives leaves now, not at the end
    // of the slice.
    queue_->waker.wake();
    return std::nullopt;
}

// --- the link and its worker ------------------------------------------------

io::Result<std::unique_ptr<QueuedLink>> QueuedLink::spawn(Socket socket) {
    auto out = std::make_shared<detail::Outgoing>();
    out->waker = socket.waker();
    auto in = std::make_shared<detail::Incoming>();
    auto link = std::make_unique<QueuedLink>(FrameSender(out), in);
    // A worker that doesn't start takes the socket with it, closed.
    auto started = threads::start([socket = std::move(socket), out, in]() mutable {
        work(std::move(socket), std::move(out), std::move(in));
    });
    if (!started)
        return io::fail(
            io::Error::os(started.error().os_code(),
                          threads::not_started("carry the relay connection", started.error())));
    return link;
}

QueuedLink::~QueuedLink() {
    {
        std::lock_guard lock(in_->mutex);
        in_->receiver_gone = true;
        in_->items.clear();
    }
}

io::Result<void> QueuedLink::enqueue(crypto::ByteView frame) {
    switch (out_.push(frame).value_or(FrameSender::Refused{255})) {
        case FrameSender::Refused::Full:
            return io::fail(io::Error::would_block(kNotKeepingUp));
        case FrameSender::Refused::Closed:
            return io::fail(io::Error::broken_pipe(kLinkClosed));
        default:
            return {};
    }
}

io::Result<std::optional<approver::Incoming>> QueuedLink::recv(Clock::time_point deadline) {
    std::unique_lock lock(in_->mutex);
    in_->ready.wait_until(lock, deadline, [&] { return !in_->items.empty() || in_->worker_gone; });
    if (!in_->items.empty()) {
        auto item = std::move(in_->items.front());
        in_->items.pop_front();
        if (!item) return io::fail(std::move(item.error()));
        return std::optional<approver::Incoming>(std::move(*item));
    }
    if (in_->worker_gone) return io::fail(io::Error::broken_pipe(kLinkClosed));
    return std::optional<approver::Incoming>();
}

void QueuedLink::work(Socket socket, std::shared_ptr<detail::Outgoing> out,
                      std::shared_ptr<detail::Incoming> in) {
    for (;;) {
        std::optional<crypto::Bytes> next;
        bool closed = false;
        {
            std::lock_guard lock(out->mutex);
            if (!out->frames.empty()) {
                next = std::move(out->frames.front());
                out->frames.pop_front();
            } else {
                closed = out->senders == 0;
            }
        }
        if (next) {
            if (auto sent = socket.send(*next); !sent) {
                in->offer(io::fail(sent.error()));
                break;
            }
            if (trace::on()) trace::mark("relay frame sent, kind", trace::frame_kind(next->data(), next->size()));
            continue;  // every queued frame leaves before the next receive
        }
        if (closed) break;
        {
            std::lock_guard lock(in->mutex);
            if (in->receiver_gone) break;
        }
        auto got = socket.recv(Clock::now() + kReceiveSlice);
        if (!got) {
            if (got.error().kind() == io::ErrorKind::timed_out) continue;
            in->offer(io::fail(got.error()));
            break;
        }
        if (!got->is_text()) {
            if (trace::on())
                trace::mark("relay frame received, kind", trace::frame_kind(got->bytes.data(), got->bytes.size()));
            if (!in->offer(approver::Incoming{approver::Incoming::Frame{std::move(got->bytes)}}))
                break;
            continue;
        }
        // The relay's texts on a room connection: only its refusal of our
        // wake means anything to the request path.
        if (is_wake_refusal(got->text())) {
            if (!in->offer(approver::Incoming{approver::Incoming::RelayError{}})) break;
        }
    }
    {
        std::lock_guard lock(out->mutex);
        out->worker_gone = true;
        out->frames.clear();
    }
    in->worker_ended();
    // The socket goes with the thread, which closes the connection.
}

relvo_core::Result<void> RoomConnection::send(crypto::ByteView frame) {
    if (out_.push(frame))
        return relvo_core::fail(relvo_core::Error::state("the room's connection didn't take it"));
    return {};
}

// --- parked side-band sockets -----------------------------------------------

Sideband::Standing Sideband::admit(const Stamp& stamp, std::vector<Socket>& to_close) {
    if (served_) {
        if (served_->loop != stamp.loop || stamp.transport < served_->transport)
            return Standing::Stale;
        if (stamp.transport == served_->transport) return Standing::Current;
    }
    served_ = stamp;
    for (auto& [key, socket] : parked_) to_close.push_back(std::move(socket));
    parked_.clear();
    return Standing::Newer;
}

std::optional<Socket> Sideband::take(const Stamp& stamp, std::uint32_t key) {
    auto it = parked_.find(Key{stamp.loop, stamp.transport, key});
    if (it == parked_.end()) return std::nullopt;
    auto socket = std::move(it->second);
    parked_.erase(it);
    return socket;
}

void Sideband::put(const Stamp& stamp, std::uint32_t key, Socket socket) {
    std::vector<Socket> closing;
    if (admit(stamp, closing) == Standing::Stale) return;  // the socket closes here
    auto [it, fresh] =
        parked_.try_emplace(Key{stamp.loop, stamp.transport, key}, std::move(socket));
    if (!fresh) it->second = std::move(socket);
}

// --- the group loop's transport ---------------------------------------------

namespace {

// How often a setup link looks whether the loop still holds its connection.
constexpr auto kHeldCheck = std::chrono::milliseconds(100);

// Opens a link (room or setup), tells the loop, and carries the link's
// frames to the loop until either side stops, or, with `until_dropped`,
// until the loop lets go of the connection: a setup that finished or gave
// up leaves its channel at once, and the relay ends the other side, which
// is how that device learns of it. Every opened event is followed by
// exactly one closed event; a failed opening gives the closed event alone.
template <class Open, class Opened, class Frame, class Closed>
void carry(Open open, Opened opened, Frame frame, Closed closed, bool until_dropped = false) {
    auto socket = open(Clock::now() + kOpenLimit);
    if (!socket) {
        closed();
        return;
    }
    auto spawned = QueuedLink::spawn(std::move(*socket));
    if (!spawned) {
        closed();
        return;
    }
    auto link = std::move(*spawned);
    auto connection = std::make_shared<RoomConnection>(link->sender());
    const std::weak_ptr<RoomConnection> held = connection;
    const auto slice = until_dropped
                           ? std::chrono::duration_cast<Clock::duration>(kHeldCheck)
                           : std::chrono::duration_cast<Clock::duration>(std::chrono::hours(1));
    if (opened(std::move(connection))) {
        for (;;) {
            auto item = link->recv(Clock::now() + slice);
            if (!item) break;
            if (!*item) {
                if (until_dropped && held.expired()) break;
                continue;
            }
            if (!(*item)->is_frame()) continue;  // the relay's notices mean nothing here
            if (!frame(std::move(std::get<approver::Incoming::Frame>((*item)->item).bytes))) break;
        }
    }
    closed();
    // The incoming end goes with the link: the worker sends what the
    // connection queued, then stops, and the socket closes.
}

}  // namespace

std::shared_ptr<RoomTransport> RoomTransport::create(Settings relay,
                                                     relvo_core::host::Inbox inbox) {
    return std::make_shared<RoomTransport>(std::move(relay), std::move(inbox));
}

RoomTransport::RoomTransport(Settings relay, relvo_core::host::Inbox inbox)
    : inbox_(std::move(inbox)), relay_(std::move(relay)), sideband_(std::make_shared<Store>()) {}

io::Result<Socket> RoomTransport::open(const Settings& relay, std::string_view url,
                                       crypto::ByteView first, Clock::time_point deadline) {
    auto socket = Socket::connect(url, relay.ca_file, deadline);
    if (!socket) return socket;
    // The group's connections live on past the connect deadline.
    socket->take_watchdog();
    if (auto sent = socket->send(first); !sent) return io::fail(sent.error());
    return socket;
}

relvo_core::Result<void> RoomTransport::join(const relvo_core::host::Stamp& stamp,
                                             const relvo_core::rooms::Connect& room,
                                             std::uint64_t join_number) {
    const std::string url =
        signer_url(relay_.url, pelu_ssh_auth::room::room_id(room.output_key, room.room.key));
    crypto::Bytes first(room.auth.begin(), room.auth.end());
    return carried(
        [inbox = inbox_, relay = relay_, url, first = std::move(first), stamp, join_number] {
            carry([&](Clock::time_point deadline) { return open(relay, url, first, deadline); },
                  [&](std::shared_ptr<RoomConnection> c) {
                      return inbox.send(event::Connected{stamp, join_number, std::move(c)});
                  },
                  [&](crypto::Bytes f) { return inbox.send(event::Frame{std::move(f)}); },
                  [&] {
                      inbox.send(event::Disconnected{stamp, join_number});
                  });
        });
}

relvo_core::Result<void> RoomTransport::setup(const relvo_core::host::Stamp& stamp,
                                              std::uint64_t number,
                                              const crypto::ByteArray<16>& channel) {
    return carried(
        [inbox = inbox_, relay = relay_, url = setup_url(relay_.url, channel), stamp, number] {
            carry(
                [&](Clock::time_point deadline) -> io::Result<Socket> {
                    auto socket = Socket::connect(url, relay.ca_file, deadline);
                    if (socket) socket->take_watchdog();
                    return socket;
                },
                [&](std::shared_ptr<RoomConnection> c) {
                    return inbox.send(event::SetupConnected{stamp, number, std::move(c)});
                },
                [&](crypto::Bytes f) {
                    return inbox.send(event::SetupFrame{stamp, number, std::move(f)});
                },
                [&] {
                    inbox.send(event::SetupClosed{stamp, number});
                },
                true);
        });
}

relvo_core::Result<void> RoomTransport::push(const relvo_core::host::Stamp&, std::uint64_t,
                                             const relvo_core::device::runtime::PushRequest&) {
    return relvo_core::fail(relvo_core::Error::state("an agent host stays connected"));
}

relvo_core::Result<void> RoomTransport::sideband(const relvo_core::host::Stamp& stamp,
                                                 std::uint64_t query,
                                                 const relvo_core::rooms::Op& op) {
    struct Opening {
        std::string url;
        crypto::Bytes first;
    };
    std::optional<Opening> opening;
    if (op.connect) {
        opening = Opening{signer_url(relay_.url, pelu_ssh_auth::room::room_id(
                                                     op.connect->output_key, op.connect->room.key)),
                          crypto::Bytes(op.connect->auth.begin(), op.connect->auth.end())};
    }
    return carried([inbox = inbox_, relay = relay_, store = sideband_, stamp, query,
                    key = op.number, frame = op.bytes, opening = std::move(opening)] {
        const auto deadline = Clock::now() + kSidebandLimit;
        std::optional<Socket> socket;
        {
            std::vector<Socket> closing;
            std::unique_lock lock(store->mutex);
            const auto standing = store->sideband.admit(stamp, closing);
            // A query that opens its own connection replaces whatever was
            // parked under its key; a stale runtime reuses nothing.
            auto parked = standing == Sideband::Standing::Stale && !opening
                              ? std::optional<Socket>()
                              : store->sideband.take(stamp, key);
            if (opening) {
                if (parked) closing.push_back(std::move(*parked));
            } else {
                socket = std::move(parked);
            }
            lock.unlock();
            // The sockets in `closing` close here, outside the lock.
        }
        if (opening) {
            auto opened = open(relay, opening->url, opening->first, deadline);
            if (opened) socket = std::move(*opened);
        }
        if (!socket) {
            inbox.send(event::Sideband{stamp, query, std::nullopt});
            return;
        }
        std::optional<crypto::Bytes> answer;
        {
            std::optional<deadline::Watchdog> watchdog;
            auto stopper = socket->stopper();
            if (stopper) {
                if (auto dup = stopper->duplicate()) {
                    if (auto started = deadline::Watchdog::start(deadline, std::move(*dup)))
                        watchdog = std::move(*started);
                }
            }
            if (stopper && watchdog && socket->send(frame)) {
                for (;;) {
                    auto got = socket->recv(deadline);
                    if (!got) break;
                    if (got->is_text()) {
                        answer = std::move(got->bytes);
                        break;
                    }
                }
            }
            // The watchdog is disarmed here, before the socket is parked.
        }
        if (answer) {
            std::lock_guard lock(store->mutex);
            store->sideband.put(stamp, key, std::move(*socket));
        }
        inbox.send(event::Sideband{stamp, query, std::move(answer)});
    });
}

std::size_t RoomTransport::parked() const {
    std::lock_guard lock(sideband_->mutex);
    return sideband_->sideband.parked();
}

// --- an agent request's transport --------------------------------------------

io::Result<std::unique_ptr<approver::Link>> RelayTransport::open(
    const relvo_core::room::Room& room, const relvo_core::room::RelayCredentials& credentials,
    Clock::time_point deadline) {
    auto socket =
        Socket::connect(requester_url(relay_.url, room.id_hex()), relay_.ca_file, deadline);
    if (!socket) return io::fail(socket.error());
    const auto token = credentials.token(room, unix_seconds());
    if (auto sent = socket->send(token); !sent) return io::fail(sent.error());
    // The socket keeps its watchdog: the link ends at the request's deadline
    // at the latest.
    auto link = QueuedLink::spawn(std::move(*socket));
    if (!link) return io::fail(link.error());
    return std::unique_ptr<approver::Link>(std::move(*link));
}

crypto::Bytes RelayTransport::wake(const relvo_core::room::Room& room,
                                   const relvo_core::room::RelayCredentials& credentials) {
    const auto frame = credentials.wake_frame(room, unix_seconds());
    return crypto::Bytes(frame.begin(), frame.end());
}

}  // namespace relvo_mac::relay
