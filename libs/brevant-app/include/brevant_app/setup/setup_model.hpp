// Setup: from nothing installed to paired, with this machine's approvals
// on. One attempt runs the helper's installer with administrator rights,
// waits until the helper runs, becomes the installed app if it isn't,
// proves the setup token on the setup socket, signs the helper in to one
// 1Password account when it has none, files the approval key, then hands
// pairing to the panel model and follows the helper's stage to its end.
//
// The model lives on the main loop. The slow work (the installer, the
// setup socket, the status query, reading op's configuration) runs in the
// background and comes back to the loop, where it acts only while the flow
// still carries the attempt (and the link) that started it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brevant_app/helper/sockets.hpp"
#include "brevant_app/loop/loop.hpp"
#include "brevant_app/panel/panel_model.hpp"
#include "brevant_app/process/process.hpp"
#include "brevant_app/setup/exchange.hpp"
#include "brevant_app/setup/flow.hpp"
#include "brevant_app/setup/handover.hpp"
#include "brevant_app/setup/install.hpp"
#include "brevant_app/setup/login_items.hpp"
#include "brevant_app/setup/op_accounts.hpp"
#include "brevant_app/view/group_view.hpp"

namespace brevant_app::setup {

// What setup stands on besides the panel model. Each outlives the model.
struct SetupServices {
    loop::Loop& loop;
    LoginItems& login_items;
    AppHandover& handover;
    // The approval key made afresh (its public key), or why it couldn't be.
    ApprovalKeySource approval_key;
    // The loop's clock, in milliseconds.
    std::function<std::int64_t()> now;
    // The installer's run; blocks, so it runs in the background.
    std::function<InstallResult()> install = [] { return setup::install(); };
    std::function<bool()> is_installed_app = [] { return process::is_installed_app(); };
    // A session on the setup socket, opened with the hello.
    std::function<std::expected<helper::SetupSession, helper::HelperSocket::Failure>(crypto::ByteView token)> connect =
        [](crypto::ByteView token) { return helper::SetupSession::create(token); };
    std::function<helper::HelperStatus()> status = [] { return helper::HelperStatus::query(); };
    std::function<std::vector<OPAccount>()> accounts = [] { return OPAccounts::load(); };
    std::function<bool()> socket_present = [] { return setup_socket_present(); };
};

class SetupModel : public std::enable_shared_from_this<SetupModel> {
public:
    // What the setup window shows.
    struct Page {
        enum class Kind : std::uint8_t {
            welcome,
            installing,
            needsOP,
            background,
            account,
            addingAccount,
            connecting,
            pairing,
            done,
            approvalsOn,
            failure,
        };
        Kind kind = Kind::welcome;
        // For `failure`.
        std::optional<SetupFailure> failure;
        bool operator==(const Page&) const = default;
    };

    // The touch-ID reason shown when the emoji match is confirmed.
    static constexpr std::string_view kConfirmReason = "confirm the emoji match";

    // Asks the helper's status once. With `resumed`, an attempt handed over
    // by the copy that ran the installer goes on at once, from `opening`,
    // or ends at once in the failure it carries.
    static std::shared_ptr<SetupModel> create(SetupServices services, std::shared_ptr<panel::PanelModel> panel,
                                              std::optional<Resume> resumed = std::nullopt);

    SetupModel(const SetupModel&) = delete;
    SetupModel& operator=(const SetupModel&) = delete;

    // Called on the loop whenever the flow, the status or the accounts
    // changed, until unobserved (an observer may unobserve itself or
    // others while it runs).
    std::uint64_t observe(std::function<void()> observer);
    void unobserve(std::uint64_t id);

    const SetupFlow& flow() const noexcept { return flow_; }
    Page page() const;
    const helper::HelperStatus& status() const noexcept { return status_; }
    const std::vector<OPAccount>& op_accounts() const noexcept { return op_accounts_; }
    panel::PanelModel& panel() noexcept { return *panel_; }

    // Starts an attempt; only in welcome, needsOP, done, approvalsOn or
    // failed.
    void begin(bool key_only);
    // Back to welcome, whatever the flow.
    void cancel();
    // The account step's sign-in, only in `account`. The caller's Secret
    // Key and password are emptied and zeroed.
    void add_account(std::string_view address, std::string_view email, std::string& secret_key,
                     std::string& password);
    // The helper's pairing stage, whenever it changes.
    void follow(const std::optional<view::Stage>& stage);
    void emoji_differ();
    void confirm_emoji();
    void refresh_status();

private:
    SetupModel(SetupServices services, std::shared_ptr<panel::PanelModel> panel);

    void set_flow(decltype(SetupFlow::value) next);
    void fail(SetupFailure failure, int step);
    // Why the helper's pairing failed: its notice, or nothing.
    std::string failed_because() const;
    void notify();
    void installed(const Attempt& attempt, InstallResult result);
    // Becomes `opening` and connects, unless this process must first hand
    // the attempt over to the installed copy.
    void open(const Attempt& attempt, crypto::SecretArray<32> token);
    void connect(const Attempt& attempt, crypto::SecretArray<32> token);
    void exchange(const Attempt& attempt, const SetupLink& link,
                  std::function<SetupFlow::Outcome(helper::SetupSession&)> work);
    void apply(const Attempt& attempt, const SetupLink& link, SetupFlow::Outcome outcome);
    void poll_accounts(const Attempt& attempt);
    bool carries(const Attempt& attempt) const { return flow_.attempt() == attempt; }
    void send_panel(helper::PanelConnection::Kind kind);

    SetupServices services_;
    std::shared_ptr<panel::PanelModel> panel_;
    SetupFlow flow_;
    helper::HelperStatus status_;
    std::vector<OPAccount> op_accounts_;
    std::uint64_t next_observer_ = 0;
    std::map<std::uint64_t, std::function<void()>> observers_;
};

}  // namespace brevant_app::setup
