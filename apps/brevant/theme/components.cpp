/*
 * Turns the app's text into strings, tooltips and titles that Qt shows literally, and draws the
 * small widgets of the theme: labels, tags, dots, buttons, the wordmark and leader rows. Text
 * comes in through qtext(), which bounds overlong graphemes. From there it goes to a label as
 * plain text, or to a TipText that holds both escaped markup and lines ready to draw. Tips share
 * one window per process, which show_tip() makes on first use and hide_tip() hides. Widgets size
 * themselves from font metrics rounded up to whole pixels, so the font has to be set before a size
 * hint is taken. A label that breaks anywhere keeps its own cached layout, shared by measuring,
 * painting and hit testing.
 */
#include "theme/components.hpp"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTimer>
#include <QToolTip>
#include <QApplication>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "theme/faces.hpp"
#include "theme/shortened.hpp"

namespace brevant::theme {

namespace {

// Rounds up to whole pixels so that nothing measured is cut off. The small allowance absorbs
// floating point noise: 12.0000000001 gives 12 rather than 13, while 12.2 still gives 13.
int up(double v) {
    return static_cast<int>(std::ceil(v - 1e-9));
}

QPainterPath rounded(const QRectF& rect, double radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

// A capsule's outline `width` wide inside its edge, filled as a ring: the
// rasteriser covers a filled edge more exactly than a stroked curve.
void stroke_inside(QPainter& p, const QRectF& rect, const QColor& colour, double width) {
    const QRectF inner = rect.adjusted(width, width, -width, -width);
    QPainterPath ring = rounded(rect, rect.height() / 2);
    ring.addPath(rounded(inner, inner.height() / 2));
    // Under this rule a point inside both shapes counts twice and stays empty, which leaves the
    // ring. The inner radius is smaller by exactly `width` (height 20 and width 1 give 10 and 9),
    // so the ring is equally thick round its ends.
    ring.setFillRule(Qt::OddEvenFill);
    p.fillPath(ring, colour);
}

// `text` with each grapheme longer than kLongestCluster code units cut
// there, "…" after it.
QString drawable(const QString& text) {
    // No grapheme of a text this short can be longer.
    if (text.size() <= kLongestCluster) return text;
    QString out;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype at = 0;
    // The finder returns -1 past the last boundary, which ends the loop. `at` and `next` enclose
    // one grapheme each time round.
    for (qsizetype next = finder.toNextBoundary(); next > 0; next = finder.toNextBoundary()) {
        qsizetype keep = next - at;
        if (keep > kLongestCluster) {
            keep = kLongestCluster;
            // Never half a surrogate pair.
            if (text[at + keep - 1].isHighSurrogate()) --keep;
        }
        out += QStringView(text).mid(at, keep);
        // Marks just the graphemes that lost something; `at` then moves to the real boundary, so
        // the rest of a cut grapheme is dropped and not taken up as the next one.
        if (keep < next - at) out += QChar(0x2026);
        at = next;
    }
    return out;
}

}  // namespace

// The length goes along because a string_view need not end in a zero byte. Bytes that aren't valid
// UTF-8 become replacement characters in the decoding.
QString qtext(std::string_view text) {
    return drawable(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

QString qtext(const brevant_app::text::Shown& text) { return qtext(text.utf8()); }

// Escapes without any tag around the result, so that runs can be joined into larger markup, as
// TipText does with its lines.
QString plain_run(const QString& text) {
    return text.toHtmlEscaped();
}

QString plain_markup(const QString& text) {
    // A paragraph tag always: without one Qt would take an escaped "&lt;"
    // for plain text and show the entity.
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + plain_run(text) + QStringLiteral("</p>");
}

// The format is set before the text: a label still on Qt's automatic format would guess from the
// content and could read the new text as markup.
void set_plain_text(QLabel& label, const QString& text) {
    label.setTextFormat(Qt::PlainText);
    label.setOpenExternalLinks(false);
    label.setText(text);
}

namespace {

// The Unicode left-to-right isolate and the character that ends it. A line of a tooltip is laid
// out by itself, so an isolate running over a line break has to be closed and opened again there.
constexpr QChar kIsolate(0x2066);
constexpr QChar kIsolateEnd(0x2069);
constexpr QChar kEllipsis(0x2026);

// How deep in isolates `text` leaves what follows it, from `depth`.
int depth_after(QStringView text, int depth) {
    for (const QChar c : text) {
        if (c == kIsolate) ++depth;
        // An end without an opening is ignored, so the depth can't go below zero; add_lines() uses
        // it as a string length.
        if (c == kIsolateEnd && depth > 0) --depth;
    }
    return depth;
}

// Lines of kTipColumns graphemes over the places `at`, each opening the
// isolates open where it starts and closing those open where it ends;
// `depth` is the depth at at.front().
void add_lines(QStringList& out, const QString& text, const std::vector<qsizetype>& at, int depth) {
    constexpr auto columns = static_cast<std::size_t>(kTipColumns);
    for (std::size_t from = 0; from + 1 < at.size(); from += columns) {
        const std::size_t to = std::min(at.size() - 1, from + columns);
        const QStringView piece = QStringView(text).mid(at[from], at[to] - at[from]);
        // Opened with the depth before the piece and closed with the depth after it, so each line
        // is balanced by itself even where the piece starts or ends inside an isolate.
        QString line(depth, kIsolate);
        line += piece;
        depth = depth_after(piece, depth);
        line += QString(depth, kIsolateEnd);
        out << line;
    }
}

}  // namespace

QStringList tooltip_lines(const QString& text) {
    QStringList out;
    constexpr auto most = static_cast<std::size_t>(kTipColumns * kTipLines);
    // One segmentation for both ends.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    // Collects at most `most` + 1 boundaries, enough to enclose `most` graphemes, so a very long
    // text isn't segmented to its end just to learn that it is too long.
    std::vector<qsizetype> start{0};
    for (qsizetype next = finder.toNextBoundary(); next > 0 && start.size() <= most; next = finder.toNextBoundary())
        start.push_back(next);
    // The last boundary found is the text's end, so all of it fits, including a text of exactly
    // `most` graphemes. An empty text comes through here too and gives an empty list.
    if (start.back() == text.size()) {
        add_lines(out, text, start, 0);
        return out;
    }
    // The one cut: the first half of the lines, a line of "…" where the
    // rest was, and the last lines.
    start.resize(static_cast<std::size_t>(kTipColumns * (kTipLines / 2)) + 1);
    // What is left after the first half and the line of "…". With 5 lines of 10 columns that is 2
    // lines of head, 1 of "…" and 2 of tail, so 20 graphemes here.
    const auto tail = static_cast<std::size_t>(kTipColumns * (kTipLines - kTipLines / 2 - 1));
    std::vector<qsizetype> end{text.size()};
    finder.toEnd();
    // Walks back from the end and stops before the head, so no grapheme is shown twice. The
    // boundaries come out last first and are reversed below, since add_lines() needs them
    // ascending.
    for (qsizetype previous = finder.toPreviousBoundary(); previous > start.back() && end.size() <= tail;
         previous = finder.toPreviousBoundary())
        end.push_back(previous);
    std::reverse(end.begin(), end.end());
    add_lines(out, text, start, 0);
    out << QString(kEllipsis);
    // The depth is counted over everything before the tail, the part left out included, so an
    // isolate opened in the cut is open again on the first tail line.
    add_lines(out, text, end, depth_after(QStringView(text).first(end.front()), 0));
    return out;
}

QString tooltip_markup(const QString& text) { return TipText(text).markup(); }

// Splits first and escapes after, so an entity such as "&lt;" can't be broken over two lines.
// lines_ stays unescaped because TipWindow draws it as it is; the markup is for Qt's own tooltip.
// Without lines the markup stays empty, which to Qt means no tooltip.
TipText::TipText(const QString& text) : lines_(tooltip_lines(text)) {
    QStringList escaped = lines_;
    for (auto& line : escaped) line = plain_run(line);
    if (!escaped.isEmpty())
        markup_ = QStringLiteral("<p style=\"white-space:pre\">") + escaped.join(QStringLiteral("<br>")) +
                  QStringLiteral("</p>");
}

// The one tooltip window, drawing a TipText's lines itself instead of handing markup to Qt.
// show_for() places it and starts watching its owner and the application; go() undoes that and
// hides it, and can run again without harm. The text outlives the hiding, so showing the same one
// again needs no new layout.
class TipWindow final : public QWidget {
public:
    TipWindow() : QWidget(nullptr, Qt::ToolTip | Qt::BypassGraphicsProxyWidget) {
        setAttribute(Qt::WA_ShowWithoutActivating);
        // The pointer passes through to what is beneath, so a tip lying over its owner doesn't
        // take the mouse from it and cause the Leave that would hide the tip.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_DeleteOnClose, false);
        setPalette(QToolTip::palette());
        setFont(QToolTip::font());
        setForegroundRole(QPalette::ToolTipText);
        setBackgroundRole(QPalette::ToolTipBase);
        setAutoFillBackground(true);
        expire_.setSingleShot(true);
        QObject::connect(&expire_, &QTimer::timeout, this, [this] { go(); });
    }

    // Gives a reference to the pointer so that show_tip() can fill it. It is null until the first
    // tip is shown, and the other callers check for that.
    static TipWindow*& instance() {
        static TipWindow* tip = nullptr;
        return tip;
    }

    void show_for(QPoint global, std::shared_ptr<const TipText> text, QWidget* owner) {
        // The filter and the destroyed connection belong to one owner at a time and are moved
        // together. go() clears owner_, so the same widget is hooked up afresh at its next tip.
        if (owner_ != owner) {
            if (owner_) owner_->removeEventFilter(this);
            QObject::disconnect(gone_);
            owner_ = owner;
            if (owner_) {
                owner_->installEventFilter(this);
                gone_ = QObject::connect(owner_, &QObject::destroyed, this, [this] { go(); });
            }
        }
        // Compares the pointers, not the words: the same TipText again, say as the mouse moves on
        // within its owner, costs no layout and no repaint.
        if (text_ != text) {
            text_ = std::move(text);
            lay_out();
            update();
        }
        const int margin = this->margin();
        // The margin counts on both sides, with one pixel to spare: a text of 100 by 20 with a
        // margin of 3 gives 107 by 27.
        resize(QSizeF(text_->size_ + QSizeF(2 * margin, 2 * margin)).toSize() + QSize(1, 1));
        // Below and right of the pointer, as Qt's, kept on its screen.
        QPoint at = global + QPoint(2, 16);
        if (const QScreen* screen = QGuiApplication::screenAt(global)) {
            const QRect room = screen->availableGeometry();
            // Too far right, the tip is pushed left to fit; too low, it goes above the pointer
            // instead. On a screen of 1920 by 1080 a tip of 200 by 30 for a pointer at 1900, 1070
            // lands at 1719, 1036. The max keeps a tip larger than the room at its left or top
            // edge.
            if (at.x() + width() > room.right()) at.rx() = std::max(room.left(), room.right() - width());
            if (at.y() + height() > room.bottom()) at.ry() = std::max(room.top(), global.y() - 4 - height());
        }
        move(at);
        // Installing the same filter twice doesn't double it, so a tip shown several times in a
        // row is still undone by the single removal in go().
        qApp->installEventFilter(this);
        // As long as Qt's would stay: ten seconds, and longer for more text.
        qsizetype chars = 0;
        for (const auto& line : text_->lines_) chars += line.size();
        // 40 ms for each character past the first hundred: 350 characters stay 20 seconds. Each
        // call of show_for() starts the time anew.
        expire_.start(10000 + 40 * static_cast<int>(std::max<qsizetype>(0, chars - 100)));
        if (!isVisible()) show();
    }

    void go() {
        expire_.stop();
        qApp->removeEventFilter(this);
        // owner_ is a QPointer and may be null by now, as when this runs because the owner was
        // destroyed.
        if (owner_) owner_->removeEventFilter(this);
        QObject::disconnect(gone_);
        owner_ = nullptr;
        hide();
    }

    // The text is kept after hiding, so visibility decides here; otherwise a tip long gone would
    // still be reported as shown.
    const TipText* text() const { return isVisible() ? text_.get() : nullptr; }

protected:
    // Sees the events of the whole application. A Leave or Hide counts just for the owner, since
    // other widgets have theirs all the time, while a key, click, wheel or change of focus
    // anywhere ends the tip. Returning false lets every event go on to its target.
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::Leave:
            case QEvent::Hide:
                if (watched == owner_) go();
                break;
            case QEvent::KeyPress:
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
            case QEvent::Wheel:
            case QEvent::WindowActivate:
            case QEvent::WindowDeactivate:
            case QEvent::FocusIn:
            case QEvent::FocusOut:
                go();
                break;
            default: break;
        }
        return false;
    }

    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QStyleOptionFrame frame;
        frame.initFrom(this);
        style()->drawPrimitive(QStyle::PE_PanelTipLabel, &frame, &p, this);
        if (!text_) return;
        p.setPen(palette().color(QPalette::ToolTipText));
        const int margin = this->margin();
        // The lines share one origin because lay_out() has already given each its own height
        // within the text.
        for (const auto& line : text_->laid_) line->draw(&p, QPointF(margin, margin));
    }

private:
    int margin() const { return 1 + style()->pixelMetric(QStyle::PM_ToolTipLabelFrameWidth, nullptr, this); }

