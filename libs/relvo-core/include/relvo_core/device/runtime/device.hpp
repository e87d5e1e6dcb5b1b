// The member device: the state machine of one device that is a member of a
// group. It never blocks and reads no clock of its own: it reaches the
// outside only through what the host handed it at load (identity, clock,
// authority gate, transport) and through the outputs the group loop drains.
// Every durable write it needs is handed over as an operation with a parked
// continuation, and a new saved state becomes its state only once the host
// acknowledges the write, at which moment the authority gate reloads. It
// lives on the group-loop thread.
//
// Its fields are public: each concern of the runtime (inputs, secrets and
// requests, timers, rooms, changes, the panel) owns a group of them and the
// operations on them, and the group loop reads what it publishes.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "pelu_types/types/keyshare.hpp"
#include "relvo_core/approver/approver.hpp"
#include "relvo_core/authority/authority.hpp"
#include "relvo_core/catchup/catchup.hpp"
#include "relvo_core/change/contributor.hpp"
#include "relvo_core/delivery/delivery.hpp"
#include "relvo_core/device/ledger/ledger.hpp"
#include "relvo_core/device/outbox/outbox.hpp"
#include "relvo_core/device/progress/progress.hpp"
#include "relvo_core/device/runtime/changes/activation.hpp"
#include "relvo_core/device/runtime/changes/change.hpp"
#include "relvo_core/device/runtime/input.hpp"
#include "relvo_core/device/runtime/output.hpp"
#include "relvo_core/device/runtime/public.hpp"
#include "relvo_core/device/runtime/requests.hpp"
#include "relvo_core/device/runtime/setups.hpp"
#include "relvo_core/device/runtime/transport.hpp"
#include "relvo_core/device/codes/codes.hpp"
#include "relvo_core/device/screen/screen.hpp"
#include "relvo_core/device/suspension/suspension.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/head/group_record.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/join/join.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/moves/mover.hpp"
#include "relvo_core/moves/moves.hpp"
#include "relvo_core/notice/notice.hpp"
#include "relvo_core/names/names.hpp"
#include "relvo_core/pieces/pieces.hpp"
#include "relvo_core/reconcile/reconciler.hpp"
#include "relvo_core/rooms/finder.hpp"
#include "relvo_core/saved/membership.hpp"
#include "relvo_core/saved/saved.hpp"
#include "relvo_core/wakes/wakes.hpp"

namespace relvo_core::device::runtime {

namespace progress {
// The steps of adding a device or contributing to a change, with the
// sending to the target when there is one.
std::vector<device::progress::StepName> steps(std::optional<std::string> target);
}  // namespace progress

// Milliseconds since the Unix epoch; the device's only source of now.
using Clock = std::function<std::uint64_t()>;

using Hash = crypto::ByteArray<32>;
using history::HeadId;
using pelu_types::types::keyshare::KeyShare;

// The room search: none running (the next one is due at `search_at`), a
// finder at work, or a finder waiting for the answer to one side-band query
// (its id in `search_at`, the queried room's position here).
namespace search {
struct Idle {};
struct Searching {
    std::unique_ptr<rooms::Finder> finder;
};
struct Asking {
    std::unique_ptr<rooms::Finder> finder;
    std::uint32_t position = 0;
};
}  // namespace search

using Search = std::variant<search::Idle, search::Searching, search::Asking>;

// The room connection: none, a join under way (its room and the join number
// it was stamped with), or open.
namespace connection {
struct NotJoined {};
struct Joining {
    moves::RoomAt room;
    std::uint64_t join_number = 0;
};
struct Joined {
    moves::RoomAt room;
    std::uint64_t join_number = 0;
    std::shared_ptr<Connection> connection;
};
}  // namespace connection

using ConnectionState = std::variant<connection::NotJoined, connection::Joining, connection::Joined>;

// A long message arriving in pieces, as the timers follow it: who sends it,
// when it started, when missing pieces are asked for again and when it is
// given up.
struct TransferMark {
    member::KeyBytes sender{};
    pieces::TransferId transfer_id{};
    std::uint64_t start = 0;
    std::uint64_t deadline = 0;
    // The long message's kind, as its manifest's route gives it.
    std::uint8_t kind = 0;
    bool reasked = false;

