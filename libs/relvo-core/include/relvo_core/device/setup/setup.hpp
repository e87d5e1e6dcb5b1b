// The setup of a device that is not (or not only) a member of a group yet:
// it shows or scans a code, meets the other device in a relay setup room,
// pairs with it (or joins an existing group), has the host write every
// durable step, and ends as a saved member or with a final stage for the
// panel. Like the member device it never blocks: the group loop calls one
// entry point per event, and takes what the setup hands out (frames on its
// setup connection, host operations, the stage and progress to show). Now
// comes only from the clock the loop gives it.
//
// Rules it keeps throughout: at most one host operation is outstanding;
// frames are taken only while none is and no state replacement is in
// flight (they are held, at most 128, until then); frames leave paced at
// 262,144 bytes a second; the keys it made are wiped whenever it ends,
// fails, is cancelled or is suspended.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "pelu_channel/ecdh.hpp"
#include "relvo_core/channel/channel.hpp"
#include "relvo_core/device/codes/codes.hpp"
#include "relvo_core/device/ledger/ledger.hpp"
#include "relvo_core/device/progress/progress.hpp"
#include "relvo_core/device/runtime/device.hpp"
#include "relvo_core/device/runtime/output.hpp"
#include "relvo_core/device/runtime/transport.hpp"
#include "relvo_core/device/setup/own.hpp"
#include "relvo_core/device/setup/stage.hpp"
#include "relvo_core/device/suspension/suspension.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/head/group_record.hpp"
#include "relvo_core/join/joiner.hpp"
#include "relvo_core/pairing/founding.hpp"
#include "relvo_core/pairing/handshake.hpp"
#include "relvo_core/pairing/paired.hpp"
#include "relvo_core/password/sealed.hpp"
#include "relvo_core/saved/saved.hpp"
#include "ve_capsule/sealing/capsule.hpp"

namespace relvo_core::device::setup {

using runtime::Clock;

// The most a setup frame may be; a larger one drops the connection.
inline constexpr std::size_t kMaxFrame = 65'600;
// The most frames held while a host operation is outstanding.
inline constexpr std::size_t kMaxHeld = 128;
// Frames leave at this many bytes a second.
inline constexpr std::uint64_t kPaceBytesPerSecond = 262'144;
// A joining device's wait turns long after this many seconds.
inline constexpr std::uint64_t kLongWait = 600;

// The quiet times every setup keeps (kQuietWhilePersonActs and
// kQuietBetweenSteps) are with the stage, for the member's add too.
// The agent host, once its ready left, for the approver to leave the
// channel, which it does as soon as its own save landed:
inline constexpr std::uint64_t kQuietAfterReady = 30;
// The approver, once its sealed password left, for the ready. The agent
// host's relay queries and save come first; and the agent host must give
// up (and undo its save) well before the approver does, so that a ready
// held back leaves neither device in the group.
inline constexpr std::uint64_t kQuietForReady = 120;
static_assert(kQuietForReady >= kQuietAfterReady + kQuietBetweenSteps);

// The keys made for one setup, wiped when dropped.
struct Made {
    // An agent host's capsule secret.
    std::optional<crypto::SecretArray<32>> capsule;
    // The recovery key's public data with the member key's provenance
    // signature.
    crypto::Bytes descriptor;
    crypto::SecretArray<32> recovery;

    // A recovery key for the identity's member key with its descriptor, and
    // for an agent host a capsule key. Pairing "a recovery descriptor is
    // invalid" when the provenance message can't be made; the recovery key's
    // and the signature's errors pass on.
    static Result<Made> create(const member::Identity& identity, bool agent_host,
                               crypto::RandomSource& rng);