    // Each line shaped and laid out once for the text, in the tooltip's
    // font: shown again, the text is only drawn.
    void lay_out() {
        // The layouts are stored in the TipText, not in the window, so each text keeps its own
        // while tips alternate. They are good for one font; another font lays the text out again.
        const TipText& t = *text_;
        if (!t.laid_.empty() && t.laid_font_ == font()) return;
        t.laid_.clear();
        t.laid_font_ = font();
        QTextOption option(Qt::AlignLeft | Qt::AlignAbsolute);
        option.setWrapMode(QTextOption::NoWrap);
        // Each line is the app's (its values in isolates of their own).
        option.setTextDirection(Qt::LeftToRight);
        double y = 0, widest = 0;
        for (const auto& text : t.lines_) {
            auto layout = std::make_unique<QTextLayout>(text, font());
            layout->setCacheEnabled(true);
            set_cluster_faces(*layout);
            layout->setTextOption(option);
            layout->beginLayout();
            QTextLine line = layout->createLine();
            if (line.isValid()) {
                line.setLeadingIncluded(true);
                // Wide enough that the width never limits a line; the room the text really takes
                // is read from its natural width below.
                line.setLineWidth(1e6);
                line.setPosition(QPointF(0, y));
                y += line.height();
                widest = std::max(widest, line.naturalTextWidth());
            }
            layout->endLayout();
            t.laid_.push_back(std::move(layout));
        }
        // Whole pixels, so that show_for() doesn't round a fraction of the last character or line
        // away.
        t.size_ = QSizeF(std::ceil(widest), std::ceil(y));
    }

