// The panel model against the real relvo-helper, run as the installed app
// runs: the helper serves device 0 of the core's test group, its secrets
// sealed to an arming key the test made, and the app holds that key as its
// own arming item in the owner's key folder. The person confirms through
// PAM with the owner's password. Cases named DISABLED_InsideApp.* run
// inside InstalledApp.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "processes.hpp"
#include "brevant_app/keys/pam_authenticator.hpp"
#include "brevant_app/loop/poll_loop.hpp"
#include "brevant_app/secure_envelope/secure_envelope.hpp"
#include "inside_model.hpp"
#include "member_helper.hpp"
#include "panel_model_fixture.hpp"
#include "real_helper.hpp"

namespace brevant_app::panel::test {
namespace {

using namespace std::chrono_literals;
using State = arming::ArmingMachine::State;

using brevant_app::test::occurrences;

// Long enough for a confirmation and an arming round trip on a busy machine.
bool eventually(const std::function<bool()>& done) { return brevant_app::test::eventually(done, relvo_mac::test::kHang); }

using brevant_app::test::MemberHelper;

TEST(InstalledApp, TheModelArmsTheRealHelper) {
    SKIP_UNLESS_APP_INSTALLS();
    MemberHelper member;
    EXPECT_TRUE(brevant_app::test::passed_inside(member.run("ArmsTheHelper"))) << member.helper.log_text();
    const auto log = member.helper.log_text();
    // Armed once, with the member's three secrets, and told to disarm as
    // the app quit.
    EXPECT_EQ(occurrences(log, "relvo-helper: armed with 3 secrets\n"), 1u) << log;
    EXPECT_TRUE(eventually([&] {
        return member.helper.log_text().find("relvo-helper: disarming\n") != std::string::npos;
    })) << member.helper.log_text();
}

TEST(InstalledApp, TheModelReKeysTheRealHelper) {
    SKIP_UNLESS_APP_INSTALLS();
    MemberHelper member;
    EXPECT_TRUE(brevant_app::test::passed_inside(member.run("ReKeysTheHelper"))) << member.helper.log_text();
    EXPECT_EQ(occurrences(member.helper.log_text(), "relvo-helper: re-keyed\n"), 1u) << member.helper.log_text();
}

// The person at the Mac as PAM asks: the owner's password, counted.
class OwnersPassword final : public keys::Conversation {
public:
    std::atomic<int> asked{0};
    Reply ask(std::string_view, std::string_view, bool) override {
        ++asked;
        Reply reply;
        reply.kind = Reply::Kind::answered;
        reply.text = crypto::SecretBytes(crypto::view(brevant_app::test::kOwnerPassword));
        return reply;
    }
    void tell(std::string_view, std::string_view) override {}
    std::optional<Reply::Kind> end() override { return std::nullopt; }
};

// Inside: the test's arming key filed as the app files its own, and a
// model following the real helper.
struct ArmedModel : InsideModel {
    explicit ArmedModel(keys::Authenticator& person) : InsideModel(person) {
        const auto scalar = crypto::from_hex(brevant_app::test::inside("BREVANT_INSIDE_ARMING"));
        EXPECT_TRUE(scalar);
        const auto filed = file_arming_key(store, *scalar);
        EXPECT_TRUE(filed);
        id = filed.value_or("");
        model->observe([this](PanelModel::Field f) {
            if (f == PanelModel::Field::arming) states.push_back(model->arming());
        });
    }

    const std::string item = std::string(keys::ArmingKey::kItemPrefix) + std::string(kArmingAccount);
    std::string id;
    std::vector<State> states;
};

bool names_key(const PanelModel& model, const std::string& id, State state) {
    const auto& v = model.view();
    return v && v->arming && v->arming->key == id && model.arming() == state;
}

TEST(DISABLED_InsideApp, ArmsTheHelper) {
    OwnersPassword person;
    keys::PamAuthenticator pam(person, "brevant", brevant_app::test::inside("BREVANT_INSIDE_PAM"));
    ArmedModel inside(pam);
    inside.session.lock = true;  // away at first
    inside.start();

    // The helper takes the key: its view names it, and its secrets wait
    // for the person, who is away: nothing is asked.
    ASSERT_TRUE(inside.until([&](PanelModel& m) { return names_key(m, inside.id, State::needsTouchID); }));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(person.asked.load(), 0);

    // The person comes back: one confirmation opens every secret, and the
    // helper's next view has them open.
    inside.loop.post([&] { inside.session.set_lock(false); });
    ASSERT_TRUE(inside.until([&](PanelModel& m) { return names_key(m, inside.id, State::ready) && m.view()->arming->open; }));
    EXPECT_EQ(person.asked.load(), 1);
    on_loop(inside.loop, [&] {
        EXPECT_EQ(inside.states, (std::vector<State>{State::needsTouchID, State::ready}));
        EXPECT_FALSE(inside.model->problem());
        EXPECT_FALSE(inside.model->opening());
        return 0;
    });
    inside.stop();
}

TEST(DISABLED_InsideApp, ReKeysTheHelper) {
    keys::FakeAuthenticator person;
    ArmedModel inside(person);
    inside.start();
    ASSERT_TRUE(inside.until([&](PanelModel& m) {
        return names_key(m, inside.id, State::ready) && m.view()->arming->open && m.view()->arming->whole;
    }));

    // Touch ID, and the person wants only the fingers enrolled now: a new
    // key, and the helper re-seals to it.
    person.set_touch_id({7, 7});
    const auto made = on_loop(inside.loop, [&] {
        inside.model->set_strict(true);
        const auto& records = *inside.model->records();
        EXPECT_EQ(records.size(), 2u);
        return records.back();
    });
    EXPECT_EQ(made.info.mode, keys::ArmingMode::enrolledFingers);
    EXPECT_EQ(made.info.replaces, inside.id);
    ASSERT_TRUE(inside.until([&](PanelModel& m) {
        const auto& v = m.view();
        return v && v->arming && v->arming->key == made.info.id && v->arming->sealed_to == made.info.id;
    }));

    // The pass after it lets the old key go, from the folder too.
    ASSERT_TRUE(inside.until([&](PanelModel& m) { return m.records()->size() == 1; }));
    on_loop(inside.loop, [&] {
        EXPECT_EQ(inside.model->records()->front().info.id, made.info.id);
        return 0;
    });
    EXPECT_FALSE(std::filesystem::exists(inside.store.path_of(inside.item)));
    EXPECT_TRUE(std::filesystem::exists(inside.store.path_of(std::string(keys::ArmingKey::kItemPrefix) + made.account)));
    inside.stop();
}

}  // namespace
}  // namespace brevant_app::panel::test
