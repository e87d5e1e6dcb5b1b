// The hub of the app: one PanelModel lives for the whole run. It owns the
// app's connection to the helper's panel service, follows the group view
// the helper pushes connection by connection so that nothing stale acts,
// tells the helper whether the person is at this machine, drives the reads
// settled here, keeps the person's keep choices while a newcomer joins,
// asks the helper to pair once it holds this machine's arming key, and
// offers the windows one operation per command the helper understands.
//
// It also keeps the helper armed: it hands over the arming key, asks for
// the sealed secrets while the person is here, opens them with one
// confirmation and hands them back, and makes, re-keys and deletes arming
// keys as the arming machine decides. And it signs the person's approvals,
// emoji confirmations and local declines with the approval key.
//
// Everything here runs on the main loop. The connection reports on its own
// queue and each report is moved to the main loop with its connection
// number; work that waits on the person (opening, signing) runs in the
// background and comes back to the main loop, where it acts only while its
// connection number is still the current one.
//
// The model reads no outside bytes of its own: views and sealed frames come
// decoded by the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "brevant_app/arming/arming_machine.hpp"
#include "brevant_app/helper/panel_connection.hpp"
#include "brevant_app/keys/approval_key.hpp"
#include "brevant_app/keys/arming_key.hpp"
#include "brevant_app/keys/authenticator.hpp"
#include "brevant_app/keys/key_store.hpp"
#include "brevant_app/local/local_reads.hpp"
#include "brevant_app/loop/loop.hpp"
#include "brevant_app/panel/platform.hpp"
#include "brevant_app/presence/presence.hpp"
#include "brevant_app/view/group_view.hpp"
#include "crypto/bytes.hpp"

namespace brevant_app::panel {

using helper::PanelConnection;
using PairRequest = PanelConnection::PairRequest;
using view::GroupView;

// The texts the person reads.
inline constexpr std::string_view kKeyProblem =
    "Brevant couldn't make the key that keeps your Mac's part of your group safe. Quit Brevant and open it again.";
inline constexpr std::string_view kNewKeyProblem = "Brevant couldn't make a new key. It keeps the one it has.";
inline constexpr std::string_view kFingersChanged =
    "Touch ID didn't open it. If you added a finger since turning on Only fingers enrolled now, pair this Mac again.";
// The reason shown when the sealed secrets are opened.
inline constexpr std::string_view kOpeningReason = "keep your Mac ready while you're away";
// The helper takes a command (kinds 0x11 to 0x1B) only when its whole frame
// is at most this long, and ends the session otherwise.
inline constexpr std::size_t kCommandLimit = 4096;

// What the model stands on besides the helper. Each outlives the model.
struct Services {
    loop::Loop& loop;
    keys::KeyStore& key_store;
    keys::Authenticator& authenticator;
    presence::PresenceSource& presence;
    local::ReaderLauncher& launcher;
    Settings& settings;
    Termination& termination;
    // The machine's name for pairing; empty when it has none.
    std::function<std::string()> host_name = panel::host_name;
    // One line of the app's log.
    std::function<void(std::string_view)> log = panel::log_line;
};

class PanelModel : public std::enable_shared_from_this<PanelModel> {
public:
    // The stored values the windows read; a change of one tells every
    // observer which.
    enum class Field : std::uint8_t {
        view,
        not_our_helper,
        signing,
        problem,
        removing,
        pairing,
        request,
        arming,
        key_problem,
        strict,
        opening,
    };

    // The app makes one with no view; a model made with a view (a preview)
    // counts as started and never connects.
    static std::shared_ptr<PanelModel> create(Services services, std::unique_ptr<PanelConnection> connection,
                                              std::optional<GroupView> view = std::nullopt);

    PanelModel(const PanelModel&) = delete;
    PanelModel& operator=(const PanelModel&) = delete;

    // Called with the field that changed, on the main loop, until
    // unobserved with the id this returns. One added while the model
    // notifies hears from the next change on; one removed meanwhile (even
    // by itself) hears no more.
    std::uint64_t observe(std::function<void(Field)> observer);
    void unobserve(std::uint64_t id);
    std::size_t observers() const noexcept { return observers_.size(); }

    // Connects the model to the world; only the first call acts.
    void start();
    // One event of the connection with its number.
    void heard(PanelConnection::Heard heard, std::int64_t number);
    // Takes a view, or its absence, for a connection number.
    void apply(std::optional<GroupView> view, std::int64_t number);
    // Sends the pair frame when the pairing request asks for it.
    void pair_if_needed();
    void set_request(std::optional<local::LocalReads::Shown> request);
    // The setup flow's pairing request.
    void set_pairing(PairRequest pairing);
    // The person's keep choice while a newcomer joins.
    void set_removing(std::set<std::string> removing);
    // A pairing that ended leaves no problem behind.
    void clear_problem() { store(problem_, std::optional<std::string>(), Field::problem); }

    // A view with a group screen and at least one ask or a confirm.
    bool has_asks() const noexcept;

