// The pages of the pairing step: the pairing page follows the helper's
// stage in the panel model's view; the emoji check and the done page.
#pragma once

#include <string>
#include <vector>

#include "brevant_app/pages/setup_window/setup_window.hpp"
#include "brevant_app/panel/panel_model.hpp"

namespace brevant_app::pages::pairing {

using setup_window::Shown;

inline constexpr std::string_view kDeliverPrefix = "brevant://deliver";
inline constexpr std::string_view kWaitingForPhone = "Waiting for your iPhone";

// The page while the flow is pairing, as the panel model stands.
Shown pairing_page(const panel::PanelModel& panel);

// The eight emoji the person compares with the phone's.
struct EmojiCheck {
    std::vector<std::string> emoji;

    static constexpr double spacing = 16;
    static constexpr theme::Type problem_type{theme::Face::GeistRegular, 16, theme::TextStyle::Body, 0};
    Shown shown(const panel::PanelModel& panel) const;
};

// Paired: the line that puts the app's `op` first on the agents' PATH.
struct Done {
    static constexpr double checks_size = 30;
    Shown shown() const;
};

}  // namespace brevant_app::pages::pairing