    std::shared_ptr<const TipText> text_;
    QPointer<QWidget> owner_;
    QMetaObject::Connection gone_;
    QTimer expire_;
};

// A null or empty text hides the tip that is up, so a caller moving from a widget with a tip to
// one without needs no call of its own to hide_tip().
void show_tip(QPoint global, const std::shared_ptr<const TipText>& text, QWidget* owner) {
    if (!text || text->lines().isEmpty()) {
        hide_tip();
        return;
    }
    auto*& tip = TipWindow::instance();
    // One for the process, kept: the application takes its window down
    // when it goes.
    if (tip == nullptr) tip = new TipWindow;
    tip->show_for(global, text, owner);
}

void hide_tip() {
    if (auto* tip = TipWindow::instance()) tip->go();
}

QWidget* shown_tip() {
    auto* tip = TipWindow::instance();
    return tip != nullptr && tip->isVisible() ? tip : nullptr;
}

const TipText* shown_tip_text() {
    auto* tip = TipWindow::instance();
    return tip != nullptr ? tip->text() : nullptr;
}

// The widget gets the markup for Qt's own tooltip; the returned text is for a caller that shows it
// through show_tip(), and holding on to it keeps its layout for the next time.
std::shared_ptr<const TipText> set_plain_tooltip(QWidget& widget, const brevant_app::text::Shown& text) {
    auto tip = std::make_shared<const TipText>(qtext(text));
    widget.setToolTip(tip->markup());
    return tip;
}

// For a widget that may draw its text shortened: the whole of it goes both to the tooltip and to
// the accessible description. It is decoded once for the two.
std::shared_ptr<const TipText> set_whole(QWidget& widget, const brevant_app::text::Shown& whole) {
    const QString drawn = qtext(whole);
    widget.setAccessibleDescription(drawn);
    auto tip = std::make_shared<const TipText>(drawn);
    widget.setToolTip(tip->markup());
    return tip;
}

void set_description(QWidget& widget, const brevant_app::text::Shown& text) {
    widget.setAccessibleDescription(qtext(text));
}

void set_plain_title(QWidget& window, const brevant_app::text::Shown& text) {
    // "[*][*]" is how a title shows "[*]".
    QString title = qtext(text);
    // Qt takes a single "[*]" in a title for the place of the modified mark and would drop it or
    // put an asterisk there.
    title.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
    window.setWindowTitle(title);
}

PlainLabel::PlainLabel(const brevant_app::text::Shown& text, const model::Type& type,
                       const QColor& colour, QWidget* parent)
    : QLabel(parent) {
    setTextInteractionFlags(Qt::NoTextInteraction);
    setFont(theme::font(type));
    // No colour: the surrounding foreground.
    if (colour.isValid()) {
        QPalette p = palette();
        // All three groups, so the text keeps its colour in an inactive window and on a disabled
        // label.
        for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            p.setColor(group, QPalette::WindowText, colour);
        setPalette(p);
    }
    set_plain_text(*this, qtext(text));
}

void PlainLabel::set_text(const brevant_app::text::Shown& text) {
    set_plain_text(*this, qtext(text));
}

void PlainLabel::wrap() {
    setWordWrap(true);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    // Without this flag a layout wouldn't ask heightForWidth(), and text wrapped in a narrow
    // column would get the height of its size hint.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

namespace {

// Lays `layout` out over lines `width` wide, breaking between words where
// it can and inside a word longer than a line; the size it takes.
QSizeF lay_out_anywhere(QTextLayout& layout, double width) {
    QTextOption option(Qt::AlignLeft);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    double y = 0, widest = 0;
    // createLine() gives an invalid line once the text is used up. Each line starts where the ones
    // before it end, so `y` finishes as the total height.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLeadingIncluded(true);
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
        widest = std::max(widest, line.naturalTextWidth());
    }
    layout.endLayout();
    return {widest, y};
}

}  // namespace

// Switches the size hints, heightForWidth(), painting and position_at() from QLabel's to the
// label's own layout, which can break inside a long word. QLabel's own wrapping stays on for the
// size policy that goes with it.
void PlainLabel::wrap_anywhere() {
    wrap();
    anywhere_ = true;
    updateGeometry();
}

std::optional<qsizetype> PlainLabel::position_at(QPoint point) const {
    if (!anywhere_) return std::nullopt;
    const QRect area = contentsRect();
    const QTextLayout& layout = laid_out(area.width());
    const QPointF at = QPointF(point - area.topLeft());
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        if (at.y() < line.y() || at.y() >= line.y() + line.height()) continue;
        if (at.x() < line.x() || at.x() >= line.x() + line.naturalTextWidth()) return std::nullopt;
        // The character under the point, not the gap nearest to it, which would name the next
        // character from the middle of this one on.
        return line.xToCursor(at.x(), QTextLine::CursorOnCharacter);
    }
    return std::nullopt;
}

