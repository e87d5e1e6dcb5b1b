/*
 * Checks how GroupView::decode turns a JSON text into a view, and the exact error text it gives
 * when it refuses one. Many cases start from the document full() builds, change it in memory, dump
 * it to text and decode that; decoded() does the last two steps for documents that must be taken,
 * while the refusal cases call decode themselves and compare the error. Where the spelling of a
 * number or the bytes of a text matter, the document is a literal instead, so that the JSON
 * library can't rewrite it first. The remaining tests compare whole views with each other and ask
 * is_pairing() about one stage after another. The tests share no state, as full() parses its text
 * again on each call.
 */
#include "brevant_app/view/group_view.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace brevant_app::view {
namespace {

using nlohmann::json;

// A document with a member at every level the view has.
json full() {
    // The tests below reach into this by position and rely on its values: devices[1] is the row
    // with a removedAt, asks[0] has a request and asks[1] has none, steps[0] has a count.
    // Reordering a list or dropping a member here breaks cases far below. A member new to the view
    // belongs here too, or neither the one-change cases nor the equality cases can touch it.
    return json::parse(R"({
      "screen": {
        "devices": [{"key": "03aa", "name": "This Mac", "deviceKind": "agentHost", "thisDevice": true,
                     "status": "upToDate", "online": true, "removedAt": null},
                    {"key": "03bb", "name": "Phone", "deviceKind": "approver", "thisDevice": false,
                     "status": "waitingToLeave", "online": false, "removedAt": 1800000000}],
        "leaving": [],
        "threshold": 2, "total": 2,
        "warning": {"notUpdated": ["Phone"], "leaving": []},
        "waiting": {"kind": "changeStopped", "joining": "Laptop", "kept": []},
        "approve": {"deviceKind": "approver", "name": "Laptop", "joining": "03cc", "retired": ["03bb"],
                    "threshold": 2, "members": 2, "membersAfter": 2}
      },
      "stage": {"kind": "ended", "end": {"kind": "refused", "refusal": "tooFewOnline"}},
      "asks": [{"id": 7, "reason": "approveRequest", "receipt": "ab", "message": "cd",
                "request": {"caller": {"program": "/usr/bin/agent", "folder": "/home/kim", "chain": ["/bin/sh"]},
                            "action": {"kind": "itemGet", "item": "Login", "fields": ["password"],
                                       "vault": null, "reveal": true},
                            "requestId": "ee", "expires": 1800000300}},
               {"id": 8, "reason": "approveChange", "receipt": "ef", "message": "01"}],
      "confirm": {"receipt": "aa", "message": "bb"},
      "notice": "Hello",
      "approvalKey": true,
      "progress": {"work": "adding", "attempt": 3, "now": 1,
                   "steps": [{"name": "sending", "to": "Phone", "state": "now", "retrying": false,
                              "count": {"done": 1, "of": 2, "unit": "parts"}, "waitingFor": []}]},
      "local": {"receipt": "00112233445566778899aabbccddeeff", "program": "/usr/bin/agent", "folder": "/home/kim",
                "read": {"item": "Bank", "fields": ["pin"], "vault": "Private", "reveal": false},
                "launched": 4294967295, "bound": false, "settled": false, "decline": "beef"},
      "arming": {"key": null, "sealedTo": "aa", "open": true, "whole": false, "disarming": false}
    })");
}

// For documents that must decode. A refusal is recorded as a failure with the decoder's own words,
// and the empty view comes back so that the caller has something to go on with. It uses EXPECT
// because gtest's ASSERT macros work only in functions that return void.
GroupView decoded(const json& document) {
    // dump() throws on a text that isn't valid UTF-8, so documents with bad bytes can't go through
    // here; they are written out as literals further down.
    auto view = GroupView::decode(document.dump());
    EXPECT_TRUE(view.has_value()) << (view ? "" : view.error().to_string());
    return view.value_or(GroupView::empty());
}

