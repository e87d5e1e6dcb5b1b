// A panel model on fakes: the test's loop, a panel transport whose helper
// side the test plays, an in-memory key store and authenticator, a session
// whose lock the test sets, a launcher that only records, and settings in
// memory. The helper's first view arrives in SetUp, so the connection is
// ready (number 1) and commands go out; `sent()` gives what the model sent
// after that, each frame in hexadecimal.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brevant_app/helper/frames.hpp"
#include "brevant_app/keys/fakes.hpp"
#include "brevant_app/loop/fake_loop.hpp"
#include "brevant_app/panel/panel_model.hpp"
#include "fake_panel.hpp"
#include "panel_fakes.hpp"

namespace brevant_app::panel::test {

using view::GroupView;

// The helper's arming report.
inline view::Arming report(std::optional<std::string> key, std::optional<std::string> sealed_to, bool open = false,
                           bool whole = false) {
    return view::Arming{std::move(key), std::move(sealed_to), open, whole, false};
}

// A view with a group screen of `rows` and nothing else.
inline GroupView with_screen(std::vector<view::Row> rows = {}) {
    GroupView v;
    v.screen = view::Screen{std::move(rows), {}, 1, 1, std::nullopt, std::nullopt, std::nullopt};
    return v;
}

inline view::Row row(std::string key, view::Status status) {
    view::Row r;
    r.key = std::move(key);
    r.name = "Device " + r.key.substr(0, 4);
    r.status = status;
    return r;
}

class PanelModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        model = make();
        model->start();
        loop.run_posted();
        // The helper's first view: no arming key held yet.
        fake.view(kFirstView);
        loop.run_posted();
        ASSERT_TRUE(model->view());
        first_view = sent();
    }

    std::shared_ptr<PanelModel> make(std::optional<GroupView> view = std::nullopt) {
        return make_with(keys, authenticator, settings, std::move(view));
    }
    std::shared_ptr<PanelModel> make_with(keys::KeyStore& key_store, keys::Authenticator& auth, Settings& prefs,
                                          std::optional<GroupView> view = std::nullopt) {
        Services services{loop, key_store, auth, session, launcher, prefs, termination};
        services.host_name = [this] { return host; };
        services.log = [this](std::string_view line) { logged.emplace_back(line); };
        return PanelModel::create(std::move(services), PanelConnection::create(fake.transport(), loop),
                                  std::move(view));
    }

    // Starts another model, which then has the transport's current
    // connection, and has the helper send it its first view.
    void start(PanelModel& other) {
        other.start();
        loop.run_posted();
        fake.view(kFirstView);
        loop.run_posted();
        mark();
    }

    // Forgets what was sent so far.
    void mark() { seen = fake.current() ? fake.current()->posted.size() : 0; }
    // The frames sent since the last mark, each in hexadecimal.
    std::vector<std::string> sent() {
        // Sends run on the connection's queue, the test's loop.
        loop.run_posted();
        std::vector<std::string> out;
        const auto link = fake.current();
        if (!link) return out;
        for (std::size_t i = seen; i < link->posted.size(); ++i) out.push_back(crypto::to_hex(link->posted[i]));
        mark();
        return out;
    }
    // The kinds of the frames sent since the last mark.
    std::vector<std::uint8_t> kinds() {
        std::vector<std::uint8_t> out;
        for (const auto& hex : sent()) out.push_back(crypto::from_hex(hex.substr(0, 2))->at(0));
        return out;
    }

    // The id of the one arming key the model made at its first view.
    std::string key_id() const { return model->records()->front().info.id; }
    // A view whose report says the helper holds this Mac's key and nothing
    // is sealed.
    GroupView holding(GroupView v = {}) const {
        v.arming = report(key_id(), std::nullopt, true, true);
        return v;
    }

    static constexpr std::string_view kFirstView =
        R"({"approvalKey":true,"arming":{"disarming":false,"key":null,"open":true,"sealedTo":null,"whole":true},)"
        R"("asks":[]})";

    loop::FakeLoop loop;
    brevant_app::test::FakePanel fake;
    keys::FakeKeyStore keys;
    keys::FakeAuthenticator authenticator;
    FakeSession session;
    NoLauncher launcher;
    MemorySettings settings;
    Termination termination;
    std::string host = "kims-laptop";
    std::vector<std::string> logged;
    std::shared_ptr<PanelModel> model;
    std::size_t seen = 0;
    // What the first view made the model send.
    std::vector<std::string> first_view;
};

// How many of the frames heard were of `kind`.
inline std::size_t count_kind(const std::vector<std::uint8_t>& kinds, PanelConnection::Kind kind) {
    return static_cast<std::size_t>(std::ranges::count(kinds, static_cast<std::uint8_t>(kind)));
}

}  // namespace brevant_app::panel::test