    bool operator==(const TransferMark&) const = default;
};

// The live room last computed, with the active head and the live room head
// it was computed for.
struct LiveCache {
    HeadId active{};
    HeadId live{};
    moves::RoomAt room;
};

// The live room as the helper's request threads use it: the group's room
// output key, the live room key's public key, and the room key's
// endorsement of this device's relay key.
struct LiveRoom {
    crypto::ByteArray<32> output_key{};
    crypto::ByteArray<33> room_key{};
    crypto::ByteArray<64> endorsement{};

    bool operator==(const LiveRoom&) const = default;
};

// The 33-byte member keys of a certified state's participants, in list
// order.
std::vector<member::KeyBytes> participant_keys(
    const pelu_types::types::certified_state::ChildPublicState& state);
// The indexes of the pieces an open transfer still lacks, ascending; only
// indexes below 65,536.
std::vector<std::uint16_t> missing_pieces(const pieces::Open& transfer);
// The route a group message would be split under: its own kind and
// context, to the whole group; the default route for a frame that doesn't
// read as one (it never grows to where it is split).
pieces::Route route_of(crypto::ByteView frame);
// The keys of the list that are not keys of the map.
template <class Value>
std::set<member::KeyBytes> keys_without(std::span<const member::KeyBytes> keys,
                                        const std::map<member::KeyBytes, Value>& map) {
    std::set<member::KeyBytes> out;
    for (const auto& key : keys)
        if (!map.contains(key)) out.insert(key);
    return out;
}

class Device {
public:
    // Builds the device of a member from its saved state and the public
    // material the host keeps. In order: State "not a member"; the active
    // head's stored record and packages load (saved::certified_at's errors,
    // "a certified head's record isn't certified" and "a record's
    // certificate isn't its head" among them); State "this device isn't a
    // member of its group"; the gate is made (open, or checking while saved
    // evidence waits); the notices (notices_for's errors).
    static Result<Device> load(saved::SavedState saved, Public public_,
                               std::shared_ptr<const member::Identity> identity, Clock clock,
                               Config config, std::shared_ptr<Transport> transport);

    Device(Device&&) noexcept = default;
    Device& operator=(Device&&) noexcept = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    ~Device() = default;

    // The membership of the committed state. A device holds a member's
    // state for all its life.
    const saved::Membership& member() const;

    // Commits the membership in a new state one version up.
    Result<void> commit_member(saved::Membership membership, Next next);
    // Commits the whole state: one save, then `next` once it landed. State
    // "another operation is outstanding" while a write is; nothing changes.
    Result<void> commit(saved::SavedState state, Next next);
    // Starts the writes; `state` becomes the committed state, and `next`
    // runs, once the host acknowledges them.
    Result<void> run_writes(std::vector<ledger::Write> writes, saved::SavedState state, Next next);

    // The outputs for the host, in order: withdrawals of asks the host was
    // shown and that are gone first, then what was queued (an ask only while
    // it is still parked and the device runs).
    std::vector<Output> take();
    // The host acknowledges the write with this id: the gate is told, the
    // state is replaced, and the continuation runs (or waits while the app
    // is away). State "an acknowledgement for no outstanding operation",
    // "a second continuation parked"; the continuation's errors.
    Result<void> done(std::uint64_t id);
    // Runs a continuation, then the common tail.
    Result<void> after(Next next);
    // Sends what the outbox lets out while the room is joined and the app
    // is here.
    void flush();
    // The app goes away: asks are reissued, secrets dropped.
    void suspend();
    // The app is back: the asks go out again under their new ids and the
    // parked continuation runs.
    Result<void> resume();

    // A frame of the room: taken now, held while a write is outstanding or
    // the app is away (at most 128 inputs), or dropped (over 256 KiB, or no
    // room to hold it). A frame never fails towards the host.
    void frame(crypto::Bytes frame);

    // The host's secret for a parked ask: taken now, or held while a write
    // is outstanding. State "a secret for a request that's no longer open"
    // while the app is away or for an id parked under nothing; then the
    // continuation's errors. A secret that isn't taken is zeroed where it
    // stands.
    Result<void> secret(std::uint64_t id, crypto::SecretBytes&& secret);
    // The ask was refused (the person said no, or the host has no secret).
    void declined(std::uint64_t id);

