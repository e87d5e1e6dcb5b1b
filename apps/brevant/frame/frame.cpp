/*
 * Holds the parts the setup pages share: a window with a sidebar and a page area, the arrangement
 * of a page, and small controls. Widgets are passed in as raw pointers and belong to the widget
 * whose layout they join; MacWindow deletes the old page or rows when new ones are set. Primary,
 * QuietLink and CodeLine keep a model beside the widget and send clicks to its press(), and the
 * first two also answer window-wide keys.
 */
#include "frame/frame.hpp"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <cmath>

namespace brevant::frame {

namespace tm = brevant_app::pages::theme;

namespace {

// takeAt() hands over the item but not the widget in it, so both are deleted, until it returns
// null for an empty layout. The deletion is immediate: a widget in the layout must not be in the
// middle of handling an event when this runs.
void clear_layout(QLayout* layout) {
    while (auto* item = layout->takeAt(0)) {
        if (auto* w = item->widget()) delete w;
        delete item;
    }
}

}  // namespace

QShortcut* page_key(QWidget& control, Qt::Key key, std::function<void()> action) {
    // The shortcut is a child of the control and ends with it, so the captured reference can't
    // outlive the control. The window context lets the key work wherever the focus is in the
    // window, and without auto-repeat a held key acts once.
    auto* shortcut = new QShortcut(QKeySequence(key), &control);
    shortcut->setContext(Qt::WindowShortcut);
    shortcut->setAutoRepeat(false);
    QObject::connect(shortcut, &QShortcut::activated, &control, [&control, action = std::move(action)] {
        // A page that is hidden but not yet deleted must not answer the key in place of the one in
        // view.
        if (!control.isVisible()) return;
        action();
    });
    return shortcut;
}

// Page

Page::Page(QWidget* tag, const brevant_app::text::Shown& title,
           const brevant_app::text::Shown& text, QWidget* content, QWidget* leading,
           std::vector<QWidget*> actions, QWidget* parent)
    : QWidget(parent),
      title_(new theme::PlainLabel(title, tm::Display{model::Page::title_size}.type(), QColor(),
                                   this)),
      text_(new theme::PlainLabel(text, model::Page::text_type, theme::palette().graphite, this)),
      bottom_(new QWidget(this)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(static_cast<int>(model::Page::spacing));
    if (tag != nullptr) column->addWidget(tag, 0, Qt::AlignLeft);
    theme::apply_display(*title_, model::Page::title_size);
    column->addWidget(title_);
    text_->wrap();
    text_->setMaximumWidth(static_cast<int>(model::Page::text_max_width));
    column->addWidget(text_);
    if (content != nullptr) column->addWidget(content);
    column->addStretch(1);
    // The layout puts its own spacing once between what is above and the bottom row, so that much
    // is taken off here. With a gap of 24 and a spacing of 14, 10 is added, and the stretch can
    // only make the gap larger.
    column->addSpacing(static_cast<int>(model::Page::min_gap) - column->spacing());

    auto* row = new QHBoxLayout(bottom_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(static_cast<int>(model::Page::bottom_row_spacing));
    bottom_->setMinimumHeight(static_cast<int>(model::Page::bottom_row_min_height));
    if (leading != nullptr) row->addWidget(leading, 0, Qt::AlignVCenter);
    row->addStretch(1);
    for (auto* action : actions)
        if (action != nullptr) row->addWidget(action, 0, Qt::AlignVCenter);
    column->addWidget(bottom_);
}

// MacWindow

MacWindow::MacWindow(std::string_view section, const brevant_app::text::Shown& foot,
                     std::vector<QWidget*> rows, QWidget* page, QWidget* parent)
    : QWidget(parent),
      caption_(new theme::PlainLabel(
          brevant_app::text::shown(model::MacWindow::caption(std::string(section))),
          model::MacWindow::caption_type, theme::palette().muted)),
      foot_(new theme::PlainLabel(foot, model::MacWindow::foot_type, theme::palette().muted)),
      rows_box_(new QWidget),
      page_box_(new QWidget) {
    setFixedSize(model::MacWindow::width, model::MacWindow::height);
    setPalette(theme::light_palette());
    setAutoFillBackground(false);

    auto* sidebar = new QWidget;
    sidebar->setFixedWidth(model::MacWindow::sidebar_width);
    auto* side = new QVBoxLayout(sidebar);
    const int m = model::MacWindow::sidebar_margin;
    side->setContentsMargins(m, m, m, m);
    side->setSpacing(model::MacWindow::sidebar_spacing);
    auto* mark = new QWidget;
    auto* mark_column = new QVBoxLayout(mark);
    mark_column->setContentsMargins(0, 0, 0, 0);
    mark_column->setSpacing(2);
    mark_column->addWidget(new theme::Wordmark(model::MacWindow::wordmark_size), 0, Qt::AlignLeft);
    mark_column->addWidget(caption_, 0, Qt::AlignLeft);
    side->addWidget(mark);
    auto* rows_column = new QVBoxLayout(rows_box_);
    rows_column->setContentsMargins(0, 0, 0, 0);
    rows_column->setSpacing(model::MacWindow::rows_spacing);
    side->addWidget(rows_box_);
    side->addStretch(1);
    foot_->wrap();
    side->addWidget(foot_);

    auto* page_column = new QVBoxLayout(page_box_);
    page_column->setContentsMargins(model::MacWindow::page_side, model::MacWindow::page_top,
                                    model::MacWindow::page_side, model::MacWindow::page_bottom);
    page_column->setSpacing(0);

    auto* whole = new QHBoxLayout(this);
    whole->setContentsMargins(0, 0, 0, 0);
    whole->setSpacing(0);
    whole->addWidget(sidebar);
    // The rule line is painted in this gap.
    whole->addSpacing(model::MacWindow::rule);
    whole->addWidget(page_box_, 1);

    // These come last, because both calls work on the layouts given to rows_box_ and page_box_
    // above.
    set_rows(std::move(rows));
    set_page(page);
}

void MacWindow::set_page(QWidget* page) {
    // The old page is deleted before the new one is added, so page must not be the one in view.
    // Null leaves the area empty.
    clear_layout(page_box_->layout());
    page_ = page;
    if (page != nullptr) page_box_->layout()->addWidget(page);
}

void MacWindow::set_rows(std::vector<QWidget*> rows) {
    clear_layout(rows_box_->layout());
    for (auto* row : rows)
        if (row != nullptr) rows_box_->layout()->addWidget(row);
}

void MacWindow::set_foot(const brevant_app::text::Shown& foot) {
    foot_->set_text(foot);
}

void MacWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const auto& colours = theme::palette();
    // The order matters: paper goes over everything, then the sidebar and the rule on top. The
    // rule is drawn at the sidebar's fixed width, which is where the layout leaves its gap.
    p.fillRect(rect(), colours.paper);
    p.fillRect(QRect(0, 0, model::MacWindow::sidebar_width, height()), colours.card);
    p.fillRect(QRect(model::MacWindow::sidebar_width, 0, model::MacWindow::rule, height()),
               colours.rule);
}

// StepTag

StepTag::StepTag(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
    setFont(theme::font(model::StepTag::type));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(text);
}

QSize StepTag::sizeHint() const {
    const QFontMetricsF m(font());
    // Rounded up so that the text isn't cut: 41.3 of text with 8 on either side is 57.3 and
    // becomes 58.
    return {static_cast<int>(std::ceil(m.horizontalAdvance(text_) + 2 * model::StepTag::padding_x)),
            static_cast<int>(std::ceil(m.height() + 2 * model::StepTag::padding_y))};
}

void StepTag::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double b = model::StepTag::border;
    // A pen is centred on its path, so the outline is drawn in by half the border: a border of 1
    // gives 0.5 on each side, and the stroke ends at the widget's edge. The radius of half the
    // height makes round ends.
    const QRectF r = QRectF(rect()).adjusted(b / 2, b / 2, -b / 2, -b / 2);
    p.setPen(QPen(theme::palette().ink, b));
    QPainterPath capsule;
    capsule.addRoundedRect(r, r.height() / 2, r.height() / 2);
    p.drawPath(capsule);
    p.setPen(palette().color(QPalette::WindowText));
    p.setFont(font());
    p.drawText(QRectF(rect()), Qt::AlignCenter, text_);
}

