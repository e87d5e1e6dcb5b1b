// The app's one line to the helper's panel service. Over it the app says
// hello, then follows the group view the helper pushes and receives the
// sealed secrets it asked for; it sends the person's commands, approvals
// and arming frames the other way.
//
// Everything happens on the connection's own serial queue: a thread of its
// own running a PollLoop, "com.kolvane.mac.panel" (or, in tests, a loop of
// the test's). Every event, send and reconnect runs there, and the handler
// is called there with what was heard and the number of the connection it
// was heard on. The number grows by one with each connection made and each
// interruption, and never goes down, so that whoever acts on a report late
// can tell whether its connection is still the current one.
//
// Nothing is queued: a frame that can't be sent now is dropped, and the
// caller sends again once it sees a new connection number. Frames holding
// secrets go only on the connection they were made for and are wiped once
// their send was attempted.
//
// Underneath is a PanelTransport: on this system the panel service is a
// Unix stream socket whose messages are a 4-byte big-endian length and one
// helper frame body. Tests put a transport of their own in its place and
// drive the events themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "brevant_app/helper/trust.hpp"
#include "brevant_app/loop/loop.hpp"
#include "brevant_app/view/group_view.hpp"
#include "crypto/bytes.hpp"
#include "relvo_mac/panel/panel.hpp"

namespace brevant_app::loop {
class PollLoop;
}

namespace brevant_app::helper {

// The label of the connection's queue.
inline constexpr std::string_view kPanelQueue = "com.kolvane.mac.panel";
// How long after a connection ended the next one is tried.
inline constexpr std::chrono::milliseconds kReconnectDelay{1000};
// How long quitting waits for the disarm frame to leave.
inline constexpr std::chrono::milliseconds kTerminationWait{1000};

// One event of a connection to the panel service.
struct PanelEvent {
    enum class Kind : std::uint8_t {
        // A message: `frame` holds its frame, or nothing when it carried none.
        message,
        // The peer no longer meets the helper's requirement.
        peer_requirement,
        // The helper went away and the same connection will reach it again.
        interrupted,
        // The connection is over: ended, failed, or never made.
        invalidated,
    };
    Kind kind = Kind::message;
    // A view that lives for the call.
    std::optional<crypto::ByteView> frame;
};

// One connection to the panel service.
class PanelLink {
public:
    virtual ~PanelLink() = default;
    // Hands one frame to the service. No outcome: a write that fails ends
    // the link, which its events report. Returns once the frame was handed
    // to the system or the write failed.
    virtual void post(crypto::ByteView frame) = 0;
    // Ends the connection from this side; no event follows.
    virtual void cancel() = 0;
};

// Makes the connections. Called on the connection's queue only.
class PanelTransport {
public:
    using Events = std::function<void(const PanelEvent&)>;
    virtual ~PanelTransport() = default;
    // A new connection whose events reach `events` on `queue`, or why there
    // is none: NotOurHelper (no requirement, or a peer that failed the
    // check: nothing was sent) or Unreachable.
    virtual std::expected<std::shared_ptr<PanelLink>, ConnectionFailure> open(loop::Loop& queue,
                                                                              Events events) = 0;
    // From any thread: makes a write that waits on the helper give up at
    // once, because the connection is going away.
    virtual void stop() {}
};

// The panel service's Unix socket, checked against the requirement once,
// at connect. A message's length word of 0 is a message without a frame; a
// length above the helper's largest message, end of stream, a read error
// or a failed write invalidate the connection. Writes wait at most 10 s.
std::unique_ptr<PanelTransport> socket_panel_transport(
    std::string service = panel_service(),
    std::optional<HelperRequirement> requirement = helper_requirement());

class PanelConnection {
public:
    // The app-to-helper frame kinds.
    enum class Kind : std::uint8_t {
        hello = relvo_mac::panel::kHello,
        approve = relvo_mac::panel::kApprove,
        decline = relvo_mac::panel::kDecline,
        confirm = relvo_mac::panel::kConfirm,
        add = relvo_mac::panel::kAdd,
        choose = relvo_mac::panel::kChoose,
        cancel = relvo_mac::panel::kCancel,
        rename = relvo_mac::panel::kRename,
        replace = relvo_mac::panel::kReplace,
        close = relvo_mac::panel::kClose,
        pair = relvo_mac::panel::kPair,
        showAgain = relvo_mac::panel::kShowAgain,
        present = relvo_mac::panel::kPresent,
        launch = relvo_mac::panel::kLaunch,
        done = relvo_mac::panel::kDone,
        arm = relvo_mac::panel::kArm,
        unseal = relvo_mac::panel::kUnseal,
        arming = relvo_mac::panel::kArming,
        disarm = relvo_mac::panel::kDisarm,
        localDecline = relvo_mac::panel::kLocalDecline,
        rekey = relvo_mac::panel::kRekey,
    };
    // The kind of a raw byte: only 0x10 to 0x1F and 0x30 to 0x34 have one.
    static std::optional<Kind> kind_of(std::uint8_t raw) noexcept;