    // The request table.
    // The row of the digest with its new status, or null (the status
    // dropped) when there is none.
    requests::Row* set_status(const Hash& digest, requests::Status status);
    // Forgets one request: its asks, the approver's state and its row.
    void end_request(const Hash& digest);
    // Forgets every request.
    void end_requests();
    // Whether requests are taken at all: not forked, at the newest head, and
    // the gate open on the active head.
    bool takes_requests() const;
    // Says hello to the room (approver::Approver::hello's errors).
    Result<void> hello();
    // Queues an approver frame of the request under its row's ticket, until
    // `until`; without a row the frame is dropped. Outbox::push's errors.
    Result<void> send_for(const Hash& digest, crypto::Bytes frame,
                          const approver::AttemptTag& tag, std::uint64_t until);

    // Room moves.
    // Asks the host for this device's share for the move ceremony; one such
    // ask at a time.
    void ask_share(const Hash& ceremony);
    // Whether a share asked for a move is still wanted.
    bool share_wanted(const ledger::Ask& ask) const;
    // Drops ended ceremonies, and the share asks and held rounds nothing
    // wants any more.
    void close_share_asks();
    // The held share, dropped (and the running attempt retired) once its
    // time is up.
    std::optional<KeyShare> current_share();
    // A move message (kind 14): to the mover while the share is held,
    // otherwise held for the share. The reading's errors, the mover's, State
    // "a message didn't open", start_for's.
    Result<void> take_round(crypto::ByteView frame);
    // The held move messages go to the mover once the share is here.
    void replay_rounds();
    // The signers of a move this device starts: itself, then the t − 1
    // members it prefers now, ascending.
    std::vector<member::KeyBytes> signers() const;
    // Whether member `a` comes before member `b` in the order this device
    // prefers co-signers at `now`.
    bool prefers(const member::KeyBytes& a, const member::KeyBytes& b, std::uint64_t now) const;
    // Carries out the mover's steps: messages to the outbox, a saved move
    // committed (or kept until the write ends) and published.
    void moved(std::vector<moves::Step> steps);
    // Retires a move attempt that ran out, counting who stayed silent, and
    // forgets it all once no move is needed.
    void retire_moves();

    // Progress.
    // The member's name in the book, else its kind's default name.
    std::string name_of(const member::KeyBytes& key) const;
    // A change's steps from its counts, under the given work.
    device::progress::Progress change_progress(device::progress::Work work,
                                               std::optional<std::string> target,
                                               const change::Progress& counts) const;

    // The room.
    // The relay room of the live room head; cached per active head and live
    // room head.
    std::optional<moves::RoomAt> live_at() const;
    // The live room as published for request threads.
    std::optional<LiveRoom> live_room() const;
    // The join with this number succeeded; a report for another join
    // releases its connection and changes nothing.
    void connected(std::uint64_t join_number, std::shared_ptr<Connection> connection);
    // The connection of this join is gone.
    void disconnected(std::uint64_t join_number);

    // The room search.
    // One step of a running search; a finder's error ends the search.
    void find();
    // Carries out what a step of the finder came to.
    void found(rooms::Found outcome);
    // The relay's answer to a side-band query: taken now, held while a write
    // is outstanding or the app is away (one answer at most), or dropped
    // when the search doesn't wait for this query.
    void sideband(std::uint64_t query, std::optional<crypto::Bytes> answer);
    // Hands the answer to the finder when the search waits for it.
    void take_reply(std::uint64_t query, std::optional<crypto::ByteView> answer);
    // The search ends; the next is due at once when a move asked for one,
    // a minute later otherwise.
    void end_search();

    // Catch-up.
    // Whether this device must catch up (it has seen a newer head than its
    // active one, or remembers a room without its move), and whether the
    // group's room is not at the active head.
    std::pair<bool, bool> behind() const;
    // Sends a signed catch-up request under an unforked ticket. State "not
    // a member"; Syncer::sync's and Outbox::push's errors.
    Result<void> sync_now();
    // Verifies the evidence the committed state holds and commits what it
    // proved; `answer` names a catch-up answer to fence when it settles to
    // nothing. State "no evidence is saved"; the verifiers' and
    // preserve_fork's errors, the evidence staying saved.
    Result<void> verify_saved(std::optional<next::Answer> answer);
    // Keeps the bundle when its newest head is `head`, and drops a kept one
    // that isn't.
    void keep_bundle(const HeadId& head, std::optional<delivery::Bundle> kept);
    // The active head is being replaced by the membership's: what the old
    // head started is dropped.
    void superseded(const saved::Membership& membership);
    // The membership with the active head's certificate added to its fork
    // proof when the active head is one of the fork's two children.
    Result<saved::Membership> preserve_fork(saved::Membership membership) const;