    // The key write: the device key, the capsule secret (32 zero bytes when
    // there is none), generation 1 and the recovery secret.
    static ledger::Keys write(Made made, const member::KeyBytes& device_key);
};

// The continuation of the setup's outstanding operation or of a secret ask.
namespace then {
// The reservation landed: the device is known to be pairing.
struct Reserved {};
// A joining device's state was written.
struct Saved {
    saved::SavedState state;
};
// The final save landed: the setup finishes with that stage (Paired or
// Joined).
struct Show {
    Stage stage;
    saved::SavedState state;
};
// The undo's writes landed; the setup ends Failed, and why, rather than
// Cancelled when it was undone because it could no longer finish.
struct Undone {
    std::optional<end::Failed> failed;
};
// Asks: the secret that unlocks a saved delivery, and the group password.
struct Unlocking {};
struct Password {};
}  // namespace then

using Then = std::variant<then::Reserved, then::Saved, then::Show, then::Undone, then::Unlocking,
                          then::Password>;

// The agent host after the founding, while the relay makes the group's
// room and registers this device.
struct Room {
    pairing::Paired paired;
    head::GroupRecord record;
    // The agent host's seal signature, sent in the ready message.
    crypto::Bytes ready;
    // The number of the side-band query awaiting its answer.
    std::uint64_t query = 0;
    // The room-making query was answered; the registration is out.
    bool made = false;
};

// The approver after sealing the group password, waiting for the ready
// message.
struct Sealing {
    pairing::Paired paired;
    SealedPassword sealed;
    head::SealStatement statement;
    crypto::Bytes signature;
};

// Either side while its founded group is written.
struct Saving {
    pairing::Paired paired;
    // The ready message's payload to send once the save landed (the agent
    // host's), or none.
    std::optional<crypto::Bytes> ready;
    bool cancel_asked = false;
};

// Where a pairing stands.
namespace pair {
struct HostHello {
    pairing::HostHello host;
};
struct HostCommitted {
    pairing::HostCommitted host;
};
struct HostRevealed {
    pairing::HostRevealed host;
};
struct HostFrozen {
    // The joiner's consent when it came before this device's person
    // confirmed.
    std::optional<crypto::Bytes> consent;
    pairing::HostFreeze host;
    codes::EmojiCode emoji;
};
struct HostConfirmed {
    pairing::HostConfirmed host;
};
struct JoinerKey {
    pairing::Joiner joiner;
};
struct JoinerHello {
    pairing::JoinerHello joiner;
};
struct JoinerCommitted {
    pairing::JoinerCommitted joiner;
};
struct JoinerRevealed {
    pairing::JoinerRevealed joiner;
};
struct JoinerFrozen {
    pairing::JoinerFreeze joiner;
    codes::EmojiCode emoji;
};
struct JoinerApproved {
    pairing::JoinerApproved joiner;
};
struct Founding {
    pairing::Founding founding;
};
struct AwaitingSealed {
    pairing::Paired paired;
};
struct Room {
    setup::Room room;
};
struct AskingPassword {
    pairing::Paired paired;
};
struct Sealing {
    setup::Sealing sealing;
};
struct Saving {
    setup::Saving saving;
};
}  // namespace pair

using Pair = std::variant<pair::HostHello, pair::HostCommitted, pair::HostRevealed,
                          pair::HostFrozen, pair::HostConfirmed, pair::JoinerKey,
                          pair::JoinerHello, pair::JoinerCommitted, pair::JoinerRevealed,
                          pair::JoinerFrozen, pair::JoinerApproved, pair::Founding,
                          pair::AwaitingSealed, pair::Room, pair::AskingPassword, pair::Sealing,
                          pair::Saving>;

enum class WaitKind : std::uint8_t {
    // A joining device waits for its delivery or a new connection.
    Delivery,
    // An operation of the setup is under way.
    Busy,
    // The platform declined the unlocking secret.
    Locked,
    // Cancelled while a host operation was outstanding.
    Cancelling,
    // The undo's writes are outstanding.
    Undoing,
};

// Where the setup stands. The lost flag of Pair and Join says the
// connection went while a host operation was outstanding; it is acted on
// when the operation completes.
namespace at {
struct Fresh {};
struct Pair {
    setup::Pair state;
    bool lost = false;
};
struct Join {
    std::optional<std::uint64_t> since;
    std::unique_ptr<join::Joiner> joiner;
    bool lost = false;
};
struct Wait {
    WaitKind kind = WaitKind::Delivery;
    std::uint64_t since = 0;
};
// Final. A stage set by finishing is shown once the outbox is empty.
struct Over {
    bool shown = false;
    Stage stage;
};
}  // namespace at

using At = std::variant<at::Fresh, at::Pair, at::Join, at::Wait, at::Over>;

class Setup {
public:
    // This device shows a pair code: keys made (their error), a fresh room
    // of 16 random bytes, and the connection asked for. `member` says the
    // device is already a member of a group.
    static Result<Setup> show(Own own, std::shared_ptr<runtime::Transport> transport, Clock clock,
                              bool member, crypto::RandomSource& rng = crypto::os_random());
    // This device scanned a code: a pair code starts the pairing joiner, a
    // join code a joining device that waits for the member's hello; a
    // deliver code is State "a deliver code is a member's to scan".
    static Result<Setup> scan(Own own, std::shared_ptr<runtime::Transport> transport, Clock clock,
                              const codes::Code& code,
                              crypto::RandomSource& rng = crypto::os_random());
    // A joining device after a restart, from its saved state (State "not a
    // joining device" for any other): a join whose setup wasn't saved yet
    // is undone; otherwise it waits for its delivery, or asks at once for
    // the secret that unlocks the delivery it was checking.
    static Result<Setup> load(Own own, std::shared_ptr<runtime::Transport> transport, Clock clock,
                              std::optional<ve_capsule::capsule::PublicKey> capsule,
                              saved::SavedState saved,
                              crypto::RandomSource& rng = crypto::os_random());

