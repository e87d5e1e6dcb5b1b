/*
 * Draws the setup window from the setup and panel models, with the pictures its pages use. A
 * change in either model queues one refresh, which replaces the sidebar rows if they differ, then
 * keeps the page in view or builds a new one from the view's description. A new page enters the
 * frame through set_whole_page, which shuts the input gate first. Buttons call back into the view,
 * and whatever that changes in the models comes round again through the observers. Each picture
 * takes its fixed size from the same measurements its painting uses, so the two have to change
 * together.
 */
#include "setup_window/setup_window.hpp"

#include <QFontDatabase>
#include <algorithm>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QShowEvent>
#include <QVBoxLayout>

#include "account/account.hpp"
#include "failure/failure.hpp"
#include "meter/meter.hpp"
#include "brevant_app/pages/pairing/pages.hpp"
#include "pairing/pairing.hpp"

namespace brevant::setup_window {

namespace {

namespace theme_model = brevant_app::pages::theme;
using model::Content;
using model::Does;
using model::Tag;

QString q(std::string_view text) { return theme::qtext(text); }
namespace text = brevant_app::text;

// The system's general font, `size` pixels high: the drawings picture the
// system's own panes at their scale, where a point is a pixel, so that
// their texts fit their fixed widths as they do there.
QFont system_font(double size, QFont::Weight weight = QFont::Normal) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    // Set in pixels, not points, so the screen's dots per inch don't scale it. The cast drops a
    // fraction: 12.5 would give 12.
    font.setPixelSize(static_cast<int>(size));
    font.setWeight(weight);
    return font;
}

QColor grey(double white) {
    // `white` runs from 0 for black to 1 for white and is rounded to the nearest of 256 levels:
    // 0.965 * 255 = 246.1 gives 246, 0.85 gives 217.
    const int level = static_cast<int>(std::lround(white * 255));
    return {level, level, level};
}

QColor srgb(double r, double g, double b) {
    return QColor::fromRgbF(static_cast<float>(r), static_cast<float>(g), static_cast<float>(b));
}

// "lock.fill": a filled body under a shackle, `size` high.
void paint_lock(QPainter& p, const QRectF& box, const QColor& colour) {
    // All measures follow the box's height. For the 22 high box of the prompt the body is 17.16
    // wide, starts 9.24 down and is 12.76 high, so it ends at the box's bottom.
    const double w = box.height() * 0.78;
    const double x = box.center().x() - w / 2;
    const QRectF body(x, box.top() + box.height() * 0.42, w, box.height() * 0.58);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawRoundedRect(body, 2.5, 2.5);
    QPen pen(colour, box.height() * 0.12);
    pen.setCapStyle(Qt::FlatCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const double sw = w * 0.62;
    // Moved down by half the pen, so that the stroke's outer edge touches the box's top and isn't
    // cut above it.
    const QRectF arc(box.center().x() - sw / 2, box.top() + pen.widthF() / 2, sw, sw);
    QPainterPath shackle;
    shackle.moveTo(arc.left(), body.top());
    shackle.lineTo(arc.left(), arc.center().y());
    // Qt counts angles anticlockwise from three o'clock: starting at 180, the left end, and
    // sweeping -180 goes clockwise over the top to the right end. A positive sweep would bend the
    // shackle downwards, into the body.
    shackle.arcTo(arc, 180, -180);
    shackle.lineTo(arc.right(), body.top());
    p.drawPath(shackle);
}

// "checkmark", heavy, within `box`.
void paint_check(QPainter& p, const QRectF& box, const QColor& colour) {
    // The stroke is centred on the path, so it reaches half a pen beyond the box. In the 9 by 7
    // box of the app's icon the pen is 1.54 wide and the mark spills about 0.77 on each side,
    // which the caller has to leave room for.
    QPen pen(colour, box.height() * 0.22);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    QPainterPath check;
    check.moveTo(box.left(), box.top() + box.height() * 0.55);
    check.lineTo(box.left() + box.width() * 0.38, box.bottom());
    check.lineTo(box.right(), box.top());
    p.drawPath(check);
}

// A plain link in ink, underlined.
class Link final : public theme::TextButton {
public:
    Link(const QString& title, std::function<void()> action, QWidget* parent)
        : theme::TextButton(title, theme_model::Type{theme_model::Face::GeistRegular, 15, theme_model::TextStyle::Body, 0},
                            theme::palette().ink, parent) {
        QFont f = font();
        f.setUnderline(true);
        setFont(f);
        setCursor(Qt::PointingHandCursor);
        // The link itself is the connection's context, so the action is dropped along with it. The
        // action may still outlive the window it speaks to and has to check for that on its own,
        // as the Homebrew link does with a QPointer.
        QObject::connect(this, &QAbstractButton::clicked, this, std::move(action));
    }
};

// Stacks the parts at their own widths from the left edge. Null parts are skipped, so a caller may
// pass an optional one as it is. The layout makes the parts children of the box; the box has no
// parent yet and belongs to the caller until it is put in a page.
QWidget* column(std::vector<QWidget*> parts, int spacing) {
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (auto* part : parts)
        if (part) layout->addWidget(part, 0, Qt::AlignLeft);
    return box;
}

// One of the sidebar's steps.
QWidget* step_row(const model::StepRow& row) {
    auto* box = new QWidget;
    auto* line = new QHBoxLayout(box);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(0);
    auto* number = new theme::PlainLabel(text::shown(row.number), model::StepRow::number_type,
                                         theme::palette().muted, box);
    // A fixed width for the number makes the titles of all rows start at the same place, whatever
    // digits stand before them.
    number->setFixedWidth(static_cast<int>(model::StepRow::number_width));
    number->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    auto* title =
        new theme::PlainLabel(text::shown(row.title), model::StepRow::title_type,
                              row.ink() ? theme::palette().ink : theme::palette().muted, box);
    title->setWordWrap(false);
    line->addWidget(number, 0, Qt::AlignVCenter);
    line->addWidget(title, 0, Qt::AlignVCenter);
    // The fixed gap holds even when the row is full, while the stretch after it takes up the slack
    // and pushes a tag to the right edge.
    line->addSpacing(static_cast<int>(model::StepRow::min_gap));
    line->addStretch(1);
    if (row.tag) line->addWidget(new theme::Tag(*row.tag, box), 0, Qt::AlignVCenter);
    return box;
}

// The page's text: its runs, the code ones in the mono face. Every run is
// escaped; the texts are the app's own.
QString runs_html(const std::vector<model::Run>& runs) {
    const QFont mono = theme::font(model::kCodeRunType);
    QString html;
    for (const auto& run : runs) {
        const QString text = theme::plain_run(q(run.text));
        // The text is filled in last on purpose: each arg call replaces the lowest marker left in
        // the whole string, so a "%2" within a text put in earlier would be taken for a marker.
        if (run.code)
            html += QStringLiteral("<span style=\"font-family:'%1'; font-size:%2px; font-weight:%3\">%4</span>")
                        .arg(mono.family().toHtmlEscaped())
                        .arg(mono.pixelSize())
                        .arg(mono.weight())
                        .arg(text);
        else
            html += text;
    }
    return html;
}

}  // namespace

// Checklist

Checklist::Checklist(std::string_view title, const std::vector<std::string>& items, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new theme::SectionLabel(title, this), 0, Qt::AlignLeft);
    layout->addSpacing(6);
    const theme_model::Type number_type{theme_model::Face::GeistMonoMedium, 11, theme_model::TextStyle::Footnote, 0};
    const theme_model::Type item_type{theme_model::Face::GeistRegular, 16, theme_model::TextStyle::Body, 0};
    // The two texts share their first baseline.
    const int drop = QFontMetrics(theme::font(item_type)).ascent() - QFontMetrics(theme::font(number_type)).ascent();
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto* row = new QWidget(this);
        // Keeps long items to a readable measure; beyond 520 they wrap instead of widening the
        // row.
        row->setMaximumWidth(520);
        auto* line = new QHBoxLayout(row);
        // The extra pixel on top is the rule that paintEvent draws along the row's first line;
        // without it the text would stand 9 from the rule above and 10 from the next.
        line->setContentsMargins(0, 10 + 1, 0, 10);
        line->setSpacing(14);
        auto* number =
            new theme::PlainLabel(text::shown(brevant_app::pages::pairing::EmojiGrid::position(i)),
                                  number_type, theme::palette().muted, row);
        // Pushes the smaller number down by the difference of the ascents: with 16 for the item
        // and 11 for the number, by 5. Should the number's font ever be the taller, the margin
        // stays at 0, as a negative one would lift it out of the row.
        number->setContentsMargins(0, std::max(drop, 0), 0, 0);
        auto* item =
            new theme::PlainLabel(text::shown(items[i]), item_type, theme::palette().ink, row);
        item->wrap();
        line->addWidget(number, 0, Qt::AlignTop);
        line->addWidget(item, 1, Qt::AlignTop);
        layout->addWidget(row);
        // Kept for paintEvent to find where the rules go. The rows are children of this widget, so
        // the pointers hold as long as it does.
        rows_.push_back(row);
    }
}