// Drops every cached measure when the text, the font or the margins have changed since. It has to
// run before a cache is read, as no setter clears them.
void PlainLabel::measured() const {
    if (measured_text_ == text() && measured_font_ == font() && measured_margins_ == contentsMargins()) return;
    measured_text_ = text();
    measured_font_ = font();
    measured_margins_ = contentsMargins();
    natural_.reset();
    heights_.clear();
    layout_.reset();
}

// The layout is one object broken anew for each width, so the reference shows the width asked for
// last and mustn't be held over another call. The call also sets laid_height_, which
// heightForWidth() reads.
const QTextLayout& PlainLabel::laid_out(int width) const {
    measured();
    width = std::max(1, width);
    if (!layout_) {
        layout_ = std::make_unique<QTextLayout>(measured_text_, measured_font_);
        // Its shaping kept between layouts: breaking it at another width
        // shapes nothing again.
        layout_->setCacheEnabled(true);
        set_cluster_faces(*layout_);
        // No real width is below 1 after the clamp above, so a new layout is sure to be broken
        // into lines by the test that follows.
        laid_width_ = -1;
    }
    if (laid_width_ != width) {
        laid_height_ = lay_out_anywhere(*layout_, width).height();
        laid_width_ = width;
    }
    return *layout_;
}