    // Wake registrations.
    // A push identity from the host: a new one rebuilds the notices and
    // makes the registrations due. notices_for's errors.
    Result<void> set_push_id(PushId id);
    // The push service answered a call: taken now, held while a write is
    // outstanding or the app is away, ignored for an unknown call.
    void pushed(std::uint64_t call, bool ok);
    void take_pushed(std::uint64_t call, bool ok);
    // Sends the next queued call when none is in flight.
    void push_next();
    // The person asks to try again after a stopped change.
    void try_again();

    // Timers.
    // Drops transfer marks, transfers and answer records whose time is up.
    void expire(std::uint64_t now);
    // Everything that is due because time passed.
    void tick();
    // When tick next has work, in milliseconds; none when nothing waits.
    std::optional<std::uint64_t> next_tick() const;

    // Adding a device over a setup channel.
    // Starts an attempt as the join's host: without a code the member shows
    // a join code in a fresh room; with a pair code it meets the device
    // that shows it. State "the app is in the background", "another setup
    // is running", "this device can't start a change now", "a member adds
    // a device from a pair code".
    Result<void> add(std::optional<codes::Code> code);
    // Starts an attempt that delivers the group state to a device that
    // joined without it. State "a deliver code, to deliver", "the app is in
    // the background", "another setup is running".
    Result<void> deliver(const codes::Code& code);
    // The person chose the away members that leave; the change is
    // proposed. State "no device is being added", "nothing to choose yet",
    // "only a member that's away can be retired", "not hosting".
    Result<void> choose(const std::vector<member::KeyBytes>& retire);
    // The person confirmed the eight emoji. State "no device is being
    // added", "nothing to confirm", "nothing to confirm yet".
    Result<void> confirm_add();
    // Cancels the attempt, or a replacement not started yet.
    void cancel_setup();
    // The host opened the setup connection with this id.
    void setup_connected(std::uint64_t id, std::shared_ptr<Connection> connection);
    // A frame of the setup connection with this id.
    void setup_frame(std::uint64_t id, crypto::Bytes frame);
    // Ends the running attempt for this reason.
    void end_setup(setups::EndReason reason);
    // Ends the running attempt failed, saying why.
    void fail_setup(const Error& why);
    // When the running attempt's quiet time runs out, in milliseconds.
    std::optional<std::uint64_t> setup_quiet_until() const;
    // The attempt goes with this final stage.
    void end_attempt(setup::Stage stage);
    // Sends what the gate and the pace let out on the setup channel.
    void setup_sends();
    // When setup_sends next has work, in milliseconds.
    std::optional<std::uint64_t> next_setup_send() const;
    // Begins the change for an admitted device once the ledger is idle.
    void start_admitted();
    // Builds and queues the delivery once the committed state allows it.
    void deliver_if_held();
    // Queues the attempt's stage for the panel.
    void publish_setup();
    // The setup connection id of the running attempt, if any.
    std::optional<std::uint64_t> setup_id() const;

    // Membership changes.
    // Starts the change that adds the admitted device, this device its
    // host: its opening messages go out once it is begun. State "this
    // device is taking part in another change"; change::start_body's,
    // change::start's and Contributor::create's errors.
    Result<void> host(const join::Admitted& admitted,
                      const std::optional<member::KeyBytes>& sealer);
    // Installs the change (any other is dropped) and asks the person's
    // approval: the key share (purpose 0).
    void begin(std::unique_ptr<change::Contributor> contributor);
    // Where a contributor starts from.
    change::At at() const;
    // The contributor's and the reconciler's steps become work and run.
    void contributed(change::Steps steps);
    void reconciled(reconcile::Steps steps);
    // Appends the work to the change's queue (dropped without a change)
    // and runs what may run.
    void queue(std::vector<changes::Work> work);
    // Carries the queued work out, oldest first, until an item waits for
    // the ledger; a failed item stops the change.
    void run_work();
    // Carries one item out.
    Result<void> carry(changes::Work item);
    // The durable operation of a change step. State "a change's save from
    // an older state" unless the state is one version past the committed.
    Result<void> change_op(std::vector<ledger::Write> writes, saved::SavedState state);
    // Ends the change in progress.
    void stop_change();
    // Remembers a change that ended here (ended_changes).
    void ended(const Hash& id);
    // One time step of a running reconciliation (rebase's and tick's
    // errors; the reconciliation stays).
    Result<void> reconcile();
    // Starts reconciling the change this device committed, from its loaded
    // checkpoint, when nothing else runs.
    void reconcile_committed();
    // The person's approval of the running change has been asked for and
    // the contributor holds the id.
    std::optional<Hash> change_id() const;

