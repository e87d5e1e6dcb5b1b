// The panel model keeping the helper armed, over fakes: the keys it makes,
// the frames the arming machine's decisions become, and what the person
// sees when opening the sealed secrets fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "brevant_app/secure_envelope/secure_envelope.hpp"
#include "panel_model_fixture.hpp"
#include "temp_folder.hpp"

namespace brevant_app::panel::test {
namespace {

using Heard = PanelConnection::Heard;
using Kind = PanelConnection::Kind;
using State = arming::ArmingMachine::State;
using keys::ArmingMode;

GroupView reporting(view::Arming arming) {
    GroupView v = with_screen();
    v.arming = std::move(arming);
    return v;
}

// A sealed frame's content: a first part and one (name, envelope) pair.
Heard sealed_event() {
    return Heard{Heard::Sealed{crypto::Bytes(16, 0x5a), {{"share/02aa/1", crypto::Bytes(100, 0x01)}}}};
}

class PanelArmingTest : public PanelModelTest {
protected:
    // A view whose report says the helper holds the key and its secrets are
    // sealed to it, but not open.
    GroupView needs_touch_id() const { return reporting(report(key_id(), key_id(), false, false)); }
};

TEST_F(PanelArmingTest, TheFirstKeyIsMadeInTheModeThisMacAllows) {
    // No Touch ID: a password key, handed over at once.
    ASSERT_TRUE(model->records());
    ASSERT_EQ(model->records()->size(), 1u);
    EXPECT_EQ(model->records()->front().info.mode, ArmingMode::password);
    const auto arm = crypto::to_hex(crypto::Bytes{0x1f, 0, 0, 0, 65}) +
                     crypto::to_hex(model->records()->front().public_key);
    EXPECT_EQ(std::ranges::count(first_view, arm), 1) << ::testing::PrintToString(first_view);
    EXPECT_EQ(model->arming(), State::ready);

    // Touch ID, strict off: any finger.
    keys::FakeKeyStore other_keys;
    keys::FakeAuthenticator touch;
    touch.set_touch_id({1});
    auto other = make_with(other_keys, touch, settings);
    other->apply(reporting(report(std::nullopt, std::nullopt, true, true)), 1);
    ASSERT_TRUE(other->records());
    ASSERT_EQ(other->records()->size(), 1u);
    EXPECT_EQ(other->records()->front().info.mode, ArmingMode::anyFinger);
}

TEST_F(PanelArmingTest, AKeyThatCantBeListedStopsArmingForTheRun) {
    keys::FakeKeyStore broken;
    broken.fail_with(keys::Status{keys::kIOError, "Input/output error"});
    auto other = make_with(broken, authenticator, settings);
    other->apply(reporting(report(std::nullopt, std::nullopt, true, true)), 1);
    EXPECT_EQ(other->key_problem(), std::optional<std::string>(kKeyProblem));
    EXPECT_FALSE(other->records());
    EXPECT_EQ(other->arming(), State::noKey);
    // Nothing more is tried: no key made, none listed again.
    broken.fail_with(std::nullopt);
    other->apply(reporting(report(std::nullopt, std::nullopt, true, true)), 2);
    EXPECT_TRUE(broken.names().empty());
    EXPECT_FALSE(other->records());
}

TEST_F(PanelArmingTest, AKeyMadeForStrictFingersIsReKeyedToInTheSameViewUpdate) {
    // The helper's secrets are sealed to the password key, all open.
    model->apply(reporting(report(key_id(), key_id(), true, true)), 1);
    mark();
    // Touch ID now, and the person wants only these fingers.
    authenticator.set_touch_id({1, 2, 3});
    model->set_strict(true);
    const auto frames = sent();
    ASSERT_TRUE(model->records());
    ASSERT_EQ(model->records()->size(), 2u);
    const auto& made = model->records()->back();
    EXPECT_EQ(made.info.mode, ArmingMode::enrolledFingers);
    EXPECT_EQ(made.info.replaces, key_id());
    EXPECT_EQ(made.info.fingers, (crypto::Bytes{1, 2, 3}));
    const auto rekey = "34" + crypto::to_hex(crypto::Bytes{0, 0, 0, 32}) + key_id() +
                       crypto::to_hex(crypto::Bytes{0, 0, 0, 65}) + crypto::to_hex(made.public_key);
    EXPECT_EQ(frames, std::vector<std::string>{rekey});
    EXPECT_EQ(settings.strict_fingers(), true);
}

TEST_F(PanelArmingTest, AKeyThatCantBeMadeIsToldAndTheOldOneKept) {
    model->apply(reporting(report(key_id(), key_id(), true, true)), 1);
    mark();
    authenticator.set_touch_id({1});
    keys.fail_with(keys::Status{keys::kIOError, "No space left on device"});
    model->set_strict(true);
    EXPECT_EQ(model->problem(), std::optional<std::string>(kNewKeyProblem));
    EXPECT_EQ(model->records()->size(), 1u);
    EXPECT_TRUE(sent().empty());
}

TEST_F(PanelArmingTest, ActionsWithoutTheirKeysSendNothing) {
    const auto original = model->arming_machine();
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        std::vector<std::optional<std::string>> replaces;
        view::Arming report;
    };
    const auto real = key_id();
    for (const auto& c : {
             // The last key has no record: its hand-over is let be.
             Case{"hand over without a record", {real, std::string(64, 'd')}, {std::nullopt, real},
                  report(std::nullopt, "ff" + std::string(62, '0'), false, false)},
             // A key made to replace the current one, without a record.
             Case{"re-key to a key without a record", {real, std::string(64, 'd')}, {std::nullopt, real},
                  report(real, real, true, true)},
             // The current key's id isn't hexadecimal.
             Case{"re-key from an id that isn't hexadecimal", {"zz", real}, {std::nullopt, "zz"},
                  report("zz", "zz", true, true)},
         }) {
        auto& machine = model->arming_machine();
        machine = original;
        machine.keys.clear();
        for (std::size_t i = 0; i < c.ids.size(); ++i)
            machine.keys.push_back({c.ids[i], ArmingMode::password, c.replaces[i], std::nullopt});
        mark();
        model->apply(reporting(c.report), 1);
        const auto k = kinds();
        EXPECT_EQ(count_kind(k, Kind::arm) + count_kind(k, Kind::rekey), 0u) << c.name;
    }
}

TEST_F(PanelArmingTest, TheOpenedSecretsGoBackInOneArmingFrame) {
    model->apply(needs_touch_id(), 1);
    EXPECT_EQ(count_kind(kinds(), Kind::unseal), 1u);
    const auto key = crypto::p256::PublicKey::from_sec1(model->records()->front().public_key).value();
    const crypto::Bytes first(16, 0x5a);
    std::vector<std::pair<std::string, crypto::Bytes>> items;
    const std::vector<std::string> secrets = {"the share", "the device secret"};
    for (std::size_t i = 0; i < secrets.size(); ++i) {
        const auto name = "share/" + std::to_string(i);
        items.emplace_back(name, secure_envelope::seal(crypto::view(secrets[i]), keys::ArmingKey::kContext, name,
                                                       key).value());
    }
    model->heard(Heard{Heard::Sealed{first, items}}, 1);
    loop.run_posted();
    EXPECT_EQ(authenticator.prompts(), 1u);
    EXPECT_EQ(authenticator.reasons(), std::vector<std::string>{std::string(kOpeningReason)});
    const std::vector<crypto::ByteView> parts{first, crypto::view(secrets[0]), crypto::view(secrets[1])};
    EXPECT_EQ(sent(), std::vector<std::string>{crypto::to_hex(*helper::frames::frame(0x31, parts))});
    EXPECT_FALSE(model->problem());
    EXPECT_FALSE(model->opening());

    // Made for connection 1, it doesn't go on a later one.
    model->retry_arming();
    model->heard(Heard{Heard::Sealed{first, items}}, 1);
    fake.deliver(helper::PanelEvent::Kind::interrupted);
    loop.run_posted();
    fake.view(kFirstView);
    loop.run_posted();
    for (const auto& frame : sent()) EXPECT_FALSE(frame.starts_with("31")) << frame;
}

TEST_F(PanelArmingTest, OneOpeningAtATimeAndOnlyForTheCurrentConnection) {
    model->apply(needs_touch_id(), 1);
    EXPECT_EQ(model->arming(), State::needsTouchID);
    EXPECT_EQ(count_kind(kinds(), Kind::unseal), 1u);

    // The second sealed frame arrives while the first opens: dropped.
    model->heard(sealed_event(), 1);
    model->heard(sealed_event(), 1);
    EXPECT_EQ(authenticator.prompts(), 1u);
    EXPECT_TRUE(model->opening());
    loop.run_posted();
    EXPECT_FALSE(model->opening());

    // One for an earlier connection: dropped.
    model->apply(needs_touch_id(), 5);
    model->heard(sealed_event(), 4);
    EXPECT_EQ(authenticator.prompts(), 1u);
    EXPECT_FALSE(model->opening());
}

TEST_F(PanelArmingTest, ACancelledOpeningIsNoProblemAndRetryAsksAgain) {
    model->apply(needs_touch_id(), 1);
    EXPECT_EQ(count_kind(kinds(), Kind::unseal), 1u);
    authenticator.answer_next(std::unexpected(keys::AuthError::cancelled()));
    model->heard(sealed_event(), 1);
    loop.run_posted();
    EXPECT_FALSE(model->problem());
    EXPECT_TRUE(model->arming_machine().cancelled);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with("opening failed: ")) << logged[0];
    // Not asked again by itself, on this connection or the next.
    model->apply(needs_touch_id(), 2);
    EXPECT_EQ(count_kind(kinds(), Kind::unseal), 0u);

