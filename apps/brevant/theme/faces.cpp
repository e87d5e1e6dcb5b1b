#include "theme/faces.hpp"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QHash>
#include <QRawFont>
#include <QTextBoundaryFinder>
#include <QTextCharFormat>
#include <QTextOption>
#include <array>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "theme/fonts.hpp"

namespace brevant::theme {

namespace {

// No cluster of characters all below this is more than one character
// (the combining marks start here): such a text is drawn as Qt draws it.
constexpr char16_t kFirstMark = 0x0300;

// A face's family, or none for what has no face (the boxes Qt draws
// where no face has a character), whose family Qt can't name.
QString family_of(const QRawFont& raw) {
    if (!raw.isValid() || raw.fontTable("head").isEmpty()) return {};
    return raw.familyName();
}

// Which characters a face has, asked once each.
class Coverage {
public:
    explicit Coverage(QRawFont raw) : raw_(std::move(raw)) {}

    const QRawFont& raw() const noexcept { return raw_; }

    bool has(char32_t c) {
        if (c < ascii_.size()) {
            auto& known = ascii_[c];
            if (known < 0) known = raw_.supportsCharacter(c) ? 1 : 0;
            return known == 1;
        }
        const auto found = others_.find(c);
        if (found != others_.end()) return found->second;
        return others_[c] = raw_.supportsCharacter(c);
    }

private:
    QRawFont raw_;
    std::array<signed char, 128> ascii_ = [] {
        std::array<signed char, 128> unknown{};
        unknown.fill(-1);
        return unknown;
    }();
    std::unordered_map<char32_t, bool> others_;
};

// A face a cluster may be drawn in whole: the format that selects it,
// and what it has.
struct Fallback {
    QTextCharFormat format;
    Coverage coverage;
};

// A font of the app's, what its own face has, and the faces it falls back
// to for the characters it lacks.
class Faces {
public:
    explicit Faces(const QFont& font) : font_(font), own_(QRawFont::fromFont(font)) {}

    bool has(char32_t c) { return own_.has(c); }

    // The face Qt falls back to for `c`, the one face a cluster holding it
    // is drawn in whole: none when the font has `c` itself, when nothing
    // draws it, or when that face draws pictures. Looked for in `context`,
    // the first cluster it comes in, as Qt lays that out (Qt falls back by
    // the script of the letter a mark stands on).
    Fallback* fallback_for(char32_t c, QStringView context) {
        const auto found = fallback_of_.find(c);
        if (found != fallback_of_.end()) return found->second;
        look_up({{c, context.toString()}});
        return fallback_of_[c];
    }

    bool known(char32_t c) const { return fallback_of_.contains(c); }

    // Looks up the faces of characters not known yet, each in its context,
    // all in one layout: a text of many different marks costs one shaping
    // of them, not one layout each.
    void look_up(const std::vector<std::pair<char32_t, QString>>& wanted) {
        if (wanted.empty()) return;
        QString text;
        std::vector<std::pair<int, int>> places;
        for (const auto& [c, context] : wanted) {
            places.emplace_back(static_cast<int>(text.size()), static_cast<int>(context.size()));
            text += context;
            text += QLatin1Char(' ');
        }
        QTextLayout layout(text, font_);
        lay_out(layout);
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            const char32_t c = wanted[i].first;
            fallback_of_[c] = find(c, layout.glyphRuns(places[i].first, places[i].second));
        }
    }

    QString family_for(char32_t c) {
        QTextLayout layout(QString::fromUcs4(&c, 1), font_);
        lay_out(layout);
        const auto raw = drawn_in(c, layout.glyphRuns());
        return raw ? family_of(*raw) : QString();
    }

private:
    static void lay_out(QTextLayout& layout) {
        layout.beginLayout();
        layout.createLine().setLineWidth(1e6);
        layout.endLayout();
    }

    // The face Qt draws `c` in among `runs` (its context's, in this font):
    // none when it is the font's own or no face has it.
    std::optional<QRawFont> drawn_in(char32_t c, const QList<QGlyphRun>& runs) const {
        for (const auto& run : runs) {
            QRawFont raw = run.rawFont();
            if (!family_of(raw).isEmpty() && !same_face(raw, own_.raw()) && raw.supportsCharacter(c)) return raw;
        }
        return std::nullopt;
    }

