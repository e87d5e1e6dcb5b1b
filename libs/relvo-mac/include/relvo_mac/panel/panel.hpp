// The panel service: the menu-bar app's line to the helper. The app says
// hello and from then on receives the group view whenever something it
// shows changes; it sends back what the person decides (answers signed with
// the app's approval key, group changes, pairing), the commands of reads
// settled at the Mac and the arming exchange. One connection at a time is
// the current app, and only it may send anything but hello; anything
// malformed or out of place ends its session. With no app for a while the
// helper disarms.
//
// Frames from the app (helper frame bodies, kind byte then fields):
//   0x10 hello (no fields)            0x11 approve: receipt, signature
//   0x12 decline: receipt             0x13 confirm: receipt, signature
//   0x14 add                          0x15 choose: member keys (33 bytes each)
//   0x16 cancel                       0x17 rename: member key, name (UTF-8)
//   0x18 replace: member key          0x19 close
//   0x1A pair: the Mac's name         0x1B showAgain
//   0x1C present: 0 or 1              0x1D launch: local receipt, number, secret
//   0x1E done: local receipt          0x1F arm: arming key (65 bytes)
//   0x30 unseal                       0x31 arming: ticket, opened secrets
//   0x32 disarm                       0x33 localDecline: local receipt, signature
//   0x34 rekey: old key id, new arming key
// A receipt is 33 bytes copied from the view: the ask's 16-byte id, two
// 64-bit big-endian numbers and the byte 7.
// Frames to the app: 0x91 the view (its JSON text), 0x94 the sealed frame
// (the ticket, then an account name and an envelope per secret).
//
// Locks nest in one order only: the view's, the peers', the saved state's,
// the armed store's. The handler calls `wake` and the local-read registry
// only once it let go of the peers' lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "relvo_core/host/event.hpp"
#include "relvo_core/host/inbox.hpp"
#include "relvo_core/host/view.hpp"
#include "relvo_mac/armed/armed.hpp"
#include "relvo_mac/armed/sealing_key.hpp"
#include "relvo_mac/arming/arming.hpp"
#include "relvo_mac/hardening/locked_secret.hpp"
#include "relvo_mac/io/error.hpp"
#include "relvo_mac/local/local.hpp"
#include "relvo_mac/onepassword/checks.hpp"
#include "relvo_mac/state/shared.hpp"
#include "relvo_mac/store/store.hpp"
#include "relvo_mac/xpc/connection.hpp"

namespace relvo_mac::panel {

inline constexpr std::uint8_t kHello = 0x10;
inline constexpr std::uint8_t kApprove = 0x11;
inline constexpr std::uint8_t kDecline = 0x12;
inline constexpr std::uint8_t kConfirm = 0x13;
inline constexpr std::uint8_t kAdd = 0x14;
inline constexpr std::uint8_t kChoose = 0x15;
inline constexpr std::uint8_t kCancel = 0x16;
inline constexpr std::uint8_t kRename = 0x17;
inline constexpr std::uint8_t kReplace = 0x18;
inline constexpr std::uint8_t kClose = 0x19;
inline constexpr std::uint8_t kPair = 0x1A;
inline constexpr std::uint8_t kShowAgain = 0x1B;
inline constexpr std::uint8_t kPresent = 0x1C;
inline constexpr std::uint8_t kLaunch = 0x1D;
inline constexpr std::uint8_t kDone = 0x1E;
inline constexpr std::uint8_t kArm = 0x1F;
inline constexpr std::uint8_t kUnseal = 0x30;
inline constexpr std::uint8_t kArming = 0x31;
inline constexpr std::uint8_t kDisarm = 0x32;
inline constexpr std::uint8_t kLocalDecline = 0x33;
inline constexpr std::uint8_t kRekey = 0x34;
inline constexpr std::uint8_t kView = 0x91;
inline constexpr std::uint8_t kSealed = 0x94;

// The group loop takes no longer input body than this.
inline constexpr std::size_t kMaxInput = 4096;
inline constexpr std::size_t kMaxArming = 1 << 20;

// The state folder's file of the app's approval key.
inline constexpr std::string_view kApprovalKeyFile = "approval-key";
// The state folder's file of the group state.
inline constexpr std::string_view kStateFile = "state";

// The sealed frame's content: the offer's ticket and, per secret, its
// keychain account name and envelope.
struct Sealed {
    crypto::ByteArray<16> ticket{};
    std::vector<std::pair<std::string, crypto::Bytes>> envelopes;
};

// What the panel asks of arming. Each call takes the saved state's and the
// armed store's locks itself, in that order.
struct Arming {
    // Takes the app's arming key; false when refused.
    std::function<bool(const armed::SealingKey&)> take_key;
    // The envelopes to hand out under a fresh offer; nothing to hand out.
    std::function<std::optional<Sealed>()> sealed;
    // Takes an arming and logs its outcome.
    std::function<void(const crypto::ByteArray<16>& ticket, std::vector<hardening::LockedSecret> opened)> arm;
    // Re-seals the state file from the old key to the new; the error is a
    // write that couldn't be read back.
    std::function<io::Result<void>(const store::Store& file, const crypto::ByteArray<32>& from,
                                   const armed::SealingKey& to)>
        rekey;
    std::function<void()> disarm;
    // The view's "arming" object.
    std::function<nlohmann::json()> status;
};

// Arming as the helper runs it: the operations over the saved state and
// the armed store, their events queued on the group loop's inbox.
Arming arming_over(std::shared_ptr<state::Shared> saved, std::shared_ptr<armed::Store> armed,
                   arming::Inbox inbox);

// The view's "arming" object.
nlohmann::json arming_json(const arming::Status& status);

// Who the app is, behind the peers' mutex.
struct Peers {
    // The current app.
    std::optional<xpc::Connection> current;
    // Connections whose session was ended and whose end hasn't been
    // delivered yet; what they send is ignored.
    std::vector<xpc::Connection> ended;
    // Raised whenever the current app changes.
    std::uint64_t session = 0;

