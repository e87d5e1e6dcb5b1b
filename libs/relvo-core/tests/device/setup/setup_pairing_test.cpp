#include <gtest/gtest.h>

#include "crosscheck.hpp"
#include "relvo_core/saved/head_record.hpp"
#include "setup_fixture.hpp"

namespace {

using namespace relvo_core::test::setup;
using relvo_core::test::error_of;
using relvo_core::test::must;
namespace saved = relvo_core::saved;

std::vector<std::string> kinds_of(const std::vector<ledger::Write>& writes) {
    std::vector<std::string> out;
    for (const auto& w : writes) {
        static const char* names[] = {"Save", "File", "Barrier", "Keys", "Forget"};
        out.push_back(names[w.index()]);
    }
    return out;
}

// Confirms both sides once both show their emoji, then runs to the end.
void confirm_both(Rig& rig) {
    ASSERT_TRUE(is_emoji(rig.mac.setup->stage()));
    ASSERT_TRUE(is_emoji(rig.phone.setup->stage()));
    EXPECT_EQ(std::get<ds::stage::Emoji>(rig.mac.setup->stage()).emoji,
              std::get<ds::stage::Emoji>(rig.phone.setup->stage()).emoji);
    EXPECT_EQ(error_of(rig.mac.setup->confirm()), "ok");
    rig.carry_out(rig.mac);
    EXPECT_EQ(error_of(rig.phone.setup->confirm()), "ok");
    rig.carry_out(rig.phone);
    rig.deliver_all();
}

// The ms a frame of n bytes holds the next one back.
std::uint64_t pace(std::size_t n) {
    return (n * 1000 + 262'143) / 262'144;
}

// Frames leave paced at 262,144 bytes a second: the one after a frame of n
// bytes not before ceil(n × 1000 / 262,144) ms, and no stage is published
// twice running.
void check_pacing(Rig& rig) {
    bool held_exactly = false;
    for (Node* node : {&rig.mac, &rig.phone}) {
        SCOPED_TRACE(node->name);
        const auto& sent = node->sent;
        for (std::size_t i = 1; i < sent.size(); ++i) {
            EXPECT_GE(sent[i].at - sent[i - 1].at, pace(sent[i - 1].size)) << i;
            // The founding's large batch holds the next frame exactly as long
            // as its size allows.
            if (sent[i - 1].size > 30'000 && sent[i].at - sent[i - 1].at == pace(sent[i - 1].size))
                held_exactly = true;
        }
        for (std::size_t i = 1; i < node->stages.size(); ++i)
            EXPECT_NE(node->stages[i], node->stages[i - 1]);
    }
    EXPECT_EQ(pace(65'572), 251u);
    EXPECT_TRUE(held_exactly);
}

void check_queries(Rig& rig);

// An agent host shows a code, an approver scans it, both confirm the same
// eight emoji, found one group and save it; every save reloads.
TEST(SetupPairing, TwoDevicesPairThroughTheRelay) {
    Rig rig;
    rig.start();
    rig.deliver_all();
    confirm_both(rig);
    EXPECT_EQ(failure_of(rig.mac), "none");
    EXPECT_EQ(failure_of(rig.phone), "none");

    EXPECT_EQ(names_of(rig.mac.stages),
              (std::vector<std::string>{"Connecting", "Showing", "Working", "Emoji", "Working",
                                        "Paired"}));
    EXPECT_EQ(names_of(rig.phone.stages),
              (std::vector<std::string>{"Connecting", "Working", "Emoji", "Working", "Paired"}));
    const auto& shown = std::get<ds::stage::Showing>(rig.mac.stages[1]).code;
    EXPECT_EQ(shown.kind, relvo_core::device::codes::CodeKind::Pair);

    // The reservation, then the keys, the filed records and the member state.
    for (Node* node : {&rig.mac, &rig.phone}) {
        SCOPED_TRACE(node->name);
        ASSERT_EQ(node->runs.size(), 2u);
        EXPECT_EQ(kinds_of(node->runs[0]), (std::vector<std::string>{"Save"}));
        EXPECT_EQ(std::get<ledger::Save>(node->runs[0][0]).state,
                  (saved::SavedState{saved::Pairing{1}, 0}));
        EXPECT_EQ(kinds_of(node->runs[1]), (std::vector<std::string>{"Keys", "File", "Save"}));
        const auto& keys = std::get<ledger::Keys>(node->runs[1][0]);
        EXPECT_EQ(keys.member_key, node->identity->public_());
        EXPECT_EQ(keys.generation, 1u);
        EXPECT_EQ(keys.recovery_secret.size(), 32u);
        EXPECT_EQ(keys.capsule_secret.size(), 32u);
    }
    // The approver has no capsule key: its place holds 32 zero bytes.
    const auto& phone_keys = std::get<ledger::Keys>(rig.phone.runs[1][0]);
    EXPECT_FALSE(phone_keys.capsule);
    EXPECT_EQ(phone_keys.capsule_secret.view().size(), 32u);
    EXPECT_TRUE(std::ranges::all_of(phone_keys.capsule_secret.view(),
                                    [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::get<ledger::Keys>(rig.mac.runs[1][0]).capsule);

    // Both saved states reload; their material loads as the founded head.
    std::optional<relvo_core::history::HeadId> id;
    for (Node* node : {&rig.mac, &rig.phone}) {
        SCOPED_TRACE(node->name);
        const auto state = must(saved::SavedState::from_bytes(*node->platform->state_bytes()));
        const auto* membership = state.membership();
        ASSERT_NE(membership, nullptr);
        const auto& filed = node->platform->material().at(membership->active_generation);
        const auto& file = std::get<ledger::File>(node->runs[1][1]);
        const auto record = must(saved::HeadRecord::from_bytes(file.filed.head_record));
        const auto head_id =
            must(relvo_core::head::PublicHead::create(record.certified()->certificate)).state_id();
        auto loaded = must(saved::certified_at(filed.head_record, filed.packages,
                                               filed.share.view(), head_id, true));
        ASSERT_TRUE(loaded.head.has_value());
        EXPECT_EQ(loaded.head->member_key(), node->identity->public_());
        if (id) {
            EXPECT_EQ(*id, head_id);
        }
        id = head_id;
        EXPECT_EQ(node->setup->saved_state(), state);
    }
    check_pacing(rig);
    check_queries(rig);
}

// The agent host's ready frame goes out only after its save landed, and
// Paired shows only once it left; the approver waits for it.
TEST(SetupPairing, ReadyLeavesAfterTheSaveAndPairedAfterTheReady) {
    Rig rig;
    rig.mac.auto_done = false;
    rig.start();
    rig.deliver_all();
    // While the reservation is outstanding the phone's frames wait on the
    // mac; they are taken once it landed and the pairing goes on.
    EXPECT_GT(rig.mac.setup->held(), 0u);
    EXPECT_EQ(name_of(rig.mac.stages.back()), "Working");
    rig.land(rig.mac);
    rig.deliver_all();
    EXPECT_EQ(rig.mac.setup->held(), 0u);
    confirm_both(rig);
    // The mac's final save is held; the phone waits for the ready message.
    ASSERT_TRUE(rig.mac.pending_run.has_value());
    EXPECT_EQ(name_of(rig.mac.stages.back()), "Working");
    EXPECT_EQ(name_of(rig.phone.stages.back()), "Working");
    const auto frames_before = rig.mac.frames.size();
    rig.land(rig.mac);
    ASSERT_TRUE(rig.step(rig.mac));
    // The ready frame leaves (pacing may hold it back a moment), but Paired
    // shows only once the phone, its own save landed, left the channel.
    EXPECT_EQ(name_of(rig.mac.stages.back()), "Working");
    rig.deliver_all(false);
    EXPECT_EQ(name_of(rig.mac.stages.back()), "Working");
    rig.deliver_all();
    EXPECT_EQ(rig.mac.frames.size(), frames_before + 1);
    EXPECT_FALSE(rig.phone.setup->connected());
    EXPECT_EQ(name_of(rig.mac.stages.back()), "Paired");
    EXPECT_EQ(name_of(rig.phone.stages.back()), "Paired");
}

// A relay that holds a frame back and keeps the channel open leaves neither
// device waiting for good: each ends failed once the other was quiet for
// its stage's time (the steps' seconds, a person's minutes at the emoji),
// and says why. Nothing past the reservation was saved on either.
TEST(SetupPairing, AFrameHeldBackEndsBothFailed) {
    const struct {
        const char* name;
        bool mac;
        // The sender's frame held back, counting from 1.
        std::size_t frame;
        bool confirmed;
        std::uint64_t quiet;
    } cases[] = {
        {"the mac's first", true, 1, false, ds::kQuietBetweenSteps},
        {"the phone's reveal, the last before the emoji", false, 4, false, ds::kQuietBetweenSteps},
        {"the phone's consent, once both confirmed", false, 5, true, ds::kQuietWhilePersonActs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // Closes aren't passed on either: each side waits out its own time.
        rig.relay.ends_other_side = false;
        rig.relay.hold_back = [&rig, &c](const Node& from) {
            return (&from == &rig.mac) == c.mac && from.frames.size() == c.frame;
        };
        rig.start();
        rig.deliver_all();
        if (c.confirmed) {
            ASSERT_TRUE(is_emoji(rig.mac.setup->stage()));
            EXPECT_EQ(error_of(rig.mac.setup->confirm()), "ok");
            rig.carry_out(rig.mac);
            EXPECT_EQ(error_of(rig.phone.setup->confirm()), "ok");
            rig.carry_out(rig.phone);
            rig.deliver_all();
        }
        // Pacing's last wait may have run a moment past the last frame.
        rig.wait(c.quiet * 1000 - 1000);
        for (Node* node : {&rig.mac, &rig.phone}) {
            SCOPED_TRACE(node->name);
            EXPECT_EQ(name_of(node->setup->stage()), "Working");
            EXPECT_TRUE(node->setup->next_tick().has_value());
        }
        rig.wait(1000);
        for (Node* node : {&rig.mac, &rig.phone}) {
            SCOPED_TRACE(node->name);
            EXPECT_EQ(name_of(node->stages.back()), "Ended(Failed)");
            EXPECT_EQ(failure_of(*node), R"(Pairing("the other device stopped answering"))");
            EXPECT_FALSE(node->setup->has_keys());
            EXPECT_FALSE(node->setup->connected());
            EXPECT_EQ(node->setup->next_tick(), std::nullopt);
            ASSERT_EQ(node->runs.size(), 1u);
            EXPECT_EQ(kinds_of(node->runs[0]), (std::vector<std::string>{"Save"}));
        }
    }
}

// The agent host's last frame, its ready, held back with the channel kept
// open: the phone never saves, so the mac gives up first, well before the
// phone does, and undoes the group it saved. Whether the relay then passes
// the mac's leaving on (the phone hears its connection close) or not (the
// phone waits out its own time), both end failed and say why, and neither
// holds the group.
TEST(SetupPairing, AReadyHeldBackEndsBothFailedAndUndone) {
    for (const bool passed_on : {true, false}) {
        SCOPED_TRACE(passed_on ? "the mac's leaving passed on" : "nothing passed on");
        Rig rig;
        rig.relay.ends_other_side = passed_on;
        rig.start();
        rig.deliver_all();
        // The mac's frames once its final save was made: the ready alone.
        rig.relay.hold_back = [&rig](const Node& from) {
            return &from == &rig.mac && rig.mac.runs.size() == 2;
        };
        confirm_both(rig);
        ASSERT_EQ(rig.mac.runs.size(), 2u);
        EXPECT_EQ(kinds_of(rig.mac.runs[1]), (std::vector<std::string>{"Keys", "File", "Save"}));
        const auto ready_left = rig.mac.sent.back().at;
        EXPECT_EQ(rig.mac.setup->queued(), 0u);
        EXPECT_EQ(name_of(rig.mac.setup->stage()), "Working");
        EXPECT_EQ(name_of(rig.phone.setup->stage()), "Working");
        EXPECT_EQ(rig.mac.setup->next_tick(), ready_left + ds::kQuietAfterReady * 1000);

        // A frame that isn't the phone's failure, sent by the relay while
        // the mac waits, keeps nothing going.
        rig.wait(ready_left + ds::kQuietAfterReady * 1000 - 1000 - rig.relay.clock.now());
        rig.mac.setup->frame(rig.mac.setup->channel(), crypto::Bytes(64, 0x5a));
        EXPECT_EQ(rig.mac.setup->next_tick(), ready_left + ds::kQuietAfterReady * 1000);
        rig.wait(999);
        EXPECT_EQ(name_of(rig.mac.stages.back()), "Working");
        rig.wait(1);
        // The undo: the unfinished pairing again, the new group's keys
        // forgotten; then Failed, with the reason.
        ASSERT_EQ(rig.mac.runs.size(), 3u);
        EXPECT_EQ(kinds_of(rig.mac.runs[2]), (std::vector<std::string>{"Save", "Forget"}));
        EXPECT_EQ(name_of(rig.mac.stages.back()), "Ended(Failed)");
        EXPECT_EQ(failure_of(rig.mac), R"(Pairing("the other device stopped answering"))");
        for (const auto& stage : rig.mac.stages) EXPECT_NE(name_of(stage), "Paired");
        const auto saved = must(saved::SavedState::from_bytes(*rig.mac.platform->state_bytes()));
        EXPECT_TRUE(std::holds_alternative<saved::Pairing>(saved.lifecycle));
        EXPECT_TRUE(rig.mac.platform->material().empty());
        EXPECT_FALSE(rig.mac.setup->connected());
        EXPECT_FALSE(rig.mac.setup->has_keys());

        if (passed_on) {
            EXPECT_EQ(failure_of(rig.phone),
                      R"(Pairing("the connection to the other device was lost"))");
        } else {
            EXPECT_EQ(name_of(rig.phone.setup->stage()), "Working");
            rig.wait(ds::kQuietForReady * 1000);
            EXPECT_EQ(failure_of(rig.phone), R"(Pairing("the other device stopped answering"))");
        }
        EXPECT_EQ(name_of(rig.phone.stages.back()), "Ended(Failed)");
        // The phone saved nothing but its reservation.
        ASSERT_EQ(rig.phone.runs.size(), 1u);
        const auto phone_saved =
            must(saved::SavedState::from_bytes(*rig.phone.platform->state_bytes()));
        EXPECT_TRUE(std::holds_alternative<saved::Pairing>(phone_saved.lifecycle));
    }
}

// A phone that can't keep the group once the Mac's ready came tells the
// Mac before it leaves, and the Mac undoes its save and shows the phone's
// reason rather than Paired: its save failing, or the ready changed on its
// way. Only a relay that drops that word and then closes the channel still
// leaves the Mac paired alone: the split the docs name.
TEST(SetupPairing, APhoneThatFailsAfterTheReadyLeavesTheMacFailed) {
    const struct {
        const char* name;
        bool save_fails;
        bool ready_changed;
        bool word_dropped;
        const char* phone;
        const char* mac;
    } cases[] = {
        {"the phone's save fails", true, false, false,
         R"(State("this device couldn't save its setup"))",
         R"(Pairing("the other device couldn't save the group"))"},
        {"one bit of the ready flipped", false, true, false,
         R"(Pairing("a setup message was changed or out of order"))",
         R"(Pairing("the other device found a setup message changed or out of order"))"},
        {"the phone's word dropped too", false, true, true,
         R"(Pairing("a setup message was changed or out of order"))", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.phone.auto_done = false;
        rig.start();
        rig.deliver_all();
        rig.land(rig.phone);  // the reservation
        rig.deliver_all();
        // The Mac's frame once its final save was made: the ready alone;
        // the phone's after it: its failed word alone.
        bool ready_passed = false;
        rig.relay.alter = [&rig, &c, &ready_passed](const Node& from, crypto::Bytes& frame) {
            if (&from != &rig.mac || rig.mac.runs.size() != 2) return;
            ready_passed = true;
            if (c.ready_changed) frame[30] ^= 0x01;
        };
        rig.relay.hold_back = [&rig, &c, &ready_passed](const Node& from) {
            return c.word_dropped && ready_passed && &from == &rig.phone;
        };
        confirm_both(rig);
        if (c.save_fails) {
            ASSERT_TRUE(rig.phone.pending_run.has_value());
            ASSERT_EQ(kinds_of(rig.phone.runs.back()), (std::vector<std::string>{"Keys", "File", "Save"}));
            rig.phone.setup->failed(*rig.phone.pending_run);
            rig.phone.pending_run.reset();
            rig.carry_out(rig.phone);
            rig.left(rig.phone);
            rig.deliver_all();
        }
        EXPECT_EQ(name_of(rig.phone.stages.back()), "Ended(Failed)");
        EXPECT_EQ(failure_of(rig.phone), c.phone);
        const auto& phone_end = std::get<ds::stage::Ended>(rig.phone.stages.back()).end;
        EXPECT_EQ(std::get<ds::end::Failed>(phone_end).why, ds::Reason::of(*rig.phone.setup->failure()));
        EXPECT_TRUE(rig.phone.platform->material().empty());
        EXPECT_FALSE(rig.phone.setup->connected());

        if (c.mac == nullptr) {
            EXPECT_EQ(name_of(rig.mac.stages.back()), "Paired");
            continue;
        }
        for (const auto& stage : rig.mac.stages) EXPECT_NE(name_of(stage), "Paired");
        EXPECT_EQ(name_of(rig.mac.stages.back()), "Ended(Failed)");
        EXPECT_EQ(failure_of(rig.mac), c.mac);
        const auto& mac_end = std::get<ds::stage::Ended>(rig.mac.stages.back()).end;
        EXPECT_EQ(std::get<ds::end::Failed>(mac_end).why, ds::Reason::of(*rig.mac.setup->failure()));
        // Its group undone: the unfinished pairing again, the keys forgotten.
        ASSERT_EQ(rig.mac.runs.size(), 3u);
        EXPECT_EQ(kinds_of(rig.mac.runs[2]), (std::vector<std::string>{"Save", "Forget"}));
        EXPECT_TRUE(rig.mac.platform->material().empty());
        EXPECT_FALSE(rig.mac.setup->has_keys());
        EXPECT_EQ(rig.mac.setup->next_tick(), std::nullopt);
    }
}

// The relay queries: the room's initialisation frame with the signer
// authentication, then the registration of the relay key.
void check_queries(Rig& rig) {
    ASSERT_EQ(rig.mac.queries.size(), 2u);
    const auto& make = rig.mac.queries[0];
    const auto& registration = rig.mac.queries[1];
    ASSERT_EQ(make.bytes.size(), 135u);
    EXPECT_EQ(make.bytes[0], 0xff);
    EXPECT_EQ(make.bytes[1], 0x01);
    ASSERT_TRUE(make.connect.has_value());
    EXPECT_EQ(make.connect->room.position, 0u);
    EXPECT_EQ(make.number, rig.mac.query_ids[0]);
    const crypto::ByteArray<32> output_key = make.connect->output_key;
    EXPECT_TRUE(std::equal(output_key.begin(), output_key.end(), make.bytes.begin() + 2));
    const crypto::ByteArray<33> room_key = make.connect->room.key;
    EXPECT_TRUE(std::equal(room_key.begin(), room_key.end(), make.bytes.begin() + 34));
    EXPECT_EQ(make.connect->auth[0], 0x01);
    EXPECT_TRUE(std::equal(room_key.begin(), room_key.end(), make.connect->auth.begin() + 1));

    ASSERT_EQ(registration.bytes.size(), 99u);
    EXPECT_EQ(registration.bytes[0], 0xff);
    EXPECT_EQ(registration.bytes[1], 0x02);
    EXPECT_FALSE(registration.connect.has_value());
    EXPECT_EQ(registration.number, rig.mac.query_ids[0]);
    EXPECT_TRUE(std::equal(rig.mac.own.relay_key.begin(), rig.mac.own.relay_key.end(),
                           registration.bytes.begin() + 2));

    // BIP-340 written from the BIP in Python: the room's initialisation
    // under the output key, the endorsement under the room key.
    const auto init = relvo_core::test::crosscheck(
        "room_init",
        {{"vectors", BREVANT_TESTDATA_DIR "/bip340_test_vectors.csv"},
         {"output_key", crypto::to_hex(output_key)},
         {"room_key", crypto::to_hex(room_key)},
         {"signatures", {crypto::to_hex(crypto::ByteView(make.bytes).subspan(71, 64))}}});
    EXPECT_EQ(init["verified"], nlohmann::json::array({true}));
    const auto endorsed = relvo_core::test::crosscheck(
        "endorsement", {{"output_key", crypto::to_hex(output_key)},
                        {"room_key", crypto::to_hex(room_key)},
                        {"relay_key", crypto::to_hex(rig.mac.own.relay_key)},
                        {"signature", crypto::to_hex(crypto::ByteView(registration.bytes)
                                                         .subspan(35, 64))}});
    EXPECT_EQ(endorsed["verified"], true);
}

// The relay's answers that end the pairing.
TEST(SetupPairing, RelayRefusals) {
    const struct {
        const char* name;
        std::deque<std::optional<crypto::Bytes>> script;
        std::size_t queries;
        const char* error;
    } cases[] = {
        {"the room isn't made", {text("ERR:no")}, 1,
         R"(Pairing("the relay didn't make the group's room"))"},
        {"no answer to the room", {std::nullopt}, 1,
         R"(Pairing("the relay didn't make the group's room"))"},
        {"the registration says OK: only", {text("OK:room"), text("OK:")}, 2,
         R"(Pairing("the relay didn't register this device"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.mac.script = c.script;
        rig.start();
        rig.deliver_all();
        confirm_both(rig);
        EXPECT_EQ(rig.mac.queries.size(), c.queries);
        EXPECT_EQ(failure_of(rig.mac), c.error);
        EXPECT_EQ(name_of(rig.mac.stages.back()), "Ended(Failed)");
        EXPECT_FALSE(rig.mac.setup->has_keys());
        // Nothing past the reservation was written.
        EXPECT_EQ(rig.mac.runs.size(), 1u);
    }
}

}  // namespace

namespace {

// The joiner's consent arriving before the host's person confirmed is kept
// and taken right after; a second early frame is out of order.
TEST(SetupPairing, EarlyConsent) {
    for (const bool twice : {false, true}) {
        SCOPED_TRACE(twice);
        Rig rig;
        rig.start();
        rig.deliver_all();
        ASSERT_TRUE(is_emoji(rig.mac.setup->stage()));
        EXPECT_EQ(error_of(rig.phone.setup->confirm()), "ok");
        rig.carry_out(rig.phone);
        rig.deliver_all();
        ASSERT_TRUE(is_emoji(rig.mac.setup->stage()));
        if (twice) {
            rig.relay.send(&rig.phone, rig.phone.frames.back());
            rig.deliver_all();
            EXPECT_EQ(failure_of(rig.mac), R"(Pairing("a setup message out of order"))");
            EXPECT_EQ(name_of(rig.mac.stages.back()), "Ended(Failed)");
            continue;
        }
        EXPECT_EQ(error_of(rig.mac.setup->confirm()), "ok");
        rig.carry_out(rig.mac);
        rig.deliver_all();
        EXPECT_EQ(name_of(rig.mac.stages.back()), "Paired");
        EXPECT_EQ(name_of(rig.phone.stages.back()), "Paired");
    }
}

// The approver saves only once the agent host's ready message arrives, so
// an agent host whose ready can't leave undoes the save it just made rather
// than show Paired, and neither device is left in the group: its
// connection gone when the save lands (whichever end lost it, the relay ends
// both), or the ready queued behind pacing when the connection closes, or
// refused by the relay. The approver can't take up a pairing again and ends
// Failed with nothing of the group saved.
TEST(SetupPairing, SaveLandsWithoutAConnection) {
    enum class Loss { ApproverBeforeSave, AgentHostBeforeSave, ReadyHeldBack, ReadyRefused };
    const struct {
        const char* name;
        Loss loss;
    } cases[] = {
        {"the approver's connection, before the save landed", Loss::ApproverBeforeSave},
        {"the agent host's connection, before the save landed", Loss::AgentHostBeforeSave},
        {"closed while pacing holds the ready back", Loss::ReadyHeldBack},
        {"the relay refuses the ready", Loss::ReadyRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.start();
        rig.deliver_all();
        rig.mac.script = {text("OK:room made"), text("OK:registered")};
        ASSERT_TRUE(is_emoji(rig.mac.setup->stage()));
        rig.mac.auto_done = false;
        confirm_both(rig);
        ASSERT_TRUE(rig.mac.pending_run.has_value());
        EXPECT_EQ(name_of(rig.phone.stages.back()), "Working");
        const auto frames = rig.mac.frames.size();
        switch (c.loss) {
            case Loss::ApproverBeforeSave:
            case Loss::AgentHostBeforeSave:
                rig.relay.close(c.loss == Loss::ApproverBeforeSave ? &rig.phone : &rig.mac);
                rig.deliver_all();
                EXPECT_FALSE(rig.mac.setup->connected());
                EXPECT_FALSE(rig.phone.setup->connected());
                rig.land(rig.mac);
                break;
            case Loss::ReadyHeldBack:
                rig.land(rig.mac);
                ASSERT_TRUE(rig.step(rig.mac));
                // The founding's last large batch holds the ready back.
                ASSERT_EQ(rig.mac.setup->queued(), 1u);
                EXPECT_EQ(name_of(rig.mac.setup->stage()), "Working");
                rig.relay.close(&rig.mac);
                break;
            case Loss::ReadyRefused:
                rig.mac.connection->refuse = true;
                rig.land(rig.mac);
                rig.deliver_all();
                // The agent host dropped its end; the relay ends the other.
                EXPECT_FALSE(rig.mac.setup->connected());
                rig.relay.close(&rig.mac);
                break;
        }
        rig.deliver_all();
        // The undo: the unfinished pairing again, the new group's keys forgotten.
        ASSERT_TRUE(rig.mac.pending_run.has_value());
        EXPECT_EQ(kinds_of(rig.pending_writes[&rig.mac]), (std::vector<std::string>{"Save", "Forget"}));
        rig.land(rig.mac);
        rig.deliver_all();
        EXPECT_EQ(rig.mac.frames.size(), frames);
        EXPECT_EQ(name_of(rig.mac.stages.back()), "Ended(Failed)");
        for (const auto& stage : rig.mac.stages) EXPECT_NE(name_of(stage), "Paired");
        const auto saved = must(saved::SavedState::from_bytes(*rig.mac.platform->state_bytes()));
        EXPECT_TRUE(std::holds_alternative<saved::Pairing>(saved.lifecycle));
        EXPECT_EQ(name_of(rig.phone.stages.back()), "Ended(Failed)");
        const auto phone_saved = rig.phone.platform->state_bytes();
        if (phone_saved) {
            const auto state = must(saved::SavedState::from_bytes(*phone_saved));
            EXPECT_TRUE(std::holds_alternative<saved::Pairing>(state.lifecycle));
        }
    }
}

// A device that is a member already pairs by replacing its whole state;
// cancel while the replacement is in flight decides only when it is refused.
TEST(SetupPairing, MemberReplacesItsState) {
    const struct {
        const char* name;
        bool cancel;
        std::uint8_t result;
        const char* end;
    } cases[] = {
        {"cancelled, then refused", true, 1, "Ended(Cancelled)"},
        {"cancelled, then installed", true, 0, "Paired"},
        {"cancelled, then failed", true, 2, "Ended(Failed)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.mac.auto_replace = false;
        rig.start(true);
        rig.deliver_all();
        confirm_both(rig);
        ASSERT_TRUE(rig.mac.pending_replace.has_value());
        // No reservation for a member: the replacement is its only write.
        ASSERT_EQ(rig.mac.runs.size(), 1u);
        if (c.cancel) {
            rig.mac.setup->cancel();
            rig.carry_out(rig.mac);
            EXPECT_EQ(name_of(rig.mac.stages.back()), "Working");
        }
        auto [id, writes] = std::move(*rig.mac.pending_replace);
        rig.mac.pending_replace.reset();
        rig.mac.setup->replaced(id + 1, c.result);  // another number changes nothing
        EXPECT_EQ(name_of(rig.mac.setup->stage()), "Working");
        if (c.result == 0) {
            ASSERT_EQ(rig.mac.platform->replace(std::move(writes)), 0);
        }
        rig.mac.setup->replaced(id, c.result);
        rig.carry_out(rig.mac);
        rig.deliver_all();
        EXPECT_EQ(name_of(rig.mac.stages.back()), c.end);
        if (c.result == 0) {
            EXPECT_EQ(name_of(rig.phone.stages.back()), "Paired");
        }
    }
}

// The final save landing while the app is away waits for the resume.
TEST(SetupPairing, ParkedWhileSuspended) {
    Rig rig;
    rig.mac.auto_replace = false;
    rig.start(true);
    rig.deliver_all();
    confirm_both(rig);
    ASSERT_TRUE(rig.mac.pending_replace.has_value());
    rig.mac.setup->suspend();
    auto [id, writes] = std::move(*rig.mac.pending_replace);
    ASSERT_EQ(rig.mac.platform->replace(std::move(writes)), 0);
    rig.mac.setup->replaced(id, 0);
    rig.carry_out(rig.mac);
    rig.deliver_all();
    EXPECT_EQ(name_of(rig.mac.setup->stage()), "Working");
    EXPECT_EQ(rig.mac.setup->next_tick(), std::nullopt);
    rig.mac.setup->resume();
    rig.carry_out(rig.mac);
    rig.deliver_all();
    EXPECT_EQ(name_of(rig.mac.stages.back()), "Paired");
    EXPECT_EQ(name_of(rig.phone.stages.back()), "Paired");
}

}  // namespace