TEST(GroupViewDecode, TheFullDocumentReadsEveryMember) {
    const GroupView v = decoded(full());
    // decoded() returns the empty view after a failure, so these optionals are checked before the
    // lines below look inside them.
    ASSERT_TRUE(v.screen && v.stage && v.confirm && v.progress && v.local && v.arming);
    // The second row is compared because its removedAt is filled in; the first row has null there.
    EXPECT_EQ(v.screen->devices[1],
              (Row{"03bb", "Phone", DeviceKind::Approver, false, Status::WaitingToLeave, false, 1800000000}));
    // The kind "changeStopped" picks the type, and the other members fill it. Comparing against a
    // whole Waiting checks both at once, including that an empty "kept" is an empty list.
    EXPECT_EQ(v.screen->waiting, Waiting(waiting::ChangeStopped{"Laptop", {}}));
    EXPECT_EQ(v.screen->approve->retired, std::vector<std::string>{"03bb"});
    // Two tags, one inside the other: the stage's kind gives Ended, the end's kind gives Refused.
    // The refusal itself stays the text that was sent and isn't matched against known names.
    EXPECT_EQ(*v.stage, Stage(stage::Ended{end::Refused{"tooFewOnline"}}));
    // Caller, action, requestId and expires, in that order. The action's null vault becomes
    // nullopt, while its reveal, which was written, holds true.
    EXPECT_EQ(v.asks[0].request,
              (AskRequest{{"/usr/bin/agent", "/home/kim", {"/bin/sh"}},
                          AskRequest::ItemGet{"Login", {"password"}, std::nullopt, true},
                          "ee",
                          1800000300}));
    // An ask without a request is complete: the missing member gives nullopt, not an error.
    EXPECT_EQ(v.asks[1].request, std::nullopt);
    EXPECT_EQ(v.notice, "Hello");
    EXPECT_TRUE(v.approval_key);
    EXPECT_EQ(v.progress->steps[0].to, "Phone");
    // The leading nullopt is a member this read doesn't have. A local read may lack any of its
    // members, as the "local read empty" case below shows. The false at the end was written in the
    // document and differs from no reveal at all, which the equality test relies on.
    EXPECT_EQ(v.local->read, (LocalReadView::Read{std::nullopt, "Bank", "Private", std::vector<std::string>{"pin"},
                                                  false}));
    // 2^32-1, the largest launched that is taken. A signed 32-bit field couldn't hold it, and one
    // more is refused below.
    EXPECT_EQ(v.local->launched, 4294967295u);
    EXPECT_EQ(v.arming, (Arming{std::nullopt, "aa", true, false, false}));

    // A setup end of a kind the app doesn't know is a failure, not a refusal
    // of the whole view.
    json exploded = full();
    // The refusal is left in on purpose: beside a kind that isn't known it is not read, and the
    // end is a Failed with no reason.
    exploded["stage"]["end"] = {{"kind", "exploded"}, {"refusal", "tooFewOnline"}};
    EXPECT_EQ(decoded(exploded).stage, Stage(stage::Ended{end::Failed{}}));
    // Only the kind changes here, so a stray refusal is still in the document; a cancelled end
    // ignores it.
    exploded["stage"]["end"]["kind"] = "cancelled";
    EXPECT_EQ(decoded(exploded).stage, Stage(stage::Ended{end::Cancelled{}}));
    // A failed end says why.
    exploded["stage"]["end"] = {{"kind", "failed"}, {"reason", "the other device stopped answering"}};
    // The reason is kept word for word, unlike the Failed above, which has none.
    EXPECT_EQ(decoded(exploded).stage,
              Stage(stage::Ended{end::Failed{"the other device stopped answering"}}));
}

// One change to the full document, and what decoding it gives.
struct Change {
    // Printed when a case goes wrong, since the cases share one loop.
    const char* what;
    // Changes the document in place; the loop hands it a copy of its own.
    std::function<void(json&)> apply;
    // Empty when the document still decodes.
    std::string failure = {};
};