int PlainLabel::heightForWidth(int width) const {
    if (!anywhere_) return QLabel::heightForWidth(width);
    measured();
    // Kept by the widget's whole width, margins included, while the text is laid out in what they
    // leave: a width of 200 with 4 on either side breaks the lines at 192.
    for (const auto& [w, h] : heights_)
        if (w == width) return h;
    const QMargins m = contentsMargins();
    laid_out(width - m.left() - m.right());
    const int height = up(laid_height_) + m.top() + m.bottom();
    // The few widths a layout tries.
    if (heights_.size() >= 4) heights_.erase(heights_.begin());
    heights_.emplace_back(width, height);
    return height;
}

QSize PlainLabel::sizeHint() const {
    if (!anywhere_) return QLabel::sizeHint();
    // As wide as the text on one line; as high as it is at that width.
    measured();
    const QMargins m = contentsMargins();
    // Measured once and kept until measured() finds a change, since layouts ask for the hint
    // often.
    if (!natural_) natural_ = advance(measured_text_, font());
    const int width = up(*natural_) + m.left() + m.right();
    return {width, heightForWidth(width)};
}

QSize PlainLabel::minimumSizeHint() const {
    if (!anywhere_) return QLabel::minimumSizeHint();
    // A line holds a character at least.
    const QMargins m = contentsMargins();
    // The font's widest character, so even a column at its narrowest can break between characters
    // without cutting one.
    const int width = up(QFontMetricsF(font()).maxWidth()) + m.left() + m.right();
    return {width, heightForWidth(width)};
}

void PlainLabel::paintEvent(QPaintEvent* event) {
    if (!anywhere_) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter p(this);
    p.setPen(palette().color(foregroundRole()));
    const QRect area = contentsRect();
    // A layout may have tried other widths since the last paint; asking for the present width
    // breaks the lines again if so.
    laid_out(area.width()).draw(&p, area.topLeft());
}

// OneLine

OneLine::OneLine(const brevant_app::text::Shown& text, const model::Type& type,
                 const QColor& colour, QWidget* parent)
    : PlainLabel(text, type, colour, parent) {
    setWordWrap(false);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The whole text, because what is drawn may be shortened.
    set_description(*this, text);
}

// Worked out from the present width at each call. text() itself stays whole, so a widened label
// shows more again.
QString OneLine::shown() const {
    return shorten(text(), font(), contentsRect().width(), Qt::ElideRight, 1).front();
}

