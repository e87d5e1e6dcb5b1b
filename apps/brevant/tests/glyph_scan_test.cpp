// Every assigned code point through the app's fonts, as the app itself
// sets them up (its own fontconfig file and its Geist faces from the app's
// folder, offscreen): each one the display mapping keeps must draw
// something a person can see. A character that draws no ink would let two
// names that differ in it draw alike, so it belongs among those the mapping
// shows as U+FFFD; only the spaces (Zs), which draw room a person sees, may
// draw no ink.
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QGlyphRun>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRawFont>
#include <QTemporaryDir>
#include <QTextLayout>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "brevant_app/text/printable.hpp"
#include "theme/fonts.hpp"

namespace brevant {
namespace {

namespace model = brevant_app::pages::theme;

bool chosen_space(char32_t c) {
    return QChar::category(c) == QChar::Separator_Space;
}

// The code points to check: assigned (private use included), neither a
// surrogate nor one the mapping already shows as U+FFFD nor a space.
std::vector<char32_t> kept_code_points() {
    std::vector<char32_t> out;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        const auto category = QChar::category(c);
        if (category == QChar::Other_NotAssigned || category == QChar::Other_Surrogate) continue;
        if (brevant_app::text::unprintable(c) || chosen_space(c)) continue;
        out.push_back(c);
    }
    return out;
}

// Whether a glyph has an outline; cached per font and glyph.
class Outlines {
public:
    bool inked(const QRawFont& font, quint32 glyph) {
        const auto key = (static_cast<std::uint64_t>(qHash(font)) << 32) ^ glyph;
        const auto found = seen_.find(key);
        if (found != seen_.end()) return found->second;
        return seen_[key] = !font.pathForGlyph(glyph).isEmpty();
    }

private:
    std::unordered_map<std::uint64_t, bool> seen_;
};

// Those of `points` whose glyphs, from `font` and its fallbacks, have no
// outline. Laid out in runs, each character after a space so that nothing
// joins, composes or reorders across two of them.
std::vector<char32_t> without_outline(const QFont& font, const std::vector<char32_t>& points) {
    const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    constexpr std::size_t kRun = 48;
    std::mutex mutex;
    std::vector<char32_t> out;
    std::vector<std::jthread> threads;
    for (unsigned w = 0; w < workers; ++w)
        threads.emplace_back([&, w] {
            Outlines outlines;
            std::vector<char32_t> blank;
            for (std::size_t start = w * kRun; start < points.size(); start += workers * kRun) {
                const std::size_t end = std::min(points.size(), start + kRun);
                QString text;
                std::vector<std::pair<int, int>> at;
                for (std::size_t i = start; i < end; ++i) {
                    text += QLatin1Char(' ');
                    const int from = static_cast<int>(text.size());
                    text += QString::fromUcs4(&points[i], 1);
                    at.emplace_back(from, static_cast<int>(text.size()) - from);
                }
                QTextLayout layout(text, font);
                layout.beginLayout();
                layout.createLine().setLineWidth(1e9);
                layout.endLayout();
                for (std::size_t i = start; i < end; ++i) {
                    bool inked = false;
                    for (const auto& run :
                         layout.glyphRuns(at[i - start].first, at[i - start].second))
                        for (const auto glyph : run.glyphIndexes())
                            inked = inked || outlines.inked(run.rawFont(), glyph);
                    if (!inked) blank.push_back(points[i]);
                }
            }
            const std::lock_guard lock(mutex);
            out.insert(out.end(), blank.begin(), blank.end());
        });
    threads.clear();
    std::sort(out.begin(), out.end());
    return out;
}

// Whether `c` alone puts any pixel on a white page (a colour emoji has no
// outline, only a picture).
bool paints(const QFont& font, char32_t c) {
    QImage page(96, 96, QImage::Format_RGB32);
    page.fill(Qt::white);
    {
        QPainter p(&page);
        p.setFont(font);
        p.setPen(Qt::black);
        p.drawText(QPointF(16, 64), QString::fromUcs4(&c, 1));
    }
    for (int y = 0; y < page.height(); ++y)
        for (int x = 0; x < page.width(); ++x)
            if (page.pixel(x, y) != qRgb(255, 255, 255)) return true;
    return false;
}

std::string hex(char32_t c) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
    return buffer;
}