void Checklist::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Painted on the list itself, beneath the rows. Positions are read at each paint, so the rules
    // follow when an item wraps and moves the rows under it.
    for (auto* row : rows_) p.fillRect(QRect(row->x(), row->y(), row->width(), 1), theme::palette().rule);
}

// MacPrompt

namespace {
constexpr int kPromptWidth = 280;
constexpr int kShadow = 14;
constexpr int kShadowDrop = 6;
// The sum of the steps paintEvent takes down the card: margin, lock, title, text, two fields,
// margin, with 6 between neighbours. The fixed parts come to 126, so a title 16 high and a text 15
// high give 157. A step changed here has to change there too.
int prompt_height() {
    const int title = QFontMetrics(system_font(13, QFont::DemiBold)).height();
    const int text = QFontMetrics(system_font(12)).height();
    return 18 + 22 + 6 + title + 6 + text + 6 + 22 + 6 + 22 + 18;
}
}  // namespace

MacPrompt::MacPrompt(QWidget* parent) : QWidget(parent) {
    setAccessibleName({});
    setAccessibleDescription({});
    setFixedSize(sizeHint());
}

QSize MacPrompt::sizeHint() const {
    // The shadow spreads past the prompt without moving it: what falls
    // beyond the page's edge, left and above, is not drawn.
    return {kPromptWidth + kShadow, prompt_height() + kShadow + kShadowDrop};
}