    static bool same_face(const QRawFont& a, const QRawFont& b) {
        return family_of(a) == family_of(b) && a.styleName() == b.styleName();
    }

    // A colour face's pictures: its tables of bitmaps or colour layers
    // (for bitmaps, the table of their places: reading a table copies it,
    // and the bitmaps' own is megabytes).
    static bool pictures(const QRawFont& raw) {
        for (const char* table : {"CBLC", "sbix", "COLR", "SVG "})
            if (!raw.fontTable(table).isEmpty()) return true;
        return false;
    }

    Fallback* find(char32_t c, const QList<QGlyphRun>& runs) {
        const auto raw = drawn_in(c, runs);
        if (!raw) return nullptr;
        // Each face is judged once: reading its tables copies them.
        const QString key = raw->familyName() + QLatin1Char('/') + raw->styleName();
        const auto judged = by_face_.find(key);
        if (judged != by_face_.end()) return judged->second;
        return by_face_[key] = judge(*raw);
    }

    // The fallback `raw` makes, or none when it draws pictures or no font
    // selects it as the fallback does.
    Fallback* judge(const QRawFont& raw) {
        if (pictures(raw)) return nullptr;
        // The font that selects that face as the fallback does: the same
        // request in its family. Used only if it selects exactly that face.
        QFont font = font_;
        font.setFamilies({family_of(raw)});
        font.setStyleName(QString());
        const QRawFont selected = QRawFont::fromFont(font);
        if (family_of(selected).isEmpty() || !same_face(selected, raw)) return nullptr;
        QTextCharFormat format;
        format.setFont(font, QTextCharFormat::FontPropertiesAll);
        fallbacks_.push_back(std::make_unique<Fallback>(Fallback{format, Coverage(selected)}));
        return fallbacks_.back().get();
    }

    QFont font_;
    Coverage own_;
    std::vector<std::unique_ptr<Fallback>> fallbacks_;
    std::unordered_map<char32_t, Fallback*> fallback_of_;
    std::unordered_map<QString, Fallback*> by_face_;  // by family and style
};

// Each font's faces, by the font's key (its family, style, size, spacing).
// Kept for the process and never torn down: its faces are Qt's, which
// are gone by the time statics go.
Faces& faces_of(const QFont& font) {
    static auto* known = new QHash<QString, std::shared_ptr<Faces>>;
    const QString key = font.key() + QLatin1Char('/') + font.styleName();
    auto found = known->find(key);
    if (found == known->end()) found = known->insert(key, std::make_shared<Faces>(font));
    return **found;
}

// Characters that choose how Qt draws what they follow (a join, a
// presentation, an emoji's tag): a cluster holding one is left to Qt.
bool chooses(char32_t c) {
    return c == 0x200C || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0000 && c <= 0xE01EF);
}

bool all_below_marks(const QString& text) {
    for (const QChar c : text)
        if (c.unicode() >= kFirstMark) return false;
    return true;
}

// Whether `one` holds for each character of `cluster` (a surrogate pair
// is one), stopping at the first it doesn't.
template <typename One>
bool each_character(QStringView cluster, const One& one) {
    for (qsizetype i = 0; i < cluster.size(); ++i) {
        char32_t c = cluster[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < cluster.size() && cluster[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(cluster[i], cluster[i + 1]);
            ++i;
        }
        if (!one(c)) return false;
    }
    return true;
}

// Each cluster of `text`, as its start, its size and its characters:
// empty for a cluster left to Qt (one character, which goes to its
// fallback whole as it is, or one holding a character that chooses how it
// is drawn).
template <typename Visit>
void each_cluster(const QString& text, const Visit& visit) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype at = 0;
    for (qsizetype next = finder.toNextBoundary(); next > 0; at = next, next = finder.toNextBoundary()) {
        const qsizetype size = next - at;
        const QStringView cluster = QStringView(text).mid(at, size);
        const bool qts = size == 1 || (size == 2 && text[at].isHighSurrogate()) ||
                         !each_character(cluster, [](char32_t c) { return !chooses(c); });
        visit(at, size, qts ? QStringView() : cluster);
    }
}

}  // namespace

