// The group window's pages over a panel model on fakes: the windows they
// open are recorded, the wall clock is the test loop's clock from a base
// the test sets, and every frame the pages send is read back by the
// helper's own reader of panel input.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "brevant_app/pages/group_window/group_window.hpp"
#include "brevant_app/pages/fake_windows.hpp"
#include "panel_model_fixture.hpp"
#include "relvo_core/host/panel_messages.hpp"
#include "view_helper_documents.hpp"
#include "relvo_mac/panel/panel.hpp"

namespace brevant_app::pages::group_window::test {

using panel::test::row;
using panel::test::with_screen;

using Call = RecordingWindows::Call;

// A device key in hexadecimal, all `fill` after its prefix.
inline std::string key_hex(char fill) { return "02" + std::string(64, fill); }

inline view::Row named(char fill, std::string name, view::Status status = view::Status::UpToDate,
                       bool this_device = false) {
    view::Row r;
    r.key = key_hex(fill);
    r.name = std::move(name);
    r.status = status;
    r.this_device = this_device;
    return r;
}

// An ask whose message is the approval message of its receipt, as the
// helper writes it.
inline view::Ask ask_of(std::uint64_t id, std::string reason) {
    const auto core = view::test::person_ask(0, id, static_cast<std::uint8_t>(id));
    return view::Ask{id, std::move(reason), crypto::to_hex(core.reference.to_bytes()), crypto::to_hex(core.message),
                     std::nullopt};
}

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

    // Exactly one frame since the last mark, read by the helper as an E.
    template <class E>
    ::testing::AssertionResult heard_one() {
        const auto events = heard();
        if (events.size() != 1) return ::testing::AssertionFailure() << events.size() << " frames sent";
        if (!events[0] || !std::holds_alternative<E>(*events[0]))
            return ::testing::AssertionFailure() << "the frame sent isn't the one expected";
        return ::testing::AssertionSuccess();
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
