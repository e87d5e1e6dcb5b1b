/*
 * Keeps a link to the helper's panel service and turns what arrives into reports for one handler.
 * Work runs as tasks on one queue, either the caller's or one driven by a thread owned here. Each
 * link made, failed attempt or interruption raises a number that goes with the reports, and frames
 * other than the hello wait for ready_, which only a decoded view sets. A lost link is tried again
 * after a delay, unless the peer turned out not to be the expected helper.
 */
#include "brevant_app/helper/panel_connection.hpp"

#include <pthread.h>

#include <semaphore>

#include "brevant_app/helper/frames.hpp"
#include "brevant_app/helper/panel_stream.hpp"
#include "brevant_app/loop/poll_loop.hpp"
#include "pelu_types/cbor/io.hpp"

namespace brevant_app::helper {

namespace {

// Wipes a held frame when the task that carries it goes, run or not.
struct WipeOnExit {
    std::shared_ptr<PanelConnection::Held> held;
    WipeOnExit(std::shared_ptr<PanelConnection::Held> h) : held(std::move(h)) {}
    // Moving leaves the source's pointer null, so of all the wrappers a task passes through, only
    // the last one wipes.
    WipeOnExit(WipeOnExit&& other) noexcept = default;
    WipeOnExit& operator=(WipeOnExit&&) = delete;
    ~WipeOnExit() {
        if (held) held->wipe();
    }
};

}  // namespace

std::optional<PanelConnection::Kind> PanelConnection::kind_of(std::uint8_t raw) noexcept {
    // A value such as 0x20 lies between the two ranges and gives nullopt, so the cast is made only
    // for these bytes.
    if ((raw >= 0x10 && raw <= 0x1F) || (raw >= 0x30 && raw <= 0x34)) return static_cast<Kind>(raw);
    return std::nullopt;
}

std::unique_ptr<PanelConnection> PanelConnection::create(std::unique_ptr<PanelTransport> transport) {
    return std::unique_ptr<PanelConnection>(new PanelConnection(std::move(transport), nullptr));
}

std::unique_ptr<PanelConnection> PanelConnection::create(std::unique_ptr<PanelTransport> transport,
                                                         loop::Loop& queue) {
    return std::unique_ptr<PanelConnection>(new PanelConnection(std::move(transport), &queue));
}

PanelConnection::PanelConnection(std::unique_ptr<PanelTransport> transport, loop::Loop* queue)
    : transport_(std::move(transport)), alive_(std::make_shared<bool>(true)) {
    if (queue != nullptr) {
        queue_ = queue;
        return;
    }
    own_queue_ = std::make_unique<loop::PollLoop>();
    queue_ = own_queue_.get();
    // The loop runs until the destructor posts quit(). The lambda takes the loop's pointer, not
    // this, and the label must have at least 15 characters for the subtraction below.
    thread_ = std::jthread([queue = own_queue_.get()] {
        // A thread's name holds 15 characters: the label's last ones.
        const std::string label(kPanelQueue);
        ::pthread_setname_np(::pthread_self(), label.substr(label.size() - 15).c_str());
        queue->run();
    });
}

PanelConnection::~PanelConnection() {
    if (own_queue_) {
        // A write that waits on a helper that stopped reading gives up now.
        transport_->stop();
        // The link is taken down on its own queue, where its events run, and the join waits for
        // that. With a borrowed queue there is no thread to join, so the destructor has to run
        // where that queue runs its tasks.
        own_queue_->post([this] {
            if (connection_) connection_->cancel();
            connection_.reset();
            own_queue_->quit();
        });
        if (thread_.joinable()) thread_.join();
    } else {
        if (reconnect_) queue_->cancel(*reconnect_);
        if (connection_) connection_->cancel();
        connection_.reset();
    }
    // Tasks still waiting on a borrowed queue find this gone and return without touching the
    // object.
    alive_.reset();
}

void PanelConnection::on_queue(loop::Task task) {
    // The pointer is only tested, not held while the task runs, so this relies on the destructor
    // not running on another thread at the same time.
    queue_->post([alive = std::weak_ptr<bool>(alive_), task = std::move(task)]() mutable {
        if (alive.lock()) task();
    });
}

void PanelConnection::report(Heard heard) {
    if (handler_) handler_(std::move(heard), number_.load());
}

void PanelConnection::connect(Handler handler) {
    on_queue([this, handler = std::move(handler)]() mutable {
        handler_ = std::move(handler);
        open();
    });
}

void PanelConnection::open() {
    reconnect_.reset();
    // Counted before it is made: making it may take a while (the peer is
    // checked), and a helper reached meanwhile is already a later one.
    newest_ = number_.load() + 1;
    // The callback needs to know its link, which exists only once open() returns, so it gets a
    // slot that is filled below; events before that are dropped. The slot is weak because the link
    // itself holds the callback, and a strong pointer would keep the link alive for good.
    auto slot = std::make_shared<std::weak_ptr<PanelLink>>();
    auto made = transport_->open(*queue_, [this, slot, alive = std::weak_ptr<bool>(alive_)](const PanelEvent& event) {
        if (!alive.lock()) return;
        if (auto link = slot->lock()) receive(*link, event);
    });
    if (!made) {
        if (std::holds_alternative<NotOurHelper>(made.error())) {
            // Not the helper this app installed: nothing more is tried.
            given_up_ = true;
            report(Heard{Heard::NotOurHelper{}});
            return;
        }
        // Not there (not running, or restarting): a connection made and
        // ended at once.
        number_ += 1;
        ready_ = false;
        report(Heard{Heard::Unreachable{}});
        retry_later();
        return;
    }
    *slot = *made;
    if (connection_) connection_->cancel();
    connection_ = std::move(*made);
    number_ += 1;
    say_hello(*connection_);
}

void PanelConnection::retry_later() {
    // The timer captures this directly, which is why the destructor cancels it. given_up_ is
    // tested when it fires, as the peer may have been turned down since it was set.
    reconnect_ = queue_->after(kReconnectDelay, [this] {
        reconnect_.reset();
        if (!given_up_) open();
    });
}

// Goes past the ready_ test in send(), since ready_ is still false on a new link. The frame has no
// parts, so one copy serves all calls.
void PanelConnection::say_hello(PanelLink& link) {
    static const auto hello = frames::frame(static_cast<std::uint8_t>(Kind::hello), {});
    post(*hello, link);
}

void PanelConnection::receive(PanelLink& link, const PanelEvent& event) {
    // Only the current connection speaks; one that was replaced or ended
    // from this side has nothing more to say.
    if (connection_.get() != &link) return;
    switch (event.kind) {
        case PanelEvent::Kind::message:
            if (event.frame) heard(*event.frame);
            return;
        case PanelEvent::Kind::peer_requirement:
            ready_ = false;
            // No retry is set here, and one that is already waiting does nothing when it fires.
            given_up_ = true;
            report(Heard{Heard::NotOurHelper{}});
            if (connection_) connection_->cancel();
            connection_.reset();
            return;
        // The link itself stays, but counts as a new connection: nothing but the hello goes out
        // until a view arrives, and frames held for the old number are wiped unsent.
        case PanelEvent::Kind::interrupted:
            ready_ = false;
            report(Heard{Heard::Unreachable{}});
            // Counted first, as a connection being made is: the hello
            // reaches whichever helper answers now.
            newest_ = number_.load() + 1;
            number_ += 1;
            if (connection_) say_hello(*connection_);
            return;
        case PanelEvent::Kind::invalidated: {
            ready_ = false;
            report(Heard{Heard::Unreachable{}});
            // Kept until the end of this call: the event came through it.
            const auto ended = std::move(connection_);
            // connection_ is already empty, so any further event from this link fails the test at
            // the top of receive().
            ended->cancel();
            if (!given_up_) retry_later();
            return;
        }
    }
}

void PanelConnection::heard(crypto::ByteView data) {
    const auto frame = frames::read(data);
    if (!frame) return;
    if (frame->kind == relvo_mac::panel::kView) {
        if (frame->parts.empty()) return;
        auto view = view::GroupView::decode(frame->parts[0]);
        if (!view) return;
        ready_ = true;
        report(Heard{Heard::View{std::move(*view)}});
        return;
    }
    if (frame->kind == relvo_mac::panel::kSealed) {
        // One leading part and then name and envelope pairs make an odd count: 5 parts are the
        // first and two pairs, read at 1 and 2, then 3 and 4. Zero is even, so this test also
        // covers the access to parts[0].
        if (!ready_ || frame->parts.size() % 2 == 0) return;
        Heard::Sealed sealed;
        sealed.first.assign(frame->parts[0].begin(), frame->parts[0].end());
        for (std::size_t i = 1; i < frame->parts.size(); i += 2) {
            const auto name = frame->parts[i];
            // One bad name drops the whole message, not just its pair.
            if (!pelu_types::cbor::text::valid_utf8(name)) return;
            const auto envelope = frame->parts[i + 1];
            sealed.pairs.emplace_back(std::string(name.begin(), name.end()),
                                      crypto::Bytes(envelope.begin(), envelope.end()));
        }
        report(Heard{std::move(sealed)});
    }
}

// Readiness is judged when the task runs, not when this is called, and a frame that cannot go out
// then is dropped without a report.
void PanelConnection::send(Kind kind, std::vector<crypto::Bytes> parts) {
    on_queue([this, kind, parts = std::move(parts)] {
        if (!ready_ || !connection_) return;
        std::vector<crypto::ByteView> views(parts.begin(), parts.end());
        const auto frame = frames::frame(static_cast<std::uint8_t>(kind), views);
        if (!frame) return;
        post(*frame, *connection_);
    });
}

void PanelConnection::send_held(crypto::SecretBytes frame, std::int64_t number) {
    send_held(std::make_shared<Held>(std::move(frame)), number);
}

// Ties the frame to the connection it was made for. If number is 4 and an interruption has raised
// number_ to 5, the frame is wiped and not sent. The wrapper wipes it too when the task is
// discarded without running.
void PanelConnection::send_held(std::shared_ptr<Held> held, std::int64_t number) {
    on_queue([this, number, held = WipeOnExit(std::move(held))] {
        if (ready_ && number == number_.load() && connection_) post(held.held->data(), *connection_);
        held.held->wipe();
    });
}

void PanelConnection::close_for_termination() {
    // Shared with the task, which may run after the wait has timed out and must still have
    // something to release. If this were called from the queue's own thread, the task could not
    // run meanwhile and the wait would last its full limit.
    auto left = std::make_shared<std::binary_semaphore>(0);
    on_queue([this, left] {
        if (ready_ && connection_) {
            static const auto disarm = frames::frame(static_cast<std::uint8_t>(Kind::disarm), {});
            // The write returns once the kernel has the frame: that is the
            // barrier.
            post(*disarm, *connection_);
        }
        left->release();
    });
    (void)left->try_acquire_for(kTerminationWait);
}

void PanelConnection::post(crypto::ByteView frame, PanelLink& link) { link.post(frame); }

}  // namespace brevant_app::helper
