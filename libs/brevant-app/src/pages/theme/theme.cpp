/*
 * Holds the theme's values and small rules: font names and weights, tag labels and colours, the
 * pulse state and the dots of a leader. Faces and tag kinds are enum values used directly as
 * indexes into the tables, so table order and enum order must change together. A tag's colours
 * come through a group, so kinds in one group look alike and differ by label.
 */
#include "brevant_app/pages/theme/theme.hpp"

namespace brevant_app::pages::theme {

namespace {

// Shares its order with kStyles and kWeights: entry 2 of the three is GeistMono-Medium, Medium,
// 500. A new face needs an entry at the same place in each.
constexpr std::string_view kPostscript[] = {"Geist-Regular", "Geist-SemiBold", "GeistMono-Medium",
                                            "GeistMono-SemiBold"};
constexpr std::string_view kStyles[] = {"Regular", "SemiBold", "Medium", "SemiBold"};
constexpr int kWeights[] = {400, 600, 500, 600};

std::size_t index(Face face) noexcept {
    return static_cast<std::size_t>(face);
}

constexpr std::string_view kLabels[] = {
    "APPROVED",
    "COAL",
    "ASKING",
    "PAIRED",
    "EXPIRED",
    "PAIRING",
    "ONE MORE THING",
    "ALERTS OFF",
    "ON",
    "OFF",
    "DONE",
    "NOW",
    "STOPPED",
    "NOT SET UP",
    "BUSY",
    "ADDING",
    "REPLACE",
    "JOINING",
    "MOVING",
    "UPDATING",
    "CAN'T REACH",
    "UP TO DATE",
    "NOT ONLINE",
    "NOT UPDATED",
    "LOST",
    "LEAVING",
    "WAITING TO LEAVE",
};
// Catches a label that was added or left out, but not two that changed places; the order has to be
// kept by hand.
static_assert(std::size(kLabels) == kTagKinds);

enum class Group : std::uint8_t { Alert, Active, Quiet, Rest };

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new kind. The return after it covers values outside the enum.
Group group(TagKind kind) noexcept {
    switch (kind) {
        case TagKind::Coal:
        case TagKind::AlertsOff:
        case TagKind::Off:
        case TagKind::Stopped:
        case TagKind::NotSetUp:
        case TagKind::CantReach:
        case TagKind::NotUpdated:
        case TagKind::Lost:
        case TagKind::Leaving:
        case TagKind::WaitingToLeave:
            return Group::Alert;
        case TagKind::Asking:
        case TagKind::Now:
        case TagKind::Adding:
        case TagKind::Replace:
        case TagKind::Joining:
        case TagKind::Moving:
            return Group::Active;
        case TagKind::Paired:
        case TagKind::Expired:
        case TagKind::On:
        case TagKind::Done:
        case TagKind::Busy:
        case TagKind::NotOnline:
            return Group::Quiet;
        case TagKind::Approved:
        case TagKind::Pairing:
        case TagKind::OneMoreThing:
        case TagKind::Updating:
        case TagKind::UpToDate:
            return Group::Rest;
    }
    return Group::Rest;
}

}  // namespace

std::string_view postscript_name(Face face) noexcept {
    return kPostscript[index(face)];
}
std::string file_name(Face face) {
    return std::string(postscript_name(face)) + ".ttf";
}
std::string_view family(Face face) noexcept {
    return monospaced(face) ? "Geist Mono" : "Geist";
}
std::string_view style_name(Face face) noexcept {
    return kStyles[index(face)];
}
int weight(Face face) noexcept {
    return kWeights[index(face)];
}
bool monospaced(Face face) noexcept {
    return face == Face::GeistMonoMedium || face == Face::GeistMonoSemiBold;
}

// Sizes are compared exactly: 12 and 13 are footnotes, while 12.5 or 14 is body text.
Type regular(double size) {
    return {Face::GeistRegular, size,
            size == 12 || size == 13 ? TextStyle::Footnote : TextStyle::Body, 0};
}

// Changes ASCII letters alone and ignores the locale, so the bytes of other UTF-8 characters pass
// through and the length stays the same. lower() works the same way.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view Tag::label() const noexcept {
    return kLabels[static_cast<std::size_t>(kind)];
}

// Only the Active group has a second value; the others leave it unset.
TagColours Tag::colours() const noexcept {
    switch (group(kind)) {
        case Group::Alert:
            return {alert, std::nullopt, alert};
        case Group::Active:
            return {ink, accent, accent};
        case Group::Quiet:
            return {muted, std::nullopt, muted};
        case Group::Rest:
            break;
    }
    return {ink, std::nullopt, ink};
}

// While shown, dim_ is the opposite of reduce_motion; while hidden it is false.
void Pulse::appear(bool reduce_motion) noexcept {
    shown_ = true;
    dim_ = !reduce_motion;
}

void Pulse::disappear() noexcept {
    shown_ = false;
    dim_ = false;
}

void Pulse::reduce_motion_changed(bool reduce_motion) noexcept {
    // A change while hidden is ignored, because the next appear() is given the setting anew.
    if (shown_) dim_ = !reduce_motion;
}

std::vector<double> leader_centres(double width) {
    std::vector<double> out;
    // Centres lie 6 apart, starting half a dot in, and stop short of width - 1. With a dot of 2
    // and a width of 20 they are 1, 7 and 13. A width of 1 or less gives none.
    for (double c = Leader::dot / 2; c < width - 1; c += 6) out.push_back(c);
    return out;
}

}  // namespace brevant_app::pages::theme
