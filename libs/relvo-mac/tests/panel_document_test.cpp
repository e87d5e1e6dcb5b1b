/*
 * Checks the JSON document that encode() makes from a core::host::View and the text that write()
 * makes from it. The small builders at the top give keys, receipts, asks, devices and requests
 * recognisable bytes; member_view() and the progress builders join them into views, and
 * documents() runs a whole list of views through encode(). The tests compare texts or members with
 * literals, and the last one has Python parse and rewrite the texts. Several tests go by position,
 * so the order of the asks in member_view() and of documents() has to change together with the
 * expected lists.
 */
#include "relvo_mac/panel/document.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "join_fixture.hpp"
#include "member_device.hpp"
#include "relvo_core/device/codes/codes.hpp"
#include "relvo_core/device/progress/progress.hpp"
#include "processes.hpp"

namespace relvo_mac::panel {
namespace {

namespace core = relvo_core;
namespace screen = relvo_core::device::screen;
namespace setup = relvo_core::device::setup;
namespace stage = relvo_core::device::setup::stage;
using nlohmann::json;

// The first byte is set after the fill, so key(8) is 02 08 08 and so on, and two keys with
// different fills are never equal.
core::member::KeyBytes key(std::uint8_t fill) {
    core::member::KeyBytes k{};
    k.fill(fill);
    k[0] = 0x02;
    return k;
}

// Only the ask number varies; the fixed loop bytes and transport number let each part be told
// apart in a receipt's hex. reference(10) comes out as sixteen ab bytes, 0102030405060708,
// 000000000000000a and a closing 07 that to_bytes() adds.
core::host::AskReference reference(std::uint64_t ask) {
    core::host::AskReference r;
    r.stamp.loop.fill(0xab);
    r.stamp.transport = 0x0102030405060708;
    r.ask = ask;
    return r;
}

// The purpose selects the reason word in the document. The subject byte is repeated over the whole
// subject, which has to equal a request's id for a read to be shown. The id also goes into the
// receipt and the last message byte, so ask 1 has the message dead01.
core::host::PersonAsk ask(std::uint8_t purpose, std::uint64_t id, std::uint8_t subject = 0) {
    core::host::PersonAsk a;
    a.ask.purpose = purpose;
    a.ask.id = id;
    a.ask.subject.fill(subject);
    a.reference = reference(id);
    a.message = {0xde, 0xad, static_cast<std::uint8_t>(id)};
    return a;
}

// Being this device also makes the row an agent host and online, so the other rows encode as
// offline approvers. The key comes from the length of the name: "This Mac" has 8 characters and
// gets key(8). Names of equal length would share a key.
screen::Row device(std::string name, screen::Status status, bool this_device = false,
                   std::optional<std::uint64_t> removed_at = std::nullopt) {
    screen::Row r;
    r.name = std::move(name);
    r.status = status;
    r.this_device = this_device;
    r.agent_host = this_device;
    r.online = this_device;
    r.removed_at = removed_at;
    // Reads r.name, because name has already been moved from.
    r.key = key(static_cast<std::uint8_t>(r.name.size()));
    return r;
}

// The id byte is repeated over the whole id, which an ask's subject is matched with. Id 0x11
// appears in the document as a requestId of 64 ones.
screen::ShownRequest shown_request(std::uint8_t id, core::action::Read read) {
    screen::ShownRequest r;
    r.caller = {"/usr/local/bin/agent", "/Users/kim/work", {"/bin/zsh", "/sbin/launchd"}};
    r.action = core::action::Action{std::move(read)};
    r.made = 1'800'000'000;
    r.expires = 1'800'000'300;
    r.id.fill(id);
    return r;
}

// Puts a screen, asks, a confirmation and a notice into one view. Stage and progress stay empty
// here; documents() covers them with views of their own.
core::host::View member_view() {
    core::host::View v;
    v.count = 9;
    v.shown = core::host::Shown::Device;
    screen::Screen s;
    // Only Tablet carries a removal time among these three, so removedAt is seen both as null and
    // as a number.
    s.devices = {device("This Mac", screen::Status::UpToDate, true), device("Phone", screen::Status::NotOnline),
                 device("Tablet", screen::Status::WaitingToLeave, false, 1'800'000'123)};
    s.leaving = {device("Old phone", screen::Status::Leaving, false, 1'700'000'000)};
    // Asks below name the rows 0x11 and 0x22. No ask names 0x33, and the encoded screen has no
    // requests member, so that row appears nowhere in the document.
    s.requests = {shown_request(0x11, {core::action::Read::Reference{"op://Private/Server/password"}}),
                  shown_request(0x22, {core::action::Read::Item{"Login", {"username", "password"}, "Work", true}}),
                  shown_request(0x33, {core::action::Read::Item{"Mail", {"password"}, std::nullopt, false}})};
    // The first list is encoded as notUpdated, the second as leaving.
    s.warning = screen::Warning{{"Phone"}, {"Tablet"}};
    // The closing numbers are the threshold, 2, and the member counts before and after the change,
    // both 3.
    s.approve = core::change::Approval{"Laptop", core::change::DeviceKind::AgentHost, key(0x44), {key(0x55)}, 2, 3, 3};
    s.waiting = screen::waiting::ChangeStopped{"Laptop", {"Phone", "This Mac"}};
    s.total = 3;
    s.threshold = 2;
    v.screen = s;
    // Purpose 1 is about a request, found by its subject: 0x11 and 0x22 match rows above and 0x99
    // matches none, so encode() leaves that ask out and eight of the nine remain. The other
    // purposes, 0 and 2 to 6, come once each so that each reason word is checked.
    v.asks = {ask(1, 1, 0x11), ask(1, 2, 0x22), ask(1, 3, 0x99), ask(0, 4), ask(2, 5), ask(3, 6),
              ask(4, 7), ask(5, 8), ask(6, 9)};
    v.confirm = core::host::Confirmation{reference(10), {0x01, 0x02}};
    // The dash and the curly quotes lie outside ASCII and have to come out as plain UTF-8, not as
    // escapes.
    v.problem = "The relay can't be reached — “retrying”";
    return v;
}

namespace progress = relvo_core::device::progress;

// Adding a device, at its first step; the third step sends to "Phone".
progress::Progress adding_at_first() {
    // The 1 after the work is the attempt, and the closing 0 is the index of the step under way.
    return progress::Progress::at(
        {progress::Work::Kind::Adding, crypto::Bytes(32, 1)}, 1,
        {progress::step::Approvals{}, progress::step::NewKeys{}, progress::step::Sending{"Phone"}}, 0);
}

// Catching up on its second try, at its second step: counted, waiting for
// two devices and tried again.
progress::Progress catching_up() {
    // waiting_for() and retrying() act on the step under way, here index 1, Opening. The progress
    // test finds both there and neither on step 0.
    auto p = progress::Progress::at({progress::Work::Kind::CatchingUp, {}}, 2,
                                    {progress::step::Receiving{}, progress::step::Opening{},
                                     progress::step::DevicesUpdated{}},
                                    1)
                 .waiting_for({"Phone", "Tablet"})
                 .retrying();
    // Takes the step's index first, then how many are done, out of how many, and the unit: one of
    // two parts.
    p.count(1, {1, 2, progress::Count::Unit::Parts});
    return p;
}

// One progress per kind of work, naming every kind of step between them.
std::vector<progress::Progress> every_work() {
    namespace step = progress::step;
    // This is the order of the step words the progress test expects. Each progress gets the full
    // list, with index 4, the sending step, under way.
    const std::vector<progress::StepName> all = {
        step::Approvals{}, step::NewKeys{},  step::Sealing{},        step::Checking{},
        step::Sending{"Tablet"}, step::WaitingForGroup{}, step::Receiving{}, step::UnlockingAndChecking{},
        step::AskingGroup{}, step::Opening{}, step::DevicesUpdated{}, step::SigningMove{},
        step::ConfirmingMove{}};
    std::vector<progress::Progress> out;
    // The cast runs over the kinds of work 0 to 4. A further kind needs both this bound and the
    // expected words extended.
    for (std::uint8_t w = 0; w < 5; ++w) {
        auto p = progress::Progress::at({static_cast<progress::Work::Kind>(w), {}}, 1, all, 4);
        // w % 3 gives 0, 1, 2, 0, 1, so the units come out as devices, approvals, parts, devices,
        // approvals. The count sits on index 4, where the progress test reads it.
        p.count(4, {2, 3, static_cast<progress::Count::Unit>(w % 3)});
        out.push_back(std::move(p));
    }
    return out;
}

// Every document the tests build, with "local" and "arming" as the panel
// adds them.
std::vector<json> documents() {
    // Tests rely on this order: 0 is the empty view, 1 the member's view, 2 to 8 the kinds of
    // waiting, then 13 stages, 7 refusals and 7 progresses, 36 in all. That makes docs[6] the
    // FinishingChange one.
    std::vector<json> out;
    const auto add = [&](const core::host::View& view, bool filed) {
        // encode() doesn't write "local" and "arming", so they are set on the finished object. Its
        // keys are kept sorted, so adding them late doesn't change where they stand in the text.
        auto doc = encode(view, filed);
        doc["local"] = json::object({{"receipt", std::string(32, 'a')}, {"read", json::object({{"reference", "op://x/y/z"}})}});
        doc["arming"] = json::object({{"key", nullptr}, {"open", false}});
        out.push_back(std::move(doc));
    };
    add(core::host::View{}, false);
    add(member_view(), true);
    // The bound is the variant's own size, so the array below needs one value for each
    // alternative.
    for (std::size_t w = 0; w < std::variant_size_v<screen::Waiting>; ++w) {
        auto v = member_view();
        const screen::Waiting all[] = {screen::waiting::Forked{},       screen::waiting::ChangeStopped{"A", {"B"}},
                                       screen::waiting::CantReach{},    screen::waiting::Updating{},
                                       screen::waiting::FinishingChange{{"Phone", "Tablet"}},
                                       screen::waiting::FinishMoving{}, screen::waiting::Changing{}};
        v.screen->waiting = all[w];
        add(v, false);
    }
    // The stage test builds its expected emoji from the same eight indices, so the two lists have
    // to agree.
    std::array<std::uint8_t, 8> indices{0, 1, 2, 3, 60, 61, 62, 63};
    // Ended comes twice, as cancelled and as failed; the refused ends follow in the next loop. The
    // order is that of the expected list in the stage test.
    const std::vector<setup::Stage> stages = {
        stage::Connecting{},
        stage::Showing{core::device::codes::Code{core::device::codes::CodeKind::Join, {}}},
        stage::Working{},
        stage::Emoji{*core::device::codes::emoji(indices)},
        stage::Unlock{},
        stage::Newcomer{2, "Laptop", {key(1), key(2)}},
        stage::Adding{},
        stage::Added{},
        stage::Waiting{true},
        stage::Paired{},
        stage::Joined{},
        stage::Ended{setup::end::Cancelled{}},
        stage::Ended{setup::end::Failed{setup::Reason::of(core::Error::pairing("the other device stopped answering"))}},
    };
    for (const auto& st : stages) {
        core::host::View v;
        v.stage = st;
        add(v, false);
    }
    // Refusals are made by number, so the expected words, from alreadyInGroup to keepARecipient,
    // also pin the order of the enumeration.
    for (std::uint8_t r = 0; r < 7; ++r) {
        core::host::View v;
        v.stage = stage::Ended{setup::end::Refused{static_cast<setup::Refusal>(r)}};
        add(v, false);
    }
    auto progresses = every_work();
    progresses.push_back(adding_at_first());
    progresses.push_back(catching_up());
    // Taken by reference so that each progress can be moved into its view; the vector isn't read
    // again.
    for (auto& p : progresses) {
        core::host::View v;
        v.progress = std::move(p);
        add(v, false);
    }
    return out;
}

// An empty view still writes seven members: one false, one empty list and five nulls. A reader
// therefore finds each key whatever the state. The second half adds the panel's two members and
// checks that "arming" lands between "approvalKey" and "asks".
TEST(GroupViewDocument, AViewOfNothingHasEveryMemberWithNulls) {
    const auto doc = encode(core::host::View{}, false);
    EXPECT_EQ(write(doc),
              R"({"approvalKey":false,"asks":[],"confirm":null,"notice":null,"progress":null,"screen":null,"stage":null})");
    auto whole = doc;
    whole["local"] = nullptr;
    whole["arming"] = json::object();
    // Forty characters end just after the asks key: 21 for approvalKey, 12 for arming and 7 for
    // asks itself.
    EXPECT_EQ(write(whole).substr(0, 40), R"({"approvalKey":false,"arming":{},"asks":)");
}

// Nested objects are compared as whole texts, so an additional member or a changed key order fails
// as well as a wrong value.
TEST(GroupViewDocument, AMembersScreenMapsEveryField) {
    const auto doc = encode(member_view(), true);
    // The second argument of encode() comes out as approvalKey.
    EXPECT_EQ(doc["approvalKey"], true);
    EXPECT_EQ(doc["notice"], "The relay can't be reached — “retrying”");
    const auto& s = doc["screen"];
    EXPECT_EQ(s["threshold"], 2);
    EXPECT_EQ(s["total"], 3);
    EXPECT_EQ(write(s["devices"][0]),
              R"({"deviceKind":"agentHost","key":")" + crypto::to_hex(key(8)) +
                  R"(","name":"This Mac","online":true,"removedAt":null,"status":"upToDate","thisDevice":true})");
    EXPECT_EQ(s["devices"][1]["deviceKind"], "approver");
    EXPECT_EQ(s["devices"][1]["status"], "notOnline");
    EXPECT_EQ(s["devices"][2]["status"], "waitingToLeave");
    EXPECT_EQ(s["devices"][2]["removedAt"], 1'800'000'123u);
    EXPECT_EQ(s["leaving"][0]["status"], "leaving");
    EXPECT_EQ(write(s["warning"]), R"({"leaving":["Tablet"],"notUpdated":["Phone"]})");
    EXPECT_EQ(write(s["waiting"]), R"({"joining":"Laptop","kept":["Phone","This Mac"],"kind":"changeStopped"})");
    EXPECT_EQ(write(s["approve"]), R"({"deviceKind":"agentHost","joining":")" + crypto::to_hex(key(0x44)) +
                                       R"(","members":3,"membersAfter":3,"name":"Laptop","retired":[")" +
                                       crypto::to_hex(key(0x55)) + R"("],"threshold":2})");
    EXPECT_FALSE(s.contains("requests"));

    const std::string receipt = crypto::to_hex(reference(10).to_bytes());
    EXPECT_EQ(receipt.size(), 66u);
    // That is 32 hex digits of loop, 16 of transport number, 16 of ask number and 2 for the
    // closing 07: 66 digits for 33 bytes.
    EXPECT_EQ(receipt, std::string("abababababababababababababababab") +
                           "0102030405060708" + "000000000000000a" + "07");
    EXPECT_EQ(write(doc["confirm"]), R"({"message":"0102","receipt":")" + receipt + R"("})");
}

// The screen a member device publishes while its person is asked to
// approve a change, as the panel writes it: the device the change adds,
// its kind and the members it retires.
TEST(GroupViewDocument, AMemberAskedToApproveAChangeShowsIt) {
    namespace fixture = core::test::fixture;
    // The clock is set before the device is made. It counts milliseconds, hence the factor of 1000
    // on the join fixture's time.
    core::test::device::Loaded host;
    *host.clock.ms = core::test::join_fixture::kNow * 1000;
    host.transport->refuse_joins = true;
    auto device = host.device(0);
    core::test::join_fixture::Join j(core::names::DeviceKind::Approver, 500);
    j.from = &fixture::group().heads[0].state();
    // key(2) is left out of the kept members, so it is the one the change retires. One member out
    // and the newcomer in leaves 3, which is why members and membersAfter are equal below.
    j.kept = {fixture::group().key(0), fixture::group().key(1)};
    j.chosen = j.kept;
    const auto admitted = j.admit();
    ASSERT_TRUE(device.host(admitted, std::nullopt));
    device.tick();
    core::host::View view;
    // Each Screen output overwrites the one before, so the view ends up with the newest. The
    // assertion after the loop catches a device that published none.
    for (auto& output : device.take())
        if (auto* shown = std::get_if<core::device::runtime::output::Screen>(&output)) view.screen = *shown->screen;
    ASSERT_TRUE(view.screen);

    const auto doc = encode(view, true);
    const auto& approve = doc["screen"]["approve"];
    ASSERT_TRUE(approve.is_object());
    EXPECT_EQ(approve["joining"], crypto::to_hex(admitted.newcomer.device_key));
    EXPECT_EQ(approve["deviceKind"], "approver");
    EXPECT_EQ(approve["retired"], json::array({crypto::to_hex(fixture::group().key(2))}));
    EXPECT_EQ(approve["members"], 3);
    EXPECT_EQ(approve["membersAfter"], 3);
    EXPECT_TRUE(doc["screen"]["waiting"].is_null());
}

// With the ask for subject 0x99 gone, an index from 2 on is one less than in member_view(). Only
// the two request asks at the front carry a request member.
TEST(GroupViewDocument, AsksCarryTheirReasonAndAnItemReadItsRequest) {
    const auto asks = encode(member_view(), false)["asks"];
    // The read whose request row is gone (subject 0x99) is not shown.
    ASSERT_EQ(asks.size(), 8u);
    // These are the words for purposes 1, 1, 0, 2, 3, 4, 5 and 6, in that order.
    const char* reasons[] = {"approveRequest", "approveRequest", "approveChange", "finishMoving",
                             "addAgentHost",   "update",         "resumeChange",  "finishJoining"};
    for (std::size_t i = 0; i < asks.size(); ++i) {
        EXPECT_EQ(asks[i]["reason"], reasons[i]) << i;
        const std::string receipt = asks[i]["receipt"];
        EXPECT_EQ(receipt.size(), 66u);
        EXPECT_EQ(receipt.substr(64), "07");
        EXPECT_EQ(asks[i].contains("request"), i < 2) << i;
    }
    EXPECT_EQ(asks[0]["id"], 1);
    EXPECT_EQ(asks[0]["message"], "dead01");
    EXPECT_EQ(write(asks[0]["request"]),
              R"({"action":{"kind":"read","reference":"op://Private/Server/password"},)"
              R"("caller":{"chain":["/bin/zsh","/sbin/launchd"],"folder":"/Users/kim/work","program":"/usr/local/bin/agent"},)"
              R"("expires":1800000300,"requestId":")" + std::string(64, '1') + R"("})");
    EXPECT_EQ(write(asks[1]["request"]["action"]),
              R"({"fields":["username","password"],"item":"Login","kind":"itemGet","reveal":true,"vault":"Work"})");
    // The same read without --reveal says so.
    auto view = member_view();
    // requests[1] has the id 0x22, which asks[1] names, so the changed flag shows up in that ask.
    std::get<core::action::Read::Item>(view.screen->requests[1].action.read.form).reveal = false;
    EXPECT_EQ(encode(view, false)["asks"][1]["request"]["action"]["reveal"], false);
}

// Gathers the stages and then the waitings from documents(), passing over documents that have
// none, and compares each list whole. A missing, additional or misplaced entry fails, not only a
// wrong word.
TEST(GroupViewDocument, EveryStageAndEndHasItsWords) {
    const auto docs = documents();
    std::vector<std::string> stages;
    for (const auto& d : docs)
        if (!d["stage"].is_null()) stages.push_back(write(d["stage"]));
    const std::vector<std::string> expected = {
        R"({"kind":"connecting"})",
        R"({"kind":"showing","link":"brevant://join?room=00000000000000000000000000000000"})",
        R"({"kind":"working"})",
        R"({"emoji":[)" + [] {
            // Taken from the core's table, so the test checks which entries are written and in
            // what order without repeating the characters.
            const auto& t = core::device::codes::emoji_table();
            std::string s;
            for (int i : {0, 1, 2, 3, 60, 61, 62, 63}) s += (s.empty() ? "\"" : ",\"") + std::string(t[i]) + "\"";
            return s;
        }() + R"(],"kind":"emoji"})",
        R"({"kind":"unlock"})",
        R"({"away":[")" + crypto::to_hex(key(1)) + R"(",")" + crypto::to_hex(key(2)) +
            R"("],"deviceKind":"agentHost","kind":"newcomer","name":"Laptop"})",
        R"({"kind":"adding"})",
        R"({"kind":"added"})",
        R"({"kind":"waiting","long":true})",
        R"({"kind":"paired"})",
        R"({"kind":"joined"})",
        R"({"end":{"kind":"cancelled"},"kind":"ended"})",
        R"({"end":{"kind":"failed","reason":"the other device stopped answering"},"kind":"ended"})",
        R"({"end":{"kind":"refused","refusal":"alreadyInGroup"},"kind":"ended"})",
        R"({"end":{"kind":"refused","refusal":"notInGroup"},"kind":"ended"})",
        R"({"end":{"kind":"refused","refusal":"stillJoining"},"kind":"ended"})",
        R"({"end":{"kind":"refused","refusal":"otherAlreadyInGroup"},"kind":"ended"})",
        R"({"end":{"kind":"refused","refusal":"tooFewOnline"},"kind":"ended"})",
        R"({"end":{"kind":"refused","refusal":"needsApprover"},"kind":"ended"})",
        R"({"end":{"kind":"refused","refusal":"keepARecipient"},"kind":"ended"})",
    };
    EXPECT_EQ(stages, expected);

    std::vector<std::string> waits;
    for (const auto& d : docs)
        if (!d["screen"].is_null()) waits.push_back(d["screen"]["waiting"]["kind"]);
    // The first is the waiting of member_view() itself; the seven after it follow the array in
    // documents().
    const std::vector<std::string> kinds = {"changeStopped", "forked", "changeStopped", "cantReach", "updating",
                                            "finishingChange", "finishMoving", "changing"};
    EXPECT_EQ(waits, kinds);
    EXPECT_EQ(write(docs[6]["screen"]["waiting"]), R"({"kind":"finishingChange","openOn":["Phone","Tablet"]})");
}

