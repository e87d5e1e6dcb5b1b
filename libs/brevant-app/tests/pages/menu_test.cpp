// The menu panel and the icon's watches: what the panel shows for each
// state of the helper and of this Mac's keys, what its rows do, what opens
// and closes which window, and which window opens at launch.
#include <gtest/gtest.h>

#include "brevant_app/keys/pam_authenticator.hpp"
#include "brevant_app/pages/menu/menu.hpp"
#include "menu_fixture.hpp"

namespace brevant_app::pages::menu {
namespace {

using Calls = std::vector<std::string>;
using brevant_app::pages::test::said;
using Rows = std::vector<std::pair<std::string, bool>>;

// Keeps the title and the enabled flag of each row in the order rows() gives them, so one
// comparison covers the wording, the order and which rows can be chosen. What a row does when
// pressed is left to the panel tests further down.
Rows shown_rows(const State& state) {
    Rows out;
    for (const auto& row : rows(state)) out.emplace_back(row.title, row.enabled);
    return out;
}

// The defaults are a Mac with its keys ready, no key problem, no Touch ID and nothing copied, so a
// case names only what differs from that.
State st(Status status, Arming arming = Arming::ready, std::optional<std::string> key_problem = {},
         bool strict = false, bool touch_id = false, bool copied = false) {
    return State{status, arming, std::move(key_problem), strict, touch_id, copied};
}

// Handed in as the key problem and expected back as the whole status line, so the line must pass
// the text on unchanged.
constexpr char kKeyProblemText[] =
    "Brevant couldn't make the key that keeps your Mac's part of your group safe. Quit Brevant and open it again.";

// Runs each state through the four functions that fill the panel: the tag, the status line, the
// rows and the note. The expected rows are built from the named pairs, where the flag says whether
// the row is enabled.
TEST(Menu, WhatThePanelShowsForEachState) {
    const std::pair<std::string, bool> devices_off{"Your devices…", false}, devices_on{"Your devices…", true},
        setup{"Set up…", true}, pair_again{"Pair again…", true}, touch{"Use Touch ID…", true},
        copy_off{"Copy the agent PATH line", false}, copy_on{"Copy the agent PATH line", true},
        copied{"Copied", true}, quit{"Quit Brevant", true}, strict_on{"Only fingers enrolled now: On", true},
        strict_off{"Only fingers enrolled now: Off", true};
    // The note field says whether the strict note is expected. It takes a paired Mac, strict on
    // and Touch ID present together: the cases that lack the pairing or Touch ID expect none.
    const struct Case {
        State state;
        std::string tag;
        std::string line;
        Rows rows;
        bool note;
    } cases[] = {
        {st(Status::unknown), "BUSY", "The helper is answering a request. Open this again in a moment.",
         {devices_off, setup, copy_off, quit}, false},
        {st(Status::notInstalled), "NOT SET UP", "Set up Brevant to start.", {devices_off, setup, copy_off, quit}, false},
        {st(Status::notSetUp), "NOT SET UP", "Installed. Pair your iPhone to finish.",
         {devices_off, setup, copy_off, quit}, false},
        // Touch ID is asked for while pairing, but the line still tells of
        // the pairing.
        {st(Status::pairing, Arming::needsTouchID), "PAIRING", "Pairing with your iPhone.",
         {devices_off, setup, touch, copy_off, quit}, false},
        {st(Status::paired), "PAIRED", "Your iPhone says yes or no.", {devices_on, pair_again, copy_on, quit}, false},
        {st(Status::paired, Arming::needsTouchID), "PAIRED",
         "Your Mac needs Touch ID before your iPhone can approve while you're away.",
         {devices_on, pair_again, touch, copy_on, quit}, false},
        {st(Status::paired, Arming::lostKey), "PAIRED",
         "Brevant no longer has the key to this Mac's part of your group. Pair again to get it back.",
         {devices_on, pair_again, copy_on, quit}, false},
        {st(Status::paired, Arming::noKey), "PAIRED", "Quit Brevant and open it again.",
         {devices_on, pair_again, copy_on, quit}, false},
        {st(Status::paired, Arming::noKey, kKeyProblemText), "PAIRED", kKeyProblemText,
         {devices_on, pair_again, copy_on, quit}, false},
        // The arming of a Mac that isn't paired says nothing of its own.
        {st(Status::notSetUp, Arming::lostKey), "NOT SET UP", "Installed. Pair your iPhone to finish.",
         {devices_off, setup, copy_off, quit}, false},
        {st(Status::unknown, Arming::noKey, kKeyProblemText), "BUSY",
         "The helper is answering a request. Open this again in a moment.", {devices_off, setup, copy_off, quit},
         false},
        // Touch ID: the strict row, and its note only while strict.
        {st(Status::paired, Arming::ready, {}, true, true), "PAIRED", "Your iPhone says yes or no.",
         {devices_on, pair_again, strict_on, copy_on, quit}, true},
        {st(Status::paired, Arming::ready, {}, false, true), "PAIRED", "Your iPhone says yes or no.",
         {devices_on, pair_again, strict_off, copy_on, quit}, false},
        {st(Status::pairing, Arming::ready, {}, true, true), "PAIRING", "Pairing with your iPhone.",
         {devices_off, setup, copy_off, quit}, false},
        {st(Status::paired, Arming::ready, {}, true, false), "PAIRED", "Your iPhone says yes or no.",
         {devices_on, pair_again, copy_on, quit}, false},
        {st(Status::paired, Arming::ready, {}, false, false, true), "PAIRED", "Your iPhone says yes or no.",
         {devices_on, pair_again, copied, quit}, false},
    };
    for (const auto& c : cases) {
        // The distance from the start of the array is the index of the case, which finds the
        // failing one without giving each a name.
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        EXPECT_EQ(theme::Tag{status_tag(c.state.status)}.label(), c.tag);
        // The key problem counts only for a paired Mac: with noKey the line is the problem's text,
        // or the plain advice to quit and reopen when there is none, while an unknown status keeps
        // its busy line although the same text is passed.
        EXPECT_EQ(status_line(c.state.status, c.state.arming, c.state.key_problem), c.line);
        EXPECT_EQ(shown_rows(c.state), c.rows);
        EXPECT_EQ(strict_note(c.state),
                  c.note ? std::optional<std::string>(std::string(kStrictNote)) : std::nullopt);
    }
}

TEST(Menu, TheSetupWindowOpensAtLaunchUnlessPaired) {
    // An unknown status opens the window too: only a status known to be paired keeps it shut.
    for (const auto status : {Status::notInstalled, Status::notSetUp, Status::pairing, Status::unknown})
        EXPECT_TRUE(opens_setup_at_launch(status));
    EXPECT_FALSE(opens_setup_at_launch(Status::paired));
}

// Changes one flag at a time on a single row: first hovered but disabled, then enabled, then no
// longer hovered.
TEST(MenuRowLook, OnlyAnEnabledRowRunsAndShowsTheWash) {
    int runs = 0;
    // The last two values are hovering and then enabled, so the row starts with the pointer over
    // it and can't be chosen.
    MenuRow row{"Quit Brevant", [&] { ++runs; }, true, false};
    EXPECT_EQ(row.text_colour(), theme::muted);
    EXPECT_EQ(row.wash_opacity(), 0.0);
    // press() looks at the enabled flag itself, so a disabled row doesn't run its action even when
    // called directly.
    row.press();
    EXPECT_EQ(runs, 0);
    row.enabled = true;
    EXPECT_EQ(row.text_colour(), theme::ink);
    EXPECT_EQ(row.wash_opacity(), 0.08);
    row.hovering = false;
    EXPECT_EQ(row.wash_opacity(), 0.0);
    // Running needs no hovering: the pointer has left the row, and the action still runs once.
    row.press();
    EXPECT_EQ(runs, 1);
}

// Puts a real MenuPanel on the fixture's setup model, recording windows and clipboard, so a test
// chooses a row and then reads what was recorded.
class MenuPanelTest : public test::MenuFixture {
protected:
    // Call it only after SetUp, which fills setup_model. The quit action captures the fixture and
    // counts instead of ending the process.
    MenuPanel panel() {
        return MenuPanel(*setup_model, windows, clipboard, authenticator, [this] { ++quits; });
    }
    // Computes the contents afresh at each call, so the titles are those of the panel's state at
    // that moment.
    std::vector<std::string> titles(MenuPanel& menu) {
        std::vector<std::string> out;
        for (const auto& row : menu.contents().rows) out.push_back(row.title);
        return out;
    }
    int quits = 0;
};

TEST_F(MenuPanelTest, CopyingPutsThePathLineUntilThePanelComesBack) {
    auto menu = panel();
    menu.appeared();
    loop.run_posted();
    // Taken after the posted work of the first showing has run, so the check below counts only the
    // queries that the second showing makes.
    const int queries = status_queries;
    menu.choose(RowKind::copy);
    ASSERT_EQ(clipboard.puts, std::vector<std::string>{"export PATH=/usr/local/libexec/relvo/bin:$PATH"});
    // The 46 characters are the line alone: a trailing newline would make it 47.
    EXPECT_EQ(clipboard.puts[0].size(), 46u);
    // Index 2 is the copy row while the Mac is paired and no Touch ID row stands above it:
    // devices, pair again, copy, quit.
    EXPECT_EQ(titles(menu)[2], "Copied");

    // Closed and opened again: the row reads as before, and the status is
    // asked again.
    menu.appeared();
    loop.run_posted();
    EXPECT_EQ(titles(menu)[2], "Copy the agent PATH line");
    EXPECT_EQ(status_queries, queries + 1);

    // Not paired: the row can't be chosen.
    status = helper::HelperStatus::Kind::notSetUp;
    // Setting the fixture's status changes only what the next query answers. The model learns of
    // it through this refresh and the posted work after it.
    setup_model->refresh_status();
    loop.run_posted();
    // Drops the line copied earlier, so that an empty list speaks for the next press alone.
    clipboard.puts.clear();
    menu.choose(RowKind::copy);
    EXPECT_TRUE(clipboard.puts.empty());
    // The second showing had already taken the mark away, and a refused copy must not set it
    // again.
    EXPECT_FALSE(menu.copied());
}

// The same row has two effects: on a paired Mac it opens the window and starts an attempt,
// otherwise it only opens the window.
TEST_F(MenuPanelTest, PairAgainOpensSetupAndStartsOneAttempt) {
    auto menu = panel();
    menu.choose(RowKind::setup);
    EXPECT_EQ(said(windows), (Calls{"open(setup)", "activate()"}));
    // Checked before any posted work runs: the page turns to installing within the choice itself,
    // which is what a second press finds.
    EXPECT_EQ(setup_model->page().kind, setup::SetupModel::Page::Kind::installing);
    // During the attempt: the window again, nothing new started.
    menu.choose(RowKind::setup);
    loop.run_posted();
    // Two presses, one installer run. The count is read after the posted work, so a second run
    // waiting there would show.
    EXPECT_EQ(installs, 1);

    // Not paired: "Set up…" only opens the window.
    status = helper::HelperStatus::Kind::notInstalled;
    setup_model->refresh_status();
    // Leaves the attempt started above. Otherwise its page would still be showing, and the welcome
    // page below would prove nothing about the new press.
    setup_model->cancel();
    loop.run_posted();
    windows.calls.clear();
    menu.choose(RowKind::setup);
    loop.run_posted();
    EXPECT_EQ(said(windows), (Calls{"open(setup)", "activate()"}));
    EXPECT_EQ(setup_model->page().kind, setup::SetupModel::Page::Kind::welcome);
    EXPECT_EQ(installs, 1);
}

// A choice can reach the panel for a row that is greyed out or not there at all, so both ways in,
// choose() and the row's own press, are tried.
TEST_F(MenuPanelTest, RowsThatAreDisabledOrHiddenDoNothing) {
    status = helper::HelperStatus::Kind::unknown;
    setup_model->refresh_status();
    loop.run_posted();
    auto menu = panel();
    // With an unknown status the devices and copy rows are shown disabled, and the Touch ID and
    // strict rows are not shown.
    for (const auto kind : {RowKind::devices, RowKind::copy, RowKind::touchID, RowKind::strict}) menu.choose(kind);
    EXPECT_TRUE(said(windows).empty());
    EXPECT_TRUE(clipboard.puts.empty());
    EXPECT_FALSE(model->strict());
    // The rows' own actions check the same.
    for (const auto& row : menu.contents().rows) row.press();
    // Of the four rows only setup and quit are enabled, so pressing all of them gives one opening
    // of the setup window and one quit.
    EXPECT_EQ(said(windows), (Calls{"open(setup)", "activate()"}));
    EXPECT_EQ(quits, 1);
}

TEST_F(MenuPanelTest, TouchIdIsAskedEachTimeAndThePamAuthenticatorNeverHasIt) {
    auto menu = panel();
    // Set after the panel was made: the strict row must still appear, so the panel can't keep an
    // answer from its construction.
    authenticator.set_touch_id(crypto::Bytes{1});
    auto rows = titles(menu);
    // The strict row comes between pair again and copy, which moves copy from index 2 to 3.
    EXPECT_EQ(rows[2], "Only fingers enrolled now: Off");
    menu.choose(RowKind::strict);
    EXPECT_TRUE(model->strict());
    EXPECT_EQ(menu.contents().note, std::optional<std::string>(std::string(kStrictNote)));
    authenticator.set_no_biometrics();
    // With Touch ID gone the note goes as well, and the rows are back to four: devices, pair
    // again, copy, quit.
    EXPECT_FALSE(menu.contents().note);
    EXPECT_EQ(titles(menu).size(), 4u);

    // Answers each question with an empty reply. It is here only because PamAuthenticator needs a
    // conversation.
    struct Silent final : keys::Conversation {
        Reply ask(std::string_view, std::string_view, bool) override { return {}; }
        void tell(std::string_view, std::string_view) override {}
        std::optional<Reply::Kind> end() override { return std::nullopt; }
    } conversation;
    keys::PamAuthenticator pam(conversation);
    // Uses the same setup model as the panel above and differs in the authenticator, so a missing
    // strict row comes from that.
    MenuPanel with_pam(*setup_model, windows, clipboard, pam, [] {});
    const auto contents = with_pam.contents();
    EXPECT_FALSE(contents.note);
    // Matches the start of the title, so the row is caught whether it reads On or Off.
    for (const auto& row : contents.rows) EXPECT_FALSE(row.title.starts_with("Only fingers")) << row.title;
}

TEST_F(MenuPanelTest, DevicesAndQuit) {
    auto menu = panel();
    menu.choose(RowKind::devices);
    EXPECT_EQ(said(windows), (Calls{"open(group)", "activate()"}));
    menu.choose(RowKind::quit);
    EXPECT_EQ(quits, 1);
}

// The icon's watches, as sequences of the read shown and of the asks.
local::LocalReads::Shown read(std::string receipt, bool over = false) {
    // Sets only the receipt and the over flag, the two things these sequences vary; the other
    // fields keep their defaults.
    local::LocalReads::Shown shown;
    shown.read.receipt = std::move(receipt);
    shown.over = over;
    return shown;
}

TEST(Watches, TheRequestWindowFollowsTheReads) {
    // A read turning over keeps its receipt: the watch sees it unchanged.
    const std::optional<std::string> a = "aa", a_over = "aa", b = "bb";
    // The first value is given at construction and the others arrive as changes, so the calls
    // expected are those of the changes alone.
    const struct Case {
        std::optional<std::string> first;
        std::vector<std::optional<std::string>> then;
        Calls calls;
    } cases[] = {
        {std::nullopt, {a}, {"open(request)"}},
        {std::nullopt, {a, a_over}, {"open(request)"}},
        // Another read without none between: opened again for it.
        {std::nullopt, {a, a_over, b}, {"open(request)", "open(request)"}},
        {std::nullopt, {a, a_over, b, std::nullopt}, {"open(request)", "open(request)", "close(request)"}},
        {std::nullopt, {a, std::nullopt, a}, {"open(request)", "close(request)", "open(request)"}},
        // The first value does nothing, and its read turning over neither.
        {a, {}, {}},
        {a, {a_over}, {}},
        {a, {a_over, b}, {"open(request)"}},
        {a, {std::nullopt}, {"close(request)"}},
        {std::nullopt, {std::nullopt}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        RecordingWindows windows;
        Watches watches(windows, c.first, std::nullopt);
        // For "aa", "aa", "bb" after none, the first opens the window, the second equals the last
        // value and does nothing, and the third opens it again with no close between.
        for (const auto& next : c.then) watches.request_changed(next);
        EXPECT_EQ(said(windows), c.calls);
    }
}

// The group window gets attention where a menu row would activate the app. Unlike the request
// window it isn't closed when the ask goes away: an ask followed by none adds no call.
TEST(Watches, EachNewAskToAnswerShowsTheGroupWindowWithoutActivatingTheApp) {
    const std::optional<std::string> a = "aa", b = "bb";
    const struct Case {
        std::optional<std::string> first;
        std::vector<std::optional<std::string>> then;
        Calls calls;
    } cases[] = {
        {std::nullopt, {a}, {"open(group)", "attention(group)"}},
        {std::nullopt, {a, std::nullopt}, {"open(group)", "attention(group)"}},
        {std::nullopt, {a, std::nullopt, a}, {"open(group)", "attention(group)", "open(group)", "attention(group)"}},
        {std::nullopt, {a, a}, {"open(group)", "attention(group)"}},
        // Another ask in place of the last (its time ran out meanwhile).
        {std::nullopt, {a, b}, {"open(group)", "attention(group)", "open(group)", "attention(group)"}},
        {a, {}, {}},
        {a, {a}, {}},
        {a, {std::nullopt}, {}},
        {std::nullopt, {std::nullopt}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        RecordingWindows windows;
        // Here the ask is the starting value and the request stays empty, the reverse of the test
        // above.
        Watches watches(windows, std::nullopt, c.first);
        for (const auto& next : c.then) watches.answering_changed(next);
        EXPECT_EQ(said(windows), c.calls);
    }
}

TEST_F(MenuPanelTest, TheWatchesFollowThePanelModel) {
    // The first view had no group screen; one with an ask turns them on.
    const auto observers = model->observers();
    auto watches = Watches::follow(*model, windows);
    // Following alone opens nothing: the state found at the start is the value that later ones are
    // compared with.
    EXPECT_TRUE(said(windows).empty());
    auto v = panel::test::with_screen();
    v.approval_key = true;
    // The ask below is for a change, and it counts only when the view also holds the change to
    // approve.
    v.screen->approve = view::Approval{view::DeviceKind::Approver, "Pat's iPad", "02" + std::string(64, '9'), {}, 2, 2, 3};
    v.asks.push_back(view::Ask{1, "approveChange", "00", "00", std::nullopt});
    model->apply(v, model->connection_number());
    loop.run_posted();
    EXPECT_EQ(said(windows), (Calls{"open(group)", "attention(group)"}));
    windows.calls.clear();
    model->set_request(read("cc"));
    model->set_request(read("cc", true));
    model->set_request(std::nullopt);
    // Three updates, two calls: the second carries the same receipt "cc" and differs only in being
    // over.
    EXPECT_EQ(said(windows), (Calls{"open(request)", "close(request)"}));
    // Gone with the icon: the model tells nobody, and keeps no observer.
    watches.reset();
    EXPECT_EQ(model->observers(), observers);
    model->set_request(read("dd"));
    // The two calls are the ones checked above, as the list was not cleared. A third would mean
    // that the watches still listened.
    EXPECT_EQ(said(windows).size(), 2u);
}

TEST_F(MenuPanelTest, TheGroupWindowShowsOnlyForAsksItsPagesAnswer) {
    // The clock is in milliseconds and an ask's expiry in seconds: 1'699'999'999 is one second
    // before this moment and 1'700'000'060 a minute after it.
    constexpr std::chrono::milliseconds now{1'700'000'000'000};
    const auto ask = [](std::uint64_t id, std::string reason, std::optional<std::uint64_t> expires = {}) {
        // The third value is a letter taken from the id and doubled, "bb" for 1, "cc" for 2 and
        // "dd" for 3, so asks with different ids differ there.
        view::Ask a{id, std::move(reason), std::string(2, static_cast<char>('a' + id)), "00", std::nullopt};
        if (expires)
            a.request = view::AskRequest{{"/usr/bin/agent", "/tmp", {}}, view::AskRequest::Read{"op://a/b/c"}, "r",
                                         *expires};
        return a;
    };
    const auto approval = view::Approval{view::DeviceKind::Approver, "Pat's iPad", "02" + std::string(64, '9'), {}, 2, 2, 3};
    // A view with the group screen and the approval key but no ask, so whatever a case adds is
    // what brings the window up or doesn't.
    const auto base = [] {
        auto v = panel::test::with_screen();
        v.approval_key = true;
        return v;
    };
    struct Case {
        std::string what;
        view::GroupView view;
        bool forward;
    };
    std::vector<Case> cases;
    // Asks for another device's screen: no page here answers them.
    for (const auto* reason : {"finishMoving", "addAgentHost", "update", "resumeChange", "finishJoining"}) {
        auto v = base();
        v.asks = {ask(1, reason)};
        cases.push_back({reason, v, false});
    }
    {
        // Each push copies the view as it is then. Several cases build on the one before, so their
        // order matters: the split group still has the ask and the change of the case above it.
        auto v = base();
        v.asks = {ask(2, "approveRequest", 1'699'999'999)};
        cases.push_back({"a request whose time is up", v, false});
        v.asks = {ask(2, "approveRequest", 1'700'000'060)};
        cases.push_back({"an open request", v, true});
        v = base();
        v.asks = {ask(3, "approveChange")};
        cases.push_back({"a change ask without the change", v, false});
        v.screen->approve = approval;
        cases.push_back({"a change to approve", v, true});
        v.screen->waiting = view::Waiting{relvo_core::device::screen::waiting::Forked{}};
        cases.push_back({"a change in a group that split", v, false});
        v = base();
        v.stage = view::stage::Emoji{{"🐶", "🐱"}};
        cases.push_back({"the emoji before the confirm", v, false});
        v.confirm = view::Confirm{"cc", "00"};
        cases.push_back({"the emoji to confirm", v, true});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the model back to a view without an ask before the watches start. An ask left by
        // the previous case would otherwise be their first value, and the same ask would then open
        // nothing.
        model->apply(base(), model->connection_number());
        // Keep this alive until the calls are checked, since the watches stop listening when it
        // goes. The fixed clock makes the two expiry cases independent of the real time.
        auto watches = Watches::follow(*model, windows, [now] { return now; });
        model->apply(c.view, model->connection_number());
        loop.run_posted();
        const Calls forward{"open(group)", "attention(group)"};
        EXPECT_EQ(said(windows), c.forward ? forward : Calls{});
        windows.calls.clear();
    }
}

}  // namespace
}  // namespace brevant_app::pages::menu