QRectF MacPrompt::card() const { return {0, 0, kPromptWidth, static_cast<double>(prompt_height())}; }

void MacPrompt::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF card = this->card();
    // The shadow: black at 0.16, spread over 14, 6 down.
    p.setPen(Qt::NoPen);
    // Rounded rectangles laid over one another from the widest to the narrowest. Each is faint,
    // from nothing at i = 14 to about 0.05 at i = 1, and their overlap darkens towards the card.
    // The corner radius grows with i so that the rings stay parallel to the card's corners.
    for (int i = kShadow; i > 0; --i) {
        QColor shade(0, 0, 0);
        shade.setAlphaF(0.16f * (1.0f - static_cast<float>(i) / kShadow) / 3);
        p.setBrush(shade);
        p.drawRoundedRect(card.translated(0, kShadowDrop).adjusted(-i, -i, i, i), 12 + i, 12 + i);
    }
    // Has to come after the shadow, whose rectangles also cover the card's own area.
    p.setBrush(grey(0.965));
    p.drawRoundedRect(card, 12, 12);

    // From here y walks down the card by the steps that prompt_height adds up.
    double y = card.top() + 18;
    paint_lock(p, QRectF(card.center().x() - 11, y, 22, 22), theme::palette().muted);
    y += 22 + 6;
    const QFont title = system_font(13, QFont::DemiBold);
    p.setFont(title);
    p.setPen(theme::palette().ink);
    const int title_h = QFontMetrics(title).height();
    p.drawText(QRectF(card.left(), y, card.width(), title_h), Qt::AlignCenter, QStringLiteral("Brevant wants to make changes."));
    y += title_h + 6;
    const QFont text = system_font(12);
    p.setFont(text);
    p.setPen(theme::palette().muted);
    const int text_h = QFontMetrics(text).height();
    p.drawText(QRectF(card.left(), y, card.width(), text_h), Qt::AlignCenter,
               QStringLiteral("Enter your password to allow this."));
    y += text_h + 6;
    for (int field = 0; field < 2; ++field) {
        p.setPen(QPen(grey(0.85), 1));
        p.setBrush(Qt::white);
        // The half pixels centre the 1 wide pen on whole pixels, which keeps the outline sharp
        // under antialiasing. The stroke then covers 18 to 262 of the card's 280, leaving 18 on
        // both sides, and 22 in height, the amount y moves on by.
        p.drawRoundedRect(QRectF(card.left() + 18.5, y + 0.5, card.width() - 37, 21), 5, 5);
        y += 22 + 6;
    }
}