    // The retry asks as if the person were here.
    session.set_lock(true);
    loop.run_posted();
    EXPECT_FALSE(model->presence().here());
    mark();
    model->retry_arming();
    EXPECT_FALSE(model->arming_machine().cancelled);
    EXPECT_EQ(model->arming_machine().asked_on, std::optional<std::int64_t>(2));
    EXPECT_EQ(sent(), std::vector<std::string>{"30"});
}

TEST_F(PanelArmingTest, AFailedOpeningSaysWhyUnlessTheConnectionMovedOn) {
    // The sealed frame's envelope doesn't open: the error's own text.
    model->apply(needs_touch_id(), 1);
    model->heard(sealed_event(), 1);
    loop.run_posted();
    ASSERT_TRUE(model->problem());
    EXPECT_EQ(logged, std::vector<std::string>{"opening failed: " + *model->problem()});
    EXPECT_TRUE(model->arming_machine().cancelled);

    // The connection moved on while it opened: the log line only.
    model->retry_arming();
    logged.clear();
    model->heard(sealed_event(), 1);
    model->apply(needs_touch_id(), 2);
    loop.run_posted();
    EXPECT_EQ(logged.size(), 1u);
    EXPECT_FALSE(model->problem());
    EXPECT_FALSE(model->arming_machine().cancelled);
}

