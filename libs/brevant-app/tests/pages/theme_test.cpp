/*
 * Pins the look of the app's pages to fixed values: tags, colours, typefaces, the dots of a
 * leader, the pulse and the compact button. Most checks walk a table and compare what the theme
 * returns with literals, so a changed value has to be changed here too. The pulse is the part with
 * state: its steps run in order on one object, and each result depends on the steps before it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "brevant_app/pages/theme/theme.hpp"

namespace brevant_app::pages::theme {
namespace {

// The rows stand in the order of the enum, because the loop uses a row's index as the kind's
// value. A new kind needs its row at the same place in both.
TEST(Theme, TagKindsInOrderWithTheirLabelsAndColours) {
    // Stands for a tag with no fill, drawn with text and outline only.
    const std::optional<Colour> none;
    struct Row {
        TagKind kind;
        const char* label;
        Colour text;
        std::optional<Colour> fill;
        Colour outline;
    };
    const Row rows[] = {
        {TagKind::Approved, "APPROVED", ink, none, ink},
        {TagKind::Coal, "COAL", alert, none, alert},
        {TagKind::Asking, "ASKING", ink, accent, accent},
        {TagKind::Paired, "PAIRED", muted, none, muted},
        {TagKind::Expired, "EXPIRED", muted, none, muted},
        {TagKind::Pairing, "PAIRING", ink, none, ink},
        {TagKind::OneMoreThing, "ONE MORE THING", ink, none, ink},
        {TagKind::AlertsOff, "ALERTS OFF", alert, none, alert},
        {TagKind::On, "ON", muted, none, muted},
        {TagKind::Off, "OFF", alert, none, alert},
        {TagKind::Done, "DONE", muted, none, muted},
        {TagKind::Now, "NOW", ink, accent, accent},
        {TagKind::Stopped, "STOPPED", alert, none, alert},
        {TagKind::NotSetUp, "NOT SET UP", alert, none, alert},
        {TagKind::Busy, "BUSY", muted, none, muted},
        {TagKind::Adding, "ADDING", ink, accent, accent},
        {TagKind::Replace, "REPLACE", ink, accent, accent},
        {TagKind::Joining, "JOINING", ink, accent, accent},
        {TagKind::Moving, "MOVING", ink, accent, accent},
        {TagKind::Updating, "UPDATING", ink, none, ink},
        {TagKind::CantReach, "CAN'T REACH", alert, none, alert},
        {TagKind::UpToDate, "UP TO DATE", ink, none, ink},
        {TagKind::NotOnline, "NOT ONLINE", muted, none, muted},
        {TagKind::NotUpdated, "NOT UPDATED", alert, none, alert},
        {TagKind::Lost, "LOST", alert, none, alert},
        {TagKind::Leaving, "LEAVING", alert, none, alert},
        {TagKind::WaitingToLeave, "WAITING TO LEAVE", alert, none, alert},
    };
    // A kind added without a row stops the build here instead of going untested.
    static_assert(std::size(rows) == kTagKinds);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.label);
        // Catches rows and kinds that moved apart: Asking is the third row, so its value must be
        // 2.
        EXPECT_EQ(static_cast<std::size_t>(row.kind), i);
        const Tag tag{row.kind};
        EXPECT_EQ(tag.label(), row.label);
        EXPECT_EQ(tag.colours(), (TagColours{row.text, row.fill, row.outline}));
    }
    // Compared byte by byte so that the apostrophe is the plain 0x27. A curly one looks much the
    // same on screen but takes three bytes in UTF-8.
    const auto cant = Tag{TagKind::CantReach}.label();
    EXPECT_EQ(std::vector<unsigned char>(cant.begin(), cant.end()),
              (std::vector<unsigned char>{0x43, 0x41, 0x4E, 0x27, 0x54, 0x20, 0x52, 0x45, 0x41,
                                          0x43, 0x48}));
}

TEST(Theme, PaletteAndFaces) {
    const std::pair<Colour, std::uint32_t> colours[] = {
        {ink, 0x111110},   {graphite, 0x2E2D2A}, {muted, 0x66635C},  {rule, 0xD4D1C9},
        {paper, 0xEEECE7}, {card, 0xF7F6F2},     {accent, 0xFF4F12}, {alert, 0xC0211A},
    };
    for (const auto& [c, hex] : colours) {
        // Packs the channels into one number to compare with the hex form. For accent, 0xFF moves
        // up 16 bits, 0x4F moves up 8 and 0x12 stays, which gives 0xFF4F12.
        EXPECT_EQ((std::uint32_t{c.red} << 16) | (std::uint32_t{c.green} << 8) | c.blue, hex);
        EXPECT_EQ(c.alpha, 255);
    }
    struct Row {
        Face face;
        const char* postscript;
        const char* family;
        int weight;
    };
    const Row faces[] = {
        {Face::GeistRegular, "Geist-Regular", "Geist", 400},
        {Face::GeistSemiBold, "Geist-SemiBold", "Geist", 600},
        {Face::GeistMonoMedium, "GeistMono-Medium", "Geist Mono", 500},
        {Face::GeistMonoSemiBold, "GeistMono-SemiBold", "Geist Mono", 600},
    };
    for (const auto& row : faces) {
        EXPECT_EQ(postscript_name(row.face), row.postscript);
        // The font's file is named after its PostScript name, so the table needs no column for it.
        EXPECT_EQ(file_name(row.face), std::string(row.postscript) + ".ttf");
        EXPECT_EQ(family(row.face), row.family);
        EXPECT_EQ(weight(row.face), row.weight);
    }
    // The size picks the text style: 13 is a footnote and 17 is body text.
    EXPECT_EQ(regular(13).style, TextStyle::Footnote);
    EXPECT_EQ(regular(17).style, TextStyle::Body);
    // Tracking grows with the size: -1.2 is -0.04 times 30, and the display's -1.54 is -0.035
    // times 44. The second is compared with a small tolerance, since such a product needn't be
    // exact in binary.
    EXPECT_EQ(Wordmark{30}.type().tracking, -1.2);
    EXPECT_DOUBLE_EQ(Display{44}.type().tracking, -1.54);
}

// Centres start at 1 and go up by 6, and in these rows one is kept when it lies at least 2 before
// the end. So 13 appears at width 15 but not at 14, and 19 at 21 but not at 20. Widths too small,
// zero or negative give none.
TEST(Theme, LeaderCentres) {
    const std::pair<double, std::vector<double>> cases[] = {
        {14, {1, 7}}, {15, {1, 7, 13}}, {20, {1, 7, 13}}, {21, {1, 7, 13, 19}},
        {2, {}},      {1, {}},          {0, {}},          {-3, {}},
    };
    for (const auto& [width, centres] : cases) EXPECT_EQ(leader_centres(width), centres) << width;
}

// The pulse breathes only while it is shown and reduce motion is off. Otherwise it rests at full
// opacity, so dim and animating change together in these runs.
TEST(Theme, PulseFollowsScreenAndSetting) {
    // Each step: what happens, then dim, animating and the resting opacity.
    enum Event { Appear, AppearReduced, Reduce, Allow, Disappear };
    struct Step {
        Event event;
        bool dim, animating;
        double opacity;
    };
    const std::vector<std::vector<Step>> runs = {
        // Shown with reduce motion on: full, still; off while shown
        // breathes at once; on again stops at full.
        {{AppearReduced, false, false, 1.0}, {Allow, true, true, 0.3}, {Reduce, false, false, 1.0}},
        // Hidden stops whatever the setting; shown again breathes.
        {{Appear, true, true, 0.3},
         {Disappear, false, false, 1.0},
         {Reduce, false, false, 1.0},
         {Allow, false, false, 1.0},
         {Appear, true, true, 0.3}},
    };
    // A run gets a fresh pulse, and its steps then build on each other. In the second run Allow
    // comes while hidden and must not start anything; only the next Appear does.
    for (const auto& run : runs) {
        Pulse pulse;
        EXPECT_FALSE(pulse.dim());
        for (const auto& step : run) {
            switch (step.event) {
                case Appear:
                    pulse.appear(false);
                    break;
                case AppearReduced:
                    pulse.appear(true);
                    break;
                case Reduce:
                    pulse.reduce_motion_changed(true);
                    break;
                case Allow:
                    pulse.reduce_motion_changed(false);
                    break;
                case Disappear:
                    pulse.disappear();
                    break;
            }
            EXPECT_EQ(pulse.dim(), step.dim) << step.event;
            EXPECT_EQ(pulse.animating(), step.animating) << step.event;
            EXPECT_EQ(pulse.opacity(), step.opacity) << step.event;
        }
    }
}

// A filled button has a fill and no outline, an outlined one the reverse, and the label colour
// changes with it so that it stands out. Passing true to opacity dims the button to 0.7.
TEST(Theme, CompactButtonStyleColours) {
    const CompactButtonStyle filled{true}, outlined{false};
    EXPECT_EQ(filled.label(), paper);
    EXPECT_EQ(filled.fill(), ink);
    EXPECT_EQ(filled.outline_colour(), std::nullopt);
    EXPECT_EQ(outlined.label(), ink);
    EXPECT_EQ(outlined.fill(), std::nullopt);
    EXPECT_EQ(outlined.outline_colour(), rule);
    EXPECT_EQ(filled.opacity(true), 0.7);
    EXPECT_EQ(filled.opacity(false), 1.0);
}

}  // namespace
}  // namespace brevant_app::pages::theme
