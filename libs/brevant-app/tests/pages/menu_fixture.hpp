// The setup model and its panel model on fakes, for the pages the
// menu-bar icon leads to: the helper's status is the test's to set and each
// query is counted, the windows and the clipboard only record.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "brevant_app/pages/fake_windows.hpp"
#include "brevant_app/pages/services.hpp"
#include "brevant_app/setup/setup_model.hpp"
#include "setup_model_fixture.hpp"

namespace brevant_app::pages::test {

// The windows' calls as "open(setup)", "close(request)", "activate()",
// "attention(group)".
inline std::vector<std::string> said(const RecordingWindows& windows) {
    std::vector<std::string> out;
    for (const auto& entry : windows.calls) switch (entry.call) {
            case RecordingWindows::Call::Open:
                out.push_back("open(" + entry.id + ")");
                break;
            case RecordingWindows::Call::Close:
                out.push_back("close(" + entry.id + ")");
                break;
            case RecordingWindows::Call::Activate:
                out.push_back("activate()");
                break;
            case RecordingWindows::Call::Attention:
                out.push_back("attention(" + entry.id + ")");
                break;
        }
    return out;
}

struct RecordingClipboard final : Clipboard {
    void put(std::string_view text) override { puts.emplace_back(text); }
    std::vector<std::string> puts;
};

// The setup model's fixture with the helper's status the test's to set,
// and each installer run counted (an attempt stops at its output).
class MenuFixture : public setup::SetupModelTest {
protected:
    void SetUp() override {
        SetupModelTest::SetUp();
        setup_model = setup;
    }
    void adjust(setup::SetupServices& services) override {
        services.install = [this] {
            ++installs;
            return setup::parse_installer_output("");
        };
        services.status = [this] {
            ++status_queries;
            return helper::HelperStatus{status};
        };
    }

    helper::HelperStatus::Kind status = helper::HelperStatus::Kind::paired;
    int installs = 0;
    RecordingClipboard clipboard;
    RecordingWindows windows;
    std::shared_ptr<setup::SetupModel> setup_model;
};

}  // namespace brevant_app::pages::test