    Setup(Setup&&) noexcept = default;
    Setup& operator=(Setup&&) noexcept = default;
    Setup(const Setup&) = delete;
    Setup& operator=(const Setup&) = delete;
    ~Setup() = default;

    // Entry points of the group loop; each ends with flush and publish.

    // A frame of the setup connection numbered `channel`.
    void frame(std::uint64_t channel, crypto::Bytes bytes);
    // The transport opened the connection numbered `channel`.
    void setup_connected(std::uint64_t channel, std::shared_ptr<runtime::Connection> connection);
    // The connection numbered `channel` closed.
    void disconnected(std::uint64_t channel);
    // The host made the operation's writes durable.
    Result<void> done(std::uint64_t id);
    // The host failed the operation's writes.
    void failed(std::uint64_t id);
    // The platform's secret for an ask; the secret is wiped on every path.
    Result<void> secret(std::uint64_t id, crypto::SecretBytes secret);
    // The platform declined an ask.
    void declined(std::uint64_t id);
    // The platform installed (0), refused (1) or failed (2) the replacement.
    void replaced(std::uint64_t id, std::uint8_t result);
    // The relay's answer to a side-band query (none when it gave none).
    void sideband(std::uint64_t query, std::optional<crypto::Bytes> answer);
    // The person says the eight emoji match.
    Result<void> confirm();
    // A joining device that waits for its delivery shows a deliver code for
    // a member to scan. State "nothing to show a code for", "a delivery is
    // being checked".
    Result<void> show_again();
    // The person unlocked: the declined unlocking secret is asked again.
    void try_again();
    void cancel();
    void suspend();
    void resume();
    // When the setup next wants a timer turn, in milliseconds.
    std::optional<std::uint64_t> next_tick() const;
    // The timer turn: a delivery's transfers past their 120 s are dropped,
    // a pairing that waited out its quiet time fails, then flush and
    // publish.
    void tick();
    // Sends what pacing lets out.
    void flush();
    // Hands the loop the stage (and progress) when it changed.
    void publish();

    // What the panel shows of the setup as it stands.
    Stage stage() const;
    // The outputs handed out since the last take.
    std::vector<runtime::Output> take();

