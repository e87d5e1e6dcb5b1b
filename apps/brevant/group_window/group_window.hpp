// The group window: the group's devices in the sidebar and, beside them,
// the page for the panel model's state now, redrawn whenever the model
// changes. The rename prompt is a modal dialog.
#pragma once

#include <QDialog>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brevant_app/pages/group_window/group_window.hpp"
#include "brevant_app/pages/services.hpp"
#include "frame/frame.hpp"
#include "frame/input_gate.hpp"

namespace brevant_app::keys {
class Authenticator;
}
namespace brevant_app::setup {
class SetupModel;
}

namespace brevant::group_window {

namespace model = brevant_app::pages::group_window;

class GroupWindow final : public QWidget {
public:
    // The app's window: the shared models, the window opener, the person's
    // authenticator (asked whether biometrics can be used), the main loop
    // and the reduce-motion setting.
    GroupWindow(std::shared_ptr<brevant_app::panel::PanelModel> panel,
                std::shared_ptr<brevant_app::setup::SetupModel> setup,
                brevant_app::pages::Windows& windows, brevant_app::keys::Authenticator& authenticator,
                brevant_app::loop::Loop& loop, brevant_app::pages::Motion& motion,
                QWidget* parent = nullptr);
    // The same over a context of the caller's (tests give their fakes).
    GroupWindow(model::Context context, brevant_app::pages::Motion& motion,
                QWidget* parent = nullptr);
    ~GroupWindow() override;

    model::PanelView& view() noexcept { return *view_; }
    frame::MacWindow& frame() const noexcept { return *frame_; }
    // The rename prompt while it is up.
    QDialog* rename_prompt() const noexcept { return prompt_; }

    // Holds keys and clicks while what shows is new to the person.
    frame::InputGate& gate() const noexcept { return *gate_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void schedule();
    void rebuild();
    QWidget* devices_page(model::DevicesPage& page);
    QWidget* keep_page(const model::ChooseKeep& keep);
    // Brings the rename prompt up while a rename is under way on the shown
    // devices page, and takes it down otherwise.
    void sync_prompt(bool devices_shown);

    std::unique_ptr<model::PanelView> view_;
    brevant_app::pages::Motion& motion_;
    frame::MacWindow* frame_ = nullptr;
    QDialog* prompt_ = nullptr;
    bool pending_ = false;
    std::uint64_t observer_ = 0;
    // What the page in view shows, as last drawn.
    std::optional<model::Showing> shown_;
    // The keys of the page's acting rows, in order, as last drawn: a row
    // that comes, goes or moves puts another under the pointer.
    std::vector<std::string> acting_;
    std::vector<std::string> acting_drawn_;
    frame::InputGate* gate_;
    // A live token: rebuilds posted by the model's observer stop with the
    // window.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brevant::group_window