TEST_F(PanelArmingTest, AnOpeningThatFailsAfterTheFingersChangedSaysSo) {
    keys::FakeKeyStore strict_keys;
    keys::FakeAuthenticator touch;
    touch.set_touch_id({1});
    settings.set_strict_fingers(true);
    auto other = make_with(strict_keys, touch, settings);
    other->apply(reporting(report(std::nullopt, std::nullopt, true, true)), 1);
    ASSERT_EQ(other->records()->size(), 1u);
    const auto id = other->records()->front().info.id;
    ASSERT_EQ(other->records()->front().info.mode, ArmingMode::enrolledFingers);
    other->apply(reporting(report(id, id, false, false)), 1);
    touch.set_touch_id({2});
    touch.answer_next(std::unexpected(keys::AuthError::fingers_changed()));
    other->heard(sealed_event(), 1);
    loop.run_posted();
    EXPECT_EQ(other->problem(), std::optional<std::string>(kFingersChanged));
}

TEST_F(PanelArmingTest, StrictWhileTouchIdIsNeededRetriesBeforeThePass) {
    relvo_mac::test::TempFolder dir;
    FileSettings file(dir.path() / "brevant" / "settings.json");
    auto other = make_with(keys, authenticator, file);
    start(*other);
    other->apply(reporting(report(key_id(), key_id(), false, false)), 1);
    EXPECT_EQ(other->arming(), State::needsTouchID);
    authenticator.answer_next(std::unexpected(keys::AuthError::cancelled()));
    other->heard(sealed_event(), 1);
    loop.run_posted();
    ASSERT_TRUE(other->arming_machine().cancelled);
    mark();
    other->set_strict(true);
    EXPECT_FALSE(other->arming_machine().cancelled);
    EXPECT_EQ(count_kind(kinds(), Kind::unseal), 1u);
    EXPECT_TRUE(other->strict());
    std::ifstream in(dir.path() / "brevant" / "settings.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"strictFingers":true})");
}

}  // namespace
}  // namespace brevant_app::panel::test