// LoginItemsDrawing

namespace {
constexpr int kDrawingWidth = 440;
// A narrow string holding a character beyond ASCII, hence the fromUtf8 where it is drawn.
const char* const kLoginItemsHeading = "Login Items & Extensions \u203A Allow in the Background";
int heading_height() { return 10 + QFontMetrics(system_font(13, QFont::DemiBold)).height() + 10; }
int app_row_height() {
    // The name and the maker, one pixel apart. The taller of this pair and the 22 high icon sets
    // the row's height: lines of 16 and 14 make 31, and with 9 above and below the row is 49 high.
    const int texts = QFontMetrics(system_font(13)).height() + 1 + QFontMetrics(system_font(11)).height();
    return 9 + std::max(22, texts) + 9;
}
constexpr int kRowInset = 6;
}  // namespace

LoginItemsDrawing::LoginItemsDrawing(QWidget* parent) : QWidget(parent) {
    setAccessibleName(QStringLiteral(
        "In System Settings, Login Items, switch Brevant on under Allow in the Background."));
    setFixedSize(sizeHint());
}

QSize LoginItemsDrawing::sizeHint() const {
    // The 1 is the rule under the heading. With a heading 36 high and a row of 49 the drawing is
    // 36 + 1 + 6 + 49 + 6 = 98 high.
    return {kDrawingWidth, heading_height() + 1 + kRowInset + app_row_height() + kRowInset};
}

QRectF LoginItemsDrawing::app_row() const {
    // Starts below the heading, its rule and the inset, the same sum sizeHint makes, so the inset
    // is equal on all sides.
    return QRectF(kRowInset, heading_height() + 1 + kRowInset, kDrawingWidth - 2 * kRowInset, app_row_height());
}

QRectF LoginItemsDrawing::toggle() const {
    const auto row = app_row();
    // Placed from the row's right end: the row spans 6 to 434, so the switch starts at 434 - 14 -
    // 32 = 388. 9.5 is half its height, which centres it on the row.
    return QRectF(row.right() - 14 - 32, row.center().y() - 9.5, 32, 19);
}

