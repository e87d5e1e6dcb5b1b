#include "theme/shortened.hpp"

#include <QFontMetricsF>
#include <QHelpEvent>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "theme/components.hpp"
#include "theme/fonts.hpp"

namespace brevant::theme {

namespace {

constexpr QChar kOpen(0x2066);   // left-to-right isolate
constexpr QChar kClose(0x2069);  // its end
constexpr QChar kEllipsis(0x2026);
// Wider than any row.
constexpr double kWidest = 1024;

// The largest k in [0, n] with fits(k), fits(0) taken as given and fits
// as falling once: a gallop from the start, then a binary search.
template <class Fits>
std::size_t largest(std::size_t n, const Fits& fits) {
    std::size_t lo = 0, hi = n + 1, step = 1;
    while (lo < n) {
        const std::size_t probe = std::min(n, lo + step);
        if (!fits(probe)) {
            hi = probe;
            break;
        }
        lo = probe;
        step *= 2;
    }
    if (lo == n) return n;
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        (fits(mid) ? lo : hi) = mid;
    }
    return lo;
}

// Whether fits(n), by the gallop alone (fits as falling once): the first
// probe that fails shows it doesn't, and none is longer than twice what
// fits. For a last line, which is shortened anyway unless the rest fits.
template <class Fits>
bool all_fit(std::size_t n, const Fits& fits) {
    for (std::size_t lo = 0, step = 1; lo < n; step *= 2) {
        const std::size_t probe = std::min(n, lo + step);
        if (!fits(probe)) return false;
        lo = probe;
    }
    return true;
}

// The text cut only between graphemes, each cut with the isolates open
// there.
class Graphemes {
public:
    explicit Graphemes(const QString& text) : text_(text) {
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
        int depth = 0, at = 0;
        at_.push_back(0);
        depth_.push_back(0);
        for (int next = static_cast<int>(finder.toNextBoundary()); next > 0;
             next = static_cast<int>(finder.toNextBoundary())) {
            for (; at < next; ++at) {
                if (text[at] == kOpen) ++depth;
                if (text[at] == kClose && depth > 0) --depth;
            }
            at_.push_back(next);
            depth_.push_back(depth);
        }
    }

    std::size_t count() const noexcept { return at_.size() - 1; }

    // Graphemes [from, to), the isolates open at `from` opened first and
    // those still open at `to` closed after.
    QString piece(std::size_t from, std::size_t to) const {
        QString out(depth_[from], kOpen);
        out += QStringView(text_).mid(at_[from], at_[to] - at_[from]);
        out += QString(depth_[to], kClose);
        return out;
    }

private:
    const QString& text_;
    std::vector<int> at_;
    std::vector<int> depth_;
};

}  // namespace

QStringList shorten(const QString& text, const QFont& font, double width, Qt::TextElideMode mode, int lines) {
    const QFontMetricsF metrics(font);
    const auto fits = [&](const QString& s) { return metrics.horizontalAdvance(s) <= width; };
    const Graphemes graphemes(text);
    const std::size_t n = graphemes.count();
    if (n == 0) return {text};
    QStringList out;
    std::size_t from = 0;
    // Each line as much as fits, at least one grapheme, until the rest fits
    // or the last line takes it shortened. Nothing is measured much past
    // where it stops fitting: never the whole of a long text.
    const auto fits_from = [&](std::size_t k) { return fits(graphemes.piece(from, from + k)); };
    for (int line = 1;; ++line) {
        if (line >= lines) {
            if (!all_fit(n - from, fits_from)) break;
            out << graphemes.piece(from, n);
            return out;
        }
        const std::size_t k = largest(n - from, fits_from);
        if (from + k == n) {
            out << graphemes.piece(from, n);
            return out;
        }
        if (k == 0) break;
        out << graphemes.piece(from, from + k);
        from += k;
    }
    const QString ellipsis(kEllipsis);
    const std::size_t left = n - from;
    switch (mode) {
        case Qt::ElideNone: out << graphemes.piece(from, n); break;
        case Qt::ElideRight: {
            const std::size_t k =
                largest(left, [&](std::size_t k) { return fits(graphemes.piece(from, from + k) + ellipsis); });
            out << graphemes.piece(from, from + k) + ellipsis;
            break;
        }
        case Qt::ElideLeft: {
            const std::size_t k = largest(left, [&](std::size_t k) { return fits(ellipsis + graphemes.piece(n - k, n)); });
            out << ellipsis + graphemes.piece(n - k, n);
            break;
        }
        case Qt::ElideMiddle: {
            const auto cut = [&](std::size_t k) {
                return graphemes.piece(from, from + (k + 1) / 2) + ellipsis + graphemes.piece(n - k / 2, n);
            };
            out << cut(largest(left, [&](std::size_t k) { return fits(cut(k)); }));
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
        largest(n, [&](std::size_t k) { return m.horizontalAdvance(graphemes.piece(0, k)) <= kWidest; });
    natural_ = k == n ? m.horizontalAdvance(text_) : kWidest + 1;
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
        p.drawText(QRectF(0, y, width(), m.lineSpacing()), Qt::AlignRight | Qt::AlignTop, line);
        y += m.lineSpacing();
    }
}

}  // namespace brevant::theme
