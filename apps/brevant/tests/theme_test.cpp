// The theme's components as Qt draws them, offscreen at device pixel ratio
// 1: their pixels, their sizes, their fonts and what accessibility reads.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QImage>
#include <QPainter>
#include <QRawFont>
#include <QApplication>
#include <cmath>
#include <QTextLayout>
#include <QStyle>
#include <QHelpEvent>
#include <QGlyphRun>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <QVariantAnimation>
#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "fakes.hpp"
#include "frame/frame.hpp"
#include "pixels.hpp"
#include "theme/components.hpp"
#include "theme/faces.hpp"
#include "theme/graphemes.hpp"
#include "theme/shortened.hpp"

namespace brevant::theme {
namespace {

using test::pixel_is;
namespace m = brevant_app::pages::theme;

template <class W>
W& lit(W& widget) {
    widget.setPalette(light_palette());
    return widget;
}

QString accessible_name(QWidget& widget) {
    auto* face = QAccessible::queryAccessibleInterface(&widget);
    return face != nullptr ? face->text(QAccessible::Name) : QString("<none>");
}

TEST(Theme, TagKeepsItsOneLineWidthAndDrawsItsKind) {
    QWidget narrow;
    narrow.setFixedWidth(40);
    auto* tag = new Tag(m::TagKind::WaitingToLeave);
    (new QHBoxLayout(&narrow))->addWidget(tag);
    narrow.show();
    EXPECT_EQ(tag->minimumSizeHint(), tag->sizeHint());
    EXPECT_EQ(tag->size(), tag->sizeHint());
    EXPECT_GT(tag->width(), 40);
    EXPECT_EQ(tag->height(), tag->sizeHint().height());

    Tag asking(m::TagKind::Asking), lost(m::TagKind::Lost);
    lit(asking).resize(asking.sizeHint());
    lit(lost).resize(lost.sizeHint());
    const auto a = test::grab(asking), l = test::grab(lost);
    // Left of the label at mid-height: the fill, or the background; the
    // edge: the outline.
    const int x = static_cast<int>(m::Tag::padding_x / 2), y = a.height() / 2;
    EXPECT_TRUE(pixel_is(a, x, y, test::qc(m::accent)));
    EXPECT_TRUE(pixel_is(l, x, y, test::qc(m::paper)));
    EXPECT_TRUE(pixel_is(l, 0, y, test::qc(m::alert), 4));
    EXPECT_EQ(accessible_name(lost), "LOST");
}

TEST(Theme, LeaderRowKeepsItsLabelWhole) {
    QString value = QString("word ").repeated(40);
    value[199] = 's';
    ASSERT_EQ(value.size(), 200);
    LeaderRow row("Folder", brevant_app::text::shown(value.toStdString()));
    lit(row).resize(300, row.heightForWidth(300));
    row.show();
    auto& label = row.label();
    EXPECT_EQ(label.text(), "FOLDER");
    EXPECT_GE(label.width(), label.sizeHint().width());
    const QFontMetricsF lm(label.font());
    EXPECT_LT(label.height() - label.contentsMargins().top(), 2 * lm.lineSpacing());
    auto& text = static_cast<PlainLabel&>(row.value());
    const QFontMetricsF vm(text.font());
    EXPECT_GE(text.height(), 3 * vm.lineSpacing());
    EXPECT_TRUE(text.alignment() & Qt::AlignRight);

    const auto image = test::grab(row);
    // Each of the value's first lines ends at the row's trailing edge.
    for (int line = 0; line < 3; ++line) {
        const QRect band(text.x(), text.y() + static_cast<int>(line * vm.lineSpacing()),
                         text.width(), static_cast<int>(vm.lineSpacing()));
        int right = -1;
        for (int y = band.top(); y <= band.bottom(); ++y)
            for (int x = band.left(); x <= band.right(); ++x)
                if (image.pixelColor(x, y).red() < 150) right = std::max(right, x);
        EXPECT_GE(right, 290) << "line " << line;
    }
    for (int x = 0; x < 300; ++x)
        ASSERT_TRUE(pixel_is(image, x, image.height() - 1, test::qc(m::rule)));
}

TEST(Theme, LeaderDotsOnTheirPixels) {
    Leader leader;
    lit(leader).resize(20, 6);
    const auto image = test::grab(leader);
    const QColor dot = test::blend(m::muted, m::paper, 0.45);
    for (int y : {4, 5}) {
        for (int x : {0, 1, 6, 7, 12, 13}) EXPECT_TRUE(pixel_is(image, x, y, dot));
        for (int x : {3, 9, 18, 19}) EXPECT_TRUE(pixel_is(image, x, y, test::qc(m::paper)));
    }
    for (int x = 0; x < 20; ++x) EXPECT_TRUE(pixel_is(image, x, 3, test::qc(m::paper)));
}

TEST(Theme, PulseFollowsTheScreenAndTheSetting) {
    auto& motion = test::motion();
    motion.set(true);
    PulsingDot dot(8);
    const auto& animation = dot.pulse().animation();
    dot.show();
    EXPECT_EQ(dot.pulse().opacity(), 1.0);
    EXPECT_EQ(animation.state(), QAbstractAnimation::Stopped);

    motion.set(false);
    EXPECT_EQ(animation.state(), QAbstractAnimation::Running);
    const auto* group = dynamic_cast<const QAnimationGroup*>(&animation);
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(group->animationCount(), 2);
    EXPECT_EQ(group->loopCount(), -1);
    for (int i = 0; i < 2; ++i) {
        const auto* way = dynamic_cast<const QVariantAnimation*>(group->animationAt(i));
        ASSERT_NE(way, nullptr);
        EXPECT_EQ(way->duration(), 600);
        EXPECT_EQ(way->startValue().toDouble(), i == 0 ? 1.0 : 0.3);
        EXPECT_EQ(way->endValue().toDouble(), i == 0 ? 0.3 : 1.0);
    }

    motion.set(true);
    EXPECT_EQ(animation.state(), QAbstractAnimation::Stopped);
    EXPECT_EQ(dot.pulse().opacity(), 1.0);

    motion.set(false);
    dot.hide();
    EXPECT_EQ(animation.state(), QAbstractAnimation::Stopped);
    motion.set(true);
    motion.set(false);
    EXPECT_EQ(animation.state(), QAbstractAnimation::Stopped);
    dot.show();
    EXPECT_EQ(animation.state(), QAbstractAnimation::Running);
    motion.set(true);
}

TEST(Theme, WordmarkDisplayAndTwoChecks) {
    Wordmark mark(30);
    lit(mark).resize(mark.sizeHint());
    const QFont f = mark.font_used();
    EXPECT_EQ(QFontInfo(f).family(), "Geist");
    EXPECT_EQ(QFontInfo(f).weight(), 600);
    EXPECT_EQ(f.pixelSize(), 30);
    EXPECT_EQ(f.letterSpacingType(), QFont::AbsoluteSpacing);
    // Qt keeps spacing in 64ths of a pixel.
    EXPECT_NEAR(f.letterSpacing(), -1.2, 1.0 / 64);
    EXPECT_EQ(accessible_name(mark), "Brevant");
    const auto image = test::grab(mark);
    const QRect stop = mark.stop_rect().toAlignedRect();
    // The name's last letter may reach into the stop's advance (the mark is
    // tightly spaced), so its colour is read from the stop's middle on.
    const QRect dot = stop.adjusted(stop.width() / 3, 0, 0, 0);
    EXPECT_TRUE(
        test::near(test::strongest(image, dot, test::qc(m::paper)), test::qc(m::accent), 3));
    const QRect name(0, 0, stop.left() - 1, image.height());
    EXPECT_TRUE(test::near(test::strongest(image, name, test::qc(m::paper)), test::qc(m::ink), 3));
    // No accent outside the full stop.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < stop.left() - 1; ++x)
            ASSERT_LT(image.pixelColor(x, y).red() - image.pixelColor(x, y).blue(), 40);

    frame::Page page(nullptr, "A title long enough that it has to wrap onto a second line", "",
                     nullptr, nullptr, {});
    page.resize(480, 600);
    page.show();
    const QFont t = page.title().font();
    EXPECT_EQ(QFontInfo(t).family(), "Geist");
    EXPECT_EQ(QFontInfo(t).weight(), 600);
    EXPECT_EQ(t.pixelSize(), 44);
    EXPECT_NEAR(t.letterSpacing(), -1.54, 1.0 / 64);
    EXPECT_TRUE(page.title().wordWrap());
    EXPECT_GE(page.title().height(), 2 * QFontMetricsF(t).lineSpacing() - 1);

    TwoChecks checks(30);
    lit(checks).resize(checks.sizeHint());
    EXPECT_EQ(checks.sizeHint(), QSize(65, 30));
    const auto c = test::grab(checks);
    EXPECT_TRUE(pixel_is(c, 2, 15, test::qc(m::accent)));
    EXPECT_TRUE(pixel_is(c, 32, 15, test::qc(m::paper)));
    EXPECT_TRUE(pixel_is(c, 37, 15, test::qc(m::accent)));
    // The checkmark is white, in the middle of each disc.
    EXPECT_TRUE(test::near(test::strongest(c, QRect(10, 8, 10, 14), test::qc(m::accent)),
                           test::qc(m::white), 3));
    EXPECT_EQ(accessible_name(checks), "");
}

TEST(Theme, TheFourFacesFromTheAppsFolder) {
    ASSERT_TRUE(fonts().geist()) << "the build's folder has no Geist fonts";
    struct Row {
        m::Face face;
        const char* family;
        int weight;
    };
    for (const auto& row :
         {Row{m::Face::GeistRegular, "Geist", 400}, Row{m::Face::GeistSemiBold, "Geist", 600},
          Row{m::Face::GeistMonoMedium, "Geist Mono", 500},
          Row{m::Face::GeistMonoSemiBold, "Geist Mono", 600}}) {
        const QFontInfo info(font({row.face, 13, m::TextStyle::Body, 0}));
        EXPECT_EQ(info.family(), row.family);
        EXPECT_EQ(info.weight(), row.weight) << row.family;
    }
}

TEST(Theme, WithoutTheFontsTheSystemsFacesAndOneLine) {
    testing::internal::CaptureStderr();
    use_fonts(std::make_unique<Fonts>("/nonexistent/fonts"));
    QString family, fixed;
    for (int i = 0; i < 3; ++i) {
        frame::MacWindow window("Setup", "foot", {new SectionLabel("Steps")}, nullptr);
        family = window.foot().font().family();
        fixed = window.caption().font().family();
    }
    const std::string said = testing::internal::GetCapturedStderr();
    use_fonts(std::make_unique<Fonts>(BREVANT_BUNDLE_DIR "/fonts"));
    EXPECT_EQ(family, QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
    EXPECT_EQ(fixed, QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
    const std::string line = std::string(kFontsMissing) + "\n";
    std::size_t count = 0;
    for (auto at = said.find(line); at != std::string::npos; at = said.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << said;
}

// The text widgets take only display text, which only the mapping (or a
// literal in the app's source) makes: text from outside can't reach them
// unmapped, whatever string type it comes as.
using brevant_app::text::Shown;
static_assert(std::is_constructible_v<PlainLabel, Shown, m::Type, QColor>);
static_assert(!std::is_constructible_v<PlainLabel, QString, m::Type, QColor>);
static_assert(!std::is_constructible_v<PlainLabel, std::string, m::Type, QColor>);
static_assert(!std::is_constructible_v<PlainLabel, const char*, m::Type, QColor>);
static_assert(std::is_constructible_v<Waiting, Shown, double>);
static_assert(!std::is_constructible_v<Waiting, QString, double>);
static_assert(!std::is_constructible_v<Waiting, std::string, double>);
static_assert(std::is_constructible_v<frame::Page, QWidget*, Shown, Shown, QWidget*, QWidget*,
                                      std::vector<QWidget*>>);
static_assert(!std::is_constructible_v<frame::Page, QWidget*, QString, Shown, QWidget*, QWidget*,
                                       std::vector<QWidget*>>);
static_assert(!std::is_constructible_v<frame::Page, QWidget*, Shown, QString, QWidget*, QWidget*,
                                       std::vector<QWidget*>>);
static_assert(!std::is_constructible_v<frame::Page, QWidget*, std::string, std::string, QWidget*,
                                       QWidget*, std::vector<QWidget*>>);
static_assert(std::is_constructible_v<frame::CodeLine, Shown>);
static_assert(!std::is_constructible_v<frame::CodeLine, QString>);
static_assert(!std::is_constructible_v<frame::CodeLine, std::string>);

TEST(Theme, TextsAreDrawnPlain) {
    const QString markup = R"(<b>x</b><img src="/etc/hostname">)";
    const auto shown = brevant_app::text::shown(markup.toStdString());
    LeaderRow row("Path", shown);
    Waiting waiting(shown, 15);
    frame::Page page(nullptr, shown, shown, nullptr, nullptr, {});
    for (QLabel* label :
         {static_cast<QLabel*>(&row.value()), static_cast<QLabel*>(&waiting.label()),
          static_cast<QLabel*>(&page.text()), static_cast<QLabel*>(&page.title())}) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_EQ(label->text(), markup);
        EXPECT_FALSE(label->openExternalLinks());
        EXPECT_FALSE(label->textInteractionFlags() & Qt::LinksAccessibleByMouse);
    }
}

// A label broken anywhere keeps its text shaped between layouts: given
// another text, font or width, its height, its pixels and the place under
// the pointer are those of a label made with that text, never of the one
// it laid out before.
TEST(Theme, ALabelBrokenAnywhereFollowsItsText) {
    const auto made = [](const QString& text, int width, int size) {
        auto label = std::make_unique<PlainLabel>(brevant_app::text::Shown(), m::Type{}, QColor(Qt::black));
        label->wrap_anywhere();
        QFont font = label->font();
        font.setPixelSize(size);
        label->setFont(font);
        set_plain_text(*label, text);
        label->resize(width, label->heightForWidth(width));
        return label;
    };
    const QString first = QString::fromUtf8("short");
    const QString second =
        QString::fromUtf8("\u2067\u062D\u0633\u0627\u0628 2024/\u2069 a longer text that breaks over lines at this width "
                          "AndAWordLongerThanTheLineItselfBreaksWhereTheLineEnds");
    struct Case {
        const char* name;
        QString text;
        int width, size;
    };
    const Case cases[] = {
        {"the same", first, 200, 15}, {"another text", second, 200, 15},
        {"another width", second, 120, 15}, {"another font", second, 120, 21},
        {"the first again", first, 120, 21},
    };
    const auto label = made(first, 200, 15);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFont font = label->font();
        font.setPixelSize(c.size);
        label->setFont(font);
        set_plain_text(*label, c.text);
        label->resize(c.width, label->heightForWidth(c.width));
        const auto fresh = made(c.text, c.width, c.size);
        EXPECT_EQ(label->heightForWidth(c.width), fresh->heightForWidth(c.width));
        EXPECT_EQ(label->sizeHint(), fresh->sizeHint());
        EXPECT_EQ(label->grab().toImage(), fresh->grab().toImage());
        for (int y = 2; y < label->height(); y += 7)
            for (int x = 1; x < c.width; x += 9)
                EXPECT_EQ(label->position_at({x, y}), fresh->position_at({x, y})) << x << "," << y;
    }
}

// The faces each glyph of `text` is drawn from, laid out on one line in
// `font`, its clusters in their faces or (`as_qt`) as Qt alone picks them.
QStringList faces_drawn(const QString& text, const QFont& font, bool as_qt = false) {
    QTextLayout layout(text, font);
    if (!as_qt) set_cluster_faces(layout);
    layout.beginLayout();
    layout.createLine().setLineWidth(1e6);
    layout.endLayout();
    QStringList out;
    for (const auto& run : layout.glyphRuns()) {
        // Boxes where no face has a character have no family to name.
        const QRawFont face = run.rawFont();
        const QString family = face.fontTable("head").isEmpty() ? QString() : face.familyName();
        for (qsizetype i = 0; i < run.glyphIndexes().size(); ++i) out << family;
    }
    out.removeDuplicates();
    out.sort();
    return out;
}

// A letter under marks, some of which the app's face lacks, is drawn whole
// in the one face Qt falls back to for them (marks shaped apart from their
// letter are placed as if over nothing): measured, laid out and drawn in
// it by the rows, the labels, the tooltips and the confirmation alike.
// Whatever the app's face draws whole, and pictures, stay as Qt draws them.
TEST(Theme, AClusterTheFaceCantDrawWholeIsDrawnWholeInOneFace) {
    const QFont font = theme::font(m::LeaderRow::value_type);
    const QString geist = QFontInfo(font).family();
    // The app's face lacks U+0305 and has U+0301.
    const QString fallback = fallback_family(font, U'\u0305');
    ASSERT_FALSE(fallback.isEmpty());
    ASSERT_NE(fallback, geist);
    ASSERT_TRUE(fallback_family(font, U'\u0301').isEmpty());
    const QString marked = QString::fromUtf8("e\u0301\u0302\u0303\u0304\u0305\u0306\u0307\u0308");
    // As Qt alone draws it, the letter and most marks in the app's face.
    const auto both = [&] {
        QStringList out{geist, fallback};
        out.sort();
        return out;
    }();
    ASSERT_EQ(faces_drawn(marked, font, true), both);
    const struct {
        const char* what;
        QString text;
        // Where a face other than the text's own is set, and the faces drawn.
        std::vector<std::pair<int, int>> ranges;
        QStringList faces;
    } cases[] = {
        {"letters under marks", marked + marked + marked, {{0, 27}}, {fallback}},
        {"plain words", QStringLiteral("plain words/2024"), {}, {geist}},
        {"marks the face has", QString::fromUtf8("e\u0301a\u0308"), {}, {geist}},
        {"one cluster among words", QString::fromUtf8("x e\u0305 y"), {{2, 2}}, both},
        {"a letter past the first plane under a mark", QString::fromUtf8("\U0001D400\u0305"), {{0, 3}},
         {fallback_family(font, U'\U0001D400')}},
        {"a mark the face lacks beside a joiner, which Qt joins as it picks", QString::fromUtf8("e\u0305\u200D"), {},
         faces_drawn(QString::fromUtf8("e\u0305\u200D"), font, true)},
        {"a picture with its skin tone", QString::fromUtf8("ok \U0001F44D\U0001F3FD"), {},
         faces_drawn(QString::fromUtf8("ok \U0001F44D\U0001F3FD"), font, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<int, int>> ranges;
        for (const auto& range : cluster_faces(c.text, font)) {
            ranges.emplace_back(range.start, range.length);
            EXPECT_TRUE(c.faces.contains(range.format.font().families().value(0)));
        }
        EXPECT_EQ(ranges, c.ranges);
        EXPECT_EQ(faces_drawn(c.text, font), c.faces);
        if (c.ranges.empty()) {
            EXPECT_EQ(advance(c.text, font), QFontMetricsF(font).horizontalAdvance(c.text));
        }
    }

    // The widgets draw it in that face, and measure it there: as wide as
    // it is drawn there, not as Qt alone would draw it.
    {
        const auto shown = brevant_app::text::field(std::string((marked + marked + marked).toUtf8()));
        PlainLabel label(shown, m::LeaderRow::value_type, QColor());
        label.wrap_anywhere();
        label.resize(300, label.heightForWidth(300));
        // `label`'s text laid out as it lays it out, drawn as it draws it.
        const auto drawn = [&](bool faced) {
            QImage out(label.size(), QImage::Format_ARGB32_Premultiplied);
            out.fill(label.palette().color(label.backgroundRole()));
            QPainter p(&out);
            p.setPen(label.palette().color(label.foregroundRole()));
            QTextLayout layout(label.text(), label.font());
            if (faced) set_cluster_faces(layout);
            QTextOption option(Qt::AlignLeft);
            option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
            layout.setTextOption(option);
            layout.beginLayout();
            double y = 0;
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                line.setLeadingIncluded(true);
                line.setLineWidth(label.contentsRect().width());
                line.setPosition(QPointF(0, y));
                y += line.height();
            }
            layout.endLayout();
            layout.draw(&p, label.contentsRect().topLeft());
            return out;
        };
        const QImage got = label.grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        EXPECT_EQ(got, drawn(true));
        EXPECT_NE(got, drawn(false));
        Shortened row(shown, shown, m::LeaderRow::value_type, Qt::ElideMiddle, 1);
        row.resize(row.sizeHint());
        const auto line = [&](bool faced) {
            QImage out(row.size(), QImage::Format_ARGB32_Premultiplied);
            out.fill(row.palette().color(row.backgroundRole()));
            QPainter p(&out);
            p.setFont(row.font());
            p.setPen(palette().ink);
            const QRectF room(0, 0, row.width(), QFontMetricsF(row.font()).lineSpacing());
            if (faced)
                draw_line(p, room, Qt::AlignRight | Qt::AlignTop, row.text());
            else
                p.drawText(room, Qt::AlignRight | Qt::AlignTop, row.text());
            return out;
        };
        const QImage row_got = row.grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        EXPECT_EQ(row_got, line(true));
        EXPECT_NE(row_got, line(false));
    }

    // Measured in it.
    const QString value = marked + marked + marked;
    const auto as_qt = [&](const QFont& f) { return QFontMetricsF(f).horizontalAdvance(value); };
    ASSERT_GT(std::abs(advance(value, font) - as_qt(font)), 1.0);
    const auto shown = brevant_app::text::field(std::string(value.toUtf8()));
    Shortened row(shown, shown, m::LeaderRow::value_type, Qt::ElideMiddle, 1);
    EXPECT_EQ(row.sizeHint().width(), static_cast<int>(std::ceil(advance(row.text(), font))));
    PlainLabel label(shown, m::LeaderRow::value_type, QColor());
    label.wrap_anywhere();
    EXPECT_EQ(label.sizeHint().width(), static_cast<int>(std::ceil(advance(label.text(), label.font()) - 1e-9)));
    OneLine name(shown, m::LeaderRow::value_type, QColor());
    EXPECT_GE(name.sizeHint().width(), static_cast<int>(std::ceil(advance(name.text(), name.font()) - 1e-9)));
    // The tooltip, here in the app's face (the system's has every mark).
    const auto hover = [](Shortened& row) {
        row.resize(40, 30);
        row.show();
        QHelpEvent event(QEvent::ToolTip, QPoint(4, 4), row.mapToGlobal(QPoint(4, 4)));
        QApplication::sendEvent(&row, &event);
        return shown_tip();
    };
    Shortened first(shown, shown, m::LeaderRow::value_type, Qt::ElideMiddle, 1);
    QWidget* tip = hover(first);
    ASSERT_NE(tip, nullptr);
    const QFont tip_font = tip->font();
    tip->setFont(font);
    Shortened hovered(shown, shown, m::LeaderRow::value_type, Qt::ElideMiddle, 1);
    ASSERT_EQ(hover(hovered), tip);
    const QString line = shown_tip_text()->lines().front();
    const int frame = 1 + tip->style()->pixelMetric(QStyle::PM_ToolTipLabelFrameWidth, nullptr, tip);
    EXPECT_EQ(tip->width(), static_cast<int>(std::ceil(advance(line, font))) + 2 * frame + 1);
    tip->setFont(tip_font);
    hide_tip();
}

// A value shortened to its room: whole when it fits; else as much of its
// start as fits on each line but the last and the rest shortened where the
// row says; every line no wider than the room, and every line an isolate
// of its own, so that what a cut splits is closed before "…" and reopened
// after it.
TEST(Theme, ShortenedValuesKeepTheirIsolatesAcrossEveryCut) {
    namespace text = brevant_app::text;
    const QFont font = theme::font(m::LeaderRow::value_type);
    const QFontMetricsF metrics(font);
    const std::string bank = "\u0628\u0646\u0643";
    const QString ellipsis(QChar(0x2026));
    // The text as a person reads it: without its isolates.
    const auto readable = [](QString s) { return s.remove(QChar(0x2066)).remove(QChar(0x2069)); };
    // Whether each isolate closes, in order, before the line ends.
    const auto balanced = [](const QString& line) {
        int depth = 0;
        for (const QChar c : line) {
            if (c == QChar(0x2066)) ++depth;
            if (c == QChar(0x2069) && --depth < 0) return false;
        }
        return depth == 0;
    };
    const text::Shown values[] = {
        text::path("op://" + bank + std::string(120, 'x') + "/2024" + bank + "/password"),
        text::field(bank + " 2024 " + std::string(200, 'y') + " 2025 " + bank),
        text::path("/srv/" + bank + "/2024/" + std::string(60, 'z') + "/" + bank + "/2024"),
    };
    for (const auto& value : values) {
        const QString whole = qtext(value);
        ASSERT_GT(metrics.horizontalAdvance(whole), 320);
        for (const auto mode : {Qt::ElideRight, Qt::ElideLeft, Qt::ElideMiddle})
            for (const int lines : {1, 2})
                for (const double width : {80.0, 173.0, 320.0}) {
                    SCOPED_TRACE(testing::Message() << mode << " " << lines << " " << width);
                    const auto cut = shorten(whole, font, width, mode, lines);
                    ASSERT_EQ(cut.size(), static_cast<qsizetype>(lines));
                    QString read;
                    for (const auto& line : cut) {
                        EXPECT_TRUE(balanced(line)) << line.toStdString();
                        EXPECT_LE(metrics.horizontalAdvance(line), width) << line.toStdString();
                        read += readable(line);
                    }
                    // The lines before the last fill their room from the start.
                    const QString last = readable(cut.back());
                    EXPECT_TRUE(readable(whole).startsWith(read.chopped(last.size())));
                    const auto at = last.indexOf(ellipsis);
                    ASSERT_GE(at, 0) << last.toStdString();
                    const QString head = read.chopped(last.size()) + last.left(at), tail = last.mid(at + 1);
                    EXPECT_TRUE(readable(whole).startsWith(head));
                    EXPECT_TRUE(readable(whole).endsWith(tail));
                    EXPECT_EQ(mode == Qt::ElideLeft, last.startsWith(ellipsis));
                    EXPECT_EQ(mode == Qt::ElideRight, last.endsWith(ellipsis));
                }
        // Whole, on one line, when it fits.
        EXPECT_EQ(shorten(whole, font, metrics.horizontalAdvance(whole) + 1, Qt::ElideMiddle, 2), QStringList{whole});
    }
}

// The cut as it was made before its graphemes were laid out once: each
// piece measured whole, by a gallop and a binary search. The cut made now
// keeps exactly what this kept.
namespace before {

constexpr QChar kEllipsis(0x2026);
using Cuts = brevant::theme::cut::Graphemes;
using brevant::theme::cut::all_fit;
using brevant::theme::cut::largest;

QStringList measured_piece_by_piece(const QString& text, const QFont& font, double width, Qt::TextElideMode mode, int lines) {
    // Each piece measured whole, in the faces it is drawn in.
    const auto fits = [&](const QString& s) { return advance(s, font) <= width; };
    const Cuts graphemes(text);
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

}  // namespace before

// Every value, in every script, cut as it was: the same graphemes kept on
// each line, the same "…", the same isolates; at the confirmation's room
// and a row's, on one line or a few, a few hundred bytes long or at the
// request's cap.
TEST(Theme, ShortenedValuesCutAsEachPieceMeasuredWouldCutThem) {
    namespace text = brevant_app::text;
    const QFont font = theme::font(m::LeaderRow::value_type);
    const std::string scripts[] = {
        "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466",
        "a\u200D\u0628\u200D\u5B57\u200D\U0001F44D\u200D\u0436\u200D\u0915\u094D\u0937 ",
        "\u062D\u0633\u0627\u0628 2024/",
        "e\u0301\u0302\u0303\u0304\u0305\u0306\u0307\u0308",
        "plain-ascii/",
    };
    for (const auto& script : scripts)
        for (const std::size_t size : {std::size_t{300}, std::size_t{4096}}) {
            std::string value = "start ";
            while (value.size() + script.size() + 4 < size) value += script;
            value += " end";
            for (const auto& shown : {text::field(value), text::path("/srv/" + value + "/2024/" + value)}) {
                const QString whole = qtext(shown);
                for (const auto mode : {Qt::ElideRight, Qt::ElideLeft, Qt::ElideMiddle})
                    for (const int lines : {1, 2, 3})
                        for (const double width : {61.0, 173.0, 440.0}) {
                            SCOPED_TRACE(testing::Message() << script << " " << size << " " << mode << " " << lines
                                                            << " " << width);
                            EXPECT_EQ(shorten(whole, font, width, mode, lines),
                                      before::measured_piece_by_piece(whole, font, width, mode, lines));
                        }
            }
        }
}

// A tooltip is cut in one place, once: at most its first kTipLines / 2
// lines of kTipColumns graphemes, one line of "…" where the rest was, and
// its last lines; never a second "…" inside a line, whatever the length of
// the value's clusters (marks stacked on letters at its start and plain
// letters after them were cut by bytes first, then by graphemes).
TEST(Theme, ATooltipIsCutOnceInOnePlace) {
    const auto repeat = [](std::string_view unit, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i) out += unit;
        return out;
    };
    // Letters that tell their places apart.
    const auto letters = [](std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) out += static_cast<char>('a' + i % 26);
        return out;
    };
    const std::string marked = "e\u0301\u0302\u0303\u0304\u0305\u0306\u0307\u0308";
    const struct {
        const char* what;
        std::string value;
        bool cut;
    } cases[] = {
        {"a short value", "abc", false},
        {"as many graphemes as the lines hold", letters(1024), false},
        {"one grapheme more", letters(1025), true},
        {"marked letters, as many as the lines hold", repeat(marked, 1024), false},
        {"long clusters first, then plain letters", repeat(marked, 600) + letters(20000), true},
        {"plain letters first, then long clusters", letters(20000) + repeat(marked, 600), true},
        {"64 KiB of marked letters", repeat(marked, 65536 / marked.size()), true},
        {"64 KiB of letters", letters(65536), true},
    };
    const int columns = static_cast<int>(kTipColumns), half = columns * static_cast<int>(kTipLines / 2),
              rest = columns * static_cast<int>(kTipLines - kTipLines / 2 - 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString value = QString::fromStdString(c.value);
        QStringList graphemes;
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, value);
        for (qsizetype at = 0, next = finder.toNextBoundary(); next > 0; at = next, next = finder.toNextBoundary())
            graphemes << value.mid(at, next - at);
        const auto lines_of = [&](qsizetype from, qsizetype to) {
            QStringList out;
            for (qsizetype at = from; at < to; at += columns)
                out << graphemes.mid(at, std::min<qsizetype>(columns, to - at)).join(QString());
            return out;
        };
        QStringList want;
        if (c.cut)
            want << lines_of(0, half) << QString(QChar(0x2026)) << lines_of(graphemes.size() - rest, graphemes.size());
        else
            want << lines_of(0, graphemes.size());

        QWidget widget;
        set_plain_tooltip(widget, brevant_app::text::shown(c.value));
        QTextDocument drawn;
        drawn.setHtml(widget.toolTip());
        const QString raw = drawn.toRawText();
        EXPECT_EQ(raw.split(QChar::LineSeparator), want);
        EXPECT_EQ(raw.count(QChar(0x2026)), c.cut ? 1 : 0);
    }
}

}  // namespace
}  // namespace brevant::theme
