/*
 * Shows the panel model's current request as a column of widgets, thrown away and rebuilt whole
 * instead of being updated in place. A change in the model reaches the observer set in the
 * constructor, which calls refresh(); that asks a RequestPanel for the words and the button's
 * action and lays them out. The same pass shuts the input gate when what is shown has changed. The
 * mouse handlers are apart from this and only move the window.
 */
#include "brevant_app/pages/request_window/request_panel.hpp"
#include "brevant_app/panel/panel_model.hpp"
#include "request_window/request_window.hpp"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "frame/frame.hpp"
#include "frame/input_gate.hpp"
#include "theme/components.hpp"
#include "theme/shortened.hpp"

namespace brevant::request_window {

namespace {

namespace model = brevant_app::pages::request_window;
namespace theme_model = brevant_app::pages::theme;

// The margin is cut to whole pixels before it is doubled, as the constructor does for the layout,
// so the column and its two margins add up to exactly the panel's width.
constexpr int kColumn = model::RequestPanel::width - 2 * static_cast<int>(model::RequestPanel::margin);

}  // namespace

// RequestWindow

RequestWindow::RequestWindow(brevant_app::panel::PanelModel& panel, std::string home, QWidget* parent)
    : QWidget(parent), panel_(panel), home_(std::move(home)), gate_(new frame::InputGate(*this)) {
    setPalette(theme::light_palette());
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    const int margin = static_cast<int>(model::RequestPanel::margin);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(0);
    // As big as the content asks, and no bigger or smaller.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    observer_ = panel.observe([this](brevant_app::panel::PanelModel::Field field) {
        using Field = brevant_app::panel::PanelModel::Field;
        if (field == Field::request || field == Field::view || field == Field::signing) refresh();
    });
    refresh();
}

// The observer holds `this` and the panel model outlives the window: left registered, it would
// call refresh() on a window that is gone.
RequestWindow::~RequestWindow() { panel_.unobserve(observer_); }

void RequestWindow::refresh() {
    auto* layout = static_cast<QVBoxLayout*>(this->layout());
    if (content_ != nullptr) {
        // Out of the layout and hidden at once, since deleteLater() leaves it a child of the
        // window until the event loop turns: until then it would still count in the window's size
        // and show beside the new content.
        layout->removeWidget(content_);
        content_->hide();
        // A button of the old content may be what brought us here.
        content_->deleteLater();
    }
    content_ = new QWidget(this);
    content_->setFixedWidth(kColumn);
    // Cleared before anything is built: the tag, the reveals sentence and the button aren't made
    // for every read, and with no request none of the parts is, so a pointer left over would name
    // a widget about to be deleted.
    tag_ = nullptr;
    title_ = text_ = nullptr;
    program_ = folder_ = item_ = nullptr;
    reveals_ = nullptr;
    decline_ = nullptr;
    layout->addWidget(content_);

    const auto& request = panel_.request();
    // A read going from {"r1", false} to {"r1", true} shuts the gate, and so does its removal. A
    // refresh that finds {"r1", false} again, say after a signing change, leaves the gate as it
    // was, so a rebuild alone doesn't hold the person up.
    std::optional<std::pair<std::string, bool>> showing;
    if (request) showing.emplace(request->read.receipt, request->over);
    if (showing != showing_) {
        showing_ = std::move(showing);
        gate_->shut();
    }
    if (!request) {
        // The layout sizes the window to its content, so an empty one shrinks it to its margins at
        // the usual width.
        content_->setFixedHeight(0);
        return;
    }
    const model::RequestPanel panel(panel_, *request, home_);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->addWidget(new theme::Wordmark(model::RequestPanel::wordmark_size, content_), 0, Qt::AlignVCenter);
    header->addStretch(1);
    if (panel.shows_tag()) {
        tag_ = new theme::Tag(theme_model::TagKind::Asking, content_);
        header->addWidget(tag_, 0, Qt::AlignVCenter);
    }
    column->addLayout(header);

    column->addSpacing(static_cast<int>(model::RequestPanel::title_gap));
    title_ = new theme::PlainLabel(brevant_app::text::shown(panel.title()),
                                   model::RequestPanel::title_type, theme::palette().ink, content_);
    title_->wrap();
    column->addWidget(title_);

    column->addSpacing(static_cast<int>(model::RequestPanel::details_gap));
    // Each value shortened once to its row, its parts kept apart.
    const auto& value = theme_model::LeaderRow::value_type;
    program_ = new theme::Shortened(panel.program(), panel.program_whole(), value, Qt::ElideMiddle, 1);
    const auto folder = panel.folder(), item = panel.item();
    // Cut at its start, so the innermost folder stays readable; the program and the item lose
    // their middle and keep both ends.
    folder_ = new theme::Shortened(folder, folder, value, Qt::ElideLeft, 1);
    item_ = new theme::Shortened(item, item, value, Qt::ElideMiddle, model::RequestPanel::item_lines);
    column->addWidget(new theme::LeaderRow("Program", program_, content_));
    column->addWidget(new theme::LeaderRow("Folder", folder_, content_));
    column->addWidget(new theme::LeaderRow("Item", item_, content_));
    if (const auto reveals = panel.reveals()) {
        column->addSpacing(static_cast<int>(model::RequestPanel::details_gap));
        reveals_ =
            new theme::PlainLabel(brevant_app::text::shown(*reveals),
                                  model::RequestPanel::text_type, theme::palette().ink, content_);
        reveals_->wrap();
        column->addWidget(reveals_);
    }

    column->addSpacing(static_cast<int>(model::RequestPanel::text_gap));
    text_ =
        new theme::PlainLabel(brevant_app::text::shown(panel.text()),
                              model::RequestPanel::text_type, theme::palette().graphite, content_);
    text_->wrap();
    column->addWidget(text_);

    // With no row there is no button and decline_ stays null. The row belongs to this pass, so its
    // action can be moved into the button.
    if (auto row = panel.decline_row()) {
        column->addSpacing(static_cast<int>(model::RequestPanel::decline_gap));
        auto* buttons = new QHBoxLayout;
        buttons->setContentsMargins(0, 0, 0, 0);
        buttons->addStretch(1);
        decline_ = new frame::Primary(theme::qtext(row->title), row->enabled, std::move(row->action), content_);
        buttons->addWidget(decline_);
        column->addLayout(buttons);
    }
}

void RequestWindow::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), theme::palette().paper); }

void RequestWindow::mousePressEvent(QMouseEvent* event) {
    // A click gives the window the focus, as the system would have.
    activateWindow();
    // Where in the window the press fell: pressed at (1010, 60) with the frame at (1000, 40),
    // drag_ is (10, 20), and a move to (1110, 90) puts the window at (1100, 70).
    if (event->button() == Qt::LeftButton) drag_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
    QWidget::mousePressEvent(event);
}

void RequestWindow::mouseMoveEvent(QMouseEvent* event) {
    // drag_ keeps its value after the button is let go; the test of the held button is what ends a
    // drag, and the next left press sets a new offset.
    if (drag_ && (event->buttons() & Qt::LeftButton)) move(event->globalPosition().toPoint() - *drag_);
    QWidget::mouseMoveEvent(event);
}

}  // namespace brevant::request_window
