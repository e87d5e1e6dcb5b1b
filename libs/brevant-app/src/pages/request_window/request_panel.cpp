/*
 * Supplies the words and the decline button for one local read request. The panel keeps its own
 * Shown, whose over flag switches the title and text and takes away the reveal note and the
 * decline row. Pressing Decline has the panel model sign the read's decline bytes, and the
 * signature then goes to decline_local() with that same read.
 */
#include "brevant_app/pages/request_window/request_panel.hpp"

#include <memory>

#include "brevant_app/pages/request_window/request_window.hpp"
#include "brevant_app/panel/panel_model.hpp"

namespace brevant_app::pages::request_window {

RequestPanel::RequestPanel(panel::PanelModel& panel, local::LocalReads::Shown shown, std::string home)
    : panel_(panel), shown_(std::move(shown)), home_(std::move(home)) {}

std::string_view RequestPanel::title() const noexcept {
    return shown_.over ? "This request is over." : "An agent wants an item.";
}

std::string_view RequestPanel::text() const noexcept {
    return shown_.over ? "If 1Password is still asking, cancel it. Approving it now gives nothing to anyone."
                       : "1Password asks for Touch ID for Brevant. Approve it only if you expected this.";
}

text::Shown RequestPanel::program() const { return program_shown(shown_.read.program); }
text::Shown RequestPanel::folder() const { return text::path(folder_text(shown_.read.folder, home_)); }
text::Shown RequestPanel::item() const { return item_shown(shown_.read.read); }
text::Shown RequestPanel::program_whole() const { return program_path_shown(shown_.read.program); }

std::optional<std::string_view> RequestPanel::reveals() const {
    if (shown_.over) return std::nullopt;
    return reveals_text(shown_.read.read);
}

bool RequestPanel::offers_decline(const local::LocalReads::Shown& shown) noexcept {
    // A missing decline and an empty one both mean there is nothing to sign.
    return !shown.over && shown.read.decline && !shown.read.decline->empty();
}

std::optional<frame::Primary> RequestPanel::decline_row() const {
    const auto& view = panel_.view();
    // Besides a read that can be declined, the row needs a view with an approval key. While the
    // panel is signing, the row stays but its flag is false.
    if (!offers_decline(shown_) || !view || !view->approval_key) return std::nullopt;
    // The press handler holds a copy of the read and a weak pointer to the model, not this object,
    // so it still works after the RequestPanel is gone and doesn't keep the model alive.
    return frame::Primary{"Decline", !panel_.signing(), [model = panel_.weak_from_this(), shown = shown_] {
                              if (const auto panel = model.lock()) decline(*panel, shown);
                          }};
}

void RequestPanel::decline(panel::PanelModel& panel, const local::LocalReads::Shown& shown) {
    // Checked again because this can be called without decline_row(); the dereference of decline
    // below relies on it.
    if (!offers_decline(shown)) return;
    // The signature goes out for the read shown at the press, whatever
    // shows by the time the person has confirmed.
    panel.sign_and_send(*shown.read.decline, kDeclineReason,
                        [model = panel.weak_from_this(), read = shown.read](crypto::Bytes signature) {
                            // The signature may arrive after the model is gone; then it is
                            // dropped.
                            if (const auto panel = model.lock()) panel->decline_local(read, signature);
                        });
}

}  // namespace brevant_app::pages::request_window