// Holds because the line is drawn at the top of the contents, whatever the height of the widget.
int OneLine::baseline() const {
    return contentsMargins().top() + QFontMetrics(font()).ascent();
}

QSize OneLine::sizeHint() const {
    QSize hint = PlainLabel::sizeHint();
    // The inherited hint is widened where cluster_faces() has something for this text and
    // advance() measures more than it, so that the line isn't shortened at its own preferred
    // width.
    if (!cluster_faces(text(), font()).isEmpty()) {
        const QMargins m = contentsMargins();
        hint.setWidth(std::max(hint.width(), up(advance(text(), font())) + m.left() + m.right()));
    }
    return hint;
}

// Room for the "…" alone: the line may be squeezed down to that, but its height isn't given up.
QSize OneLine::minimumSizeHint() const {
    const QMargins m = contentsMargins();
    return {up(QFontMetricsF(font()).horizontalAdvance(QStringLiteral("\u2026"))) + m.left() + m.right(),
            sizeHint().height()};
}

// Draws the shortened line itself; QLabel would clip the whole text at the edge with no "…".
void OneLine::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setFont(font());
    p.setPen(palette().color(foregroundRole()));
    draw_line(p, contentsRect(), Qt::AlignLeft | Qt::AlignTop, shown());
}

// Tag

Tag::Tag(model::TagKind kind, QWidget* parent) : QWidget(parent), tag_{kind} {
    setFont(theme::font(model::Tag::type));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Never squeezed, whatever its container offers.
    setMinimumSize(sizeHint());
    setAccessibleName(qtext(tag_.label()));
}

int Tag::baseline() const {
    // The label is drawn centred in the capsule.
    const QFontMetricsF m(font());
    // With a capsule 20 high and a font of height 14 and ascent 11 the text starts at 3 and its
    // baseline is at 14.
    return static_cast<int>(std::lround((sizeHint().height() - m.height()) / 2 + m.ascent()));
}

QSize Tag::sizeHint() const {
    const QFontMetricsF m(font());
    return {up(m.horizontalAdvance(qtext(tag_.label())) + 2 * model::Tag::padding_x),
            up(m.height() + 2 * model::Tag::padding_y)};
}

void Tag::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto colours = tag_.colours();
    // The capsule keeps its own size at the top left even if the widget is larger, so it isn't
    // stretched; in a smaller widget it is cut to fit.
    const QRectF r = QRectF(QPointF(0, 0), QSizeF(sizeHint())).intersected(QRectF(rect()));
    if (colours.fill) {
        p.setPen(Qt::NoPen);
        p.setBrush(colour(*colours.fill));
        p.drawPath(rounded(r, r.height() / 2));
    }
    // Drawn after the fill, so the outline lies on top of its edge.
    stroke_inside(p, r, colour(colours.outline), model::Tag::outline);
    p.setPen(colour(colours.text));
    p.setFont(font());
    p.drawText(r, Qt::AlignCenter, qtext(tag_.label()));
}

// PulsingDot and Waiting

PulsingDot::PulsingDot(double diameter, QWidget* parent)
    : QWidget(parent), diameter_(diameter), pulse_(new Pulse(this)) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize PulsingDot::sizeHint() const {
    // Rounded up while the dot is drawn at its exact diameter, so a fraction of a pixel isn't
    // clipped.
    return {up(diameter_), up(diameter_)};
}

void PulsingDot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Read at each paint, so the dot shows the opacity the pulse has at that moment.
    p.setOpacity(pulse_->opacity());
    p.setPen(Qt::NoPen);
    p.setBrush(theme::palette().accent);
    p.drawEllipse(QRectF(0, 0, diameter_, diameter_));
}

