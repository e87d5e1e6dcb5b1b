#include "brevant_app/panel/panel_model.hpp"
#include "brevant_app/setup/setup_model.hpp"
#include "menu/menu_panel.hpp"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>
#include <utility>

#include "theme/components.hpp"

namespace brevant::menu {

namespace {

constexpr int kMargin = 14;
constexpr int kSpacing = 10;

// The 1-point rule across the panel.
class Hairline final : public QWidget {
public:
    explicit Hairline(QWidget* parent) : QWidget(parent) {
        setFixedHeight(static_cast<int>(model::MenuPanel::hairline));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), theme::palette().rule); }
};

}  // namespace

MenuPanel::MenuPanel(brevant_app::setup::SetupModel& model, brevant_app::pages::Windows& windows,
                     brevant_app::pages::Clipboard& clipboard, brevant_app::keys::Authenticator& authenticator,
                     std::function<void()> quit, QWidget* parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint),
      model_(model, windows, clipboard, authenticator, std::move(quit)),
      column_(new QVBoxLayout(this)),
      header_(new QWidget(this)),
      status_(new theme::PlainLabel({}, model::MenuPanel::status_type, theme::palette().graphite, this)),
      rows_box_(new QWidget(this)),
      gate_(new frame::InputGate(*this)) {
    setPalette(theme::light_palette());
    setAutoFillBackground(true);
    setAccessibleName("Brevant");
    setFixedWidth(model::MenuPanel::width);
    column_->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    column_->setSpacing(kSpacing);
    column_->setSizeConstraint(QLayout::SetFixedSize);

    auto* header = new QHBoxLayout(header_);
    header->setContentsMargins(0, 0, 0, 0);
    header->addWidget(new theme::Wordmark(model::MenuPanel::wordmark_size, header_), 0, Qt::AlignVCenter);
    header->addStretch(1);
    column_->addWidget(header_);
    status_->wrap();
    status_->setFixedWidth(model::MenuPanel::width - 2 * kMargin);
    column_->addWidget(status_);
    column_->addWidget(new Hairline(this));
    auto* rows = new QVBoxLayout(rows_box_);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(static_cast<int>(model::MenuPanel::row_spacing));
    rows_box_->setFixedWidth(model::MenuPanel::width - 2 * kMargin);
    column_->addWidget(rows_box_);

    // The models tell of every change; the panel is redrawn once after a
    // burst of them, never while one of its own rows is running.
    const QPointer<MenuPanel> self(this);
    const auto later = [self] {
        if (self) QMetaObject::invokeMethod(self.data(), [self] { if (self) self->refresh(); }, Qt::QueuedConnection);
    };
    model.observe(later);
    model.panel().observe([later](brevant_app::panel::PanelModel::Field) { later(); });
    refresh();
}

