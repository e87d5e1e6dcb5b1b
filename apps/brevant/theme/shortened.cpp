#include "theme/shortened.hpp"

#include <QFontMetricsF>
#include <QHelpEvent>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QTextOption>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "theme/components.hpp"
#include "theme/faces.hpp"
#include "theme/fonts.hpp"
#include "theme/graphemes.hpp"

namespace brevant::theme {

namespace {

using cut::Graphemes;
using cut::all_fit;
using cut::largest;

using cut::kClose;
using cut::kOpen;
constexpr QChar kEllipsis(0x2026);
constexpr QChar kOverride(0x202D);  // left-to-right override
constexpr QChar kPop(0x202C);       // its end
// Wider than any row.
constexpr double kWidest = 1024;


// The widths of the graphemes at the text's start (or its end), read off
// one layout of that piece in the order they are stored (every isolate
// laid out as a left-to-right override, so that the cursor's place after
// each grapheme is the width of all before it). A guess of a piece's
// width, off by no more than shaping across its ends moves it; the piece
// laid out grows by doubling as far as it is asked about, never much past
// that.
class Advances {
public:
    Advances(const Graphemes& graphemes, const QFont& font, bool from_end)
        : graphemes_(graphemes), font_(font), from_end_(from_end) {}

    // The width of the first k graphemes (the last k, from the end); or,
    // where those laid out already are wider than `enough`, their width.
    double first(std::size_t k, double enough = std::numeric_limits<double>::infinity()) {
        k = std::min(k, graphemes_.count());
        if (k >= sums_.size() && !(sums_.size() > 1 && sums_.back() > enough)) grow(k);
        return sums_[std::min(k, sums_.size() - 1)];
    }

    // The same for graphemes [from, from + k) from the start.
    double between(std::size_t from, std::size_t k, double enough = std::numeric_limits<double>::infinity()) {
        const double before = first(from);
        return first(from + k, before + enough) - before;
    }

private:
    void grow(std::size_t need) {
        const std::size_t n = graphemes_.count();
        const std::size_t laid = sums_.empty() ? 0 : sums_.size() - 1;
        const std::size_t m = std::min(n, std::max({need, 2 * laid, kFirst}));
        const std::size_t from = from_end_ ? n - m : 0;
        QString laid_out = QChar(kOverride) + graphemes_.piece(from, from + m);
        for (QChar& c : laid_out) {
            if (c.unicode() >= 0x2066 && c.unicode() <= 0x2068) c = kOverride;
            if (c == kClose) c = kPop;
        }
        QTextLayout layout(laid_out, font_);
        // Its glyphs kept past the layout: each cursor read below would
        // otherwise shape the whole piece again.
        layout.setCacheEnabled(true);
        set_cluster_faces(layout);
        QTextOption option;
        option.setWrapMode(QTextOption::NoWrap);
        option.setTextDirection(Qt::LeftToRight);
        layout.setTextOption(option);
        layout.beginLayout();
        QTextLine line = layout.createLine();
        line.setLineWidth(std::numeric_limits<int>::max() / 4);
        layout.endLayout();
        const int base = 1 + graphemes_.depth(from) - graphemes_.at(from);
        std::vector<double> x(m + 1);
        for (std::size_t i = 0; i <= m; ++i) x[i] = line.cursorToX(base + graphemes_.at(from + i));
        sums_.assign(m + 1, 0);
        for (std::size_t i = 0; i < m; ++i) {
            // From the end: the (i + 1)th grapheme from the end is m - 1 - i.
            const std::size_t g = from_end_ ? m - 1 - i : i;
            sums_[i + 1] = sums_[i] + std::abs(x[g + 1] - x[g]);
        }
    }