    // Key material after a change.
    // The material for the newest head, when it is at hand; asks the host
    // for the checkpoint or the recovery secret when one is needed.
    std::optional<std::pair<activate::Material, bool>> material_for(const HeadId& head);
    // Stores the material for the newest head durably.
    void make_ready(const HeadId& head, activate::Material material, bool keep_share);
    // Asks the host for the commitment's checkpoint, once.
    void ask_checkpoint();
    // The certified head with this state id and its parent's public state.
    // State "not a member", "the history holds no certificate for that
    // head", "the newest head has no parent here"; PublicHead::certified's.
    Result<std::pair<head::PublicHead, history::ChildPublicState>> head_and_parent(
        const HeadId& head) const;
    // The device-name book after the change to this head, when it differs.
    std::optional<names::Book> book_at(const HeadId& head) const;

    // Device names and replacements.
    // Whether the listed device is an agent host. State "a device this one
    // doesn't list".
    Result<bool> listed_kind(const member::KeyBytes& key) const;
    // Names a listed device; a name that doesn't clean becomes its kind's
    // default. listed_kind's and save_book's errors.
    Result<void> rename(const member::KeyBytes& key, crypto::ByteView name);
    // Marks a listed member as being replaced by a new device (unmarking
    // one marked before). listed_kind's errors, State "A device is being
    // added. Finish or cancel that first."
    Result<void> mark_replaced(bool pending, const member::KeyBytes& key);
    // Marks the member and adds its replacement once the mark is saved.
    Result<void> replace_and_add(const member::KeyBytes& key);
    // Ends a replacement in progress: its mark is taken back.
    void end_replace();
    // Saves the marks not yet in the book, when no write is out and the
    // app is here.
    void save_marks();
    // Commits the book. State "a save is out; try again"; with_book's
    // errors.
    Result<void> save_book(names::Book book);

    // The panel.
    // Computes the screen of the group and queues it for the host when it
    // differs from the one published last.
    void refresh();
    // The other devices a change this device sealed waits for, when it can
    // only finish with Brevant open on them: a sealed (or signed) commitment
    // with its material, no attempt running, not forked, at the newest head,
    // no certificate held for the change, and the staged record's signers
    // (this device left out); empty otherwise.
    std::vector<member::KeyBytes> finishing_on() const;

    // The ids of the parked asks about this subject, ascending.
    std::vector<std::uint64_t> asks_for(const Hash& subject) const;
    // Takes these asks out of the ledger, dropping their continuations; an
    // ask the host was shown is withdrawn by the next take().
    void unpark(std::span<const std::uint64_t> ids);

    // This device at the active head with the share `secret` (its stored
    // form): saved::certified_at's errors, State "no share in this
    // material", "another device's share".
    Result<head::Head> own_head(crypto::ByteView secret) const;
    // Its key share alone; the rest is wiped.
    Result<KeyShare> share_of(crypto::ByteView secret) const;

    // The clock, in milliseconds and in whole seconds.
    std::uint64_t now_ms() const { return clock(); }
    std::uint64_t now_s() const { return clock() / 1000; }
    // Whether a durable write is outstanding.
    bool writing() const noexcept { return ledger.outstanding().has_value(); }
    // A change is in progress; a reconciliation with nothing left to
    // reconcile does not count.
    bool changing() const;
    // Whether the app is here.
    bool running() const noexcept { return !suspension.held(); }

    // References handed in at load.
    std::shared_ptr<const member::Identity> identity;
    Clock clock;
    std::shared_ptr<authority::Authority> authority;
    std::shared_ptr<Transport> transport;