    const At& where() const noexcept { return at_; }
    const std::optional<saved::SavedState>& saved_state() const noexcept { return saved_; }
    std::optional<std::uint64_t> outstanding() const noexcept { return ledger_.outstanding(); }
    // The setup's own parked ask with this id, while it still has one.
    std::optional<ledger::Ask> ask(std::uint64_t id) const {
        const auto it = ledger_.asks().find(id);
        if (it == ledger_.asks().end()) return std::nullopt;
        return it->second.first;
    }
    std::uint64_t channel() const noexcept { return channel_; }
    bool connected() const noexcept { return connection_ != nullptr; }
    std::size_t queued() const noexcept { return outbox_.size(); }
    std::size_t held() const noexcept { return held_.size(); }
    const std::optional<codes::Code>& code() const noexcept { return code_; }
    // The progress last published.
    const std::optional<progress::Progress>& progress() const noexcept { return progress_; }
    bool has_keys() const noexcept { return made_.has_value(); }
    // The error that last failed the setup: why it ended failed, for the
    // panel and the host's log.
    const std::optional<Error>& failure() const noexcept { return failure_; }

private:
    // A setup holding this device's newly made material, before it shows or
    // scans a code.
    static Result<Setup> made(Own own, std::shared_ptr<runtime::Transport> transport, Clock clock,
                              crypto::RandomSource& rng);
    Setup(Own own, std::shared_ptr<runtime::Transport> transport, Clock clock,
          crypto::RandomSource& rng);

    std::uint64_t now_ms() const { return clock_(); }
    std::uint64_t now_s() const { return clock_() / 1000; }
    std::uint64_t draw() noexcept { return counter_++; }

    // The machine.
    void connect(const crypto::ByteArray<16>& room);
    Result<void> receive(crypto::ByteView frame);
    Result<void> first(crypto::ByteView frame);
    void take_held();
    // Fails the setup: it ends failed for `why`, or waits for its delivery
    // when it can resume. An approver past the ready tells the agent host
    // `told` first.
    void fail_setup(const Reason& why, pairing::Why told = pairing::Why::Other);
    // Fails the setup for this error, kept as the reason.
    void fail_with(Error error);
    // Ends at once, failed for this reason, the keys wiped.
    void end_failed(Reason why);
    void end_failed(Error why);
    // Undoes what was saved and then ends failed for this reason.
    void undo_failed(Error why);
    // The placeholder a step leaves while it works: failed, unless the step
    // puts the next state back.
    static at::Over stepping();
    // The approver's pairing from its sealed password on, or null.
    pairing::Paired* approver_after_ready();
    // The approver's failed frame, sent before it leaves.
    void tell_failed(pairing::Why why);
    void tell_failed(pairing::Paired& paired, pairing::Why why);
    // A frame after the ready left: the approver's failed frame undoes the
    // pairing here.
    void told(crypto::ByteView frame);
    void set_lost();
    void end();
    void connection_lost();
    void channel_failed();
    // The outbox was dropped in the final state: a ready message still in
    // it never left, so the pairing saved here is undone.
    void outbox_dropped();
    void wait_for_delivery();
    void drop_connection();
    // Why a pairing ends when its connection went and it can't resume.
    static Error lost_touch() noexcept;
    // Drops the connection and takes a new channel number, so that late
    // frames and the close of the old connection are dropped.
    void leave();
    // How long, in seconds, the setup as it stands may hear nothing from
    // the other device; none while it waits on nothing the other device
    // sends (its own host, the relay, the person away).
    std::optional<std::uint64_t> quiet_limit() const;
    // The other device was quiet past the limit: the pairing fails, and an
    // agent host whose ready left undoes its save.
    void stopped_answering();
    void withdraw_asks();
    bool can_resume() const;
    void over(Stage stage, bool shown);
    void wipe_keys() noexcept { made_.reset(); }
    // The saved joining state, when the device is joining.
    const saved::Joining* joining() const noexcept;
    // Joining with its consent binding saved: from then on the group may
    // take the device in, so the join waits for its delivery rather than
    // being given up.
    bool bound() const noexcept;
    bool checking() const noexcept;

    // Saves.
    Result<void> run(std::vector<ledger::Write> writes, Then then);
    Result<void> reserve();
    Result<void> undo(std::optional<end::Failed> failed = std::nullopt);
    Result<void> finish(then::Show then);
    // A pairing whose sealed password left (the approver waits for the
    // ready) or whose founded group is being written: the other device may
    // have saved its member state, so the pairing is finished, never undone
    // on this side alone.
    bool committed_pairing() const;
    Result<void> landed(Then then);

