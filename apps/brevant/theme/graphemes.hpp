// Cutting a text between its graphemes: the search for the longest piece
// that fits, and the text's grapheme boundaries with the isolates open at
// each. Shared by the shortening of values and its tests.
#pragma once

#include <QChar>
#include <QString>
#include <QStringView>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <cstddef>
#include <vector>

namespace brevant::theme::cut {

inline constexpr QChar kOpen(0x2066);   // left-to-right isolate
inline constexpr QChar kClose(0x2069);  // its end

// The largest k in [0, n] with fits(k), fits(0) taken as given and fits
// as falling once: a gallop from the start, then a binary search.
template <class Fits>
inline std::size_t largest(std::size_t n, const Fits& fits) {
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
inline bool all_fit(std::size_t n, const Fits& fits) {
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
    // Where grapheme i starts in the text, and how many isolates are open
    // there.
    int at(std::size_t i) const { return at_[i]; }
    int depth(std::size_t i) const { return depth_[i]; }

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

}  // namespace brevant::theme::cut