    // The committed state and the active head.
    saved::SavedState saved;
    head::PublicHead head;
    head::GroupRecord record;
    Public public_;
    crypto::Bytes record_bytes;
    // The active head's public side as last loaded from public_, so that
    // each approval loads only its share (a cache: see saved::KnownHead).
    mutable saved::KnownHead known_head;
    PushState push_id;
    crypto::ByteArray<33> relay_key{};
    std::optional<notice::Notices> notices;

    // Work of the group protocol.
    std::optional<crypto::Bytes> fork_message;
    // The wake registration calls in flight, by call number.
    std::map<std::uint64_t, wakes::Call> pushes;
    std::deque<wakes::Call> push_queue;
    std::optional<KeyShare> share;
    std::vector<std::pair<Hash, crypto::Bytes>> held_rounds;
    std::map<Hash, std::uint64_t> ceremonies;
    std::map<Hash, std::uint64_t> ended_ceremonies;
    std::optional<saved::SavedState> pending_saved;
    std::unique_ptr<delivery::Bundle> bundle;
    changes::Activation activation;
    approver::Approver approver;
    std::map<Hash, requests::Row> requests;
    moves::Mover mover;
    std::map<member::KeyBytes, std::uint32_t> retiring;
    catchup::Syncer syncer;
    Search search;
    ConnectionState connection;
    catchup::Answerer answerer;
    pieces::Transfers transfers{false};
    std::vector<TransferMark> transfer_marks;
    pieces::AnswerMarks answer_marks;
    pieces::FencedAnswers fenced_answers;
    outbox::Outbox outbox;
    ledger::Ledger<Then> ledger;
    std::deque<Input> inputs;
    std::optional<Error> setup_error;
    std::map<member::KeyBytes, std::uint8_t> name_marks;
    setups::Adding adding;
    std::map<member::KeyBytes, std::uint64_t> last_heard;
    std::vector<Output> outputs;
    std::set<std::uint64_t> shown_asks;
    std::optional<screen::Screen> screen;
    std::optional<device::progress::Progress> progress;
    suspension::Suspension<Next> suspension;

    // Plain fields; times in seconds.
    std::uint64_t share_until = 0;
    std::uint64_t push_at = 0;
    std::uint64_t fork_at = 0;
    std::uint64_t join_at = 0;
    std::uint64_t join_number = 0;
    std::uint64_t move_at = 0;
    bool held_back = false;
    bool search_warning = false;
    bool sync_wanted = false;
    std::optional<std::pair<HeadId, std::uint32_t>> move_attempts;
    std::uint32_t answer_tries = 0;
    std::optional<crypto::ByteArray<16>> answer_mark;
    std::pair<bool, bool> answer_flags{false, false};
    std::uint64_t search_at = 0;
    bool search_again = false;
    // Filled by the read-only live_at.
    mutable std::optional<LiveCache> live_cache;
    std::optional<std::uint64_t> catching_up_since;
    std::uint64_t next_query = 0;
    std::uint64_t next_setup_id = 0;
    std::uint64_t call_number = 0;
    // The change in progress, its checkpoint loaded back, what the panel
    // shows of it, the last change that stopped after this device approved
    // it (until the person tries again), the changes the person declined,
    // and the changes that ended here at this head (never started again).
    std::optional<changes::Change> change;
    std::optional<changes::Committed> committed;
    std::optional<change::Approval> change_approval;
    std::optional<change::Approval> change_failure;
    std::set<Hash> declined_changes;
    std::deque<Hash> ended_changes;

private:
    // Opens the setup channel for a new attempt in this role.
    void start_setup(const crypto::ByteArray<16>& room, setups::Role role,
                     std::optional<crypto::Bytes> hello, std::uint64_t hello_until,
                     setups::ShowOnConnect code);
    // The host took a frame, or the person confirmed: the next steps.
    Result<void> host_moved();
    // A refused add ends the replacement it was for.
    void drop_replacement();

    Device(saved::SavedState saved, head::PublicHead head, head::GroupRecord record,
           Public public_, crypto::Bytes record_bytes);