    // One ready-made frame that holds secrets. Its bytes are overwritten
    // with zeros once its send was attempted, sent or not.
    class Held {
    public:
        explicit Held(crypto::SecretBytes data) : data_(std::move(data)) {}
        crypto::ByteView data() const noexcept { return data_.view(); }
        void wipe() noexcept { crypto::wipe(data_.span()); }

    private:
        crypto::SecretBytes data_;
    };

    // What the connection reports.
    struct Heard {
        // A decoded view (frame 0x91).
        struct View {
            view::GroupView view;
            bool operator==(const View&) const = default;
        };
        // Frame 0x94: its first part (16 bytes from the helper), then each
        // sealed secret's name and envelope, in order.
        struct Sealed {
            crypto::Bytes first;
            std::vector<std::pair<std::string, crypto::Bytes>> pairs;
            bool operator==(const Sealed&) const = default;
        };
        // The connection was interrupted or ended.
        struct Unreachable {
            bool operator==(const Unreachable&) const = default;
        };
        // The peer isn't the helper this app installed, or there is no
        // requirement to tell.
        struct NotOurHelper {
            bool operator==(const NotOurHelper&) const = default;
        };
        std::variant<View, Sealed, Unreachable, NotOurHelper> value;
        bool operator==(const Heard&) const = default;
    };

    // A pairing request as the panel model keeps it: asking (sent only on a
    // connection numbered above `floor`; `sent` is the connection it last
    // went on), or idle.
    struct PairRequest {
        struct Asking {
            std::int64_t floor = 0;
            std::optional<std::int64_t> sent;
            bool operator==(const Asking&) const = default;
        };
        struct Idle {
            bool operator==(const Idle&) const = default;
        };
        std::variant<Asking, Idle> value = Idle{};
        bool operator==(const PairRequest&) const = default;
    };

    // Called on the queue with what was heard and its connection number.
    using Handler = std::function<void(Heard heard, std::int64_t number)>;

    // A connection with a queue of its own (a thread running a PollLoop)
    // over `transport`, the panel service's socket by default. Not yet
    // connected.
    static std::unique_ptr<PanelConnection> create(std::unique_ptr<PanelTransport> transport =
                                                       socket_panel_transport());
    // The same on a loop of the caller's, which is then the queue: for
    // tests, with FakeLoop. The loop outlives the connection.
    static std::unique_ptr<PanelConnection> create(std::unique_ptr<PanelTransport> transport, loop::Loop& queue);

    PanelConnection(const PanelConnection&) = delete;
    PanelConnection& operator=(const PanelConnection&) = delete;
    // Ends the connection and, with a queue of its own, its thread.
    ~PanelConnection();

    // Once, when the panel model starts: connects, says hello, and reports
    // to `handler` from then on.
    void connect(Handler handler);
    // Sends kind and parts while a view has come on the current connection;
    // dropped otherwise.
    void send(Kind kind, std::vector<crypto::Bytes> parts);
    // Sends a frame that holds secrets, only on connection `number` and
    // only once it is ready; then wipes it whatever happened.
    void send_held(std::shared_ptr<Held> held, std::int64_t number);
    void send_held(crypto::SecretBytes frame, std::int64_t number);
    // At quitting: tells a ready helper to disarm and waits at most 1.0 s
    // for the frame to leave. Returns at once when there is nothing to tell.
    // Must not be called on the queue.
    void close_for_termination();

    // On the queue: the one place that writes to the helper.
    void post(crypto::ByteView frame, PanelLink& link);
    // On the queue: one event of `link`, the current connection.
    void receive(PanelLink& link, const PanelEvent& event);

    // Read on the queue; from elsewhere, a recent value.
    std::int64_t number() const noexcept { return number_.load(); }
    // The number of the newest connection, one still being made included:
    // from any thread, every connection begun after the call has a larger
    // number, whether or not its events were heard yet.
    std::int64_t newest() const noexcept { return newest_.load(); }
    bool ready() const noexcept { return ready_.load(); }

private:
    PanelConnection(std::unique_ptr<PanelTransport> transport, loop::Loop* queue);
    void on_queue(loop::Task task);
    void report(Heard heard);
    void open();
    void retry_later();
    void say_hello(PanelLink& link);
    void heard(crypto::ByteView frame);

    std::unique_ptr<PanelTransport> transport_;
    std::unique_ptr<loop::PollLoop> own_queue_;
    loop::Loop* queue_ = nullptr;
    // Tasks on a loop of the caller's run only while this lives.
    std::shared_ptr<bool> alive_;
    Handler handler_;
    std::shared_ptr<PanelLink> connection_;
    std::atomic<bool> ready_{false};
    std::atomic<std::int64_t> number_{0};
    // number_, or the number of the connection being made.
    std::atomic<std::int64_t> newest_{0};
    std::optional<loop::Timer> reconnect_;
    // After a peer that isn't our helper: no connection is tried again.
    bool given_up_ = false;
    // Last, so that the queue stops before the rest goes.
    std::jthread thread_;
};

}  // namespace brevant_app::helper
