// The account step as drawn: the offered account's page, the choice page
// and the typed form, each a frame::Page, chosen and refreshed from the
// step's state whenever the setup model or a control changes it.
#pragma once

#include <QLineEdit>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "brevant_app/pages/account/account.hpp"
#include "brevant_app/pages/services.hpp"
#include "brevant_app/setup/setup_model.hpp"
#include "frame/frame.hpp"

namespace brevant::account {

namespace model = brevant_app::pages::account;

// An offered account's row: the "op" badge, the address over the email,
// and "FROM OP" (one account) or a drawn radio mark (two or more). A click
// picks it.
class AccountRow;

// The step. It follows the setup model by itself (busy while the flow is
// addingAccount, rejected from the flow's account state, op's accounts as
// they change) for as long as it lives. Keep one page while the flow moves
// between account and addingAccount: its typed values live in it.
class AccountStepPage final : public QWidget {
public:
    // The model and the clipboard outlive the page.
    AccountStepPage(brevant_app::setup::SetupModel& model, brevant_app::pages::Clipboard& clipboard,
                    QWidget* parent = nullptr);
    ~AccountStepPage() override;

    model::AccountStep& step() noexcept { return step_; }
    model::Shown shown() const noexcept { return shown_; }

    // The page in view and its parts; null where the page has none.
    frame::Page* page() const noexcept { return page_; }
    frame::Primary* main_button() const noexcept { return main_; }
    frame::QuietLink* cancel() const noexcept { return cancel_; }
    // The card of the offered account's page.
    QWidget* card() const noexcept { return card_; }
    // The typed form's content, disabled as a whole while busy.
    QWidget* form() const noexcept { return form_; }
    // The offered page's rows, in op's order.
    const std::vector<AccountRow*>& rows() const noexcept { return rows_; }
    theme::PlainLabel* rejected_message() const noexcept { return message_; }
    // "Different account? Type it in here", "Type it in here" or "Use the
    // account op knows instead", as the page has it.
    QAbstractButton* link() const noexcept { return link_; }
    // The typed form's fields; the offered page has only the password.
    QLineEdit* address_field() const noexcept { return address_; }
    QLineEdit* email_field() const noexcept { return email_; }
    QLineEdit* secret_key_field() const noexcept { return secret_key_; }
    QLineEdit* password_field() const noexcept { return password_; }
    // On the offered page, while op's accounts are no longer those it
    // shows: the words that say so and "Show the accounts op knows now".
    theme::PlainLabel* changed_message() const noexcept { return changed_; }
    QAbstractButton* show_current() const noexcept { return show_current_; }
    // The choice page's "op account add".
    frame::CodeLine* command() const noexcept { return command_; }

    // Reads the model's flow and accounts again and redraws what changed.
    void refresh();

private:
    void rebuild();
    void update_controls();
    void submit();
    // Each edit of `field` goes to the step through `set`.
    void bind(QLineEdit* field, void (model::AccountStep::*set)(std::string_view));
    QWidget* offered_content();
    QWidget* choice_content();
    QWidget* typed_content();
    QAbstractButton* make_link(std::string_view title, bool typing);
    // A link that does `act`, then redraws what changed.
    QAbstractButton* make_link(std::string_view title, std::function<void()> act);
    theme::PlainLabel* make_message();

    brevant_app::setup::SetupModel& model_;
    brevant_app::pages::Clipboard& clipboard_;
    model::AccountStep step_;
    std::uint64_t observer_ = 0;
    // What the drawn page was built from; a change rebuilds it.
    struct Shape {
        model::Shown shown = model::Shown::choice;
        std::optional<std::string> picked;
        std::vector<std::string> accounts;
        bool offers_known = false;
        bool operator==(const Shape&) const = default;
    };
    std::optional<Shape> shape_;
    model::Shown shown_ = model::Shown::choice;

    frame::Page* page_ = nullptr;
    frame::Primary* main_ = nullptr;
    frame::QuietLink* cancel_ = nullptr;
    QWidget* card_ = nullptr;
    QWidget* form_ = nullptr;
    std::vector<AccountRow*> rows_;
    theme::PlainLabel* message_ = nullptr;
    QAbstractButton* link_ = nullptr;
    theme::PlainLabel* changed_ = nullptr;
    QAbstractButton* show_current_ = nullptr;
    QLineEdit* address_ = nullptr;
    QLineEdit* email_ = nullptr;
    QLineEdit* secret_key_ = nullptr;
    QLineEdit* password_ = nullptr;
    frame::CodeLine* command_ = nullptr;
};

class AccountRow final : public QWidget {
public:
    AccountRow(const brevant_app::setup::OPAccount& account, bool radio, bool picked,
               std::function<void()> pick, QWidget* parent = nullptr);
    bool radio() const noexcept { return radio_; }
    bool picked() const noexcept { return picked_; }
    theme::PlainLabel& address() const noexcept { return *address_; }
    theme::PlainLabel& email() const noexcept { return *email_; }
    // "FROM OP"; null with a radio mark.
    theme::PlainLabel* from_op() const noexcept { return from_op_; }
    // Where the radio mark is drawn; empty without one.
    QRect mark_rect() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool radio_;
    bool picked_;
    std::function<void()> pick_;
    theme::PlainLabel* address_;
    theme::PlainLabel* email_;
    theme::PlainLabel* from_op_ = nullptr;
};

}  // namespace brevant::account