    // The continuation's own step.
    Result<void> step(Next& next);
    // A landed commit brings the change to the commitment's certificate.
    void to_certificate();
    // A save the change asked for landed with this version.
    void change_saved(std::uint64_t version);
    // What every continuation ends with.
    Result<void> tail();
    // Moves to the newest head, whose material waits in the activation.
    Result<void> activate_head();
    // Handles one frame now; its errors are dropped.
    void take_frame(crypto::ByteView frame);
    // A whole group message, dispatched by its kind.
    Result<void> envelope(crypto::ByteView message, bool in_pieces);
    // A piece of a long message, or its manifest.
    Result<void> take_piece(crypto::ByteView frame, std::uint64_t now);
    // Another member's catch-up request.
    Result<void> take_sync(crypto::ByteView frame, std::uint64_t now);
    // What the approver made of a message.
    Result<void> approver_outcomes(approver::Events events);
    // Resumes the continuation of an answered ask.
    Result<void> take_secret(std::uint64_t id, crypto::SecretBytes secret);
    // The asks of a change: this device's share (or the group password)
    // for the running change, its recovery secret for the newest head's
    // package, the commitment's checkpoint.
    Result<void> change_secret(const ledger::Ask& ask, crypto::SecretBytes secret, bool password);
    Result<void> recovery_update(const ledger::Ask& ask, crypto::SecretBytes secret);
    Result<void> change_checkpoint(const ledger::Ask& ask, crypto::SecretBytes secret);
    // The person declined a change's share (the change is dropped and
    // remembered) or its password (whatever change runs stops).
    void declined_change(const Hash& subject, bool password);
    // Change messages (kind 9) and reconcile messages (kind 11).
    Result<void> take_change(const protocol::Checked& message);
    Result<void> take_reconcile(crypto::ByteView message);
    // Gives the reconciler the message once it stands on the saved state.
    Result<void> to_reconciler(crypto::ByteView message);
    // The timers' change work: the attempt's limits, the commitment and
    // its reconciliation, and the key material of the newest head.
    void change_limits(std::uint64_t now);
    void commitment_step(std::uint64_t now);
    void material_upkeep();
    void activate_newest();
    // The share for an item-read approval.
    Result<void> request_share(const ledger::Ask& ask, crypto::SecretBytes secret);
    // The person declined an item-read approval.
    void decline_request(const Hash& digest);
    // Joins the live room when it is due.
    void join_room(std::uint64_t now);
    // A finished move another member sent (kind 16).
    Result<void> take_moved(const protocol::Checked& message);
    // Begins a move of the group out of its live room when one is due.
    void begin_move(std::uint64_t now);
    // Whether the group still has to leave its live room for the active
    // head's, with no usable move held.
    bool move_needed() const;
    // The progress of a device this one adds (its admission, the change
    // that adds it, its delivery), else of a change this device
    // contributes to.
    std::optional<device::progress::Progress> contributing() const;
    // The catching-up progress; it keeps the answer attempt marks.
    std::optional<device::progress::Progress> catching_up();
    // The moving progress.
    std::optional<device::progress::Progress> moving(
        const std::set<member::KeyBytes>& not_updated) const;
    // Publishes the progress when it differs from the last.
    void publish_progress(const std::set<member::KeyBytes>& not_updated);
    // The share is dropped and the running attempt retired.
    void drop_share();
    // Kinds 12, 13 and 17 of the group.
    Result<void> take_notice(crypto::ByteView message, bool checked);
    Result<void> take_answer(crypto::ByteView message);
    Result<void> take_fork(crypto::ByteView message);
    // Another head was seen: a sync now, or soon when one just went.
    Result<void> catch_up();
    // Commits a verdict that moved the active head.
    Result<void> adopt(saved::Membership membership, std::optional<delivery::Bundle> kept,
                       Next next);
    // The timers' work on an open connection.
    void connected_work(std::uint64_t now);
    // The fork notice, once a minute while the group is forked.
    Result<void> send_fork_notice(std::uint64_t now);
    // Starts a room search when one is due.
    void start_search(std::uint64_t now);
    // Plans the wake registrations when they are due.
    void plan_wakes(std::uint64_t now);
    // This device at the active head, without its share.
    approver::HeadView own_view() const { return {head, identity->public_key()}; }
    // Takes the held inputs, oldest first, while no write is outstanding.
    void take_inputs();
    // Drops held secrets whose ask is no longer parked.
    void prune_inputs();
};

}  // namespace relvo_core::device::runtime