TEST(GlyphScan, EveryCodePointTheMappingKeepsDrawsSomething) {
    const auto points = kept_code_points();
    ASSERT_GT(points.size(), 100000u);
    // Every face the app draws text in: the first through all its
    // fallbacks; the others for the characters of their own, since past
    // those they fall back alike.
    for (const auto face : model::kFaces) {
        const QFont font = theme::font(model::Type{face, 19, model::TextStyle::Body, 0});
        std::vector<char32_t> own;
        if (face == model::kFaces.front()) {
            own = points;
        } else {
            const QRawFont raw = QRawFont::fromFont(font);
            for (const char32_t c : points)
                if (raw.supportsCharacter(c)) own.push_back(c);
        }
        std::vector<std::string> invisible;
        for (const char32_t c : without_outline(font, own))
            if (!paints(font, c)) invisible.push_back(hex(c));
        EXPECT_TRUE(invisible.empty())
            << model::family(face) << " " << model::style_name(face) << " draws "
            << invisible.size() << " kept code points as nothing, from "
            << (invisible.empty() ? "" : invisible.front()) << " to "
            << (invisible.empty() ? "" : invisible.back()) << ": "
            << testing::PrintToString(invisible);
    }
}

// Each picture drawn from the colour emoji font costs a decode at every
// layout, so the mapping keeps only the first few of a text. Every kept
// code point that a face of the app draws from that font, whatever its
// presentation, is one the mapping counts: nine of it, spaced, show the
// ninth as U+FFFD.
TEST(GlyphScan, EveryCodePointDrawnInColourIsCountedByTheMapping) {
    const QString colour = QStringLiteral("Noto Color Emoji");
    const QRawFont emoji = QRawFont::fromFont(QFont(colour));
    ASSERT_EQ(emoji.familyName(), colour);
    std::vector<char32_t> candidates;
    for (const char32_t c : kept_code_points())
        if (emoji.supportsCharacter(c)) candidates.push_back(c);
    ASSERT_GT(candidates.size(), 1000u);
    std::set<char32_t> drawn;
    for (const auto face : model::kFaces) {
        const QFont font = theme::font(model::Type{face, 19, model::TextStyle::Body, 0});
        for (const char32_t c : candidates) {
            const QString text = QLatin1Char(' ') + QString::fromUcs4(&c, 1);
            QTextLayout layout(text, font);
            layout.beginLayout();
            layout.createLine().setLineWidth(1e9);
            layout.endLayout();
            for (const auto& run : layout.glyphRuns(1, static_cast<int>(text.size()) - 1))
                if (run.rawFont().familyName() == colour) drawn.insert(c);
        }
    }
    ASSERT_FALSE(drawn.empty());
    std::vector<std::string> uncounted;
    for (const char32_t c : drawn) {
        std::string nine;
        for (int i = 0; i < 9; ++i) nine += QString::fromUcs4(&c, 1).toStdString() + " ";
        if (brevant_app::text::printable(nine) == nine) uncounted.push_back(hex(c));
    }
    EXPECT_TRUE(uncounted.empty()) << uncounted.size() << " drawn in colour and not counted: "
                                   << testing::PrintToString(uncounted);
}