void MenuPanel::refresh() {
    auto contents = model_.contents();
    const QWidget* focused = focusWidget();
    std::optional<model::RowKind> focus_kind;
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i] == focused) focus_kind = kinds_[i].first;

    if (tag_ == nullptr || tag_->kind() != contents.tag) {
        delete tag_;
        tag_ = new theme::Tag(contents.tag, header_);
        static_cast<QHBoxLayout*>(header_->layout())->addWidget(tag_, 0, Qt::AlignVCenter);
        if (isVisible()) tag_->show();
    }
    status_->set_text(brevant_app::text::shown(contents.status_line));

    auto* layout = static_cast<QVBoxLayout*>(rows_box_->layout());
    // Old rows go once control is back in the event loop: one of them may
    // be the row whose click brought us here.
    for (auto* row : rows_) {
        row->hide();
        layout->removeWidget(row);
        row->deleteLater();
    }
    rows_.clear();
    const auto kinds_before = std::exchange(kinds_, {});
    if (note_ != nullptr) {
        layout->removeWidget(note_);
        note_->deleteLater();
        note_ = nullptr;
    }
    const QPointer<MenuPanel> self(this);
    for (std::size_t i = 0; i < contents.rows.size(); ++i) {
        auto row = std::move(contents.rows[i]);
        // Rows that open a window or quit leave the panel; the others
        // change what it shows.
        const auto kind = contents.kinds[i];
        const bool closes =
            kind == model::RowKind::devices || kind == model::RowKind::setup || kind == model::RowKind::quit;
        row.action = [self, inner = std::move(row.action), closes] {
            inner();
            if (!self) return;
            if (closes) self->close();
            QMetaObject::invokeMethod(self.data(), [self] { if (self) self->refresh(); }, Qt::QueuedConnection);
        };
        kinds_.emplace_back(kind, row.enabled);
        auto* widget = new MenuRow(std::move(row), rows_box_);
        layout->addWidget(widget);
        // Shown now, so that it can take the focus at once.
        if (isVisible()) widget->show();
        rows_.push_back(widget);
        if (contents.note && i == contents.note_after) {
            note_ = new theme::PlainLabel(brevant_app::text::shown(*contents.note),
                                          model::MenuPanel::note_type, theme::palette().muted,
                                          rows_box_);
            note_->wrap();
            if (isVisible()) note_->show();
            // Lined up with the rows' text.
            note_->setContentsMargins(MenuRow::padding_x, 0, MenuRow::padding_x, 0);
            layout->addWidget(note_);
        }
    }
    if (isVisible()) {
        // The focus stays with what its row does, wherever the row now is.
        MenuRow* keep = nullptr;
        for (std::size_t i = 0; i < rows_.size(); ++i)
            if (focus_kind == kinds_[i].first && rows_[i]->isEnabled()) keep = rows_[i];
        if (keep != nullptr)
            keep->setFocus(Qt::OtherFocusReason);
        else
            move_focus(0);
        // Rows came, went or changed: a key meant for what was there waits.
        if (kinds_ != kinds_before) gate_->shut();
    }
    adjustSize();
}

MenuRow* MenuPanel::row(const QString& title) const {
    for (auto* row : rows_)
        if (row->text() == title) return row;
    return nullptr;
}

void MenuPanel::pop_up(const QRect& icon, const QPoint& pointer) {
    adjustSize();
    QPoint at = icon.isValid() && !icon.isEmpty() ? QPoint(icon.left(), icon.bottom() + 1) : pointer;
    const QScreen* screen = QGuiApplication::screenAt(at);
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen != nullptr) {
        const QRect area = screen->availableGeometry();
        // An icon at the screen's foot opens the panel above it.
        if (icon.isValid() && !icon.isEmpty() && at.y() + height() > area.bottom() + 1)
            at.setY(icon.top() - height());
        at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - width())));
        at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - height())));
    }
    move(at);
    show();
    raise();
    activateWindow();
    // Brought forward by a press on the icon.
    gate_->choose();
}

void MenuPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_.appeared();
    refresh();
    move_focus(0);
}

void MenuPanel::move_focus(int step) {
    std::vector<MenuRow*> enabled;
    for (auto* row : rows_)
        if (row->isEnabled()) enabled.push_back(row);
    if (enabled.empty()) return;
    const auto at = std::find(enabled.begin(), enabled.end(), focusWidget());
    std::size_t next = 0;
    if (at != enabled.end() && step != 0) {
        const auto i = static_cast<long>(at - enabled.begin()) + step;
        next = static_cast<std::size_t>(std::clamp<long>(i, 0, static_cast<long>(enabled.size()) - 1));
    }
    enabled[next]->setFocus(Qt::TabFocusReason);
}

void MenuPanel::keyPressEvent(QKeyEvent* event) {
    // A key held down acts once, as on the pages: its repeats (X starts
    // them within a second) only move the focus. A held Return would
    // otherwise act again in whatever its first press opened.
    if (event->isAutoRepeat() && event->key() != Qt::Key_Up && event->key() != Qt::Key_Down) return;
    if (event->key() == Qt::Key_Q && (event->modifiers() & Qt::ControlModifier)) {
        model_.choose(model::RowKind::quit);
        return;
    }
    switch (event->key()) {
        case Qt::Key_Escape:
            close();
            return;
        case Qt::Key_Up:
            move_focus(-1);
            return;
        case Qt::Key_Down:
            move_focus(1);
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            if (auto* row = dynamic_cast<MenuRow*>(focusWidget()); row != nullptr && row->isEnabled()) row->click();
            return;
        default:
            QWidget::keyPressEvent(event);
    }
}

void MenuPanel::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), theme::palette().paper); }

}  // namespace brevant::menu
