// The drawn components every page shares. Each text is drawn as plain text
// only: device names, helper notices, installer details and program paths
// reach these labels as they come, and Qt would otherwise guess that a
// text such as "<b>x</b>" or "<img src=...>" is markup (and load the
// image's file). No link is ever activated.
//
// Every place of the app that shows text from outside it (the helper's
// documents, another device, an agent's arguments, op's settings, the
// installer's output, PAM's messages) goes through the plain-text helpers
// below: labels, tooltips, accessible descriptions, window titles. Outside
// text reaches them as a text::Shown, which only the app's display mapping
// makes (brevant_app/text/shown.hpp).
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QString>
#include <QStringList>
#include <QTextLayout>
#include <QWidget>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "brevant_app/pages/theme/theme.hpp"
#include "brevant_app/text/shown.hpp"
#include "theme/fonts.hpp"
#include "theme/palette.hpp"
#include "theme/pulse.hpp"

namespace brevant::theme {

// Text as Qt takes it to draw: the one way a text of the app's becomes a
// widget's (a label, a button, a tooltip, an accessible name or
// description, a window title, the confirmation's reason), so the one
// place each grapheme is capped. A grapheme longer than kLongestCluster
// code units keeps that many and "…" after them: the shaper's cost grows
// with the square of a cluster's marks (4 KiB of U+0301 on one letter
// took a second to lay out, each time it was drawn or measured), and
// marks stacked that high leave the line long before.
inline constexpr qsizetype kLongestCluster = 32;
QString qtext(std::string_view text);
// A display text as Qt takes it, its isolates included.
QString qtext(const brevant_app::text::Shown& text);

// `text` as markup that reads back as exactly `text`, for the places Qt
// always reads as rich text (tooltips) and for a run of outside text
// inside the app's own markup: every character is escaped and white space
// is kept as it is.
QString plain_markup(const QString& text);
// The same, for a run inside markup that already keeps white space.
QString plain_run(const QString& text);
// A label that shows `text` as it is: no markup, no links.
void set_plain_text(QLabel& label, const QString& text);
// A tooltip's text, cut as a row cuts its value: plain (the markup Qt
// always reads a tooltip as, every character escaped), in lines of at most
// kTipColumns graphemes that the app breaks and Qt never wraps, at most
// kTipLines of them. A longer text keeps its first lines and its last,
// with a line of "…" between them where the rest was. Each line is laid
// out on its own and is as long as a row's value at most: Qt shaping the
// whole of a long value as one paragraph, and breaking it, took seconds
// (4 KiB of joined emoji, 7 s), on the drawing thread, each time it was
// hovered. The whole value stays the widget's accessible description,
// which nothing lays out. Each line an isolate of its own, as a row's: what
// a cut opened it closes. The one place a tooltip is cut: there is one cut
// at most, a line of its own, whatever the value's clusters.
inline constexpr qsizetype kTipColumns = 64;
inline constexpr qsizetype kTipLines = 16;
QStringList tooltip_lines(const QString& text);
// Those lines as the markup a tooltip is given.
QString tooltip_markup(const QString& text);

// A tooltip's text, cut once: its lines (tooltip_lines) and the markup
// Qt's tooltip would take for them (tooltip_markup), which the widget's
// toolTip() holds for accessibility. Its lines are laid out the first time
// it shows and drawn from those layouts at every showing after.
class TipText {
public:
    explicit TipText(const QString& text);
    const QString& markup() const noexcept { return markup_; }
    const QStringList& lines() const noexcept { return lines_; }

private:
    friend class TipWindow;
    QString markup_;
    QStringList lines_;
    mutable std::vector<std::unique_ptr<QTextLayout>> laid_;
    mutable QFont laid_font_;
    mutable QSizeF size_;
};

// The app's tooltip, which shows a TipText where a widget of the app's is
// hovered. Qt's own tooltip took the markup as a rich-text document and
// laid it out again several times at each showing (for its size, its
// wrapping, its drawing), shaping each line and decoding each colour emoji
// every time: a value hovered held the screen for tens of milliseconds.
// This one lays each line out once and only draws at each showing after.
// One shows at a time; it goes at a press, a key, the wheel, a window
// activated or deactivated, when the pointer leaves its widget, when the
// widget hides or goes, and after as long as Qt's would stay.
void show_tip(QPoint global, const std::shared_ptr<const TipText>& text, QWidget* owner);
void hide_tip();
// The tooltip on screen, if one is (its window), and its text.
QWidget* shown_tip();
const TipText* shown_tip_text();

// A tooltip that shows `text` as it is, cut as above, once, when it is
// set: showing it cuts nothing again. The widget shows it with show_tip
// on a QEvent::ToolTip; its toolTip() holds the markup.
std::shared_ptr<const TipText> set_plain_tooltip(QWidget& widget, const brevant_app::text::Shown& text);
// A value shown shortened: the whole its accessible description, and its
// tooltip cut from it, the value made Qt's once for both.
std::shared_ptr<const TipText> set_whole(QWidget& widget, const brevant_app::text::Shown& whole);
// The accessible description: what a screen reader says of `widget`
// beyond its name, here the whole of a value the widget shortens.
void set_description(QWidget& widget, const brevant_app::text::Shown& text);
// A window title that shows `text` as it is: a "[*]" in it is text, not
// the place of the unsaved-changes mark.
void set_plain_title(QWidget& window, const brevant_app::text::Shown& text);

// A text label: plain text, the type's face and spacing, one colour (an
// invalid colour: the surrounding foreground).
class PlainLabel : public QLabel {
public:
    PlainLabel(const brevant_app::text::Shown& text, const model::Type& type, const QColor& colour,
               QWidget* parent = nullptr);
    // Another text, still plain.
    void set_text(const brevant_app::text::Shown& text);
    // Lets the text take its full height over as many lines as it needs
    // while its width stays flexible.
    void wrap();
    // The same, and a word longer than the line (a name, a key) breaks
    // where the line ends instead of running past it: for titles.
    void wrap_anywhere();
    // Broken anywhere, the place in the text of the character drawn at
    // `point`; none off the text, or when not broken anywhere.
    std::optional<qsizetype> position_at(QPoint point) const;

    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Broken anywhere, the text as last measured: layouts ask its height at
    // a few widths over and over, and each answer would lay it out again.
    void measured() const;
    // The text shaped once and broken into lines `width` wide: the height,
    // the painting and the place under the pointer all read the one layout,
    // broken again only when the width changes.
    const QTextLayout& laid_out(int width) const;