QList<QTextLayout::FormatRange> cluster_faces(const QString& text, const QFont& font) {
    QList<QTextLayout::FormatRange> out;
    if (all_below_marks(text)) return out;
    Faces& faces = faces_of(font);
    // The characters whose faces aren't known yet, looked up together: the
    // first one of each cluster the font lacks.
    std::vector<std::pair<char32_t, QString>> wanted;
    std::unordered_set<char32_t> asked;
    each_cluster(text, [&](qsizetype, qsizetype, QStringView cluster) {
        each_character(cluster, [&](char32_t c) {
            if (faces.has(c)) return true;
            if (!faces.known(c) && asked.insert(c).second) wanted.emplace_back(c, cluster.toString());
            return false;
        });
    });
    faces.look_up(wanted);

    Fallback* last = nullptr;
    each_cluster(text, [&](qsizetype at, qsizetype size, QStringView cluster) {
        if (cluster.isEmpty()) {
            last = nullptr;
            return;
        }
        Fallback* face = nullptr;
        each_character(cluster, [&](char32_t c) {
            if (faces.has(c)) return true;
            face = faces.fallback_for(c, cluster);
            return false;
        });
        if (face == nullptr || !each_character(cluster, [&](char32_t c) { return face->coverage.has(c); })) {
            last = nullptr;
            return;
        }
        // One range for neighbours drawn in the same face.
        if (face == last && out.back().start + out.back().length == at) {
            out.back().length += static_cast<int>(size);
        } else {
            out.append({static_cast<int>(at), static_cast<int>(size), face->format});
        }
        last = face;
    });
    return out;
}

void set_cluster_faces(QTextLayout& layout) {
    auto ranges = cluster_faces(layout.text(), layout.font());
    if (!ranges.isEmpty()) layout.setFormats(ranges);
}

namespace {

// `text` laid out on one line in its clusters' faces.
void one_line(QTextLayout& layout, const QList<QTextLayout::FormatRange>& ranges) {
    layout.setFormats(ranges);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid()) {
        line.setLineWidth(1e6);
        line.setPosition(QPointF(0, 0));
    }
    layout.endLayout();
}

}  // namespace

double advance(const QString& text, const QFont& font) {
    const auto ranges = cluster_faces(text, font);
    if (ranges.isEmpty()) return QFontMetricsF(font).horizontalAdvance(text);
    QTextLayout layout(text, font);
    one_line(layout, ranges);
    return layout.lineCount() > 0 ? layout.lineAt(0).horizontalAdvance() : 0;
}

void draw_line(QPainter& painter, const QRectF& rect, Qt::Alignment alignment, const QString& text) {
    const auto ranges = cluster_faces(text, painter.font());
    if (ranges.isEmpty()) {
        painter.drawText(rect, static_cast<int>(alignment), text);
        return;
    }
    QTextLayout layout(text, painter.font());
    one_line(layout, ranges);
    if (layout.lineCount() == 0) return;
    const double width = layout.lineAt(0).horizontalAdvance();
    const double x = alignment.testFlag(Qt::AlignRight) ? rect.right() - width : rect.left();
    painter.save();
    painter.setClipRect(rect, Qt::IntersectClip);
    layout.draw(&painter, QPointF(x, rect.top()));
    painter.restore();
}

QString fallback_family(const QFont& font, char32_t c) { return faces_of(font).family_for(c); }

void load_fallbacks() {
    // Characters of each kind the app's faces lack, so that Qt lists and
    // loads the faces each falls back to: a mark (drawn with its letter),
    // letters of the scripts the fallback faces draw, a symbol, a picture.
    QString sample = QStringLiteral("e\u0305 \u2713 \U0001F600 ");
    for (const auto system : QFontDatabase::writingSystems()) {
        if (system == QFontDatabase::Any || system == QFontDatabase::Latin) continue;
        sample += QFontDatabase::writingSystemSample(system) + QLatin1Char(' ');
    }
    for (const auto face : model::kFaces) {
        const QFont font = theme::font(model::Type{face, 15, model::TextStyle::Body, 0});
        QTextLayout layout(sample, font);
        set_cluster_faces(layout);
        layout.beginLayout();
        layout.createLine().setLineWidth(1e6);
        layout.endLayout();
    }
}

}  // namespace brevant::theme
