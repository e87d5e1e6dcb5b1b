// A value shortened to its room: a program's name, a folder, an item, a
// device's name, on one line or a few, cut with "…" where the row says.
//
// The value comes laid out for the display (text::field, text::path): each
// part another party chose sits in its own directional isolate, and so does
// each run of digits in it. A cut must keep them: a line or a piece that
// ends inside an isolate closes it, and one that starts inside reopens it,
// so that neither "…" nor the next part's number is pulled into the
// direction of a right-to-left word it was never beside.
//
// Shortening lays the text's graphemes out once from its start and once
// from its end, each as far as a cut may reach (at most about twice as far
// as asked, from the first 64 graphemes up), and guesses each piece's width
// from them, in a gallop and a binary search over its graphemes in which
// only a piece whose guess falls within a line's height of the room
// is measured, with the cut the search ends on. A long value is never laid
// out or measured whole.
//
// Its graphemes come capped as every drawn text's are (theme::qtext).
#pragma once

#include <QFont>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "brevant_app/pages/theme/theme.hpp"
#include "brevant_app/text/shown.hpp"

namespace brevant::theme {

namespace model = brevant_app::pages::theme;

class TipText;

// `text` drawn in `font` in lines at most `width` wide: as much of its
// start as fits on each line but the last, and the rest on the last,
// shortened where `mode` says (at its end, its start or its middle) when
// it doesn't fit. One line when the whole fits. Each line is an isolate
// of its own: what a cut opened it closes.
QStringList shorten(const QString& text, const QFont& font, double width, Qt::TextElideMode mode, int lines);

// A value shorten_values cut: where it stands in the text it gave back
// (from its isolate's start to its end), and the value whole, in its
// isolate.
struct CutValue {
    qsizetype from = 0, to = 0;
    QString whole;
    // Its tooltip, made when first shown and kept: a value hovered again
    // is cut and laid out no more.
    std::shared_ptr<const TipText> tip;
};

struct ShortenedValues {
    QString text;
    std::vector<CutValue> cut;
};

// `text` with each of its outermost isolates (each value another party
// chose, as text::field and text::name lay it out) shortened as a row's
// value is, on one line at most `width` wide, shortened where `mode` says;
// what stands between them (the app's own words) is kept whole. For a
// sentence that names values as long as a request allows: each value cut
// is told with its place, so that the sentence can show it whole on
// demand, as a row does.
ShortenedValues shorten_values(const QString& text, const QFont& font, double width, Qt::TextElideMode mode);

class Shortened final : public QWidget {
public:
    // `whole` is the value whole (the program's whole path where the row
    // shows its name): the tooltip and the accessible description. The
    // lines trail, as a row's value does.
    Shortened(const brevant_app::text::Shown& text, const brevant_app::text::Shown& whole, const model::Type& type,
              Qt::TextElideMode mode, int lines, QWidget* parent = nullptr);
    // What is drawn on each line at the present width.
    QStringList shown() const;
    // The value as laid out, whole.
    const QString& text() const noexcept { return text_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent*) override;
    // Hovered: the whole value in the app's tooltip.
    bool event(QEvent* event) override;

private:
    QString text_;
    std::shared_ptr<const TipText> tip_;
    Qt::TextElideMode mode_;
    int lines_;
    // The whole on one line, measured once up to a width no row has.
    double natural_;
    // The lines at the width they were last shortened for.
    mutable std::optional<std::pair<int, QStringList>> cut_;
};

}  // namespace brevant::theme
