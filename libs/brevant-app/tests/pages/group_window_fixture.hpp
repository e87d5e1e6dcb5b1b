// The group window's pages over a panel model on fakes: the windows they
// open are recorded, the wall clock is the test loop's clock from a base
// the test sets, and every frame the pages send is read back by the
// helper's own reader of panel input.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brevant_app/pages/group_window/group_window.hpp"
#include "brevant_app/pages/fake_windows.hpp"
#include "panel_model_fixture.hpp"
#include "relvo_mac/panel/panel.hpp"

namespace brevant_app::pages::group_window::test {

using panel::test::row;
using panel::test::with_screen;

using Call = RecordingWindows::Call;

class GroupWindowTest : public panel::test::PanelModelTest {
protected:
    void SetUp() override {
        PanelModelTest::SetUp();
        panel = std::make_unique<PanelView>(context());
        mark();
    }

    Context context() {
        return Context{model,
                       windows,
                       [this] { return biometrics; },
                       [this](bool key_only) { begins.push_back(key_only); },
                       loop,
                       [this] { return wall + loop.now(); }};
    }

    // Puts `v` in the model as the helper's view.
    void show(GroupView v) {
        model->heard({helper::PanelConnection::Heard::View{std::move(v)}}, model->connection_number());
        loop.run_posted();
    }

    // The events the helper reads from each frame sent since the last mark;
    // none for a frame it wouldn't take.
    std::vector<std::optional<relvo_core::host::Event>> heard() {
        std::vector<std::optional<relvo_core::host::Event>> out;
        for (const auto& hex : sent()) out.push_back(relvo_mac::panel::input(*crypto::from_hex(hex)));
        return out;
    }

    template <class T>
    T& page_as() {
        page = panel->page();
        return std::get<T>(page);
    }

    RecordingWindows windows;
    bool biometrics = false;
    std::vector<bool> begins;
    std::chrono::milliseconds wall{1'699'999'000'000};
    std::unique_ptr<PanelView> panel;
    Page page;
};

}  // namespace brevant_app::pages::group_window::test
