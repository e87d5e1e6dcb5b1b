// The panel model against the real relvo-helper, run as the installed app
// runs: the helper serves device 0 of the core's test group, its secrets
// sealed to an arming key the test made, and the app holds that key as its
// own arming item in the owner's key folder. The person confirms through
// PAM with the owner's password. Cases named DISABLED_InsideApp.* run
// inside InstalledApp.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "brevant_app/keys/pam_authenticator.hpp"
#include "brevant_app/loop/poll_loop.hpp"
#include "brevant_app/secure_envelope/secure_envelope.hpp"
#include "installed_app.hpp"
#include "panel_model_fixture.hpp"
#include "real_helper.hpp"
#include "relvo_mac/store/store.hpp"
#include "state_fixture.hpp"

namespace brevant_app::panel::test {
namespace {

using namespace std::chrono_literals;
using State = arming::ArmingMachine::State;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::size_t occurrences(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

TEST(InstalledApp, TheModelArmsTheRealHelper) {
    SKIP_UNLESS_APP_INSTALLS();
    brevant_app::test::InstalledApp app;
    brevant_app::test::RealHelper helper(app.scratch, app.owner_uid, app.group);
    // The helper restarted on a member's state sealed to the test's key.
    helper.stop();
    const relvo_mac::state::test::ArmingKey arming;
    const auto state = relvo_mac::state::Stored::to_bytes_of(relvo_mac::state::test::member_parts(arming)).value();
    ASSERT_TRUE(relvo_mac::store::Store(helper.state, "state").write(state.view()));
    helper.start();
    const auto req = app.scratch.file("app/helper.req", "helper " + helper.digest + "\n", 0644);
    const auto ran = app.run("ArmsTheHelper", {"BREVANT_INSIDE_PANEL=" + helper.panel,
                                               "BREVANT_INSIDE_HELPER=" + helper.helper, "BREVANT_INSIDE_REQ=" + req,
                                               "BREVANT_INSIDE_PAM=" + app.scratch.path() + "/etc/pam.d",
                                               "BREVANT_INSIDE_ARMING=" + crypto::to_hex(arming.secret.to_bytes().view())});
    EXPECT_TRUE(brevant_app::test::passed_inside(ran)) << helper.log_text();
    const auto log = helper.log_text();
    // Armed once, with the member's three secrets, and told to disarm as
    // the app quit.
    EXPECT_EQ(occurrences(log, "relvo-helper: armed with 3 secrets\n"), 1u) << log;
    EXPECT_TRUE(eventually([&] { return helper.log_text().find("relvo-helper: disarming\n") != std::string::npos; }))
        << helper.log_text();
}

// The person at the Mac as PAM asks: the owner's password, counted.
class OwnersPassword final : public keys::Conversation {
public:
    std::atomic<int> asked{0};
    Reply ask(std::string_view, std::string_view, bool, const std::vector<std::string>&) override {
        ++asked;
        Reply reply;
        reply.kind = Reply::Kind::answered;
        reply.text = crypto::SecretBytes(crypto::view(brevant_app::test::kOwnerPassword));
        return reply;
    }
};

// Runs `work` on the loop's thread and waits for what it returns.
template <class F>
auto on_loop(loop::Loop& loop, F work) {
    std::promise<std::invoke_result_t<F&>> promise;
    auto future = promise.get_future();
    loop.post([&] { promise.set_value(work()); });
    return future.get();
}

TEST(DISABLED_InsideApp, ArmsTheHelper) {
    namespace envelope = secure_envelope;
    const auto keys_folder = std::filesystem::path(brevant_app::test::inside("BREVANT_INSIDE_KEYS"));
    keys::FolderKeyStore store(keys_folder.parent_path().string(), brevant_app::test::inside("BREVANT_INSIDE_GROUP"));

    // The test's arming key, filed as the app files its own.
    const auto scalar = crypto::from_hex(brevant_app::test::inside("BREVANT_INSIDE_ARMING"));
    ASSERT_TRUE(scalar);
    const auto key = envelope::WrappingKey::software(crypto::p256::PrivateKey::from_bytes(*scalar).value());
    const auto& public_key = key.recipient_key();
    const auto id = keys::arming_key_id(public_key);
    const std::string account = "0E0C6A6E-6F57-4B39-9E39-3C2D4F1B7A10";
    const keys::ArmingKey::Meta meta{keys::ArmingMode::password, std::nullopt, std::nullopt,
                                     crypto::Bytes(public_key.begin(), public_key.end())};
    auto attributes = keys::ArmingKey::base_query();
    attributes.emplace("account", account);
    attributes.emplace("generic", meta.to_json());
    ASSERT_TRUE(store.add(keys::Item{std::string(keys::ArmingKey::kItemPrefix) + account, attributes, key.record()})
                    .is_ok());

    OwnersPassword person;
    keys::PamAuthenticator pam(person, "brevant", brevant_app::test::inside("BREVANT_INSIDE_PAM"));
    loop::PollLoop loop;
    FakeSession session;
    session.lock = true;  // away at first
    NoLauncher launcher;
    MemorySettings settings;
    Termination termination;
    Services services{loop, store, pam, session, launcher, settings, termination};
    auto model = PanelModel::create(
        services, PanelConnection::create(helper::socket_panel_transport(
                      brevant_app::test::inside("BREVANT_INSIDE_PANEL"),
                      helper::requirement_from(brevant_app::test::inside("BREVANT_INSIDE_REQ"), {0},
                                               brevant_app::test::inside("BREVANT_INSIDE_HELPER")))));
    std::vector<State> states;
    model->observe([&](PanelModel::Field f) {
        if (f == PanelModel::Field::arming) states.push_back(model->arming());
    });
    std::jthread thread([&] { loop.run(); });
    loop.post([&] { model->start(); });

    // The helper takes the key: its view names it, and its secrets wait
    // for the person, who is away: nothing is asked.
    const auto named = [&] {
        return on_loop(loop, [&] {
            const auto& v = model->view();
            return v && v->arming && v->arming->key == id && model->arming() == State::needsTouchID;
        });
    };
    ASSERT_TRUE(eventually(named));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(person.asked.load(), 0);

    // The person comes back: one confirmation opens every secret, and the
    // helper's next view has them open.
    loop.post([&] { session.set_lock(false); });
    const auto armed = [&] {
        return on_loop(loop, [&] {
            const auto& v = model->view();
            return v && v->arming && v->arming->open && model->arming() == State::ready;
        });
    };
    ASSERT_TRUE(eventually(armed));
    EXPECT_EQ(person.asked.load(), 1);
    on_loop(loop, [&] {
        EXPECT_EQ(states, (std::vector<State>{State::needsTouchID, State::ready}));
        EXPECT_FALSE(model->problem());
        EXPECT_FALSE(model->opening());
        return 0;
    });

    // Quitting: the disarm frame leaves within the second.
    const auto start = std::chrono::steady_clock::now();
    termination.run();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    loop.quit();
    thread.join();
    model.reset();
}

}  // namespace
}  // namespace brevant_app::panel::test
