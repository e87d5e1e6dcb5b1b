/*
 * Checks which page the group window picks for what the helper says, how its texts read and which
 * events its buttons send back. A test typically takes the view from group(), alters it, passes it
 * to show() and then asks the panel for its page, foot, rows or notice. For buttons the order
 * matters: show the view, call mark(), press, then read the frames with heard() or heard_one(),
 * since these count what was sent after the last mark. page_as() stores the page it fetched in the
 * fixture, so after another show() it has to be called again to see the new page.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "group_window_fixture.hpp"
#include "relvo_core/host/panel_messages.hpp"

namespace brevant_app::pages::group_window::test {
namespace {

namespace host = relvo_core::host;
namespace event = relvo_core::host::event;
using theme::TagKind;




// An ask to approve a request, with the details ask_of() leaves empty; without them the page
// choice passes the request over. `expires` is in seconds since the epoch, while the fixture's
// `wall` is in milliseconds.
view::Ask request_ask(std::uint64_t id, std::uint64_t expires) {
    auto ask = ask_of(id, "approveRequest");
    ask.request = view::AskRequest{{"/usr/bin/agent", "/home/pat", {}},
                                   view::AskRequest::Read{"op://Private/Login/password"},
                                   "r",
                                   expires};
    return ask;
}

// A group of this Mac, Pat's phone (online) and Old iPhone (not online),
// two of three.
GroupView group() {
    GroupView v = with_screen({named('1', "kim-mac", view::Status::UpToDate, true),
                               named('2', "Pat's phone"),
                               named('3', "Old iPhone", view::Status::NotOnline)});
    // Threshold and total are set by hand and don't follow the device list: a test that adds a
    // device row still has a total of 3 unless it changes that too.
    v.screen->threshold = 2;
    v.screen->total = 3;
    v.approval_key = true;
    return v;
}

// A change that adds the iPad and retires the devices whose keys are in `retired`. `after` isn't
// worked out here, so the caller must keep it in step: from group()'s three devices, adding one
// and retiring none gives 4, and retiring one gives 3.
view::Approval approval(std::vector<std::string> retired, std::int64_t after) {
    return view::Approval{view::DeviceKind::Approver, "Pat's iPad", key_hex('9'), std::move(retired), 2, 3,
                          after};
}

// A page's title as a person reads it: the isolates around names left out.
std::string title_of(const Page& page) {
    const auto read = [](const text::Shown& said) {
        std::string out(said.utf8());
        // Works on UTF-8 bytes: each mark is three bytes long, so the whole mark is erased at each
        // find, and the search runs again until none is left.
        for (const std::string mark : {"\u2066", "\u2069"})
            for (std::size_t at; (at = out.find(mark)) != std::string::npos;) out.erase(at, mark.size());
        return out;
    };
    return std::visit(
        [&](const auto& p) -> std::string {
            using T = std::decay_t<decltype(p)>;
            // The kinds of page keep their titles differently: a field here, static constants for
            // the devices and request pages, and title() for the rest. A new page kind falls to
            // the last branch and must have a title() with utf8() text, or this won't compile.
            if constexpr (std::is_same_v<T, InfoPage>)
                return p.title;
            else if constexpr (std::is_same_v<T, DevicesPage*>)
                return std::string(DevicesPage::title);
            else if constexpr (std::is_same_v<T, ApproveRequest>)
                return std::string(ApproveRequest::title);
            else
                return read(p.title());
        },
        page);
}

// ---- the page choice ----

TEST_F(GroupWindowTest, PageChoice) {
    // In seconds; the clock below is in milliseconds and starts ten seconds before it
    // (1'699'999'990 against 1'700'000'000), so the requests in the table are still live.
    const std::uint64_t expires = 1'700'000'000;
    wall = std::chrono::milliseconds(1'699'999'990'000);
    struct Case {
        std::string name;
        std::function<void()> set;
        std::string title;
    };
    const auto adding = [](GroupView v) {
        v.stage = view::stage::Adding{};
        return v;
    };
    // With `with_ask` false the screen tells of a change but no ask goes with it, so there is
    // nothing to answer and the approval page must not show.
    const auto approving = [](GroupView v, bool with_ask) {
        v.screen->approve = approval({}, 4);
        if (with_ask) v.asks.push_back(ask_of(1, "approveChange"));
        return v;
    };
    // The table fixes the order of precedence by setting several states at once and expecting the
    // strongest: a fork, then a change to approve, then a live request, then the adding stage,
    // then a helper that can't be reached. Moving one of these checks in the page choice should
    // fail a row here.
    const Case cases[] = {
        {"not our helper",
         [&] { model->heard({helper::PanelConnection::Heard::NotOurHelper{}}, model->connection_number()); },
         "This Mac's helper isn't the one Brevant installed."},
        {"no view", [&] { model->apply(std::nullopt, model->connection_number()); },
         "Can't reach Brevant's helper."},
        {"no screen", [&] { show(GroupView{}); }, "This Mac isn't in a group."},
        {"forked before all",
         [&] {
             auto v = adding(approving(group(), true));
             v.screen->waiting = view::waiting::Forked{};
             show(v);
         },
         "Your group split in two."},
        {"change approval before a request and adding",
         [&] {
             auto v = adding(approving(group(), true));
             v.asks.push_back(request_ask(2, expires));
             show(v);
         },
         "Add “Pat's iPad” to your group?"},
        {"request approval before adding",
         [&] {
             auto v = adding(group());
             v.asks.push_back(request_ask(2, expires));
             show(v);
         },
         std::string(ApproveRequest::title)},
        {"a request without its details is never shown",
         [&] {
             auto v = adding(group());
             v.asks.push_back(ask_of(2, "approveRequest"));
             show(v);
         },
         "Adding your new device."},
        {"approval without its ask",
         [&] { show(adding(approving(group(), false))); }, "Adding your new device."},
        {"cancelled end is no stage",
         [&] {
             // An end by cancelling gets no result page: the person lands on the devices page,
             // unlike a failed end, which ResultPagesClearTheProblemAndClose shows has a page to
             // close.
             auto v = group();
             v.stage = view::stage::Ended{view::end::Cancelled{}};
             show(v);
         },
         "Your devices"},
        {"emoji",
         [&] {
             auto v = group();
             v.stage = view::stage::Emoji{{"🐶"}};
             show(v);
         },
         "Check these match your new device."},
        {"adding before can't reach",
         [&] {
             auto v = adding(group());
             v.screen->waiting = view::waiting::CantReach{};
             show(v);
         },
         "Adding your new device."},
        {"updating", [&] {
             auto v = group();
             v.screen->waiting = view::waiting::Updating{};
             show(v);
         },
         "Updating this Mac."},
        {"newcomer", [&] {
             auto v = group();
             v.stage = view::stage::Newcomer{view::DeviceKind::Approver, "Pat's iPad", {key_hex('3')}};
             show(v);
         },
         "Add “Pat's iPad”."},
    };
    for (const auto& c : cases) {
        // The model is shared by the whole table, so each case starts again from the plain group;
        // otherwise a stage or ask from the row before would decide the page.
        show(group());
        c.set();
        EXPECT_EQ(title_of(panel->page()), c.title) << c.name;
    }

    // At its expiry the request gives way to the adding page.
    auto v = adding(group());
    v.asks.push_back(request_ask(2, expires));
    show(v);
    // Only the clock moves; no new view is shown. The page is chosen from the time at which it is
    // asked for, and the exact second of expiry already counts as expired.
    wall = std::chrono::milliseconds(expires * 1000);
    EXPECT_EQ(title_of(panel->page()), "Adding your new device.");
}

// Two asks with the same reason, ids 5 and 6, are put in the view, and declining must name 5, the
// first in the list. The requests expire 1000 seconds after the fixture's starting clock, so
// expiry plays no part.
TEST_F(GroupWindowTest, TheFirstAskOfAReasonIsTheOneAnswered) {
    for (const auto* reason : {"approveChange", "approveRequest"}) {
        auto v = group();
        if (std::string_view(reason) == "approveChange") {
            v.screen->approve = approval({}, 4);
            v.asks = {ask_of(5, reason), ask_of(6, reason)};
        } else {
            v.asks = {request_ask(5, 1'700'000'000), request_ask(6, 1'700'000'000)};
        }
        show(v);
        mark();
        auto page = panel->page();
        std::visit(
            [](const auto& p) {
                // The visitor calls decline() on whichever page has one. A page without it
                // compiles too and sends nothing, so a wrong page choice shows up as a wrong count
                // of events below.
                if constexpr (requires { p.decline(); }) p.decline();
            },
            page);
        const auto events = heard();
        ASSERT_EQ(events.size(), 1u) << reason;
        ASSERT_TRUE(events[0]) << reason;
        EXPECT_EQ(std::get<event::Decline>(*events[0]).reference.ask, 5u) << reason;
    }
}

// Until the helper's view carries a confirm there is nothing to sign, so the page can only offer
// the answer that they differ. Once it is there, the Touch ID button appears.
TEST_F(GroupWindowTest, EmojiWithoutAConfirmOffersOnlyOneIsDifferent) {
    auto v = group();
    v.stage = view::stage::Emoji{{"🐶", "🐱"}};
    show(v);
    auto& page = page_as<InfoPage>();
    ASSERT_TRUE(page.leading);
    EXPECT_EQ(page.leading->title, "One is different");
    EXPECT_FALSE(page.touch_id);
    EXPECT_FALSE(page.primary);

    v.confirm = view::Confirm{crypto::to_hex(view::test::reference(3).to_bytes()), "00"};
    show(v);
    ASSERT_TRUE(page_as<InfoPage>().touch_id);
    EXPECT_EQ(page_as<InfoPage>().touch_id->label(), "They match");
}

// ---- texts ----

TEST_F(GroupWindowTest, Foot) {
    // The wording follows threshold and total, not the rows: the first case says "Both" though
    // group() still lists three devices. Equal numbers give "Both" for two and "All 3" for three;
    // a lower threshold gives "Any 2 of your 3".
    const std::tuple<int, int, std::string> cases[] = {
        {2, 2, "Both devices approve each request and each change to your group."},
        {3, 3, "All 3 of your devices approve each request and each change to your group."},
        {2, 3, "Any 2 of your 3 devices approve each request and each change to your group."},
    };
    for (const auto& [t, n, foot] : cases) {
        auto v = group();
        v.screen->threshold = t;
        v.screen->total = n;
        show(v);
        EXPECT_EQ(panel->foot(), foot);
    }
    show(GroupView{});
    EXPECT_EQ(panel->foot(), "");
}

TEST_F(GroupWindowTest, SidebarRowsAndDeviceNames) {
    auto v = group();
    // A leaving device gets no sidebar row, so the count stays at three, but its key can still be
    // turned into its name.
    v.screen->leaving = {named('4', "Old Mac", view::Status::Leaving)};
    show(v);
    const auto rows = panel->rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].name, "This Mac");
    EXPECT_EQ(rows[2].tag, TagKind::NotOnline);

    // This device is called "This Mac" whatever name the view gives it (here "kim-mac"). A key
    // found nowhere in the view becomes "A device", and so does this Mac's own key once the view
    // has no screen.
    EXPECT_EQ(panel->device_name(key_hex('1')), "This Mac");
    EXPECT_EQ(panel->device_name(key_hex('4')), "Old Mac");
    EXPECT_EQ(panel->device_name(key_hex('8')), "A device");
    EXPECT_EQ(panel->keeping_names(), std::vector<std::string>{"Old iPhone"});
    // Old iPhone is the one device that isn't online, so it is named as kept until the change
    // retires its key; then no name is left.
    v.screen->approve = approval({key_hex('3')}, 3);
    show(v);
    EXPECT_TRUE(panel->keeping_names().empty());
    show(GroupView{});
    EXPECT_EQ(panel->device_name(key_hex('1')), "A device");
}

TEST_F(GroupWindowTest, WaitingTexts) {
    // These are compared byte for byte, isolates included, unlike the titles in PageChoice: each
    // name must sit between U+2066 and U+2069 inside its quotes. The empty lists matter too: with
    // no devices that stayed, the second half of the sentence goes, and with no device to finish
    // on, the text falls back to "your iPhone".
    const std::pair<view::Waiting, std::string> cases[] = {
        {view::waiting::ChangeStopped{"X", {"Y", "Z"}},
         "\u201C\u2066X\u2069\u201D didn't join, and \u201C\u2066Y\u2069\u201D, \u201C\u2066Z\u2069\u201D stayed in your group."},
        {view::waiting::ChangeStopped{"X", {}}, "\u201C\u2066X\u2069\u201D didn't join."},
        {view::waiting::FinishingChange{{}},
         "Your devices started a change and haven't finished it. Open Brevant on your iPhone to finish it."},
        {view::waiting::FinishingChange{{"iPhone", "iPad"}},
         "Your devices started a change and haven't finished it. Open Brevant on \u201C\u2066iPhone\u2069\u201D or \u201C\u2066iPad\u2069\u201D to "
         "finish it."},
    };
    for (const auto& [waiting, text] : cases) {
        auto v = group();
        v.screen->waiting = waiting;
        show(v);
        EXPECT_EQ(page_as<InfoPage>().text.utf8(), text);
    }
}

TEST_F(GroupWindowTest, RefusalTexts) {
    const std::pair<view::End, std::string> cases[] = {
        {view::end::Failed{}, "The devices lost touch, or something didn't check out. Add it again from the start."},
        {view::end::Refused{"tooFewOnline"},
         "Too few of your devices are online. Open Brevant on your iPhone, then try again."},
        {view::end::Refused{"keepARecipient"}, "Your group needs a Mac that opens your password. Keep at least one."},
        {view::end::Refused{"stillJoining"}, "Your group can't add that device. Add it again from the start."},
    };
    for (const auto& [end, text] : cases) EXPECT_EQ(PanelView::refusal_text(end), text);
}

// ---- the notice ----

TEST_F(GroupWindowTest, OkOnTheAppsProblemLeavesTheHelpersNotice) {
    // Sets up two notices at once, the helper's and the app's own problem, to show that the app's
    // comes first and that each OK clears only its own. The markup in the helper's text must come
    // through as plain characters.
    auto v = group();
    v.notice = "<b>x</b>";
    show(v);
    // A signing that fails leaves the app's problem.
    authenticator.answer_next(std::unexpected(keys::AuthError::failed("broken")));
    // Both the change and its ask are needed for the page to be ApproveChange; without either, the
    // std::get below would throw.
    v.screen->approve = approval({}, 4);
    v.asks = {ask_of(1, "approveChange")};
    show(v);
    std::get<ApproveChange>(panel->page()).approve_now();
    loop.run_posted();
    ASSERT_TRUE(model->problem());
    // Frames sent up to here are left out, so the check after the first close sees only what that
    // close sent: nothing, as the problem lives in the app.
    mark();

    auto notice = panel->notice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text, *model->problem());
    notice->close();
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(model->problem());

    // The notice has to be asked for again: with the problem gone, the helper's text takes its
    // place, and closing that one does send a Close to the helper.
    notice = panel->notice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text, "<b>x</b>");
    notice->close();
    EXPECT_TRUE(heard_one<event::Close>());
}

TEST_F(GroupWindowTest, ResultPagesClearTheProblemAndClose) {
    for (const view::Stage& stage : {view::Stage{view::stage::Added{}},
                                     view::Stage{view::stage::Ended{view::end::Failed{}}}}) {
        auto v = group();
        v.stage = stage;
        show(v);
        auto& page = page_as<InfoPage>();
        ASSERT_TRUE(page.primary);
        mark();
        page.primary->press();
        EXPECT_TRUE(heard_one<event::Close>());
    }
}

// ---- adding and the keep choice ----

TEST_F(GroupWindowTest, AddingPagesCancelAndSetThePairingIdle) {
    // Starts from Asking so that the change to Idle can be seen. The cancel button must do both:
    // set the app's pairing idle and send the helper one Cancel.
    model->set_pairing(panel::PairRequest{panel::PairRequest::Asking{}});
    auto v = group();
    v.stage = view::stage::Showing{"https://example.invalid/pair"};
    show(v);
    auto& page = page_as<InfoPage>();
    ASSERT_TRUE(page.leading);
    page.leading->press();
    EXPECT_TRUE(std::holds_alternative<panel::PairRequest::Idle>(model->pairing().value));
    EXPECT_TRUE(heard_one<event::Cancel>());
}

TEST_F(GroupWindowTest, KeepChoice) {
    auto v = group();
    // Two devices are now not online, yet the first page names only the iPad: the choice covers
    // the keys listed in the newcomer stage, not every device that is away.
    v.screen->devices.push_back(named('5', "Pat's iPad", view::Status::NotOnline));
    v.stage = view::stage::Newcomer{view::DeviceKind::Approver, "New phone", {key_hex('5')}};
    show(v);
    EXPECT_EQ(page_as<ChooseKeep>().text().utf8(), "\u201C\u2066Pat's iPad\u2069\u201D isn't online, so choose whether to keep it.");

    // The iPad's key is put before Old iPhone's, the reverse of the device list, and away[1] below
    // is Old iPhone: the page keeps the stage's order. With more than one device the text stops
    // naming them.
    v.stage = view::stage::Newcomer{view::DeviceKind::Approver, "New phone", {key_hex('5'), key_hex('3')}};
    show(v);
    auto keep = page_as<ChooseKeep>();
    EXPECT_EQ(keep.title().utf8(), "Add \u201C\u2066New phone\u2069\u201D.");
    EXPECT_EQ(keep.text().utf8(), "These devices aren't online, so choose whether to keep each one.");
    ASSERT_EQ(keep.away.size(), 2u);
    EXPECT_EQ(keep.away[1].name, "Old iPhone");

    keep.remove(key_hex('5'));
    EXPECT_EQ(keep.status(key_hex('5')), "Leaves your group in this change.");
    keep.keep(key_hex('5'));
    EXPECT_EQ(keep.status(key_hex('5')), "Not online. Keep it if you still have it.");

    model->set_pairing(panel::PairRequest{panel::PairRequest::Asking{}});
    keep.remove(key_hex('5'));
    keep.remove(key_hex('3'));
    // The keep() calls further down come after this mark, so the count of exactly three events
    // also shows that changing a choice sends nothing by itself; only the buttons do.
    mark();
    keep.next().press();
    keep.keep(key_hex('5'));
    keep.keep(key_hex('3'));
    keep.next().press();
    keep.leading().press();
    const auto events = heard();
    ASSERT_EQ(events.size(), 3u);
    ASSERT_TRUE(events[0] && events[1] && events[2]);
    // Choose carries the keys to remove, not those to keep: two after both were removed, none
    // after both were kept again.
    EXPECT_EQ(std::get<event::Choose>(*events[0]).keys.size(), 2u);
    EXPECT_TRUE(std::get<event::Choose>(*events[1]).keys.empty());
    EXPECT_TRUE(std::holds_alternative<event::Cancel>(*events[2]));
    // Cancelling here tells the helper but leaves the app's pairing at Asking, unlike the adding
    // page's cancel button, which sets it idle.
    EXPECT_TRUE(std::holds_alternative<panel::PairRequest::Asking>(model->pairing().value));
}

}  // namespace
}  // namespace brevant_app::pages::group_window::test