// A step's state follows from its index: before the one under way it is done, at it now, after it
// ahead. The first progress stands at 0 and has no done step; the second stands at 1 and shows all
// three states.
TEST(GroupViewDocument, AProgressShowsItsStepsAndWhereItStands) {
    core::host::View v;
    v.progress = adding_at_first();
    // At the first step: "now" is 0 and only that step is under way; only
    // the sending step names whom it sends to; no step is counted.
    EXPECT_EQ(write(encode(v, false)["progress"]),
              R"({"attempt":1,"now":0,"steps":[)"
              R"({"count":null,"name":"approvals","retrying":false,"state":"now","to":null,"waitingFor":[]},)"
              R"({"count":null,"name":"newKeys","retrying":false,"state":"ahead","to":null,"waitingFor":[]},)"
              R"({"count":null,"name":"sending","retrying":false,"state":"ahead","to":"Phone","waitingFor":[]}],)"
              R"("work":"adding"})");

    v.progress = catching_up();
    const auto later = encode(v, false)["progress"];
    EXPECT_EQ(later["work"], "catchingUp");
    EXPECT_EQ(later["attempt"], 2);
    EXPECT_EQ(later["now"], 1);
    EXPECT_EQ(write(later["steps"][0]),
              R"({"count":null,"name":"receiving","retrying":false,"state":"done","to":null,"waitingFor":[]})");
    EXPECT_EQ(write(later["steps"][1]),
              R"({"count":{"done":1,"of":2,"unit":"parts"},"name":"opening","retrying":true,"state":"now",)"
              R"("to":null,"waitingFor":["Phone","Tablet"]})");
    EXPECT_EQ(later["steps"][2]["state"], "ahead");

    // Every kind of work and of step has its word, in the core's order.
    std::vector<std::string> works, steps, units;
    // The loop keeps the returned vector alive until it ends, so each progress can be moved out of
    // it.
    for (auto& p : every_work()) {
        v.progress = std::move(p);
        const auto doc = encode(v, false)["progress"];
        works.push_back(doc["work"]);
        units.push_back(doc["steps"][4]["count"]["unit"]);
        // The progresses list the same steps, so the names are read from the first alone.
        if (steps.empty())
            for (const auto& st : doc["steps"]) steps.push_back(st["name"]);
    }
    EXPECT_EQ(works, (std::vector<std::string>{"adding", "contributing", "joining", "catchingUp", "moving"}));
    EXPECT_EQ(units, (std::vector<std::string>{"devices", "approvals", "parts", "devices", "approvals"}));
    EXPECT_EQ(steps, (std::vector<std::string>{"approvals", "newKeys", "sealing", "checking", "sending",
                                               "waitingForGroup", "receiving", "unlockingAndChecking",
                                               "askingGroup", "opening", "devicesUpdated", "signingMove",
                                               "confirmingMove"}));
}

