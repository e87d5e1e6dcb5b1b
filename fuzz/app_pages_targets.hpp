// What the fuzzer of the app's pages checks, shared with the test that
// replays its corpus: a view frame body (0x91 and one field, the JSON text)
// that decodes is shown by every page the app computes from a view (the
// group window's choice and its pages, the pairing page, the request
// window for the read offered here, the menu for every status and arming),
// and none of them fails or reads out of bounds. Returns a description of
// the broken property, or nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "brevant_app/helper/frames.hpp"
#include "brevant_app/keys/fakes.hpp"
#include "brevant_app/loop/fake_loop.hpp"
#include "brevant_app/pages/fake_windows.hpp"
#include "brevant_app/pages/group_window/group_window.hpp"
#include "brevant_app/pages/menu/menu.hpp"
#include "brevant_app/pages/meter/meter.hpp"
#include "brevant_app/pages/pairing/pages.hpp"
#include "brevant_app/pages/request_window/request_panel.hpp"
#include "brevant_app/panel/panel_model.hpp"
#include "brevant_app/view/group_view.hpp"
#include "crypto/bytes.hpp"
#include "relvo_mac/panel/panel.hpp"

namespace brevant_fuzz {

namespace app_pages_detail {

struct Nowhere final : brevant_app::helper::PanelTransport {
    std::expected<std::shared_ptr<brevant_app::helper::PanelLink>, brevant_app::helper::ConnectionFailure> open(
        brevant_app::loop::Loop&, Events) override {
        return std::unexpected(brevant_app::helper::ConnectionFailure(brevant_app::helper::Unreachable{}));
    }
};
struct Here final : brevant_app::presence::PresenceSource {
    std::optional<bool> locked() override { return false; }
    std::optional<double> idle_seconds() override { return 0.0; }
    void on_lock_changed(std::function<void()>) override {}
};
struct NoReader final : brevant_app::local::ReaderLauncher {
    void launch(brevant_app::local::Token, Completion completion) override { completion(nullptr); }
    bool prompt_showing() override { return false; }
};

// The panel model's services, all fakes.
struct Fakes {
    brevant_app::loop::FakeLoop loop;
    brevant_app::keys::FakeKeyStore keys;
    brevant_app::keys::FakeAuthenticator authenticator;
    Here presence;
    NoReader launcher;
    brevant_app::panel::MemorySettings settings;
    brevant_app::panel::Termination termination;
    brevant_app::pages::RecordingWindows windows;
};

}  // namespace app_pages_detail

inline std::optional<std::string> check_app_pages(const std::uint8_t* data, std::size_t size) {
    namespace pages = brevant_app::pages;
    using brevant_app::view::GroupView;
    const auto frame = brevant_app::helper::frames::read(crypto::ByteView(data, size));
    if (!frame || frame->kind != relvo_mac::panel::kView || frame->parts.empty()) return std::nullopt;
    auto view = GroupView::decode(frame->parts[0]);
    if (!view) return std::nullopt;

    app_pages_detail::Fakes f;
    // A model made with the view, as a preview: it never connects.
    const auto model = brevant_app::panel::PanelModel::create(
        {f.loop, f.keys, f.authenticator, f.presence, f.launcher, f.settings, f.termination},
        brevant_app::helper::PanelConnection::create(std::make_unique<app_pages_detail::Nowhere>(), f.loop), *view);

    // The group window: its choice of page, and what its sidebar says.
    {
        pages::group_window::PanelView group(
            {model, f.windows, [] { return false; }, [](bool) {}, f.loop});
        (void)group.page();
        (void)group.rows();
        (void)group.foot();
        (void)group.notice();
        (void)group.keeping_names();
        (void)group.adding_stage();
        if (const auto* ask = group.open_request(); ask != nullptr && !ask->request)
            return "a request approval without its request";
    }
    // The setup window's pairing page.
    (void)pages::pairing::pairing_page(*model);

    // The request window for the read offered here, open and over.
    if (view->local) {
        for (const bool over : {false, true}) {
            model->set_request(brevant_app::local::LocalReads::Shown{*view->local, over});
            const pages::request_window::RequestPanel panel(*model, *model->request(), "/home/kim");
            (void)panel.title();
            (void)panel.program();
            (void)panel.folder();
            (void)panel.item();
            if (over && panel.decline_row()) return "a decline offered for a read that is over";
        }
    }

    // The menu for every status and arming, with the model's key problem.
    using Status = pages::menu::Status;
    using Arming = pages::menu::Arming;
    for (const auto status : {Status::notInstalled, Status::notSetUp, Status::pairing, Status::paired, Status::unknown})
        for (const auto arming : {Arming::ready, Arming::needsTouchID, Arming::lostKey, Arming::noKey}) {
            if (pages::menu::status_line(status, arming, model->key_problem()).empty()) return "an empty status line";
            const auto rows = pages::menu::rows({status, arming, model->key_problem(), true, true, false});
            if (rows.empty() || rows.back().title != "Quit Brevant") return "a menu without its quit row";
        }

    // The step meter of the view's progress, at its own step and beyond.
    if (const auto& progress = view->progress) {
        for (const std::int64_t now : {progress->now, std::int64_t{-1}, std::numeric_limits<std::int64_t>::max(),
                                       std::numeric_limits<std::int64_t>::min()}) {
            auto at = *progress;
            at.now = now;
            const pages::meter::StepMeter meter{at};
            if (meter.heading().empty()) return "an empty step heading";
            (void)meter.count();
            (void)meter.summary();
        }
    }
    f.loop.run_posted();
    return std::nullopt;
}

}  // namespace brevant_fuzz