void LoginItemsDrawing::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(grey(0.88), 1));
    p.setBrush(Qt::white);
    // Pulled in by half the pen's width, so that the border lies wholly within the widget and
    // isn't clipped at its edges.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);

    const QFont heading = system_font(13, QFont::DemiBold);
    p.setFont(heading);
    p.setPen(theme::palette().ink);
    p.drawText(QRectF(14, 10, kDrawingWidth - 28, QFontMetrics(heading).height()), Qt::AlignLeft | Qt::AlignVCenter,
               QString::fromUtf8(kLoginItemsHeading));
    p.fillRect(QRectF(0, heading_height(), kDrawingWidth, 1), grey(0.92));

    const QRectF row = app_row();
    QColor wash = theme::palette().accent;
    wash.setAlphaF(0.07f);
    p.setPen(Qt::NoPen);
    p.setBrush(wash);
    p.drawRoundedRect(row, 6, 6);
    p.setPen(QPen(theme::palette().accent, 2));
    p.setBrush(Qt::NoBrush);
    // A pen 2 wide straddles its path, so the path lies 1 inside the row and the stroke's outer
    // edge meets the edge of the wash.
    p.drawRoundedRect(row.adjusted(1, 1, -1, -1), 6, 6);

    // The app's icon, name and maker.
    const QRectF icon(row.left() + 14, row.center().y() - 11, 22, 22);
    p.setPen(Qt::NoPen);
    p.setBrush(theme::palette().ink);
    p.drawRoundedRect(icon, 5, 5);
    paint_check(p, QRectF(icon.center().x() - 4.5, icon.center().y() - 3.5, 9, 7), srgb(0.91, 0.78, 0.48));
    const QFont name = system_font(13);
    const QFont maker = system_font(11);
    const int name_h = QFontMetrics(name).height();
    const int maker_h = QFontMetrics(maker).height();
    const double text_x = icon.right() + 10;
    // Centres the name and maker as one block on the row, by the same heights app_row_height
    // measures.
    double y = row.center().y() - (name_h + 1 + maker_h) / 2.0;
    p.setFont(name);
    p.setPen(theme::palette().ink);
    p.drawText(QRectF(text_x, y, 200, name_h), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Brevant"));
    p.setFont(maker);
    p.setPen(theme::palette().muted);
    p.drawText(QRectF(text_x, y + name_h + 1, 200, maker_h), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("kolvane engineering"));

    // The switch, on.
    const QRectF track = toggle();
    p.setPen(Qt::NoPen);
    p.setBrush(srgb(0.2, 0.78, 0.35));
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    p.setBrush(Qt::white);
    // The knob is 15 across in a track 19 high, which leaves 2 above, below and at the right.
    // Resting at the right end is what shows the switch as on.
    p.drawEllipse(QRectF(track.right() - 2 - 15, track.top() + 2, 15, 15));
}

// SetupWindow

SetupWindow::SetupWindow(std::shared_ptr<brevant_app::setup::SetupModel> model, Services services,
                         QWidget* parent, model::SetupView::Follow follow)
    : QWidget(parent),
      model_(std::move(model)),
      view_(std::make_unique<model::SetupView>(*model_, services, std::move(follow))),
      frame_(new frame::MacWindow(model::kSection, text::shown(model::kFoot), {}, nullptr, this)),
      gate_(new frame::InputGate(*this)) {
    // The view is made from model_, not from the parameter, which has been moved from by then;
    // model_ therefore has to stay declared before view_. The frame and the gate must also exist
    // before the refresh below, which uses both.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(frame_);
    setFixedSize(frame_->size());

    // Both callbacks hold a bare `this`, and the model is shared and may outlive the window, so
    // the identifiers are kept for the destructor to end them.
    observer_ = model_->observe([this] { schedule(); });
    panel_observer_ = model_->panel().observe([this](brevant_app::panel::PanelModel::Field field) {
        // Only a change of the panel's view is passed on to the setup view, and at once; the
        // redraw that follows is queued and so sees the result. Other fields just ask for a
        // redraw.
        if (field == brevant_app::panel::PanelModel::Field::view) view_->view_changed();
        schedule();
    });
    // Called directly, not scheduled, so the window has its rows and page by the time the
    // constructor returns.
    refresh();
}

SetupWindow::~SetupWindow() {
    // Without this, the next change in either model would call into a destroyed window.
    model_->unobserve(observer_);
    model_->panel().unobserve(panel_observer_);
}

void SetupWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A spontaneous show comes from the window system, as when a minimised window is restored.
    // Only a show made by the program counts as appearing.
    if (!event->spontaneous()) view_->appeared();
}

void SetupWindow::schedule() {
    // Several changes before the event loop runs again share one refresh. The queued call has the
    // window as its context, so Qt discards it if the window is destroyed first.
    if (scheduled_) return;
    scheduled_ = true;
    // Redrawn once the control that changed the model has returned: a page
    // never deletes the button whose press is still running.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the refresh, so that a change made while it runs queues another
            // instead of being lost.
            scheduled_ = false;
            refresh();
        },
        Qt::QueuedConnection);
}

