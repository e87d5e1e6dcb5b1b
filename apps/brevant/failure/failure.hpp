// The failure page as drawn: the stopped tag, the words of the failure's
// kind, the command line where one helps (or, after "Open Login Items" on
// a system without that pane, the command that starts the helper), the
// details box, and the one way forward.
#pragma once

#include <QAbstractButton>
#include <QWidget>
#include <functional>

#include "brevant_app/pages/failure/failure.hpp"
#include "brevant_app/setup/setup_model.hpp"
#include "frame/frame.hpp"

namespace brevant::failure {

namespace model = brevant_app::pages::failure;

// The details box: "DETAILS" and a plain "Copy" (then "Copied"), a rule,
// and the details in plain text, selectable, at most six lines.
class DetailsBox final : public QWidget {
public:
    explicit DetailsBox(model::Details details, QWidget* parent = nullptr);
    QAbstractButton& copy() const noexcept { return *copy_; }
    theme::PlainLabel& text() const noexcept { return *text_; }
    const model::Details& details() const noexcept { return details_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    model::Details details_;
    QAbstractButton* copy_;
    theme::PlainLabel* text_;
};

class FailurePage final : public QWidget {
public:
    // `close` closes the setup window. The model and the services outlive
    // the page.
    FailurePage(brevant_app::setup::SetupModel& model, brevant_app::setup::SetupFailure failure,
                std::function<void()> close, model::Services services, QWidget* parent = nullptr);

    const model::FailurePage& state() const noexcept { return page_model_; }
    frame::Page& page() const noexcept { return *page_; }
    frame::Primary& main_button() const noexcept { return *main_; }
    frame::QuietLink& leading() const noexcept { return *leading_; }
    // Null while the page has no command line or no details.
    frame::CodeLine* command() const noexcept { return command_; }
    DetailsBox* details() const noexcept { return details_; }

private:
    void show_command();

    model::FailurePage page_model_;
    frame::Page* page_ = nullptr;
    frame::Primary* main_ = nullptr;
    frame::QuietLink* leading_ = nullptr;
    QWidget* content_ = nullptr;
    frame::CodeLine* command_ = nullptr;
    DetailsBox* details_ = nullptr;
};

}  // namespace brevant::failure
