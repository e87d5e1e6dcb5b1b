/*
 * Draws the failure page from what page_model_ says: the words, a command line, a details box, a
 * leading link and the main button. The page is put together in the FailurePage constructor, and
 * show_command() can add the command line later, after the leading action for a helper that didn't
 * start. DetailsBox paints its own card and rule beneath its child widgets and takes its button
 * label from details_.
 */
#include "failure/failure.hpp"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

namespace brevant::failure {

namespace tm = brevant_app::pages::theme;

// DetailsBox

DetailsBox::DetailsBox(model::Details details, QWidget* parent)
    : QWidget(parent),
      details_(std::move(details)),
      copy_(new theme::TextButton(theme::qtext(details_.button_label()),
                                  model::Details::button_type, theme::palette().ink)),
      text_(new theme::PlainLabel({}, model::Details::text_type, theme::palette().muted)) {
    text_->set_text(details_.shown());
    setMaximumWidth(static_cast<int>(model::Details::max_width));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* column = new QVBoxLayout(this);
    const int b = static_cast<int>(model::Details::border);
    column->setContentsMargins(b, 0, b, 0);
    column->setSpacing(0);

    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(12, 8, 12, 8);
    row->addWidget(new theme::SectionLabel(model::Details::heading), 0, Qt::AlignVCenter);
    row->addStretch(1);
    row->addWidget(copy_, 0, Qt::AlignVCenter);
    // press() comes first because the label is read again from the state it leaves; the new label
    // may differ in width, hence updateGeometry().
    QObject::connect(copy_, &QAbstractButton::clicked, this, [this] {
        details_.press();
        copy_->setText(theme::qtext(details_.button_label()));
        copy_->updateGeometry();
    });
    column->addWidget(header);
    // The rule under the header is painted in this gap.
    column->addSpacing(b);

    // At most six lines, the box's full width; the rest scrolls out of
    // sight rather than growing the page.
    text_->setWordWrap(true);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The height is measured from the label's own font. With 6 lines of 15.4 it is ceil(92.4) =
    // 93, plus 8 above and 8 below, so 109 at most.
    const QFontMetricsF metrics(text_->font());
    const int margin = 8;
    text_->setContentsMargins(12, margin, 12, margin);
    text_->setMaximumHeight(
        static_cast<int>(std::ceil(model::Details::max_lines * metrics.lineSpacing())) +
        2 * margin);
    text_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    column->addWidget(text_);
}

void DetailsBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const auto& colours = theme::palette();
    theme::paint_card(p, rect(), model::Details::corner, colours.rule);
    // The header has to stay the first item of the layout, since the rule is placed from it.
    // QRect::bottom() is the last row inside: a header 40 high at y 0 ends at 39, so the rule
    // starts at 40, in the gap left for it.
    const auto* header = layout()->itemAt(0)->widget();
    p.fillRect(QRect(0, header->geometry().bottom() + 1, width(),
                     static_cast<int>(model::Details::border)),
               colours.rule);
}

// FailurePage

FailurePage::FailurePage(brevant_app::setup::SetupModel& model,
                         brevant_app::setup::SetupFailure failure, std::function<void()> close,
                         model::Services services, QWidget* parent)
    : QWidget(parent), page_model_(model, std::move(failure), std::move(close), services) {
    const auto& words = page_model_.words();
    // content_ needs its layout before show_command() runs, because that inserts into it.
    content_ = new QWidget;
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 8, 0, 0);
    column->setSpacing(12);
    show_command();
    if (page_model_.has_details()) {
        details_ = new DetailsBox(page_model_.details());
        column->addWidget(details_);
    }

    const auto leading = page_model_.leading();
    // "Close" may take the window, and this page, with it: only "Open
    // Login Items" touches the page after its action.
    const bool login_items =
        page_model_.failure().kind == brevant_app::setup::SetupFailure::Kind::helperDidntStart;
    // For the helper's failure the command is asked for again after the action, because the model
    // may offer one only then.
    leading_ = new frame::QuietLink(theme::qtext(leading.title),
                                    [this, action = leading.action, login_items] {
                                        action();
                                        if (login_items) show_command();
                                    });
    const auto primary = page_model_.main_button();
    main_ = new frame::Primary(theme::qtext(primary.title), primary.enabled, primary.action);
    page_ =
        new frame::Page(new theme::Tag(tm::TagKind::Stopped), brevant_app::text::shown(words.title),
                        brevant_app::text::shown(words.text), content_, leading_, {main_});
    auto* whole = new QVBoxLayout(this);
    whole->setContentsMargins(0, 0, 0, 0);
    whole->addWidget(page_);
}

void FailurePage::show_command() {
    // Does nothing when a line is already there or the model has none, so it can be called again.
    // Index 0 below puts the line above the details box even when it comes later.
    if (command_ != nullptr) return;
    const auto line = page_model_.command_line();
    if (!line) return;
    command_ = new frame::CodeLine(brevant_app::text::shown(*line),
                                   [this] { page_model_.copy_command(); });
    static_cast<QVBoxLayout*>(content_->layout())->insertWidget(0, command_);
}

}  // namespace brevant::failure