// An error is the path to the member, a colon and the reason. Names are joined with dots and list
// places count from 0, so dropping the name of the first device gives "screen.devices[0].name:
// missing". Each failing case puts a single fault in the document, so the expected text doesn't
// depend on the order in which decode reads members.
TEST(GroupViewDecode, OneChangeAtATime) {
    // A case without a third entry must still decode. The number cases fix the ranges: launched
    // stops at 2^32-1, an ask's id goes up to 2^64-1, and threshold is a signed 64-bit number, so
    // -3 is taken and 2^63 is out of range. A null counts as absent: fine for an optional member
    // such as warning, "missing" for a required one such as asks.
    const Change changes[] = {
        // Required members, and null standing for absent.
        {"no asks", [](json& d) { d.erase("asks"); }, "asks: missing"},
        {"asks null", [](json& d) { d["asks"] = nullptr; }, "asks: missing"},
        {"no approvalKey", [](json& d) { d.erase("approvalKey"); }, "approvalKey: missing"},
        {"no row name", [](json& d) { d["screen"]["devices"][0].erase("name"); }, "screen.devices[0].name: missing"},
        {"no threshold", [](json& d) { d["screen"].erase("threshold"); }, "screen.threshold: missing"},
        {"no ask message", [](json& d) { d["asks"][1].erase("message"); }, "asks[1].message: missing"},
        {"no local bound", [](json& d) { d["local"].erase("bound"); }, "local.bound: missing"},
        {"no arming whole", [](json& d) { d["arming"].erase("whole"); }, "arming.whole: missing"},
        {"no step waitingFor", [](json& d) { d["progress"]["steps"][0].erase("waitingFor"); },
         "progress.steps[0].waitingFor: missing"},
        {"warning null", [](json& d) { d["screen"]["warning"] = nullptr; }},
        {"removedAt missing", [](json& d) { d["screen"]["devices"][1].erase("removedAt"); }},
        {"local read empty", [](json& d) { d["local"]["read"] = json::object(); }},
        {"decline null", [](json& d) { d["local"]["decline"] = nullptr; }},
        // Unknown texts fail, but for a setup end's kind.
        {"row status gone", [](json& d) { d["screen"]["devices"][0]["status"] = "gone"; },
         "screen.devices[0].status: unknown text \"gone\""},
        {"device kind phone", [](json& d) { d["screen"]["approve"]["deviceKind"] = "phone"; },
         "screen.approve.deviceKind: unknown text \"phone\""},
        {"waiting kind", [](json& d) { d["screen"]["waiting"]["kind"] = "ChangeStopped"; },
         "screen.waiting.kind: unknown text \"ChangeStopped\""},
        {"stage kind", [](json& d) { d["stage"]["kind"] = "done"; }, "stage.kind: unknown text \"done\""},
        {"stage without kind", [](json& d) { d["stage"].erase("kind"); }, "stage.kind: missing"},
        {"end exploded", [](json& d) { d["stage"]["end"] = {{"kind", "exploded"}}; }},
        {"refused without refusal", [](json& d) { d["stage"]["end"].erase("refusal"); },
         "stage.end.refusal: missing"},
        {"work", [](json& d) { d["progress"]["work"] = "resting"; }, "progress.work: unknown text \"resting\""},
        {"step name", [](json& d) { d["progress"]["steps"][0]["name"] = "waiting"; },
         "progress.steps[0].name: unknown text \"waiting\""},
        {"step state", [](json& d) { d["progress"]["steps"][0]["state"] = "later"; },
         "progress.steps[0].state: unknown text \"later\""},
        {"unit", [](json& d) { d["progress"]["steps"][0]["count"]["unit"] = "bytes"; },
         "progress.steps[0].count.unit: unknown text \"bytes\""},
        // Tagged members' own members.
        {"showing without link", [](json& d) { d["stage"] = {{"kind", "showing"}}; }, "stage.link: missing"},
        {"showing", [](json& d) { d["stage"] = {{"kind", "showing"}, {"link", "brevant://pair?room=00"}}; }},
        {"waiting long", [](json& d) { d["stage"] = {{"kind", "waiting"}, {"long", true}}; }},
        {"waiting without long", [](json& d) { d["stage"] = {{"kind", "waiting"}}; }, "stage.long: missing"},
        {"emoji not a list", [](json& d) { d["stage"] = {{"kind", "emoji"}, {"emoji", "🐙"}}; },
         "stage.emoji: not a list"},
        {"newcomer away", [](json& d) {
             // {1} makes the list [1], not the number 1, so the error names the element away[0]
             // and not away itself.
             d["stage"] = {{"kind", "newcomer"}, {"deviceKind", "approver"}, {"name", "P"}, {"away", {1}}};
         },
         "stage.away[0]: not a text"},
        {"finishingChange without openOn", [](json& d) { d["screen"]["waiting"] = {{"kind", "finishingChange"}}; },
         "screen.waiting.openOn: missing"},
        {"changeStopped without kept", [](json& d) { d["screen"]["waiting"].erase("kept"); },
         "screen.waiting.kept: missing"},
        // An ask's request: every member required once it is there.
        {"request null", [](json& d) { d["asks"][0]["request"] = nullptr; }},
        {"request action unknown", [](json& d) { d["asks"][0]["request"]["action"]["kind"] = "write"; },
         "asks[0].request.action.kind: unknown text \"write\""},
        {"request read", [](json& d) {
             // This replaces the whole action, so item, fields, vault and reveal go with it; a
             // read needs only its reference, and the next case takes that away too.
             d["asks"][0]["request"]["action"] = {{"kind", "read"}, {"reference", "op://a/b/c"}};
         }},
        {"request read without reference", [](json& d) { d["asks"][0]["request"]["action"] = {{"kind", "read"}}; },
         "asks[0].request.action.reference: missing"},
        {"request without caller", [](json& d) { d["asks"][0]["request"].erase("caller"); },
         "asks[0].request.caller: missing"},
        {"request chain", [](json& d) { d["asks"][0]["request"]["caller"].erase("chain"); },
         "asks[0].request.caller.chain: missing"},
        {"request without fields", [](json& d) { d["asks"][0]["request"]["action"].erase("fields"); },
         "asks[0].request.action.fields: missing"},
        {"request without requestId", [](json& d) { d["asks"][0]["request"].erase("requestId"); },
         "asks[0].request.requestId: missing"},
        {"request expires", [](json& d) { d["asks"][0]["request"]["expires"] = -1; },
         "asks[0].request.expires: out of range"},
        {"reveal as text", [](json& d) { d["asks"][0]["request"]["action"]["reveal"] = "yes"; },
         "asks[0].request.action.reveal: not a boolean"},
        {"reveal absent", [](json& d) { d["asks"][0]["request"]["action"].erase("reveal"); }},
        {"local reveal as number", [](json& d) { d["local"]["read"]["reveal"] = 1; },
         "local.read.reveal: not a boolean"},
        // Numbers: integers, written as integers, in range.
        {"launched 2^32", [](json& d) { d["local"]["launched"] = 4294967296; }, "local.launched: out of range"},
        {"ask id -1", [](json& d) { d["asks"][0]["id"] = -1; }, "asks[0].id: out of range"},
        {"ask id 2^64-1", [](json& d) { d["asks"][0]["id"] = 18446744073709551615u; }},
        {"threshold 1.5", [](json& d) { d["screen"]["threshold"] = 1.5; }, "screen.threshold: not an integer"},
        {"threshold 2^63", [](json& d) { d["screen"]["threshold"] = 9223372036854775808u; },
         "screen.threshold: out of range"},
        {"threshold -3", [](json& d) { d["screen"]["threshold"] = -3; }},
        {"attempt text", [](json& d) { d["progress"]["attempt"] = "3"; }, "progress.attempt: not an integer"},
        {"now negative", [](json& d) { d["progress"]["now"] = -1; }},
        {"count done -1", [](json& d) { d["progress"]["steps"][0]["count"]["done"] = -1; },
         "progress.steps[0].count.done: out of range"},
        {"bool as number", [](json& d) { d["approvalKey"] = 0; }, "approvalKey: not a boolean"},
        {"notice as number", [](json& d) { d["notice"] = 5; }, "notice: not a text"},
        {"screen a list", [](json& d) { d["screen"] = json::array(); }, "screen: not an object"},
        {"local a list", [](json& d) { d["local"] = json::array({d["local"]}); }, "local: not an object"},
    };
    for (const auto& c : changes) {
        // Built afresh for each case, so that one change can't carry over into the next.
        json d = full();
        c.apply(d);
        const auto view = GroupView::decode(d.dump());
        if (c.failure.empty()) {
            EXPECT_TRUE(view.has_value()) << c.what << ": " << (view ? "" : view.error().to_string());
        } else {
            // EXPECT and not ASSERT, so one wrong case doesn't hide those after it.
            EXPECT_FALSE(view.has_value()) << c.what;
            // There is an error to read only if decoding was refused.
            if (!view) {
                EXPECT_EQ(view.error().to_string(), c.failure) << c.what;
            }
        }
    }
}

