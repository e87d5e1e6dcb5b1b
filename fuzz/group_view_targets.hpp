// What the fuzzer of the group view checks, shared with the test that
// replays its corpus: a view frame body (0x91 and one field, the JSON text)
// either doesn't decode or decodes the same every time, and everything the
// app words from it can be worded. Returns a description of the broken
// property, or nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "brevant_app/helper/frames.hpp"
#include "brevant_app/view/group_view.hpp"
#include "crypto/bytes.hpp"
#include "relvo_mac/panel/panel.hpp"

namespace brevant_fuzz {

inline std::optional<std::string> check_group_view(const std::uint8_t* data, std::size_t size) {
    using brevant_app::view::GroupView;
    const auto frame = brevant_app::helper::frames::read(crypto::ByteView(data, size));
    if (!frame || frame->kind != relvo_mac::panel::kView || frame->parts.empty()) return std::nullopt;

    const auto view = GroupView::decode(frame->parts[0]);
    if (!view) return std::nullopt;
    const auto again = GroupView::decode(frame->parts[0]);
    if (!again || !(*again == *view)) return "a document decodes differently a second time";
    const GroupView copy = *view;
    if (!(copy == *view)) return "a copy of a view differs from it";
    if (view->is_pairing() && view->screen) return "a view with a screen is pairing";

    if (const auto& p = view->progress) {
        const auto n = static_cast<std::int64_t>(p->steps.size());
        for (std::int64_t i = -1; i <= n; ++i) {
            const bool inside = i >= 0 && i < n;
            if (p->step_heading(i).empty()) return "an empty step heading";
            const auto count = p->count_text(i);
            if (count && !inside) return "a count text outside the steps";
            if (p->step_summary(i).empty() == inside) return "a summary outside the steps, or none inside";
            if (!inside) continue;
            const auto& step = p->steps[static_cast<std::size_t>(i)];
            if (step.title().empty()) return "an empty step title";
            (void)step.status();
            if (count && count->ends_with("%") && count->size() > 3) return "a percentage above 99";
        }
    }
    return std::nullopt;
}

}  // namespace brevant_fuzz