// The byte ff can't occur in UTF-8. It is written as U+FFFD, the bytes ef bf bd, with the text
// around it kept; a writer that threw here would lose the whole document over one name.
TEST(GroupViewDocument, NamesThatAreNotUtf8AreReplacedNotLost) {
    core::host::View v;
    v.problem = std::string("bad \xff byte");
    EXPECT_NE(write(encode(v, false)).find("\"notice\":\"bad \xef\xbf\xbd byte\""), std::string::npos);
}

// Python's JSON writer, sorting keys and writing no blank, gives the same
// text byte for byte.
TEST(GroupViewDocument, TheTextIsPythonsCanonicalJson) {
    test::Folder folder;
    const std::string texts = folder / "views.txt";
    {
        // The inner scope closes the stream, so the texts are complete before Python opens them.
        // JSON escapes a newline inside a string, so one line holds one whole document.
        std::ofstream out(texts, std::ios::binary);
        for (const auto& d : documents()) out << write(d) << "\n";
    }
    // Each line is parsed and written again, and a difference is printed and counted. The second
    // check looks at the raw line: approvalKey has to come first and arming before asks. The
    // script exits with 1 if anything differed.
    const std::string script =
        "import json,sys\n"
        "bad=0\n"
        "for line in open(sys.argv[1], encoding='utf-8'):\n"
        "    t=line.rstrip('\\n')\n"
        "    if json.dumps(json.loads(t), sort_keys=True, separators=(',',':'), ensure_ascii=False) != t:\n"
        "        bad+=1; print(t)\n"
        "    if not t.startswith('{\"approvalKey\":') or t.index('\"arming\"') > t.index('\"asks\"'):\n"
        "        bad+=1; print('order', t)\n"
        "sys.exit(1 if bad else 0)\n";
    const std::string path = folder / "check.py";
    // The stream is a temporary and closes at the end of this statement, so the script is on disk
    // before it is run.
    std::ofstream(path) << script;
    // Zero needs a python3 on the path that ran the script to its end, so a machine without one
    // fails this test instead of skipping it.
    EXPECT_EQ(std::system(("python3 " + path + " " + texts).c_str()), 0);
}

}  // namespace
}  // namespace relvo_mac::panel
