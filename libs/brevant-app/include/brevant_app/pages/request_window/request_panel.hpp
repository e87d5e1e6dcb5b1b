// The request window's content: which program asks for which item while
// 1Password asks the person for Touch ID for Brevant, and the decline that
// ends the read from this Mac instead. It keeps nothing of its own: all of
// it follows the read shown and the panel model.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "brevant_app/local/local_reads.hpp"
#include "brevant_app/pages/frame/frame.hpp"
#include "brevant_app/pages/theme/theme.hpp"
#include "brevant_app/text/shown.hpp"

namespace brevant_app::panel {
class PanelModel;
}

namespace brevant_app::pages::request_window {

// The reason the person's confirmation shows for a decline.
inline constexpr std::string_view kDeclineReason = "decline this request";

class RequestPanel {
public:
    static constexpr int width = 360;
    static constexpr double margin = 18;
    static constexpr double wordmark_size = 16;
    // Above the title, the details, the text and the decline row.
    static constexpr double title_gap = 14;
    static constexpr double details_gap = 12;
    static constexpr double text_gap = 14;
    static constexpr double decline_gap = 14;
    static constexpr theme::Type title_type{theme::Face::GeistSemiBold, 26, theme::TextStyle::LargeTitle, 0};
    static constexpr theme::Type text_type{theme::Face::GeistRegular, 15, theme::TextStyle::Body, 0};
    // The item's value takes at most this many lines.
    static constexpr int item_lines = 2;

    // `panel` outlives the content; `home` is the person's home folder.
    RequestPanel(panel::PanelModel& panel, local::LocalReads::Shown shown, std::string home);

    // The `asking` tag, unless the read is over.
    bool shows_tag() const noexcept { return !shown_.over; }
    std::string_view title() const noexcept;
    std::string_view text() const noexcept;
    // The three details as their rows draw them: the program's name and
    // each name of the item in an isolate of its own, the folder and an
    // item reference one isolate to each part between slashes.
    text::Shown program() const;
    text::Shown folder() const;
    text::Shown item() const;
    // The program's whole path, for its row's tooltip and accessible
    // description (the folder's and the item's rows shorten only to draw:
    // their values are their wholes).
    text::Shown program_whole() const;
    // Said while the read is open and reveals concealed fields.
    std::optional<std::string_view> reveals() const;

    // The decline row's one button, only when the read is open, offers a
    // decline, and the helper holds the approval key to check it by. Its
    // action holds what it needs and outlives this content.
    std::optional<frame::Primary> decline_row() const;
    // Signs the read's decline after the person confirms, then sends it
    // for the read shown now. Nothing when there is none or it is over.
    void decline() const { decline(panel_, shown_); }
    static void decline(panel::PanelModel& panel, const local::LocalReads::Shown& shown);

    const local::LocalReads::Shown& shown() const noexcept { return shown_; }

private:
    static bool offers_decline(const local::LocalReads::Shown& shown) noexcept;

    panel::PanelModel& panel_;
    local::LocalReads::Shown shown_;
    std::string home_;
};

}  // namespace brevant_app::pages::request_window