TEST(GroupViewDecode, NumbersAsWrittenInTheText) {
    // The same member written as text, so that the JSON library's own
    // rendering of numbers plays no part.
    const std::string before = R"({"asks":[],"approvalKey":false,"local":{"receipt":"","program":"","folder":"",)"
                               R"("read":{},"bound":false,"settled":false,"launched":)";
    // What counts is how the number is written. 1e2 and 1.0 are whole in value but are refused for
    // their exponent and fraction, while -0 is taken. 4294967296 is 2^32, one too many, and
    // 18446744073709551616 is 2^64, which must be refused and not wrap round to 0. 0x10 and 01
    // aren't JSON at all, and null is a missing member, which launched may not be.
    const struct {
        const char* launched;
        bool decodes;
    } cases[] = {{"0", true},          {"-0", true},     {"4294967295", true}, {"4294967296", false},
                 {"1e2", false},       {"1.0", false},   {"1E0", false},       {"-1", false},
                 {"18446744073709551616", false},        {"0x10", false},      {"01", false},
                 {"\"3\"", false},     {"true", false},  {"null", false}};
    for (const auto& c : cases) {
        // The text before stops right after "launched":, with two objects open. The case supplies
        // the value and the two braces close local and the document, so launched has to stay the
        // last member.
        const auto view = GroupView::decode(before + c.launched + "}}");
        EXPECT_EQ(view.has_value(), c.decodes) << c.launched;
    }
    // The same trick for a signed member: threshold comes last in the screen, and the closing
    // braces follow the number.
    const auto threshold = [](const char* t) {
        return GroupView::decode(
            std::string(R"({"asks":[],"approvalKey":false,"screen":{"devices":[],"leaving":[],"total":0,"threshold":)") +
            t + "}}");
    };
    EXPECT_FALSE(threshold("1e2"));
    EXPECT_FALSE(threshold("2.0"));
    // The lowest signed 64-bit number. Its digits without the sign are one more than the highest,
    // so reading the digits first and negating afterwards would overflow.
    EXPECT_EQ(threshold("-9223372036854775808")->screen->threshold, INT64_MIN);
    // One lower is refused, and doesn't wrap round to a large positive threshold.
    EXPECT_FALSE(threshold("-9223372036854775809"));
}

