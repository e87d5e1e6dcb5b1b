// The app's one small theme: eight colours, four faces of the Geist family,
// and the measures of the components every window and page shares. These
// are the numbers and rules only; the widgets that draw them live with the
// program.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevant_app::pages::theme {

// An sRGB colour, opaque unless said otherwise.
struct Colour {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 255;

    bool operator==(const Colour&) const = default;
};

// Primary text, filled buttons, the default text and outline of tags.
inline constexpr Colour ink{17, 17, 16};
// Running text: status lines, waiting lines, page texts.
inline constexpr Colour graphite{46, 45, 42};
// Labels, secondary text, quiet tags, leader dots.
inline constexpr Colour muted{102, 99, 92};
// Hairlines and the outline of unfilled buttons.
inline constexpr Colour rule{212, 209, 201};
// The windows' background; text on filled buttons.
inline constexpr Colour paper{238, 236, 231};
// Cards and boxes laid on paper.
inline constexpr Colour card{247, 246, 242};
// The single accent.
inline constexpr Colour accent{255, 79, 18};
// Problems: stopped, failed, lost and leaving.
inline constexpr Colour alert{192, 33, 26};
inline constexpr Colour white{255, 255, 255};
inline constexpr Colour clear{0, 0, 0, 0};

// The four faces, always named by PostScript name.
enum class Face : std::uint8_t { GeistRegular, GeistSemiBold, GeistMonoMedium, GeistMonoSemiBold };
inline constexpr std::array<Face, 4> kFaces = {Face::GeistRegular, Face::GeistSemiBold,
                                               Face::GeistMonoMedium, Face::GeistMonoSemiBold};

// "Geist-Regular", "Geist-SemiBold", "GeistMono-Medium", "GeistMono-SemiBold".
std::string_view postscript_name(Face face) noexcept;
// The file the face ships in: the PostScript name and ".ttf".
std::string file_name(Face face);
// "Geist" or "Geist Mono".
std::string_view family(Face face) noexcept;
// The face's style name within its family: "Regular", "SemiBold", "Medium".
std::string_view style_name(Face face) noexcept;
// The OpenType weight: 400, 500 or 600.
int weight(Face face) noexcept;
bool monospaced(Face face) noexcept;

// The system text style a size scales with when the person changes the
// text size.
enum class TextStyle : std::uint8_t { LargeTitle, Headline, Body, Footnote, Caption, Caption2 };

// One text's type: a face at a point size, the style it scales with, and
// its letter spacing in points.
struct Type {
    Face face = Face::GeistRegular;
    double size = 13;
    TextStyle style = TextStyle::Body;
    double tracking = 0;

    bool operator==(const Type&) const = default;
};

// Running text in "Geist-Regular": footnote at 12 and 13, body otherwise.
Type regular(double size);
// Upper-case labels: "GeistMono-Medium" 11, caption, spacing 0.8.
inline constexpr Type kLabelType{Face::GeistMonoMedium, 11, TextStyle::Caption, 0.8};

// Upper-cases the ASCII letters of a UTF-8 text: the labels it serves are
// the app's own English words and the helper's texts as they come.
std::string upper(std::string_view text);
std::string lower(std::string_view text);

// The tag vocabulary, in this order.
enum class TagKind : std::uint8_t {
    Approved,
    Coal,
    Asking,
    Paired,
    Expired,
    Pairing,
    OneMoreThing,
    AlertsOff,
    On,
    Off,
    Done,
    Now,
    Stopped,
    NotSetUp,
    Busy,
    Adding,
    Replace,
    Joining,
    Moving,
    Updating,
    CantReach,
    UpToDate,
    NotOnline,
    NotUpdated,
    Lost,
    Leaving,
    WaitingToLeave,
};
inline constexpr std::size_t kTagKinds = static_cast<std::size_t>(TagKind::WaitingToLeave) + 1;

struct TagColours {
    Colour text;
    std::optional<Colour> fill;
    Colour outline;

    bool operator==(const TagColours&) const = default;
};

// The upper-case capsule label.
struct Tag {
    TagKind kind = TagKind::Approved;

    static constexpr Type type{Face::GeistMonoSemiBold, 10, TextStyle::Caption2, 0.8};
    static constexpr double outline = 1;
    // Space around the label inside the capsule.
    static constexpr double padding_x = 8;
    static constexpr double padding_y = 3;

