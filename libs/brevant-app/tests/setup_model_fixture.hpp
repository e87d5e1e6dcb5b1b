// The setup model on fakes: an installer that replays a run, Login Items,
// the handover and the setup socket's connection played by the test, the
// status and op's accounts counted, and a panel model whose helper side
// the test plays.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brevant_app/setup/setup_model.hpp"
#include "panel_model_fixture.hpp"
#include "relvo_core/host/panel_messages.hpp"

namespace brevant_app::setup {

using Flow = SetupFlow;
using PageKind = SetupModel::Page::Kind;

constexpr char kTokenHex[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

struct FakeLoginItems final : LoginItems {
    int status = kServiceNotFound;
    int registered = 0;
    // What opening the settings answers, and how often it was asked.
    bool opens = false;
    int opened = 0;
    int helper_status() override { return status; }
    void register_app() override { ++registered; }
    bool open_settings() override {
        ++opened;
        return opens;
    }
};

struct FakeHandover final : AppHandover {
    std::vector<std::pair<bool, crypto::Bytes>> calls;
    Flow::Failed hand_over(bool key_only, const crypto::SecretArray<32>& token) override {
        calls.emplace_back(key_only, crypto::Bytes(token.view().begin(), token.view().end()));
        return {SetupFailure::of(SetupFailure::Kind::other, "Brevant couldn't start its installed copy: No such file or directory"), 1};
    }
};

class SetupModelTest : public panel::test::PanelModelTest {
protected:
    void SetUp() override {
        PanelModelTest::SetUp();
        SetupServices services{loop, login_items, handover, [] {
                                   return std::expected<crypto::ByteArray<33>, std::string>(crypto::ByteArray<33>{});
                               },
                               [this] { return loop.now().count(); }};
        services.install = [this] { return parse_installer_output(installer_output); };
        services.is_installed_app = [this] { return installed_app; };
        services.connect = [this](crypto::ByteView token) -> std::expected<helper::SetupSession, helper::HelperSocket::Failure> {
            connected.emplace_back(token.begin(), token.end());
            return std::unexpected(helper::HelperSocket::Failure::connect(ECONNREFUSED));
        };
        services.status = [this] {
            ++status_queries;
            return helper::HelperStatus{helper::HelperStatus::Kind::notSetUp};
        };
        services.accounts = [] { return std::vector<OPAccount>{}; };
        services.socket_present = [this] { return socket_present; };
        adjust(services);
        setup = SetupModel::create(services, model, std::move(resumed));
        mark();
    }

    virtual void adjust(SetupServices&) {}

    // The helper's view on the eight emoji of a pairing, with the confirm
    // the person signs when they match.
    view::GroupView emoji_check() const {
        namespace host = relvo_core::host;
        host::AskReference receipt;
        receipt.stamp.loop.fill(0x5c);
        receipt.ask = 11;
        view::GroupView v = holding();
        v.stage = view::stage::Emoji{kEmoji};
        v.confirm = view::Confirm{crypto::to_hex(receipt.to_bytes()),
                                  crypto::to_hex(host::approval_message(receipt, host::emoji_digest(kEmoji)))};
        return v;
    }
    static inline const std::vector<std::string> kEmoji{"🐶", "🍎", "🚲", "🌵", "🎈", "🦊", "🍋", "⚓"};

    // A view of a pairing under way, at `stage` (none: no stage).
    void pairing_view(std::optional<view::Stage> stage) {
        view::GroupView v = holding();
        v.stage = std::move(stage);
        model->apply(v, model->connection_number());
        loop.run_posted();
    }

    FakeLoginItems login_items;
    FakeHandover handover;
    std::string installer_output = std::string(kTokenHex) + "\n";
    bool installed_app = true;
    bool socket_present = false;
    std::optional<Resume> resumed;
    std::vector<crypto::Bytes> connected;
    int status_queries = 0;
    std::shared_ptr<SetupModel> setup;
};

}  // namespace brevant_app::setup