TEST(GroupViewDecode, TheSmallestDocumentIsTheEmptyView) {
    // Only the two required members. The next check writes the other members as null and must give
    // the same view, so null and absent can't be told apart.
    EXPECT_EQ(decoded(json::parse(R"({"asks":[],"approvalKey":false})")), GroupView::empty());
    EXPECT_EQ(decoded(json::parse(R"({"approvalKey":false,"asks":[],"screen":null,"stage":null,"confirm":null,
                                     "notice":null,"progress":null,"local":null,"arming":null})")),
              GroupView::empty());
    EXPECT_NE(decoded(json::parse(R"({"asks":[],"approvalKey":true})")), GroupView::empty());
    // An empty text is still a text: notice holds "" here, where the empty view has no notice.
    EXPECT_NE(decoded(json::parse(R"({"asks":[],"approvalKey":false,"notice":""})")), GroupView::empty());

    // These go wrong for the document as a whole, so the errors carry no path unless a required
    // member is missing. "[]" and "null" are good JSON but no object. A second document, a
    // trailing comma, a comment and single quotes are refused as not JSON. The last four break the
    // text itself: a cut-off sequence, a surrogate as bytes, a lone surrogate as an escape, and a
    // byte UTF-8 never uses.
    const struct {
        const char* text;
        const char* failure;
    } refused[] = {
        {"", "not JSON in UTF-8"},
        {"[]", "not an object"},
        {"null", "not an object"},
        {R"({"asks":[]})", "approvalKey: missing"},
        {R"({"approvalKey":false})", "asks: missing"},
        {R"({"asks":[],"approvalKey":false} {})", "not JSON in UTF-8"},
        {R"({"asks":[],"approvalKey":false,})", "not JSON in UTF-8"},
        {R"({"asks":[],/* a comment */"approvalKey":false})", "not JSON in UTF-8"},
        {R"({'asks':[],"approvalKey":false})", "not JSON in UTF-8"},
        {"{\"asks\":[],\"approvalKey\":false,\"notice\":\"\xC3\x28\"}", "not JSON in UTF-8"},
        {"{\"asks\":[],\"approvalKey\":false,\"notice\":\"\xED\xA0\x80\"}", "not JSON in UTF-8"},
        {"{\"asks\":[],\"approvalKey\":false,\"notice\":\"\\ud800\"}", "not JSON in UTF-8"},
        {"{\"asks\":[],\"approvalKey\":false,\"notice\":\"\xFF\"}", "not JSON in UTF-8"},
    };
    for (const auto& r : refused) {
        const auto view = GroupView::decode(std::string_view(r.text));
        EXPECT_FALSE(view.has_value()) << r.text;
        if (!view) {
            EXPECT_EQ(view.error().to_string(), r.failure) << r.text;
        }
    }
    // Text is taken as it comes, escapes and all.
    const auto view = GroupView::decode(std::string_view(
        "{\"asks\":[],\"approvalKey\":false,\"notice\":\"caf\\u00e9 \xF0\x9F\x90\x99 \\u0000.\"}"));
    ASSERT_TRUE(view.has_value());
    // The length is given because the text holds a zero byte, where a plain C string would end. It
    // counts 3 for "caf", 2 for the é, 1 blank, 4 for the octopus, 1 blank, 1 for the zero byte
    // and 1 for the full stop: 13. The é came as an escape and the octopus as raw bytes, and both
    // end up as UTF-8.
    EXPECT_EQ(view->notice, std::string("caf\xC3\xA9 \xF0\x9F\x90\x99 \0.", 13));
}