// U+FFFC and U+2800, which Qt draws as nothing, are shown as U+FFFD: the
// scan above would find them otherwise.
TEST(GlyphScan, FindsWhatDrawsNothing) {
    const QFont font =
        theme::font(model::Type{model::Face::GeistRegular, 19, model::TextStyle::Body, 0});
    const auto blank =
        without_outline(font, {U'a', U'\u2800', U'\uFFFC', U'\u200B', U'\U0001F436'});
    std::vector<char32_t> invisible;
    for (const char32_t c : blank)
        if (!paints(font, c)) invisible.push_back(c);
    EXPECT_EQ(invisible, (std::vector<char32_t>{U'\u200B', U'\u2800', U'\uFFFC'}));
}

// The files of the fonts fontconfig offers under the configuration `text`.
std::set<std::string> offered(const std::string& text) {
    std::set<std::string> out;
    FcConfig* config = FcConfigCreate();
    if (FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(text.c_str()), FcTrue) &&
        FcConfigBuildFonts(config)) {
        FcPattern* any = FcPatternCreate();
        FcObjectSet* file = FcObjectSetBuild(FC_FILE, nullptr);
        if (FcFontSet* set = FcFontList(config, any, file)) {
            for (int i = 0; i < set->nfont; ++i) {
                FcChar8* name = nullptr;
                if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &name) == FcResultMatch)
                    out.insert(reinterpret_cast<const char*>(name));
            }
            FcFontSetDestroy(set);
        }
        FcObjectSetDestroy(file);
        FcPatternDestroy(any);
    }
    FcConfigDestroy(config);
    return out;
}

// The scan above holds for the fonts the app's configuration names, and
// for no others: a font installed later where the system keeps its fonts
// is offered for nothing, so it can neither draw a character blank nor
// hide one from the scan. The app's file here reads a folder of the
// test's own in place of /usr/local/share/fonts, with a font put there
// after the scan.
TEST(GlyphScan, AFontInstalledLaterIsNotOneTheAppDrawsWith) {
    std::ifstream file(BREVANT_BUNDLE_DIR "/fonts.conf");
    std::stringstream read;
    read << file.rdbuf();
    std::string conf = read.str();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::string root = folder.path().toStdString();
    const auto swap = [&](const std::string& from, const std::string& to) {
        const auto at = conf.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        conf.replace(at, from.size(), to);
    };
    swap("<dir>/usr/local/share/fonts</dir>", "<dir>" + root + "/fonts</dir>");
    swap("<cachedir>/var/cache/fontconfig</cachedir>", "<cachedir>" + root + "/cache</cachedir>");
    const std::string sans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    std::filesystem::create_directories(root + "/fonts/later");
    std::filesystem::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf", root + "/fonts/later/Later.ttf");
    const auto fonts = offered(conf);
    EXPECT_TRUE(fonts.contains(sans)) << "the app's fallback isn't offered";
    EXPECT_FALSE(fonts.contains(root + "/fonts/later/Later.ttf")) << "a font installed later is offered";
    // Nor one installed beside those named (this machine's DejaVu has more
    // faces than the core ones, in the same folder).
    const std::set<std::string> named = {
        sans,
        "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf",
        "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf",
    };
    for (const auto& f : fonts) EXPECT_TRUE(named.contains(f)) << f << " is offered";
}

}  // namespace
}  // namespace brevant

namespace {

class QtApplication : public ::testing::Environment {
public:
    explicit QtApplication(char** argv) : argv_(argv) {}
    void SetUp() override {
        // As the app starts: fontconfig reads the app's own file.
        qputenv("FONTCONFIG_FILE", BREVANT_BUNDLE_DIR "/fonts.conf");
        app_ = std::make_unique<QApplication>(argc_, argv_);
        brevant::theme::use_fonts(
            std::make_unique<brevant::theme::Fonts>(BREVANT_BUNDLE_DIR "/fonts"));
    }
    void TearDown() override {
        brevant::theme::use_fonts(nullptr);
        app_.reset();
    }

private:
    int argc_ = 1;
    char** argv_;
    std::unique_ptr<QApplication> app_;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new QtApplication(argv));
    return RUN_ALL_TESTS();
}