    // Commands. Each sends nothing when a hexadecimal text doesn't decode.
    void approve(const view::Ask& ask, crypto::ByteView signature);
    void confirm(const view::Confirm& confirm, crypto::ByteView signature);
    void decline_local(const view::LocalReadView& read, crypto::ByteView signature);
    // False, with nothing sent, when the frame would be longer than the
    // helper takes.
    bool choose();
    bool rename(std::string_view key, std::string_view name);
    // Asks the helper to show its pairing code again.
    void show_again();

    // Arming.
    void run_arming(const GroupView& view, std::int64_t number, bool here);
    void open_sealed(crypto::ByteView receipt, std::vector<std::pair<std::string, crypto::Bytes>> items,
                     std::int64_t number);
    // Signs `message` (hexadecimal) with the approval key after the person
    // confirms with `reason` shown, and hands the DER signature to `send`.
    // Only bytes the current state offers are signed: an ask's or the
    // confirm's `message` of the view that is exactly the approval message
    // of its receipt, or the `decline` of the shown local read that is
    // exactly the decline message of its receipt. Anything else is let be,
    // as a text that doesn't decode is. Once the state no longer offers
    // them (the ask left the helper's view), the confirmation is
    // withdrawn: its prompt goes and `send` is never called.
    void sign_and_send(std::string_view message, std::string_view reason,
                       std::function<void(crypto::Bytes signature)> send);
    void set_strict(bool strict);
    void retry_arming();
    void arm_now();

    const std::optional<GroupView>& view() const noexcept { return view_; }
    bool not_our_helper() const noexcept { return not_our_helper_; }
    bool signing() const noexcept { return signing_; }
    const std::optional<std::string>& problem() const noexcept { return problem_; }
    const std::set<std::string>& removing() const noexcept { return removing_; }
    PanelConnection& connection() noexcept { return *connection_; }
    bool started() const noexcept { return started_; }
    std::int64_t connection_number() const noexcept { return connection_number_; }
    const PairRequest& pairing() const noexcept { return pairing_; }
    presence::Presence& presence() noexcept { return *presence_; }
    std::int64_t presence_sent() const noexcept { return presence_sent_; }
    // Made on first use.
    local::LocalReads& reads();
    const std::optional<local::LocalReads::Shown>& request() const noexcept { return request_; }
    arming::ArmingMachine::State arming() const noexcept { return arming_; }
    const std::optional<std::string>& key_problem() const noexcept { return key_problem_; }
    bool strict() const noexcept { return strict_; }
    const std::optional<std::vector<keys::ArmingKey::Record>>& records() const noexcept { return records_; }
    const arming::ArmingMachine& arming_machine() const noexcept { return arming_machine_; }
    arming::ArmingMachine& arming_machine() noexcept { return arming_machine_; }
    bool opening() const noexcept { return opening_; }

private:
    PanelModel(Services services, std::unique_ptr<PanelConnection> connection, std::optional<GroupView> view);

    // Stores a value the windows read and tells them, unless it is equal.
    template <class T>
    void store(T& field, T value, Field which) {
        if (field == value) return;
        field = std::move(value);
        notify(which);
    }
    void notify(Field which);

    // Sends a command; false, with nothing sent, when its frame is longer
    // than the helper takes.
    bool send_command(PanelConnection::Kind kind, std::vector<crypto::Bytes> parts);
    void send_present(bool here);
    void load_keys();
    keys::ArmingMode wanted_mode();
    std::optional<crypto::Bytes> offered(std::string_view message) const;
    // Withdraws the signing under way when what it signs is no longer
    // offered.
    void withdraw_gone_signing();

    Services services_;
    std::uint64_t next_observer_ = 0;
    // Shared, so that a notification holds each one it calls without
    // copying it.
    std::map<std::uint64_t, std::shared_ptr<const std::function<void(Field)>>> observers_;

    std::optional<GroupView> view_;
    bool not_our_helper_ = false;
    bool signing_ = false;
    // The signing under way: its message, its reason and whether it was
    // withdrawn (shared with its completion).
    std::string signing_message_;
    std::string signing_reason_;
    std::shared_ptr<bool> signing_withdrawn_;
    std::optional<std::string> problem_;
    std::set<std::string> removing_;
    std::shared_ptr<PanelConnection> connection_;
    bool started_ = false;
    std::int64_t connection_number_ = 0;
    PairRequest pairing_;
    std::unique_ptr<presence::Presence> presence_;
    std::int64_t presence_sent_ = -1;
    std::shared_ptr<local::LocalReads> reads_;
    std::optional<local::LocalReads::Shown> request_;
    arming::ArmingMachine::State arming_ = arming::ArmingMachine::State::ready;
    std::optional<std::string> key_problem_;
    bool strict_ = false;
    std::optional<std::vector<keys::ArmingKey::Record>> records_;
    arming::ArmingMachine arming_machine_;
    bool opening_ = false;
};

}  // namespace brevant_app::panel
