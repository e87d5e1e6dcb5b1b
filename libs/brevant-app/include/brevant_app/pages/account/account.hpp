// The second setup step: the person gives the helper a 1Password sign-in
// of its own. An account op already knows is offered and only its password
// asked for; else the person adds it with op (the step picks it up by
// itself) or types it in. The values go straight to the setup model, which
// sends them to the helper; nothing is kept here once they went.
//
// op's configuration is read again every 2 seconds, and any program of the
// person's can rewrite it. Once the person has seen the offered accounts,
// the page keeps them, and signs in with the one picked, until the person
// asks for op's accounts as they are now; meanwhile it says that they
// changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brevant_app/pages/theme/theme.hpp"
#include "brevant_app/setup/op_accounts.hpp"
#include "brevant_app/setup/setup_model.hpp"

namespace brevant_app::pages::account {

// 1Password's usual sign-in address, filled in at first.
inline constexpr std::string_view kDefaultAddress = "my.1password.com";

// The three pages of the step.
enum class Shown : std::uint8_t {
    offered,  // op knows an account: its password only
    choice,   // op knows none: add it with op, or type it in
    typed,    // the sign-in typed by hand
};

// The page's main button; the choice page has none.
struct MainButton {
    std::string title;
    bool enabled = false;
    bool operator==(const MainButton&) const = default;
};

// The step's words and measures.
struct Words {
    static constexpr std::string_view tag = "STEP 2 OF 3";
    static constexpr std::string_view cancel = "Cancel";
    static constexpr std::string_view sign_in = "Sign in";
    static constexpr std::string_view signing_in = "Signing in\u2026";

    static constexpr std::string_view offered_title = "Sign in to 1Password.";
    static constexpr std::string_view offered_text =
        "Brevant found the account you added to 1Password's command line tool. Type its password, "
        "and "
        "Brevant's helper signs in with it.";
    static constexpr std::string_view from_op = "FROM OP";
    static constexpr std::string_view badge = "op";
    static constexpr std::string_view password = "Password";
    static constexpr std::string_view different = "Different account? Type it in here";
    static constexpr std::string_view accounts_changed =
        "The accounts in 1Password's command line tool changed. This page still shows the ones you saw.";
    static constexpr std::string_view show_current = "Show the accounts op knows now";

    static constexpr std::string_view choice_title = "Add your 1Password account.";
    static constexpr std::string_view choice_text =
        "Brevant's helper needs its own sign-in. Add your account the way you'd add it anywhere, "
        "and "
        "Brevant only asks for your password.";
    static constexpr std::string_view cli_title = "With 1Password's CLI";
    static constexpr std::string_view cli_text =
        "Run this in Terminal, the normal way. Brevant picks the account up by itself.";
    static constexpr std::string_view cli_command = "op account add";
    static constexpr std::string_view watching = "Watching for the account";
    static constexpr std::string_view here_title = "Here, in Brevant";
    static constexpr std::string_view here_text =
        "Type your sign-in address, email, Secret Key, and password into Brevant.";
    static constexpr std::string_view type_it = "Type it in here";

    static constexpr std::string_view typed_title = "Your 1Password account.";
    static constexpr std::string_view typed_text =
        "Brevant's helper signs in with these, on a hidden account on this Mac. They go straight "
        "to the "
        "helper and aren't kept here.";
    static constexpr std::string_view address_label = "Sign-in address";
    static constexpr std::string_view email_label = "Email";
    static constexpr std::string_view secret_key_label = "Secret Key";
    static constexpr std::string_view secret_key_placeholder = "A3-\u2026";
    static constexpr std::string_view use_known = "Use the account op knows instead";

    static constexpr std::string_view rejected_password = "1Password didn't accept that password.";
    static constexpr std::string_view rejected_typed =
        "1Password didn't accept that. Check each one: your Secret Key is in your Emergency Kit, "
        "and in "
        "1Password under Settings \u203a Account.";
};

struct Measures {
    static constexpr double card_max_width = 520;
    static constexpr double cards_max_width = 560;
    static constexpr double corner = 8;
    static constexpr double border = 1;
    static constexpr double badge = 30;
    static constexpr double password_column = 90;
    static constexpr double label_column = 130;
    static constexpr double rows_max_width = 520;
    static constexpr double message_max_width = 520;
    static constexpr double waiting_size = 15;

