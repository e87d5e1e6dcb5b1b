// The setup window: the three steps in the sidebar and the page of the
// step under way beside them, drawn from the setup model as it changes.
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brevant_app/pages/setup_window/setup_window.hpp"
#include "frame/frame.hpp"
#include "frame/input_gate.hpp"
#include "meter/meter.hpp"
#include "theme/components.hpp"

namespace brevant::setup_window {

namespace model = brevant_app::pages::setup_window;
using Services = model::Services;

// The numbered list of what the person needs: a section label, then one
// row per item, each under a rule hairline.
class Checklist final : public QWidget {
public:
    Checklist(std::string_view title, const std::vector<std::string>& items,
              QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::vector<QWidget*> rows_;
};

// A picture of the system's password prompt; hidden from accessibility.
class MacPrompt final : public QWidget {
public:
    explicit MacPrompt(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    // Where the prompt itself is drawn: at the drawing's top left, as any
    // content of a page; the room beyond it is for its shadow.
    QRectF card() const;

protected:
    void paintEvent(QPaintEvent*) override;
};

// A picture of the settings pane that lets the helper run; one accessible
// element that says what to do there.
class LoginItemsDrawing final : public QWidget {
public:
    explicit LoginItemsDrawing(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    // Where the app's row and its switch are drawn.
    QRectF app_row() const;
    QRectF toggle() const;

protected:
    void paintEvent(QPaintEvent*) override;
};

// The whole window, 900 by 600. It keeps nothing of setup itself: each
// change of the setup model or of the panel model redraws the rows, and
// the page when what it shows changed. On appearing, and on each later
// change of the helper's pairing stage, it tells the setup model the
// stage.
class SetupWindow final : public QWidget {
public:
    // `follow` stands for the setup model's own when given.
    SetupWindow(std::shared_ptr<brevant_app::setup::SetupModel> model, Services services,
                QWidget* parent = nullptr, model::SetupView::Follow follow = {});
    ~SetupWindow() override;

    frame::MacWindow& frame() const noexcept { return *frame_; }
    // The page in view, and what it shows.
    QWidget* page() const noexcept { return frame_->page(); }
    const model::Shown& shown() const noexcept { return shown_; }
    const model::SetupView& view() const noexcept { return *view_; }
    // Holds keys and clicks while the page is new to the person: the
    // emoji, put up when the other end of the pairing says, above all.
    frame::InputGate& gate() const noexcept { return *gate_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void schedule();
    void refresh();
    void build_page();
    void set_whole_page(QWidget* page);

    std::shared_ptr<brevant_app::setup::SetupModel> model_;
    std::unique_ptr<model::SetupView> view_;
    frame::MacWindow* frame_;
    frame::InputGate* gate_;
    model::Shown shown_;
    std::vector<model::StepRow> rows_;
    meter::ProgressOrWaiting* progress_ = nullptr;
    bool scheduled_ = false;
    std::uint64_t observer_ = 0;
    std::uint64_t panel_observer_ = 0;
};

}  // namespace brevant::setup_window