    // Pairing.
    Result<void> become_host(crypto::ByteView frame);
    Result<void> receive_pair(setup::Pair state, crypto::ByteView frame);
    Result<void> confirm_pair();
    Result<void> feed_founding(pairing::Founding founding, pairing::FoundingStep step);
    Result<void> on_paired(pairing::Paired paired);
    Result<void> seal_password(crypto::SecretBytes secret);
    Result<void> take_sealed(pairing::Paired paired, crypto::ByteView frame);
    Result<void> relay_answer(setup::Room room, std::optional<crypto::Bytes> answer);
    Result<void> register_(setup::Room room);
    Result<void> take_ready(setup::Sealing sealing, crypto::ByteView frame);
    void put(setup::Pair state);
    // Takes `paired` only once the save is under way; on an error the
    // caller still holds it.
    Result<void> save_pairing(pairing::Paired& paired, head::GroupRecord record,
                              std::optional<crypto::Bytes> ready);
    Result<head::GroupRecord> make_record(const pairing::Paired& paired,
                                          const SealedPassword& sealed,
                                          head::SealProof proof) const;
    pairing::Intro intro() const;

    // Joining.
    join::Intro join_intro() const;
    Result<void> start_join(crypto::ByteView hello);
    Result<void> receive_join(crypto::ByteView frame);
    Result<void> step(join::Step step);
    Result<void> confirm_join();
    Result<void> joiner_saved();
    void ask_recovery();
    Result<void> unlock(crypto::SecretBytes secret);
    std::optional<Stage> join_stage() const;
    std::optional<progress::Progress> join_progress();

    Own own_;
    std::shared_ptr<runtime::Transport> transport_;
    Clock clock_;
    crypto::RandomSource* rng_;

    std::optional<ve_capsule::capsule::PublicKey> capsule_;
    std::optional<Made> made_;
    crypto::Bytes descriptor_;
    std::deque<crypto::Bytes> outbox_;
    std::deque<crypto::Bytes> held_;
    std::vector<runtime::Output> outputs_;
    std::optional<progress::Progress> progress_;
    std::optional<saved::SavedState> saved_;
    At at_ = at::Fresh{};
    // Progress of a joining device's delivery.
    std::uint32_t attempt_ = 1;
    bool transfer_seen_ = false;
    crypto::ByteArray<16> transfer_{};
    bool retrying_ = false;
    bool checked_ = false;
    std::optional<Stage> published_;
    ledger::Ledger<Then> ledger_;
    // Idle, suspended, or suspended with the final save's continuation
    // parked until the resume.
    suspension::Suspension<then::Show> parking_;
    // The lost flag of the pairing state a step works on.
    bool lost_ = false;
    std::uint64_t channel_ = 0;
    std::shared_ptr<runtime::Connection> connection_;
    std::uint64_t next_send_ = 0;
    std::uint64_t counter_ = 1;
    // The state replacement in flight: its number and the state it installs.
    std::optional<std::pair<std::uint64_t, saved::SavedState>> replacing_;
    bool member_ = false;
    std::optional<codes::Code> code_;
    std::optional<Error> failure_;
    // The agent host's ready message waits in the outbox: its group is
    // saved, but the approver saves only once the ready arrives.
    bool ready_queued_ = false;
    // The ready left; Paired shows once the approver leaves the channel,
    // which it does when its save landed.
    bool ready_left_ = false;
    // The channel after the ready left: the approver's failed frame opens
    // with it.
    std::optional<channel::Channel> after_ready_;
    // Where the setup stands as far as its quiet time goes; a new standing
    // restarts the count.
    struct Standing {
        std::size_t at = 0;
        std::size_t pair = 0;
        bool waiting = false;
        bool operator==(const Standing&) const = default;
    };
    std::optional<Standing> standing_;
    // When the setup last heard from the other device or stood anew (ms).
    std::uint64_t heard_ = 0;
};

}  // namespace relvo_core::device::setup