// Primary

Primary::Primary(const QString& title, bool enabled, std::function<void()> action, QWidget* parent)
    : theme::CompactButton(title, true, parent),
      model_{title.toStdString(), enabled, std::move(action)} {
    setEnabled(enabled);
    QObject::connect(this, &QAbstractButton::clicked, this, [this] { model_.press(); });
    // Return and the keypad's Enter are separate keys to Qt, so each gets a shortcut. These press
    // the model without going through the button's click.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) page_key(*this, key, [this] { model_.press(); });
}

void Primary::set_enabled(bool enabled) {
    // The widget and the model each have an enabled flag, and key presses reach the model
    // directly, so both must be set together; a plain setEnabled() would leave them apart.
    model_.enabled = enabled;
    setEnabled(enabled);
    update();
}

double Primary::dimmed() const {
    return model_.opacity();
}

// QuietLink

QuietLink::QuietLink(const QString& title, std::function<void()> action, QWidget* parent)
    : theme::TextButton(title, model::QuietLink::type, theme::palette().muted, parent),
      model_{title.toStdString(), std::move(action)} {
    QObject::connect(this, &QAbstractButton::clicked, this, [this] { model_.press(); });
    page_key(*this, Qt::Key_Escape, [this] { model_.press(); });
}

// CodeLine

CodeLine::CodeLine(const brevant_app::text::Shown& text, std::function<void()> copy,
                   QWidget* parent)
    : QWidget(parent),
      model_(std::string(text.utf8()), std::move(copy)),
      text_(new theme::PlainLabel(text, model::CodeLine::text_type, theme::palette().paper, this)) {
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text_->setWordWrap(false);
    text_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(
        static_cast<int>(model::CodeLine::padding_x), static_cast<int>(model::CodeLine::padding_y),
        static_cast<int>(model::CodeLine::padding_x), static_cast<int>(model::CodeLine::padding_y));
    row->setSpacing(static_cast<int>(model::CodeLine::spacing));
    row->addWidget(text_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    if (model_.has_button()) {
        auto* button =
            new theme::TextButton(theme::qtext(model_.button_label()), model::CodeLine::button_type,
                                  theme::palette().accent, this);
        QObject::connect(button, &QAbstractButton::clicked, this, [this, button] {
            // The label is read after press(), which may have changed it, and a new width calls
            // for updateGeometry().
            model_.press();
            button->setText(theme::qtext(model_.button_label()));
            button->updateGeometry();
        });
        button_ = button;
        row->addWidget(button, 0, Qt::AlignVCenter);
    }
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void CodeLine::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(theme::palette().ink);
    p.drawRoundedRect(QRectF(rect()), model::CodeLine::corner, model::CodeLine::corner);
}

}  // namespace brevant::frame
