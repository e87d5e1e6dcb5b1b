#include "brevant_app/pages/request_window/request_panel.hpp"
#include "brevant_app/panel/panel_model.hpp"
#include "request_window/request_window.hpp"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

#include "frame/frame.hpp"
#include "frame/input_gate.hpp"
#include "theme/components.hpp"

namespace brevant::request_window {

namespace {

namespace model = brevant_app::pages::request_window;
namespace theme_model = brevant_app::pages::theme;

constexpr int kColumn = model::RequestPanel::width - 2 * static_cast<int>(model::RequestPanel::margin);

}  // namespace

// ShortenedText

ShortenedText::ShortenedText(const brevant_app::text::Shown& text, const brevant_app::text::Shown& whole,
                             Qt::TextElideMode mode, int lines, QWidget* parent)
    : QWidget(parent), text_(theme::qtext(text)), mode_(mode), lines_(lines) {
    setFont(theme::font(theme_model::LeaderRow::value_type));
    setAccessibleName(text_);
    theme::set_description(*this, whole);
    theme::set_plain_tooltip(*this, whole);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QStringList ShortenedText::shown() const {
    const QFontMetricsF m(font());
    const double w = width();
    if (lines_ <= 1 || m.horizontalAdvance(text_) <= w) return {m.elidedText(text_, mode_, w)};
    // Two lines: the first as much of the start as fits, the second the
    // rest shortened in the middle when it is still too long.
    int cut = 0;
    while (cut < text_.size() && m.horizontalAdvance(text_.left(cut + 1)) <= w) ++cut;
    if (cut == 0) return {m.elidedText(text_, mode_, w)};
    return {text_.left(cut), m.elidedText(text_.mid(cut), mode_, w)};
}

int ShortenedText::heightForWidth(int width) const {
    const QFontMetricsF m(font());
    const int lines = lines_ > 1 && m.horizontalAdvance(text_) > width ? lines_ : 1;
    return static_cast<int>(std::ceil(m.lineSpacing() * lines));
}

QSize ShortenedText::sizeHint() const {
    const QFontMetricsF m(font());
    return {static_cast<int>(std::ceil(m.horizontalAdvance(text_))), static_cast<int>(std::ceil(m.lineSpacing()))};
}

QSize ShortenedText::minimumSizeHint() const { return {0, sizeHint().height()}; }

void ShortenedText::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setFont(font());
    p.setPen(theme::palette().ink);
    const QFontMetricsF m(font());
    double y = 0;
    for (const auto& line : shown()) {
        p.drawText(QRectF(0, y, width(), m.lineSpacing()), Qt::AlignRight | Qt::AlignTop, line);
        y += m.lineSpacing();
    }
}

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

RequestWindow::~RequestWindow() { panel_.unobserve(observer_); }

void RequestWindow::refresh() {
    auto* layout = static_cast<QVBoxLayout*>(this->layout());
    if (content_ != nullptr) {
        layout->removeWidget(content_);
        content_->hide();
        // A button of the old content may be what brought us here.
        content_->deleteLater();
    }
    content_ = new QWidget(this);
    content_->setFixedWidth(kColumn);
    tag_ = nullptr;
    title_ = text_ = nullptr;
    program_ = folder_ = item_ = nullptr;
    reveals_ = nullptr;
    decline_ = nullptr;
    layout->addWidget(content_);

    const auto& request = panel_.request();
    std::optional<std::pair<std::string, bool>> showing;
    if (request) showing.emplace(request->read.receipt, request->over);
    if (showing != showing_) {
        showing_ = std::move(showing);
        gate_->shut();
    }
    if (!request) {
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
    program_ = new ShortenedText(brevant_app::text::shown(panel.program()), panel.program_whole(), Qt::ElideMiddle, 1);
    folder_ = new ShortenedText(brevant_app::text::shown(panel.folder()), panel.folder_whole(), Qt::ElideLeft, 1);
    item_ = new ShortenedText(brevant_app::text::shown(panel.item()), panel.item_whole(), Qt::ElideMiddle,
                              model::RequestPanel::item_lines);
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
    if (event->button() == Qt::LeftButton) drag_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
    QWidget::mousePressEvent(event);
}

void RequestWindow::mouseMoveEvent(QMouseEvent* event) {
    if (drag_ && (event->buttons() & Qt::LeftButton)) move(event->globalPosition().toPoint() - *drag_);
    QWidget::mouseMoveEvent(event);
}

}  // namespace brevant::request_window
