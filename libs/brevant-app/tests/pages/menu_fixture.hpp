// A setup model and its panel model on fakes, for the pages the menu-bar
// icon leads to: the helper's status is the test's to set and each query
// is counted, the windows and the clipboard only record.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "brevant_app/pages/fake_windows.hpp"
#include "brevant_app/pages/services.hpp"
#include "brevant_app/setup/setup_model.hpp"
#include "panel_model_fixture.hpp"

namespace brevant_app::pages::test {

// The windows' calls as "open(setup)", "close(request)", "activate()".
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
        }
    return out;
}

struct RecordingClipboard final : Clipboard {
    void put(std::string_view text) override { puts.emplace_back(text); }
    std::vector<std::string> puts;
};

struct NoLoginItems final : setup::LoginItems {
    int helper_status() override { return setup::kServiceNotFound; }
    void register_app() override {}
};

struct NoHandover final : setup::AppHandover {
    setup::SetupFlow::Failed hand_over(bool, const crypto::SecretArray<32>&) override { return {}; }
};

class MenuFixture : public panel::test::PanelModelTest {
protected:
    void SetUp() override {
        PanelModelTest::SetUp();
        setup::SetupServices services{
            loop, login_items, handover,
            [] { return std::expected<crypto::ByteArray<33>, std::string>(crypto::ByteArray<33>{}); },
            [this] { return loop.now().count(); }};
        // An attempt stays at installing until the test lets it on.
        services.install = [this] {
            ++installs;
            return setup::parse_installer_output("");
        };
        services.status = [this] {
            ++status_queries;
            return helper::HelperStatus{status};
        };
        services.accounts = [] { return std::vector<setup::OPAccount>{}; };
        services.socket_present = [] { return false; };
        setup_model = setup::SetupModel::create(services, model);
        mark();
    }

    helper::HelperStatus::Kind status = helper::HelperStatus::Kind::paired;
    int status_queries = 0;
    int installs = 0;
    NoLoginItems login_items;
    NoHandover handover;
    RecordingClipboard clipboard;
    RecordingWindows windows;
    std::shared_ptr<setup::SetupModel> setup_model;
};

}  // namespace brevant_app::pages::test