void SetupWindow::refresh() {
    const auto rows = view_->rows();
    const std::vector<model::StepRow> now(rows.begin(), rows.end());
    // Equal rows are left alone, so a change that concerns only the page doesn't make the
    // sidebar's widgets anew.
    if (now != rows_) {
        rows_ = now;
        std::vector<QWidget*> widgets;
        for (const auto& row : rows_) widgets.push_back(step_row(row));
        frame_->set_rows(widgets);
        for (auto* row : widgets) row->show();
    }
    auto shown = view_->shown();
    // The account step follows the model by itself, and keeps what the
    // person typed while the flow moves between its two pages.
    const bool same_account = shown.content == Content::account && shown_.content == Content::account;
    // With no page yet, as on the first call from the constructor, this fails and a page is built.
    if (frame_->page() && (same_account || shown.same_page(shown_))) {
        // The one part of a kept page updated from here. progress_ is null on a page without a
        // meter, and then the new value is just stored.
        if (shown.progress != shown_.progress && progress_) progress_->set_progress(shown.progress);
        shown_ = std::move(shown);
        return;
    }
    // Stored first, since build_page reads everything it draws from shown_.
    shown_ = std::move(shown);
    build_page();
}

void SetupWindow::build_page() {
    const auto& s = shown_;
    // Points into the page about to be replaced, so it is cleared before anything else; only the
    // progress case below sets it again.
    progress_ = nullptr;
    // Makes a button's callback for a deed of the view. The guarded pointer turns a call that
    // comes after the window has gone into nothing.
    const auto run = [this](Does does) {
        return [self = QPointer<SetupWindow>(this), does] {
            if (self) self->view_->run(does);
        };
    };
    const auto copy = [this](std::string_view text) {
        // The text is copied into the callback, because the view passed in may refer to characters
        // that are gone by the time the person presses.
        return [self = QPointer<SetupWindow>(this), text = std::string(text)] {
            if (self) self->view_->copy(text);
        };
    };

    QWidget* tag = nullptr;
    switch (s.tag) {
        case Tag::none: break;
        case Tag::step: tag = new frame::StepTag(q(s.step_text())); break;
        case Tag::on: tag = new theme::Tag(theme_model::TagKind::On); break;
        case Tag::two_checks: tag = new theme::TwoChecks(brevant_app::pages::pairing::Done::checks_size); break;
    }

    QWidget* content = nullptr;
    QWidget* start_line = nullptr;
    switch (s.content) {
        case Content::none: break;
        case Content::checklist: content = new Checklist(s.title2, s.items); break;
        case Content::mac_prompt: content = new MacPrompt; break;
        case Content::brew:
            content = column(
                {new frame::CodeLine(text::shown(model::kBrewCommand), copy(model::kBrewCommand)),
                 new Link(
                     QStringLiteral("No Homebrew? Get it from 1Password"),
                     [self = QPointer<SetupWindow>(this)] {
                         if (self) self->view_->open_get_started();
                     },
                     nullptr)},
                12);
            break;
        case Content::login_items: {
            const auto command = brevant_app::setup::LoginItems::start_command();
            start_line = new frame::CodeLine(text::shown(command), copy(command));
            auto* drawing = new LoginItemsDrawing;
            auto* waiting = new theme::Waiting(text::shown(s.waiting), s.waiting_size);
            // The command, when it shows, stands 12 below the drawing; hidden,
            // it takes no room at all.
            auto* start_box = new QWidget;
            auto* start_layout = new QVBoxLayout(start_box);
            start_layout->setContentsMargins(0, 12, 0, 0);
            start_layout->addWidget(start_line, 0, Qt::AlignLeft);
            start_box->hide();
            // From here the name stands for the box, which is what the page's action has to show:
            // showing the line alone would leave it unseen in its hidden box.
            start_line = start_box;
            auto* box = new QWidget;
            auto* layout = new QVBoxLayout(box);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(0);
            layout->addWidget(drawing, 0, Qt::AlignLeft);
            layout->addWidget(start_box, 0, Qt::AlignLeft);
            layout->addSpacing(18);
            layout->addWidget(waiting, 0, Qt::AlignLeft);
            content = box;
            break;
        }
        case Content::waiting:
            content = new theme::Waiting(text::shown(s.waiting), s.waiting_size);
            break;
        case Content::code:
            // Needs s.code to be set whenever the content is a code; nothing here checks it.
            content = new pairing::CodeToScan(s.code->link, q(s.code->label),
                                              text::shown(s.code->waiting));
            break;
        case Content::progress: {
            progress_ = new meter::ProgressOrWaiting(s.progress, {brevant_app::view::StepProgress::Work::Joining},
                                                     q(s.waiting), s.waiting_size);
            content = progress_;
            break;
        }
        case Content::emoji: {
            std::vector<QWidget*> parts{new pairing::EmojiGrid(s.items)};
            // The problem stands under the emoji and only when there is one; otherwise the column
            // holds the grid alone.
            if (s.problem)
                parts.push_back(new theme::PlainLabel(
                    text::shown(*s.problem), brevant_app::pages::pairing::EmojiCheck::problem_type,
                    theme::palette().alert));
            content = column(std::move(parts), static_cast<int>(brevant_app::pages::pairing::EmojiCheck::spacing));
            break;
        }
        case Content::path_line:
            content = new frame::CodeLine(text::shown(model::kPathLine), copy(model::kPathLine));
            break;
        case Content::account:
            // This page and the failure page fill the whole place by themselves, so they return
            // here and pass by the leading link, the action and the text assembled below.
            set_whole_page(new account::AccountStepPage(*model_, view_->services().clipboard));
            return;
        case Content::failure: {
            const auto& services = view_->services();
            // A description that carries no failure still gets a page, made from a default one.
            set_whole_page(new failure::FailurePage(
                *model_, s.failure.value_or(brevant_app::setup::SetupFailure{}), run(Does::close),
                {services.clipboard, services.browser, services.login_items}));
            return;
        }
    }

    QWidget* leading = s.leading ? new frame::QuietLink(q(s.leading->title), run(s.leading->does)) : nullptr;
    std::vector<QWidget*> actions;
    if (s.action) {
        std::function<void()> action = run(s.action->does);
        // This deed needs the answer of the call, which run throws away, so it gets a callback of
        // its own. The guarded `line` is null on a page without the command, and becomes null once
        // the page holding it is deleted.
        if (s.action->does == Does::open_login_items)
            action = [self = QPointer<SetupWindow>(this), line = QPointer<QWidget>(start_line)] {
                // Nothing opened: the page shows the command that starts
                // the helper, until it is built anew.
                if (self && !self->view_->open_login_items() && line) line->show();
            };
        actions.push_back(new frame::Primary(q(s.action->title), s.action->enabled, std::move(action)));
    }
    // One code run is enough to make the whole text rich. The page is then made with an empty
    // text, filled in below once its format is set; without code runs it gets the plain text
    // straight away.
    const bool code_run = std::ranges::any_of(s.text, [](const model::Run& run) { return run.code; });
    auto* page = new frame::Page(tag, text::shown(s.title),
                                 code_run ? text::Shown() : text::shown(s.plain_text()), content,
                                 leading, std::move(actions));
    if (code_run) {
        // Only the app's own sentences carry a code run; each is escaped.
        page->text().setTextFormat(Qt::RichText);
        page->text().setText(runs_html(s.text));
    }
    set_whole_page(page);
}

void SetupWindow::set_whole_page(QWidget* page) {
    frame_->set_page(page);
    // Each newly built page passes here, so each starts with keys and clicks held, and the gate is
    // shut before the page is shown. A page that refresh keeps doesn't come this way, and the
    // person goes on using it undisturbed.
    gate_->shut();
    // Shown now, not once the layout's own queued show runs.
    page->show();
}

}  // namespace brevant::setup_window