    // "APPROVED", "CAN'T REACH", ...
    std::string_view label() const noexcept;
    // By group: alert (alert text and outline), active (ink on accent),
    // quiet (muted text and outline), the rest (ink text and outline).
    TagColours colours() const noexcept;
};

// The breathing of a pulsing view: full opacity while not dim, 0.3 while
// dim, every change of `dim` eased over 0.6 s, repeating and reversing for
// as long as motion is allowed and the view is on screen.
class Pulse {
public:
    static constexpr double dim_opacity = 0.3;
    static constexpr double full_opacity = 1.0;
    static constexpr std::chrono::milliseconds half_cycle{600};

    // The view came on screen.
    void appear(bool reduce_motion) noexcept;
    // The view left the screen: it comes back undimmed.
    void disappear() noexcept;
    // The person's reduce-motion setting changed.
    void reduce_motion_changed(bool reduce_motion) noexcept;

    bool dim() const noexcept { return dim_; }
    bool shown() const noexcept { return shown_; }
    // Whether the view breathes: only while shown with motion allowed.
    bool animating() const noexcept { return shown_ && dim_; }
    // Where the view rests while it doesn't breathe.
    double opacity() const noexcept { return dim_ ? dim_opacity : full_opacity; }

private:
    bool dim_ = false;
    bool shown_ = false;
};

// One line: a pulsing accent dot, then the text in graphite.
struct Waiting {
    std::string text;
    double size = 15;

    static constexpr double dot = 8;
    double gap() const noexcept { return 0.6 * size; }
    Type type() const { return regular(size); }
};

// Two accent discs with white checkmarks.
struct TwoChecks {
    double size = 30;

    double gap() const noexcept { return 0.15 * size; }
    double check_size() const noexcept { return 0.46 * size; }
    double width() const noexcept { return 2 * size + gap(); }
};

// "brevant" in ink and a full stop in accent.
struct Wordmark {
    double size = 30;

    static constexpr std::string_view name = "brevant";
    static constexpr std::string_view stop = ".";
    static constexpr std::string_view spoken = "Brevant";
    Type type() const noexcept {
        return {Face::GeistSemiBold, size, TextStyle::LargeTitle, -0.04 * size};
    }
};

// The large title treatment; the title wraps at its full height.
struct Display {
    double size = 44;

    Type type() const noexcept {
        return {Face::GeistSemiBold, size, TextStyle::LargeTitle, -0.035 * size};
    }
};

struct SectionLabel {
    std::string text;

    static constexpr Type type = kLabelType;
    std::string shown() const { return upper(text); }
};

// A label on the left, a value on the right whose lines align trailing,
// a rule hairline along the bottom.
struct LeaderRow {
    std::string label;

    static constexpr Type label_type = kLabelType;
    static constexpr Type value_type{Face::GeistRegular, 17, TextStyle::Body, 0};
    static constexpr double hairline = 1;
    std::string shown_label() const { return upper(label); }
};

// The centres of a leader's dots across a strip `width` wide: 1, 7, 13, ...
// while the centre stays below width - 1.
std::vector<double> leader_centres(double width);

// The dotted strip that fills the space between two texts on one line.
struct Leader {
    Colour color = muted;

    static constexpr double height = 6;
    static constexpr double min_width = 14;
    static constexpr double dot = 2;
    static constexpr double opacity = 0.45;
};

// The capsule button: filled (paper on ink) or not (ink in a rule outline).
struct CompactButtonStyle {
    bool filled = true;

    static constexpr Type type{Face::GeistSemiBold, 14, TextStyle::Body, 0};
    static constexpr double min_height = 38;
    static constexpr double outline = 1;
    static constexpr double pressed_opacity = 0.7;
    // Space beside the label inside the capsule.
    static constexpr double padding_x = 18;

    Colour label() const noexcept { return filled ? paper : ink; }
    std::optional<Colour> fill() const noexcept {
        return filled ? std::optional<Colour>(ink) : std::nullopt;
    }
    std::optional<Colour> outline_colour() const noexcept {
        return filled ? std::nullopt : std::optional<Colour>(rule);
    }
    double opacity(bool pressed) const noexcept { return pressed ? pressed_opacity : 1.0; }
};

}  // namespace brevant_app::pages::theme