    static constexpr theme::Type text_type{theme::Face::GeistRegular, 15, theme::TextStyle::Body,
                                           0};
    static constexpr theme::Type email_type{theme::Face::GeistRegular, 13,
                                            theme::TextStyle::Footnote, 0};
    static constexpr theme::Type card_text_type{theme::Face::GeistRegular, 14,
                                                theme::TextStyle::Body, 0};
    static constexpr theme::Type card_title_type{theme::Face::GeistSemiBold, 16,
                                                 theme::TextStyle::Body, 0};
    static constexpr theme::Type field_type{theme::Face::GeistMonoMedium, 14,
                                            theme::TextStyle::Body, 0};
    static constexpr theme::Type badge_type{theme::Face::GeistMonoMedium, 12,
                                            theme::TextStyle::Footnote, 0};
    static constexpr theme::Type from_op_type{theme::Face::GeistMonoMedium, 11,
                                              theme::TextStyle::Caption, 0};
};

// The step's state for as long as it is on screen: keep one while the flow
// moves between `account` and `addingAccount`. The Secret Key and the
// password are wiped whenever they are replaced, handed over or dropped.
class AccountStep {
public:
    // The model outlives the step.
    explicit AccountStep(setup::SetupModel& model);
    ~AccountStep();
    AccountStep(const AccountStep&) = delete;
    AccountStep& operator=(const AccountStep&) = delete;

    setup::SetupModel& model() const noexcept { return model_; }

    // Given by the window: busy while the helper tries the sign-in,
    // rejected while the flow's account state says the last one was
    // refused.
    bool busy() const noexcept { return busy_; }
    bool rejected() const noexcept { return rejected_; }
    void set_busy(bool busy) noexcept { busy_ = busy; }
    void set_rejected(bool rejected) noexcept { rejected_ = rejected; }
    // Both, as `flow` stands.
    void follow(const setup::SetupFlow& flow) noexcept;

    bool typing() const noexcept { return typing_; }
    void set_typing(bool typing) noexcept { typing_ = typing; }
    // The offered account's key: its address, a space, its email.
    const std::optional<std::string>& picked() const noexcept { return picked_; }
    // A click on an offered account's row.
    void pick(std::string key) { picked_ = std::move(key); }
    // The first offered account whose key is `picked`, if any.
    const setup::OPAccount* picked_account() const;
    // The accounts the page offers: op's accounts as they were when the
    // offered page last came to show them.
    const std::vector<setup::OPAccount>& accounts() const noexcept { return offered_; }
    // op's accounts are no longer those the offered page shows.
    bool accounts_changed() const noexcept { return changed_; }
    // "Show the accounts op knows now": the page takes op's accounts as
    // they are, and picks again.
    void show_current();

    const std::string& address() const noexcept { return address_; }
    const std::string& email() const noexcept { return email_; }
    const std::string& secret_key() const noexcept { return secret_key_; }
    const std::string& password() const noexcept { return password_; }
    void set_address(std::string_view address) { address_ = address; }
    void set_email(std::string_view email) { email_ = email; }
    // The old buffer is wiped first.
    void set_secret_key(std::string_view secret_key);
    void set_password(std::string_view password);

    // Which page shows.
    Shown shown() const;
    // Follows op's accounts, each time the step comes on screen and each
    // time they may have changed: while the offered page shows, a change
    // only marks them changed; otherwise the page takes them and picks
    // again (the pick stays while its account does; else the first is
    // picked, and a password typed for the one gone is emptied).
    void rechoose();
    // "Sign in", or Return in a password field.
    void submit();
    // None on the choice page.
    std::optional<MainButton> main_button() const;
    // The message under the sign-in fields, while refused and not busy.
    std::optional<std::string_view> rejected_text() const;
    // Whether "Use the account op knows instead" shows on the typed form.
    bool offers_known() const { return !model_.op_accounts().empty(); }

private:
    void take(const std::vector<setup::OPAccount>& accounts);

    setup::SetupModel& model_;
    bool busy_ = false;
    bool rejected_ = false;
    bool typing_ = false;
    std::optional<std::string> picked_;
    std::vector<setup::OPAccount> offered_;
    bool changed_ = false;
    std::string address_{kDefaultAddress};
    std::string email_;
    std::string secret_key_;
    std::string password_;
};

}  // namespace brevant_app::pages::account