// Adds a member no view has to every object of a document.
void add_future_members(json& value) {
    if (value.is_object()) {
        // The members already there are walked before the new one is added. The other way round,
        // the walk would enter the new member, add another inside it, and never end.
        for (auto& [key, member] : value.items()) add_future_members(member);
        // A mix of types, with a fraction and a null, so that a decoder which tried to read it as
        // something it knows would likely stumble.
        value["futureMember"] = {{"kind", "unknown"}, {"list", {1, 2.5, "x", nullptr}}};
    } else if (value.is_array()) {
        // A list gets no element of its own, since that would be read as one of its entries; only
        // objects inside it grow. Other values stay as they are. A null must: indexing it by name
        // would turn it into an object, and an absent member would become a present one.
        for (auto& element : value) add_future_members(element);
    }
}

TEST(GroupViewDecode, FutureMembersAreIgnoredAtEveryLevel) {
    json d = full();
    add_future_members(d);
    // These two make sure the walk got through lists and nested objects. Without them, the
    // comparison below would also pass if nothing had been added.
    EXPECT_EQ(d["screen"]["devices"][0]["futureMember"]["kind"], "unknown");
    EXPECT_EQ(d["asks"][0]["request"]["action"]["futureMember"]["kind"], "unknown");
    EXPECT_EQ(decoded(d), decoded(full()));
}