Waiting::Waiting(const brevant_app::text::Shown& text, double size, QWidget* parent)
    : QWidget(parent),
      size_(size),
      dot_(new PulsingDot(model::Waiting::dot, this)),
      label_(
          new PlainLabel(text, model::Waiting{{}, size}.type(), theme::palette().graphite, this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(up(model::Waiting{{}, size}.gap()));
    row->addWidget(dot_, 0, Qt::AlignVCenter);
    // The stretch gives the label all the width the dot leaves, which it needs for a longer text.
    row->addWidget(label_, 1, Qt::AlignVCenter);
    setAccessibleName(qtext(text));
}

// TwoChecks

TwoChecks::TwoChecks(double size, QWidget* parent) : QWidget(parent), checks_{size} {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(QString());
}

QSize TwoChecks::sizeHint() const {
    return {up(checks_.width()), up(checks_.size)};
}

void TwoChecks::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = checks_.size;
    const double top = (height() - s) / 2;
    const double c = checks_.check_size();
    // The left edges of the two discs: with a size of 20 and a gap of 4 they are 0 and 24.
    for (const double left : {0.0, s + checks_.gap()}) {
        p.setPen(Qt::NoPen);
        p.setBrush(theme::palette().accent);
        p.drawEllipse(QRectF(left, top, s, s));
        // The checkmark: a bold stroke through three points of a box
        // 0.46 of the disc across, centred on it.
        const QPointF o(left + (s - c) / 2, top + (s - c) / 2);
        // The points are fractions of the box with y downwards. For a box of 10 the stroke runs
        // from 1.2, 5.5 down to 4, 8.2 and up to 9, 2.
        QPainterPath tick;
        tick.moveTo(o + QPointF(0.12 * c, 0.55 * c));
        tick.lineTo(o + QPointF(0.40 * c, 0.82 * c));
        tick.lineTo(o + QPointF(0.90 * c, 0.20 * c));
        p.setPen(
            QPen(theme::palette().white, 0.16 * c, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // drawPath() fills open paths too, so the disc's brush would otherwise colour the inside
        // of the tick.
        p.setBrush(Qt::NoBrush);
        p.drawPath(tick);
    }
}

// Wordmark

Wordmark::Wordmark(double size, QWidget* parent) : QWidget(parent), mark_{size} {
    setFont(theme::font(mark_.type()));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(qtext(model::Wordmark::spoken));
}

QFont Wordmark::font_used() const {
    return font();
}

QSize Wordmark::sizeHint() const {
    const QFontMetricsF m(font());
    return {
        up(m.horizontalAdvance(qtext(model::Wordmark::name) + qtext(model::Wordmark::stop)) + 1),
        up(m.height())};
}

// Uses the same advance as paintEvent(), so the rectangle lies where the stop is drawn; the two
// have to change together.
QRectF Wordmark::stop_rect() const {
    const QFontMetricsF m(font());
    const double x = m.horizontalAdvance(qtext(model::Wordmark::name));
    return {x, 0, m.horizontalAdvance(qtext(model::Wordmark::stop)), m.height()};
}

void Wordmark::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(font());
    const QFontMetricsF m(font());
    const QPointF base(0, m.ascent());
    p.setPen(theme::palette().ink);
    p.drawText(base, qtext(model::Wordmark::name));
    p.setPen(theme::palette().accent);
    p.drawText(base + QPointF(m.horizontalAdvance(qtext(model::Wordmark::name)), 0),
               qtext(model::Wordmark::stop));
}

void apply_display(PlainLabel& title, double size) {
    // The new font needs no clearing of measures here: measured() compares fonts and drops what
    // was taken with the old one.
    title.setFont(theme::font(model::Display{size}.type()));
    title.wrap_anywhere();
}

SectionLabel::SectionLabel(std::string_view text, QWidget* parent)
    : PlainLabel(brevant_app::text::shown(model::SectionLabel{std::string(text)}.shown()),
                 model::SectionLabel::type, theme::palette().muted, parent) {}

// LeaderRow

LeaderRow::LeaderRow(std::string_view label, QWidget* value, QWidget* parent)
    : QWidget(parent),
      label_(new PlainLabel(
          brevant_app::text::shown(model::LeaderRow{std::string(label)}.shown_label()),
          model::LeaderRow::label_type, theme::palette().muted, this)),
      value_(value) {
    // The row takes the value as its child and reads its font below, so it must not be null and
    // should have its final font by now.
    value_->setParent(this);
    label_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    // Room for the hairline under the value.
    row->setContentsMargins(0, 0, 0, static_cast<int>(model::LeaderRow::hairline));
    row->setSpacing(0);
    row->addWidget(label_, 0, Qt::AlignTop);
    row->addStretch(0);
    row->addWidget(value_, 1, Qt::AlignTop);
    // The two sit on the value's first baseline.
    const QFontMetricsF label_m(label_->font()), value_m(value_->font());
    // Just the label moves, by a margin above it: ascents of 14 for the value and 10 for the label
    // push it down 4. A label with the larger ascent stays where it is.
    const int drop =
        std::max(0, static_cast<int>(std::lround(value_m.ascent() - label_m.ascent())));
    label_->setContentsMargins(0, drop, 0, 0);
}

LeaderRow::LeaderRow(std::string_view label, const brevant_app::text::Shown& value, QWidget* parent)
    : LeaderRow(
          label,
          [&] {
              // Made without a parent, since the row isn't built yet; the constructor delegated to
              // adopts it.
              auto* text =
                  new PlainLabel(value, model::LeaderRow::value_type, theme::palette().ink);
              text->wrap();
              text->setAlignment(Qt::AlignRight | Qt::AlignTop);
              return text;
          }(),
          parent) {}

void LeaderRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(
        QRectF(0, height() - model::LeaderRow::hairline, width(), model::LeaderRow::hairline),
        theme::palette().rule);
}