    bool anywhere_ = false;
    mutable QString measured_text_;
    mutable QFont measured_font_;
    mutable QMargins measured_margins_;
    // The whole on one line, measured only when asked.
    mutable std::optional<double> natural_;
    mutable std::vector<std::pair<int, int>> heights_;
    mutable std::unique_ptr<QTextLayout> layout_;
    mutable int laid_width_ = -1;
    mutable double laid_height_ = 0;
};

// One line of outside text, a device's name: cut with "…" where its room
// ends, the whole text its accessible description. It gives up its width
// before whatever stands beside it grows.
class OneLine final : public PlainLabel {
public:
    OneLine(const brevant_app::text::Shown& text, const model::Type& type, const QColor& colour,
            QWidget* parent = nullptr);
    // The text as drawn at the present width.
    QString shown() const;
    // Where the first baseline sits below the top.
    int baseline() const;
    // Wide enough for the text as drawn, each cluster in its face.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The upper-case capsule label; always at its ideal size.
class Tag final : public QWidget {
public:
    explicit Tag(model::TagKind kind, QWidget* parent = nullptr);
    model::TagKind kind() const noexcept { return tag_.kind; }
    // Where the label's baseline sits below the top.
    int baseline() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    model::Tag tag_;
};

// An accent disc that breathes.
class PulsingDot final : public QWidget {
public:
    explicit PulsingDot(double diameter, QWidget* parent = nullptr);
    const Pulse& pulse() const noexcept { return *pulse_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    double diameter_;
    Pulse* pulse_;
};

// A pulsing dot and a line of running text.
class Waiting final : public QWidget {
public:
    Waiting(const brevant_app::text::Shown& text, double size, QWidget* parent = nullptr);
    PlainLabel& label() const noexcept { return *label_; }
    PulsingDot& dot() const noexcept { return *dot_; }
    double size() const noexcept { return size_; }

private:
    double size_;
    PulsingDot* dot_;
    PlainLabel* label_;
};

// Two accent discs with white checkmarks; no accessible name.
class TwoChecks final : public QWidget {
public:
    explicit TwoChecks(double size, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    model::TwoChecks checks_;
};

// "brevant." with the full stop in accent; read as "Brevant".
class Wordmark final : public QWidget {
public:
    explicit Wordmark(double size, QWidget* parent = nullptr);
    QFont font_used() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    // Where the full stop is drawn.
    QRectF stop_rect() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    model::Wordmark mark_;
};

// The large title treatment: the display face at `size`, wrapping.
void apply_display(PlainLabel& title, double size);

class SectionLabel final : public PlainLabel {
public:
    explicit SectionLabel(std::string_view text, QWidget* parent = nullptr);
};

// A label and a value on one row, a rule hairline along the bottom.
class LeaderRow final : public QWidget {
public:
    // The value is any widget; the row owns it.
    LeaderRow(std::string_view label, QWidget* value, QWidget* parent = nullptr);
    // The usual case: a text value, wrapping, its lines trailing.
    LeaderRow(std::string_view label, const brevant_app::text::Shown& value, QWidget* parent = nullptr);
    PlainLabel& label() const noexcept { return *label_; }
    QWidget& value() const noexcept { return *value_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    PlainLabel* label_;
    QWidget* value_;
};

// Draws a leader's dots into `strip` (its bottom on the row's baseline).
void paint_leader(QPainter& painter, const QRectF& strip, const QColor& colour);

// Fills `rect` as a card (`card`, rounded by `corner`) inside a 1-point
// border of `border`.
void paint_card(QPainter& painter, const QRect& rect, double corner, const QColor& border);

// The dotted strip between two texts; no accessible name.
class Leader final : public QWidget {
public:
    explicit Leader(const model::Colour& colour = model::muted, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    model::Leader leader_;
};

// The capsule style of the app's buttons.
struct CompactButtonStyle {
    model::CompactButtonStyle style;

    QFont font() const;
    QSize size_hint(const QString& label) const;
    QPainterPath capsule(const QRectF& rect) const;
    void paint(QPainter& painter, const QRectF& rect, const QString& label, bool pressed,
               bool focused) const;
};

// A button drawn in the capsule style; the capsule is its hit area.
class CompactButton : public QAbstractButton {
public:
    CompactButton(const QString& label, bool filled, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint& pos) const override;
    // Drawn at this opacity as a whole (1.0 unless a subclass dims it).
    virtual double dimmed() const { return 1.0; }

private:
    CompactButtonStyle style_;
};

// A plain text button in one face and colour.
class TextButton : public QAbstractButton {
public:
    TextButton(const QString& label, const model::Type& type, const QColor& colour,
               QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor colour_;
};

}  // namespace brevant::theme