TEST(GroupViewEquality, EveryMemberAndTheOrderOfLists) {
    const GroupView base = decoded(full());
    // Two views decoded separately, so they are equal by their contents and not by being the same
    // object.
    EXPECT_EQ(base, decoded(full()));

    // Each entry changes one thing, so a member left out of the comparison shows up as a
    // difference that isn't seen. The swaps change nothing but order. Every result must still
    // decode: a refused one would come back as the empty view, which also differs from base, but
    // decoded() has then already recorded a failure.
    const std::function<void(json&)> differences[] = {
        [](json& d) { std::swap(d["asks"][0], d["asks"][1]); },
        [](json& d) { std::swap(d["screen"]["devices"][0], d["screen"]["devices"][1]); },
        [](json& d) { d["screen"]["devices"][1]["removedAt"] = nullptr; },
        [](json& d) { d["screen"]["devices"][1]["removedAt"] = 1800000001; },
        [](json& d) { d["screen"]["warning"] = nullptr; },
        [](json& d) { d["screen"]["waiting"]["kept"] = {"x"}; },
        [](json& d) { d["screen"]["approve"]["membersAfter"] = 3; },
        [](json& d) { d["stage"]["end"] = {{"kind", "failed"}}; },
        [](json& d) { d["stage"]["end"]["refusal"] = "needsApprover"; },
        [](json& d) { d["asks"][0]["request"]["action"]["reveal"] = false; },
        [](json& d) { d["asks"][0]["request"]["action"].erase("reveal"); },
        [](json& d) { d["asks"][0]["request"]["action"]["vault"] = "Private"; },
        [](json& d) { d["asks"][0]["request"]["caller"]["chain"] = json::array(); },
        [](json& d) { d["asks"][0]["request"]["expires"] = 1; },
        [](json& d) { d["asks"][0].erase("request"); },
        [](json& d) { d["asks"][1]["message"] = "02"; },
        [](json& d) { d["confirm"]["receipt"] = "ab"; },
        [](json& d) { d["notice"] = nullptr; },
        [](json& d) { d["progress"]["steps"][0]["count"] = nullptr; },
        [](json& d) { d["progress"]["steps"][0]["to"] = nullptr; },
        [](json& d) { d["progress"]["steps"][0]["waitingFor"] = {"Phone"}; },
        [](json& d) { d["progress"]["now"] = 0; },
        [](json& d) { d["local"]["read"]["reveal"] = nullptr; },
        [](json& d) { d["local"]["read"]["fields"] = json::array(); },
        [](json& d) { d["local"]["decline"] = ""; },
        [](json& d) { d["arming"]["key"] = "aa"; },
        [](json& d) { d["arming"] = nullptr; },
    };
    for (std::size_t i = 0; i < std::size(differences); ++i) {
        json d = full();
        differences[i](d);
        const GroupView other = decoded(d);
        // The changes have no names, so the message gives the place in the list above, counted
        // from 0.
        EXPECT_NE(other, base) << "difference " << i;
    }
    // The screen on its own compares the same way.
    json d = full();
    d["screen"]["devices"][0]["online"] = false;
    EXPECT_NE(*decoded(d).screen, *base.screen);
    // Starts over, to undo the change to online; what follows changes only something outside the
    // screen, and the screens must stay equal.
    d = full();
    d["stage"] = nullptr;
    EXPECT_EQ(*decoded(d).screen, *base.screen);
}

// Two conditions must hold together: no screen, and a stage that belongs to a pairing. So each
// stage is tried twice, first without a screen and then with one.
TEST(GroupViewPairing, OnlyWithoutAScreenAndOnlyForTheStagesOfAPairing) {
    const struct {
        // Only the members its kind requires, such as link for showing or long for waiting, so
        // that the stage decodes.
        json stage;
        bool pairing;
    } cases[] = {
        {{{"kind", "showing"}, {"link", "brevant://pair?room=00"}}, true},
        {{{"kind", "emoji"}, {"emoji", {"🐙"}}}, true},
        {{{"kind", "waiting"}, {"long", false}}, true},
        {{{"kind", "connecting"}}, true},
        {{{"kind", "working"}}, true},
        {{{"kind", "unlock"}}, true},
        {{{"kind", "newcomer"}, {"deviceKind", "approver"}, {"name", "P"}, {"away", json::array()}}, false},
        {{{"kind", "ended"}, {"end", {{"kind", "cancelled"}}}}, false},
        {{{"kind", "adding"}}, false},
        {{{"kind", "added"}}, false},
        {{{"kind", "paired"}}, false},
        {{{"kind", "joined"}}, false},
    };
    const json screen = full()["screen"];
    for (const auto& c : cases) {
        // asks and approvalKey are there because no document decodes without them.
        json d = {{"asks", json::array()}, {"approvalKey", false}, {"stage", c.stage}};
        EXPECT_EQ(decoded(d).is_pairing(), c.pairing) << c.stage.dump();
        d["screen"] = screen;
        // With a screen the answer is no, even for the stages that gave yes a moment ago.
        EXPECT_FALSE(decoded(d).is_pairing()) << c.stage.dump();
        // wire_name leads back from the decoded stage to its kind, so a stage read as the wrong
        // type is caught even where is_pairing() happens to agree.
        EXPECT_EQ(wire_name(*decoded(d).stage), c.stage["kind"].get<std::string>());
    }
    // Having no screen isn't enough: without a stage there is no pairing either.
    EXPECT_FALSE(GroupView::empty().is_pairing());
}

}  // namespace
}  // namespace brevant_app::view