    static constexpr std::size_t kFirst = 64;
    const Graphemes& graphemes_;
    const QFont& font_;
    bool from_end_;
    std::vector<double> sums_;
};

}  // namespace

QStringList shorten(const QString& text, const QFont& font, double width, Qt::TextElideMode mode, int lines) {
    const QFontMetricsF metrics(font);
    const auto fits = [&](const QString& s) { return advance(s, font) <= width; };
    const Graphemes graphemes(text);
    const std::size_t n = graphemes.count();
    if (n == 0) return {text};
    // Each piece's width guessed from the graphemes' widths, laid out once
    // from the start and once from the end as far as a cut may reach; only
    // a piece whose guess falls within a line's height of the room is
    // measured, and so is the cut each search ends on. Should a cut not fit
    // after all (a guess further off than that), it is searched again
    // measuring each piece.
    Advances start(graphemes, font, false), end(graphemes, font, true);
    const double near = metrics.height(), enough = width + near;
    const auto search = [&](std::size_t count, const auto& guess, const auto& measured) {
        const auto guessed = [&](std::size_t k) {
            const double w = guess(k);
            if (w <= width - near) return true;
            if (w > enough) return false;
            return measured(k);
        };
        const std::size_t k = largest(count, guessed);
        return k == 0 || measured(k) ? k : largest(count, measured);
    };
    QStringList out;
    std::size_t from = 0;
    // Each line as much as fits, at least one grapheme, until the rest fits
    // or the last line takes it shortened. Nothing is laid out or measured
    // much past where it stops fitting: never the whole of a long text.
    const auto from_start = [&](std::size_t k) { return start.between(from, k, enough); };
    const auto fits_from = [&](std::size_t k) { return fits(graphemes.piece(from, from + k)); };
    for (int line = 1;; ++line) {
        if (line >= lines) {
            bool rest = all_fit(n - from, [&](std::size_t k) {
                const double w = from_start(k);
                return w <= width - near || (w <= enough && fits_from(k));
            });
            if (rest && !fits_from(n - from)) rest = all_fit(n - from, fits_from);
            if (!rest) break;
            out << graphemes.piece(from, n);
            return out;
        }
        const std::size_t k = search(n - from, from_start, fits_from);
        if (from + k == n) {
            out << graphemes.piece(from, n);
            return out;
        }
        if (k == 0) break;
        out << graphemes.piece(from, from + k);
        from += k;
    }
    const QString ellipsis(kEllipsis);
    const double e = metrics.horizontalAdvance(ellipsis);
    const std::size_t left = n - from;
    switch (mode) {
        case Qt::ElideNone: out << graphemes.piece(from, n); break;
        case Qt::ElideRight: {
            const std::size_t k = search(
                left, [&](std::size_t k) { return e + start.between(from, k, enough); },
                [&](std::size_t k) { return fits(graphemes.piece(from, from + k) + ellipsis); });
            out << graphemes.piece(from, from + k) + ellipsis;
            break;
        }
        case Qt::ElideLeft: {
            const std::size_t k = search(
                left, [&](std::size_t k) { return e + end.first(k, enough); },
                [&](std::size_t k) { return fits(ellipsis + graphemes.piece(n - k, n)); });
            out << ellipsis + graphemes.piece(n - k, n);
            break;
        }
        case Qt::ElideMiddle: {
            // k graphemes kept: one more at the start than at the end when odd.
            const auto cut = [&](std::size_t k) {
                return graphemes.piece(from, from + (k + 1) / 2) + ellipsis + graphemes.piece(n - k / 2, n);
            };
            const std::size_t k = search(
                left,
                [&](std::size_t k) {
                    const double head = e + start.between(from, (k + 1) / 2, enough);
                    return head > enough ? head : head + end.first(k / 2, enough);
                },
                [&](std::size_t k) { return fits(cut(k)); });
            out << cut(k);
            break;
        }
    }
    return out;
}

ShortenedValues shorten_values(const QString& text, const QFont& font, double width, Qt::TextElideMode mode) {
    ShortenedValues out;
    qsizetype at = 0;
    while (at < text.size()) {
        const qsizetype open = text.indexOf(kOpen, at);
        if (open < 0) break;
        // Its end: the close that brings the depth back to none.
        qsizetype close = open + 1;
        for (int depth = 1; close < text.size(); ++close) {
            if (text[close] == kOpen) ++depth;
            if (text[close] == kClose && --depth == 0) break;
        }
        // One left open runs to the end of the text.
        const qsizetype end = std::min(close, text.size());
        out.text += QStringView(text).mid(at, open - at);
        const qsizetype from = out.text.size();
        out.text += kOpen;
        const QString inner = text.mid(open + 1, end - open - 1);
        const QString shortened = shorten(inner, font, width, mode, 1).join(QString());
        out.text += shortened;
        out.text += QStringView(text).mid(end, std::min<qsizetype>(1, text.size() - end));
        if (shortened != inner) out.cut.push_back({from, out.text.size(), kOpen + inner + kClose});
        at = end + 1;
    }
    if (at < text.size()) out.text += QStringView(text).mid(at);
    return out;
}

Shortened::Shortened(const brevant_app::text::Shown& text, const brevant_app::text::Shown& whole,
                     const model::Type& type, Qt::TextElideMode mode, int lines, QWidget* parent)
    : QWidget(parent), text_(qtext(text)), mode_(mode), lines_(std::max(1, lines)) {
    setFont(theme::font(type));
    // As wide as the value on one line, or wider than any row when it is
    // wider than kWidest: measured no further than that.
    const QFontMetricsF m(font());
    const Graphemes graphemes(text_);
    const std::size_t n = graphemes.count();
    const std::size_t k =
        largest(n, [&](std::size_t k) { return advance(graphemes.piece(0, k), font()) <= kWidest; });
    natural_ = k == n ? advance(text_, font()) : kWidest + 1;
    setAccessibleName(text_);
    tip_ = set_whole(*this, whole);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QStringList Shortened::shown() const {
    // The whole, measured once, needs no second measure to fit.
    if (natural_ <= width()) return {text_};
    if (!cut_ || cut_->first != width()) cut_.emplace(width(), shorten(text_, font(), width(), mode_, lines_));
    return cut_->second;
}

int Shortened::heightForWidth(int width) const {
    const int lines = natural_ > width ? lines_ : 1;
    return static_cast<int>(std::ceil(QFontMetricsF(font()).lineSpacing() * lines));
}

QSize Shortened::sizeHint() const {
    const QFontMetricsF m(font());
    return {static_cast<int>(std::ceil(natural_)),
            static_cast<int>(std::ceil(m.lineSpacing()))};
}

QSize Shortened::minimumSizeHint() const { return {0, sizeHint().height()}; }

bool Shortened::event(QEvent* event) {
    if (event->type() != QEvent::ToolTip) return QWidget::event(event);
    show_tip(static_cast<QHelpEvent*>(event)->globalPos(), tip_, this);
    return true;
}

void Shortened::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setFont(font());
    p.setPen(theme::palette().ink);
    const QFontMetricsF m(font());
    double y = 0;
    for (const auto& line : shown()) {
        draw_line(p, QRectF(0, y, width(), m.lineSpacing()), Qt::AlignRight | Qt::AlignTop, line);
        y += m.lineSpacing();
    }
}

}  // namespace brevant::theme