// Leader

void paint_card(QPainter& p, const QRect& rect, double corner, const QColor& border) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(border, 1));
    p.setBrush(theme::palette().card);
    // A pen one wide is centred on its path, so the path goes half a pixel in. For a width of 100
    // it runs from 0.5 to 99.5, and the border covers whole pixels inside the rectangle.
    p.drawRoundedRect(QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5), corner, corner);
    p.restore();
}

void paint_leader(QPainter& p, const QRectF& strip, const QColor& colour) {
    p.save();
    // Multiplied with what the painter already has, so a caller drawing at half strength gets dots
    // at half their own opacity.
    p.setOpacity(p.opacity() * model::Leader::opacity);
    // At two points a dot is its square on the pixel grid.
    const double d = model::Leader::dot;
    // The centres count from the strip's left, and the dots stand on its bottom edge. A dot 2 wide
    // with its centre at 5 covers 4 to 6.
    for (const double c : model::leader_centres(strip.width()))
        p.fillRect(QRectF(strip.left() + c - d / 2, strip.bottom() - d, d, d), colour);
    p.restore();
}

Leader::Leader(const model::Colour& colour, QWidget* parent) : QWidget(parent), leader_{colour} {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(QString());
}

QSize Leader::sizeHint() const {
    return {up(model::Leader::min_width), up(model::Leader::height)};
}

void Leader::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paint_leader(p, QRectF(0, 0, width(), height()), colour(leader_.color));
}

// CompactButtonStyle

QFont CompactButtonStyle::font() const {
    return theme::font(model::CompactButtonStyle::type);
}

// The capsule alone, without the focus ring; a widget using this adds the room for it, as
// CompactButton does.
QSize CompactButtonStyle::size_hint(const QString& label) const {
    const QFontMetricsF m(font());
    return {up(m.horizontalAdvance(label) + 2 * model::CompactButtonStyle::padding_x),
            up(std::max(model::CompactButtonStyle::min_height, m.height()))};
}

QPainterPath CompactButtonStyle::capsule(const QRectF& rect) const {
    return rounded(rect, rect.height() / 2);
}

void CompactButtonStyle::paint(QPainter& p, const QRectF& rect, const QString& label, bool pressed,
                               bool focused) const {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(p.opacity() * style.opacity(pressed));
    if (const auto fill = style.fill()) {
        p.setPen(Qt::NoPen);
        p.setBrush(colour(*fill));
        p.drawPath(capsule(rect));
    }
    if (const auto outline = style.outline_colour())
        stroke_inside(p, rect, colour(*outline), model::CompactButtonStyle::outline);
    // Two wide on a rectangle grown by two, so the ring lies wholly outside the capsule. The
    // caller has to leave that much free round `rect` or the ring is clipped.
    if (focused) stroke_inside(p, rect.adjusted(-2, -2, 2, 2), theme::palette().accent, 2);
    p.setPen(colour(style.label()));
    p.setFont(font());
    p.drawText(rect, Qt::AlignCenter, label);
    p.restore();
}

CompactButton::CompactButton(const QString& label, bool filled, QWidget* parent)
    : QAbstractButton(parent), style_{{filled}} {
    setText(label);
    setFont(style_.font());
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize CompactButton::sizeHint() const {
    // Two pixels on each side for the focus ring, the same inset that paintEvent() and hitButton()
    // take off again.
    return style_.size_hint(text()) + QSize(4, 4);
}

bool CompactButton::hitButton(const QPoint& pos) const {
    // Tests the very shape that is painted, so a press on the ring's margin or in the corners
    // beyond the round ends doesn't count.
    return style_.capsule(QRectF(rect()).adjusted(2, 2, -2, -2)).contains(QPointF(pos));
}

void CompactButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The style multiplies its own opacity into this one, so a dimmed button still shows being
    // pressed.
    p.setOpacity(dimmed());
    // Two pixels all round for the focus ring.
    style_.paint(p, QRectF(rect()).adjusted(2, 2, -2, -2), text(), isDown(), hasFocus());
}

// TextButton

TextButton::TextButton(const QString& label, const model::Type& type, const QColor& colour,
                       QWidget* parent)
    : QAbstractButton(parent), colour_(colour) {
    setText(label);
    setFont(theme::font(type));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// No padding, so the area that takes clicks is the text's own box.
QSize TextButton::sizeHint() const {
    const QFontMetricsF m(font());
    return {up(m.horizontalAdvance(text())), up(m.height())};
}

void TextButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setOpacity(isDown() ? model::CompactButtonStyle::pressed_opacity : 1.0);
    p.setPen(colour_);
    p.setFont(font());
    p.drawText(QRectF(rect()), Qt::AlignLeft | Qt::AlignVCenter, text());
}

}  // namespace brevant::theme