    // Ends the connection's session: no longer current (a new session),
    // remembered as ended, cancelled.
    void end(const xpc::Connection& connection);
};

// Wakes every waiter on the view, the push loop among them.
void wake(relvo_core::host::SharedView& view);

// The commands of reads settled at the Mac.
struct Present {
    bool present = false;
};
struct Launch {
    local::Receipt receipt{};
    std::uint32_t number = 0;
    crypto::SecretArray<32> secret;
};
struct Done {
    local::Receipt receipt{};
};
using LocalInput = std::variant<Present, Launch, Done>;
// A present, launch or done body; nothing when malformed.
std::optional<LocalInput> local_input(crypto::ByteView body);

// The approval key the setup socket filed in the state folder.
std::optional<crypto::ByteArray<33>> filed_approval_key(const std::filesystem::path& state);

// A re-key's fields: the old key id and the new arming key.
std::optional<std::pair<crypto::ByteArray<32>, armed::SealingKey>> heard(std::span<const crypto::ByteView> fields);

// An arming body: its ticket and each opened secret in a locked buffer of
// its own; nothing when malformed or a buffer can't be locked.
std::optional<std::pair<crypto::ByteArray<16>, std::vector<hardening::LockedSecret>>> opened(crypto::ByteView body);

// The input an approve to showAgain body stands for; nothing when malformed.
std::optional<relvo_core::host::Event> input(crypto::ByteView body);

// What the message handler holds.
struct Serving {
    Serving(relvo_core::host::Inbox inbox, std::filesystem::path state,
            std::shared_ptr<relvo_core::host::SharedView> view, std::shared_ptr<local::Local> local,
            std::shared_ptr<armed::Store> armed, Arming arming)
        : inbox(std::move(inbox)),
          state(std::move(state)),
          view(std::move(view)),
          local(std::move(local)),
          armed(std::move(armed)),
          arming(std::move(arming)) {}

    relvo_core::host::Inbox inbox;
    std::filesystem::path state;
    std::shared_ptr<relvo_core::host::SharedView> view;
    std::shared_ptr<local::Local> local;
    std::shared_ptr<armed::Store> armed;
    Arming arming;
    std::mutex peers_mutex;
    Peers peers;

    // One delivery: a message, or none once the peer has gone.
    void handle(const xpc::Connection& peer, std::optional<crypto::ByteView> body);
};

// Ends the app session of a connection: `Peers::end`, then, with the peers'
// lock let go, the local reads of the old session are voided.
void end_app(std::unique_lock<std::mutex>& locked, Peers& peers, const xpc::Connection& connection,
             local::Local& local);

struct Timing {
    // No app this long, and the helper disarms.
    std::chrono::milliseconds idle{30'000};
    // How often the idle thread looks.
    std::chrono::milliseconds tick{1'000};
    // The longest the push loop waits before it looks again.
    std::chrono::milliseconds push_wait{1'000};
};

class Panel {
public:
    // Only the owner's programs running in the app's group are served.
    static std::shared_ptr<Panel> create(std::uint32_t owner, std::uint32_t app_gid, std::filesystem::path state,
                                         relvo_core::host::Inbox inbox,
                                         std::shared_ptr<relvo_core::host::SharedView> view,
                                         std::shared_ptr<local::Local> local, std::shared_ptr<armed::Store> armed,
                                         Arming arming, Timing timing = {});

    // Starts serving the app on the listener, and the idle thread; a
    // thread that can't start is the error.
    io::Result<void> listen(const xpc::Connection& listener);
    // Pushes the app its view on this thread until `stop` (the helper
    // never stops it).
    void push_loop();
    // Both: listen, then the push loop on this thread; without the
    // threads, only the error.
    io::Result<void> serve(const xpc::Connection& listener);
    // Ends the push loop and the idle thread.
    void stop();

    Serving& serving() noexcept { return *serving_; }
    const std::shared_ptr<Serving>& shared_serving() const noexcept { return serving_; }

    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;
    ~Panel();

private:
    Panel(std::uint32_t owner, std::uint32_t app_gid, std::shared_ptr<Serving> serving, Timing timing)
        : owner_(owner), app_gid_(app_gid), serving_(std::move(serving)), timing_(timing) {}

    void idle_disarm();

    std::uint32_t owner_;
    std::uint32_t app_gid_;
    std::shared_ptr<Serving> serving_;
    Timing timing_;
    std::atomic<bool> stopping_{false};
    std::mutex idle_mutex_;
    std::condition_variable idle_wake_;
    std::thread idle_;
};

}  // namespace relvo_mac::panel
