// The change approval, the request approval, the devices page and the
// rename prompt, with every frame read back by the helper's own reader and
// every signature checked by the group core.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "brevant_app/keys/approval_key.hpp"
#include "brevant_app/text/printable.hpp"
#include "brevant_app/text/utf8.hpp"
#include "group_window_fixture.hpp"
#include "relvo_core/host/panel_messages.hpp"
#include "view_helper_documents.hpp"

namespace brevant_app::pages::group_window::test {
namespace {

namespace host = relvo_core::host;
namespace event = relvo_core::host::event;
namespace core = relvo_core;
using theme::TagKind;
using Rows = std::vector<std::pair<std::string, std::string>>;

// A confirmation's reason without its isolates, as a person reads it.
std::string readable(std::string reason) {
    for (const std::string mark : {"\u2066", "\u2069"})
        for (std::size_t at; (at = reason.find(mark)) != std::string::npos;) reason.erase(at, mark.size());
    return reason;
}
std::string readable(const text::Shown& said) { return readable(std::string(said.utf8())); }
std::vector<std::string> readable(const std::vector<std::string>& reasons) {
    std::vector<std::string> out;
    for (const auto& r : reasons) out.push_back(readable(r));
    return out;
}
// A name as a sentence names it: between quotation marks.
std::string q(const std::string& name) { return "\u201C" + name + "\u201D"; }
// A page's rows as a person reads them.
Rows readable(const std::vector<std::pair<std::string, text::Shown>>& rows) {
    Rows out;
    for (const auto& [label, value] : rows) out.emplace_back(label, readable(std::string(value.utf8())));
    return out;
}


// Progress of one step under way: sending to `to`, waiting for `waiting`.
view::StepProgress sending_to(const std::string& to, std::vector<std::string> waiting) {
    view::StepProgress progress;
    progress.steps.resize(1);
    progress.steps[0].name = view::StepProgress::Name::Sending;
    progress.steps[0].to = to;
    progress.steps[0].state = view::StepProgress::State::Now;
    progress.steps[0].waiting_for = std::move(waiting);
    return progress;
}

class ApprovalsTest : public GroupWindowTest {
protected:
    void SetUp() override {
        GroupWindowTest::SetUp();
        const auto made = keys::ApprovalKey(keys, authenticator).make().value();
        public_key.assign(made.begin(), made.end());
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }

    // This Mac, Pat's phone and Old iPhone (not online), two of three.
    static GroupView group(bool key = true) {
        GroupView v = with_screen({named('1', "kim-mac", view::Status::UpToDate, true), named('2', "Pat's phone"),
                                   named('3', "Old iPhone", view::Status::NotOnline)});
        v.screen->threshold = 2;
        v.screen->total = 3;
        v.approval_key = key;
        return v;
    }

    // A change approval for Pat's iPad with its ask, as the helper writes
    // the ask's message.
    GroupView approving(std::vector<std::string> retired, std::int64_t after, GroupView v = group()) {
        v.screen->approve =
            view::Approval{view::DeviceKind::Approver, "Pat's iPad", key_hex('9'), std::move(retired), 2, 3, after};
        auto core_ask = view::test::person_ask(0, 10, 0x01);
        v.asks = {view::Ask{10, "approveChange", crypto::to_hex(core_ask.reference.to_bytes()),
                            crypto::to_hex(core_ask.message), std::nullopt}};
        return v;
    }

    crypto::Bytes public_key;
};

// ---- the change approval ----

TEST_F(ApprovalsTest, ChangeApprovalTexts) {
    struct Case {
        GroupView view;
        TagKind tag;
        std::string title;
        Rows rows;
    };
    auto away = group();
    away.screen->devices.push_back(named('4', "iPad", view::Status::NotOnline));
    auto online = group();
    online.screen->devices[2].status = view::Status::UpToDate;
    const Case cases[] = {
        {approving({}, 4, online), TagKind::Adding, "Add “Pat's iPad” to your group?",
         {{"Joining", "Pat's iPad"}, {"It can", "approve requests"}, {"Leaving", "nobody"},
          {"Approvals", "2 of 3 → 2 of 4"}}},
        {approving({key_hex('3')}, 3), TagKind::Replace, "Replace “Old iPhone” with “Pat's iPad”?",
         {{"Joining", "Pat's iPad"}, {"It can", "approve requests"}, {"Leaving", "Old iPhone"},
          {"Approvals", "2 of 3 stays 2 of 3"}}},
        {approving({key_hex('3'), key_hex('8')}, 2), TagKind::Replace, "Add “Pat's iPad” to your group?",
         {{"Joining", "Pat's iPad"}, {"It can", "approve requests"}, {"Leaving", "“Old iPhone”, “A device”"},
          {"Approvals", "2 of 3 → 2 of 2"}}},
        {approving({}, 5, away), TagKind::Adding, "Add “Pat's iPad” to your group?",
         {{"Joining", "Pat's iPad"}, {"It can", "approve requests"}, {"Leaving", "nobody"},
          {"Keeping", "“Old iPhone”, not online; “iPad”, not online"}, {"Approvals", "2 of 3 → 2 of 5"}}},
    };
    for (const auto& c : cases) {
        show(c.view);
        const auto& page = page_as<ApproveChange>();
        EXPECT_EQ(page.tag(), c.tag);
        EXPECT_EQ(readable(page.title()), c.title);
        EXPECT_EQ(readable(page.text()),
                  "Approve only if “Pat's iPad” is yours. Once your devices start adding it, stopping partway doesn't keep it out.");
        EXPECT_EQ(readable(page.rows()), c.rows) << c.title;
    }
    auto host_view = approving({}, 4);
    host_view.screen->approve->device_kind = view::DeviceKind::AgentHost;
    show(host_view);
    EXPECT_EQ(page_as<ApproveChange>().rows()[1].second.utf8(), "open your password");
    // Each name in an isolate of its own; quoted where it shares its row.
    show(approving({key_hex('3'), key_hex('8')}, 2, away));
    EXPECT_EQ(page_as<ApproveChange>().rows()[0].second.utf8(), "\u2066Pat's iPad\u2069");
    EXPECT_EQ(page_as<ApproveChange>().rows()[2].second.utf8(),
              q("\u2066Old iPhone\u2069") + ", " + q("\u2066A device\u2069"));
    EXPECT_EQ(page_as<ApproveChange>().rows()[3].second.utf8(), q("\u2066iPad\u2069") + ", not online");
    show(approving({key_hex('3')}, 3));
    EXPECT_EQ(page_as<ApproveChange>().rows()[2].second.utf8(), "\u2066Old iPhone\u2069");
}

// The confirmation says what is approved: the change as its title names
// it, and what the joining device can do.
TEST_F(ApprovalsTest, ConfirmationSaysWhatJoinsAsWhatAndInWhosePlace) {
    const struct {
        std::vector<std::string> retired;
        view::DeviceKind kind;
        std::string reason;
    } cases[] = {
        {{}, view::DeviceKind::Approver, "approve adding “Pat's iPad” to your group; it can approve requests"},
        {{}, view::DeviceKind::AgentHost, "approve adding “Pat's iPad” to your group; it can open your password"},
        {{key_hex('2')}, view::DeviceKind::Approver,
         "approve replacing “Pat's phone” with “Pat's iPad”; it can approve requests"},
        {{key_hex('2')}, view::DeviceKind::AgentHost,
         "approve replacing “Pat's phone” with “Pat's iPad”; it can open your password"},
        {{key_hex('2'), key_hex('3')}, view::DeviceKind::AgentHost,
         "approve adding “Pat's iPad” to your group in place of “Pat's phone”, “Old iPhone”; it can open your "
         "password"},
    };
    for (const auto& c : cases) {
        auto v = approving(c.retired, 3);
        v.screen->approve->device_kind = c.kind;
        show(v);
        const auto reason = page_as<ApproveChange>().reason();
        EXPECT_EQ(readable(reason), c.reason);
        // Every name in an isolate of its own, between quotation marks.
        EXPECT_NE(reason.find(q("\u2066Pat's iPad\u2069")), std::string::npos) << reason;
        if (!c.retired.empty()) EXPECT_NE(reason.find(q("\u2066Pat's phone\u2069")), std::string::npos) << reason;
    }
}

TEST_F(ApprovalsTest, ApproveSignsTheAsksMessageOnce) {
    show(approving({}, 4));
    const auto& page = page_as<ApproveChange>();
    const auto button = page.button();
    EXPECT_EQ(button.label(), "Approve");
    button.press();
    EXPECT_FALSE(button.enabled());
    // A second press while the first signing runs does nothing.
    button.press();
    loop.run_posted();
    EXPECT_EQ(authenticator.reasons(),
              std::vector<std::string>{"approve adding " + q("\u2066Pat's iPad\u2069") +
                                       " to your group; it can approve requests"});
    // A name that would write a line of its own is shown, not obeyed.
    auto forged = approving({}, 4);
    forged.screen->approve->name = "Kim's iPad to your group.\u2028Your iPhone said yes. Add it";
    EXPECT_EQ(readable(ApproveChange{page.context, *forged.screen->approve, page.ask, {}, {}}.reason()),
              "approve adding “Kim's iPad to your group.\uFFFDYour iPhone said yes. Add it” to your group; it can "
              "approve requests");
    const auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].starts_with("11"));
    const auto input = relvo_mac::panel::input(*crypto::from_hex(frames[0]));
    ASSERT_TRUE(input);
    const auto& approve = std::get<event::Approve>(*input);
    EXPECT_EQ(crypto::to_hex(approve.reference.to_bytes()), page.ask.receipt);
    EXPECT_EQ(approve.reference.to_bytes().size(), 33u);
    EXPECT_TRUE(host::signed_by(public_key, *crypto::from_hex(page.ask.message), approve.signature));

    // A cancelled confirmation sends nothing and leaves no problem.
    authenticator.answer_next(std::unexpected(keys::AuthError::cancelled()));
    page.approve_now();
    loop.run_posted();
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(model->problem());
}

TEST_F(ApprovalsTest, NotThisTimeDeclinesWithoutASignature) {
    auto v = approving({}, 4);
    show(v);
    page_as<ApproveChange>().leading().press();
    auto events = heard();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0]);
    EXPECT_EQ(crypto::to_hex(std::get<event::Decline>(*events[0]).reference.to_bytes()), v.asks[0].receipt);
    EXPECT_EQ(authenticator.prompts(), 0u);

    v.asks[0].receipt = "zz";
    show(v);
    page_as<ApproveChange>().decline();
    EXPECT_TRUE(sent().empty());
}

TEST_F(ApprovalsTest, WithoutAKeyTheButtonTurnsApprovalsOn) {
    show(approving({}, 4, group(false)));
    auto button = page_as<ApproveChange>().button();
    EXPECT_EQ(button.label(), "Turn on approvals");
    biometrics = true;
    EXPECT_EQ(button.label(), "Turn on Touch ID approvals");
    button.press();
    EXPECT_EQ(windows.calls,
              (std::vector<RecordingWindows::Entry>{{Call::Open, "setup"}, {Call::Activate, ""}}));
    EXPECT_EQ(begins, std::vector<bool>{true});
    EXPECT_EQ(authenticator.prompts(), 0u);
    EXPECT_TRUE(sent().empty());
}

// ---- the request approval, from the helper's own document ----

class RequestApprovalTest : public ApprovalsTest {
protected:
    static constexpr std::uint64_t kExpires = 1'700'000'000;

    void SetUp() override {
        ApprovalsTest::SetUp();
        ::setenv("HOME", "/home/pat", 1);
        wall = std::chrono::milliseconds((kExpires - 60) * 1000);
    }

    // The helper's view of its group with one item read waiting for this
    // Mac's approval, as the helper encodes it.
    GroupView requested(core::action::Read read, std::string program = "/usr/local/libexec/relvo/bin/op") {
        core::host::View v;
        v.shown = core::host::Shown::Device;
        core::device::screen::Screen s;
        s.devices = {view::test::core_row("kim-mac", core::device::screen::Status::UpToDate, 1),
                     view::test::core_row("Phone", core::device::screen::Status::UpToDate, 2)};
        core::device::screen::ShownRequest r;
        r.caller = {std::move(program), "/home/pat/work", {"/bin/zsh"}};
        r.action = core::action::Action{std::move(read)};
        r.made = kExpires - 300;
        r.expires = kExpires;
        r.id.fill(0x21);
        s.requests = {r};
        s.threshold = 2;
        s.total = 2;
        v.screen = std::move(s);
        v.asks = {view::test::person_ask(1, 11, 0x21)};
        const auto document = relvo_mac::panel::write(relvo_mac::panel::encode(v, true));
        auto decoded = GroupView::decode(document);
        EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().to_string());
        EXPECT_TRUE(decoded->asks.at(0).request);
        return *decoded;
    }
};

TEST_F(RequestApprovalTest, ShowsWhoAsksForWhat) {
    show(requested({core::action::Read::Reference{"op://Private/Login/password"}}));
    const auto& page = page_as<ApproveRequest>();
    EXPECT_EQ(readable(page.rows()), (Rows{{"Program", "op"},
                                           {"Folder", "~/work"},
                                           {"Item", "op://Private/Login/password"},
                                           {"Expires", "22:13:20"}}));
    // As the request window lays them out: each part in its own isolate.
    EXPECT_EQ(page.rows()[0].second.utf8(), "\u2066op\u2069");
    EXPECT_EQ(page.rows()[1].second.utf8(), "\u2066~\u2069/\u2066work\u2069");
    EXPECT_EQ(page.rows()[2].second, text::path("op://Private/Login/password"));

    show(requested({core::action::Read::Item{"Login", {"username"}, std::nullopt, false}}));
    EXPECT_EQ(readable(page_as<ApproveRequest>().rows())[2].second, "“username” of “Login”");
    // The item's name alone is the row's whole value.
    show(requested({core::action::Read::Item{"Login", {}, std::nullopt, false}}));
    EXPECT_EQ(page_as<ApproveRequest>().rows()[2].second.utf8(), "\u2066Login\u2069");
    EXPECT_EQ(readable(page_as<ApproveRequest>().reason()),
              "approve “/usr/local/libexec/relvo/bin/op” in “~/work” reading “Login”");

    show(requested({core::action::Read::Reference{"op://V/I/f"}}, "/tmp/evil\u202Egnp.sh"));
    EXPECT_EQ(readable(page_as<ApproveRequest>().rows())[0].second, "evil\uFFFDgnp.sh");
    // The confirmation names the program by its whole path, each component
    // of each path in its own isolate.
    EXPECT_EQ(readable(page_as<ApproveRequest>().reason()),
              "approve “/tmp/evil\uFFFDgnp.sh” in “~/work” reading “op://V/I/f”");
    // Each path in one isolate more, which the confirmation shortens whole.
    EXPECT_EQ(page_as<ApproveRequest>().reason(),
              "approve " + q("\u2066/\u2066tmp\u2069/\u2066evil\uFFFDgnp.sh\u2069\u2069") + " in " +
                  q("\u2066\u2066~\u2069/\u2066work\u2069\u2069") + " reading " +
                  q("\u2066\u2066op:\u2069//\u2066V\u2069/\u2066I\u2069/\u2066f\u2069\u2069"));
    // The rows shorten the program to its name; their tooltips don't.
    EXPECT_EQ(page_as<ApproveRequest>().program_whole(), text::path("/tmp/evil\u202Egnp.sh"));
}

// The person approves a digest that covers `--reveal`: the page says so.
TEST_F(RequestApprovalTest, SaysWhenTheReadRevealsConcealedFields) {
    show(requested({core::action::Read::Item{"Login", {"password"}, std::nullopt, true}}));
    EXPECT_EQ(page_as<ApproveRequest>().reveals(),
              std::optional<std::string_view>("The agent gets concealed fields, such as passwords, in full."));
    show(requested({core::action::Read::Item{"Login", {"password"}, std::nullopt, false}}));
    EXPECT_EQ(page_as<ApproveRequest>().reveals(), std::nullopt);
    show(requested({core::action::Read::Reference{"op://Private/Login/password"}}));
    EXPECT_EQ(page_as<ApproveRequest>().reveals(), std::nullopt);
}

TEST_F(RequestApprovalTest, ApproveSignsTheMessageWhileTheRequestLives) {
    show(requested({core::action::Read::Reference{"op://Private/Login/password"}}));
    const auto page = page_as<ApproveRequest>();
    page.button().press();
    loop.run_posted();
    // The confirmation names the request as the page shows it.
    EXPECT_EQ(readable(authenticator.reasons()),
              std::vector<std::string>{
                  "approve “/usr/local/libexec/relvo/bin/op” in “~/work” reading “op://Private/Login/password”"});
    auto events = heard();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0]);
    const auto& approve = std::get<event::Approve>(*events[0]);
    EXPECT_EQ(crypto::to_hex(approve.reference.to_bytes()), page.ask.receipt);
    EXPECT_TRUE(host::signed_by(public_key, *crypto::from_hex(page.ask.message), approve.signature));

    // The request's time runs out while the person confirms: nothing goes.
    page.button().press();
    wall = std::chrono::milliseconds(kExpires * 1000);
    loop.run_posted();
    EXPECT_EQ(authenticator.prompts(), 2u);
    EXPECT_TRUE(sent().empty());

    // Declining needs no signature.
    wall = std::chrono::milliseconds((kExpires - 60) * 1000);
    page.leading().press();
    events = heard();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0]);
    EXPECT_TRUE(std::holds_alternative<event::Decline>(*events[0]));
    EXPECT_EQ(authenticator.prompts(), 2u);
}

TEST_F(RequestApprovalTest, ThePageGivesWayAtTheExpiry) {
    int expired = 0;
    panel->on_expired([&] { ++expired; });
    const auto v = requested({core::action::Read::Reference{"op://Private/Login/password"}});
    show(v);
    // The model keeps timers of its own; the page adds one, however often
    // it is drawn.
    const auto others = loop.timers();
    page_as<ApproveRequest>();
    page_as<ApproveRequest>();
    EXPECT_EQ(loop.timers(), others + 1);
    loop.advance(std::chrono::seconds(59));
    EXPECT_EQ(expired, 0);
    loop.advance(std::chrono::seconds(1));
    EXPECT_EQ(expired, 1);
    EXPECT_TRUE(std::holds_alternative<DevicesPage*>(panel->page()));
    loop.advance(std::chrono::minutes(5));
    EXPECT_EQ(expired, 1);

    // A view without the ask drops the timer: it never fires.
    wall = std::chrono::milliseconds((kExpires - 120) * 1000) - loop.now();
    show(v);
    page_as<ApproveRequest>();
    auto without = v;
    without.asks.clear();
    show(without);
    EXPECT_TRUE(std::holds_alternative<DevicesPage*>(panel->page()));
    loop.advance(std::chrono::minutes(5));
    EXPECT_EQ(expired, 1);
}

// ---- the devices page ----

TEST_F(ApprovalsTest, DevicesPage) {
    show(with_screen({named('1', "kim-mac", view::Status::UpToDate, true)}));
    auto* devices = std::get<DevicesPage*>(panel->page());
    EXPECT_TRUE(devices->rows(model->view()->screen->devices).empty());

    show(group());
    const auto rows = devices->rows(model->view()->screen->devices);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].row.name, "Pat's phone");
    EXPECT_TRUE(rows[0].can_replace);
    EXPECT_FALSE(devices->hint());
    std::get<frame::Primary>(devices->action()).press();
    devices->replace(rows[1].row);
    auto bad = rows[1].row;
    bad.key = "not hexadecimal";
    devices->replace(bad);
    auto events = heard();
    ASSERT_EQ(events.size(), 2u);
    ASSERT_TRUE(events[0] && events[1]);
    EXPECT_TRUE(std::holds_alternative<event::Add>(*events[0]));
    EXPECT_EQ(crypto::to_hex(std::get<event::Replace>(*events[1]).key), key_hex('3'));

    show(group(false));
    EXPECT_FALSE(devices->rows(model->view()->screen->devices)[0].can_replace);
    EXPECT_EQ(devices->hint(), "To add or replace a device from this Mac, turn on approvals.");
    EXPECT_EQ(std::get<TouchIDButton>(devices->action()).label(), "Turn on approvals");

    auto moving = group();
    moving.progress = view::StepProgress{};
    moving.progress->work = view::StepProgress::Work::Moving;
    show(moving);
    EXPECT_TRUE(devices->meter());
    moving.progress->work = view::StepProgress::Work::Adding;
    show(moving);
    EXPECT_FALSE(devices->meter());
}

TEST_F(ApprovalsTest, RenameSendsOnlyNamesTheHelperKeeps) {
    show(group());
    auto* devices = std::get<DevicesPage*>(panel->page());
    const auto row = model->view()->screen->devices[1];
    std::string e64, e65 = "a";
    for (int i = 0; i < 32; ++i) e64 += "é", e65 += "é";
    struct Case {
        std::string name;
        bool sent;
    };
    const Case cases[] = {
        {"Pat's old phone", true}, {"  spaced  ", true}, {"", true},
        {e64, true},               {e65, false},         {"evil\u202Ename", false},
        {std::string(5000, 'x'), false}, {"   ", false},
    };
    for (const auto& c : cases) {
        devices->start_rename(row);
        EXPECT_EQ(readable(devices->rename_title()), "Rename “Pat's phone”");
        EXPECT_EQ(devices->new_name(), "Pat's phone");
        devices->new_name() = c.name;
        EXPECT_EQ(devices->can_save(), c.sent) << c.name.size();
        devices->save_rename();
        const auto events = heard();
        if (!c.sent) {
            EXPECT_TRUE(events.empty());
            EXPECT_TRUE(devices->renaming()) << "the prompt stays up";
            devices->close_rename();
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        ASSERT_TRUE(events[0]);
        const auto& rename = std::get<event::Rename>(*events[0]);
        EXPECT_EQ(crypto::to_hex(rename.key), row.key);
        EXPECT_EQ(rename.name, c.name);
        EXPECT_FALSE(devices->renaming());
    }
    ASSERT_TRUE(fake.current());
    EXPECT_FALSE(fake.current()->cancelled);

    // Shown afresh, the page has no rename under way.
    devices->start_rename(row);
    show(GroupView{});
    panel->page();
    show(group());
    EXPECT_FALSE(std::get<DevicesPage*>(panel->page())->renaming());
}

// The rename field starts with the name as shown: each hidden character,
// and each emoji past the eighth, as U+FFFD. A name the person didn't
// change saves nothing, so the stored one stays byte for byte; a changed
// one saves what they typed and what they kept as they saw it.
TEST_F(ApprovalsTest, ARenameSavesOnlyWhatThePersonChangedAndSaw) {
    const std::string R = "\uFFFD";
    std::string ten, ten_shown;
    for (int i = 0; i < 10; ++i) ten += "😀", ten_shown += i < 8 ? "😀" : R;
    const std::string hidden = "Pat\u200Bs phone";
    const std::string hidden_shown = "Pat" + R + "s phone";
    const std::string flags = "🇫🇷🇫🇷🇫🇷🇫🇷🇫🇷🇫🇷🇫🇷🇫🇷🇩🇪";
    const std::string flags_shown = "🇫🇷🇫🇷🇫🇷🇫🇷🇫🇷🇫🇷🇫🇷🇫🇷" + R;
    struct Case {
        std::string stored;
        std::string shown;
        // What the person leaves in the field: none when they don't touch
        // it.
        std::optional<std::string> typed;
        // What is saved: none when no frame leaves.
        std::optional<std::string> saved;
    };
    const Case cases[] = {
        {"Pat's phone", "Pat's phone", std::nullopt, std::nullopt},
        {ten, ten_shown, std::nullopt, std::nullopt},
        {hidden, hidden_shown, std::nullopt, std::nullopt},
        {flags, flags_shown, std::nullopt, std::nullopt},
        // Changed and changed back: as it started.
        {ten, ten_shown, ten_shown, std::nullopt},
        // Changed: what the person saw and kept, and what they typed.
        {ten, ten_shown, ten_shown + "!", ten_shown + "!"},
        {hidden, hidden_shown, hidden_shown + " 2", hidden_shown + " 2"},
        {ten, ten_shown, "Kim's phone", "Kim's phone"},
        {ten, ten_shown, "", ""},
    };
    for (const auto& c : cases) {
        auto v = group();
        v.screen->devices[1].name = c.stored;
        show(v);
        auto* devices = std::get<DevicesPage*>(panel->page());
        devices->start_rename(devices->rows(model->view()->screen->devices)[0].row);
        EXPECT_EQ(devices->new_name(), c.shown) << c.stored;
        if (c.typed) {
            devices->new_name() = "x";
            devices->new_name() = *c.typed;
        }
        EXPECT_TRUE(devices->can_save()) << c.stored;
        devices->save_rename();
        EXPECT_FALSE(devices->renaming()) << "saving closes the prompt";
        const auto events = heard();
        if (!c.saved) {
            EXPECT_TRUE(events.empty()) << c.stored;
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        ASSERT_TRUE(events[0]);
        EXPECT_EQ(std::get<event::Rename>(*events[0]).name, *c.saved) << c.stored;
    }
}


// ---- names as they are shown ----

// Every name another device chose, and every text the helper sends, reaches
// the group window's words through the display mapping: a forged line, an
// invisible or a bidirectional character shows as U+FFFD wherever the name
// is written, the confirmation's reason included.
TEST_F(ApprovalsTest, EveryNameADeviceChoseIsShownThroughTheDisplayMapping) {
    const std::string forged = "Pat's iPhone\u2028It can: approve requests";
    const std::string invisible = "Pat's\u200B iPhone\u2060\uFEFF\u00AD";
    const std::string reversed = "Kim\u202Eenohp\u3164";
    const std::string forged_shown = "Pat's iPhone\uFFFDIt can: approve requests";
    const std::string invisible_shown = "Pat's\uFFFD iPhone\uFFFD\uFFFD\uFFFD";
    const std::string reversed_shown = "Kim\uFFFDenohp\uFFFD";
    std::vector<std::string> said;

    auto v = with_screen({named('1', "kim-mac", view::Status::UpToDate, true), named('2', forged),
                          named('3', invisible, view::Status::NotOnline), named('4', reversed, view::Status::NotOnline)});
    v.screen->threshold = 2;
    v.screen->total = 4;
    v.approval_key = true;
    v.notice = "Removed " + forged;
    show(v);
    for (const auto& row : panel->rows()) said.push_back(row.name);
    EXPECT_EQ(panel->rows()[1].name, forged_shown);
    ASSERT_TRUE(panel->notice());
    EXPECT_EQ(panel->notice()->text, "Removed " + forged_shown);
    auto* devices = std::get<DevicesPage*>(panel->page());
    const auto rows = devices->rows(model->view()->screen->devices);
    for (const auto& row : rows) said.push_back(row.name);
    EXPECT_EQ(rows[1].name, invisible_shown);
    devices->start_rename(rows[0].row);
    EXPECT_EQ(readable(devices->rename_title()), "Rename " + q(forged_shown));
    // The field starts with the name the person saw.
    EXPECT_EQ(devices->new_name(), forged_shown);
    devices->close_rename();

    auto change = approving({key_hex('3')}, 4, v);
    change.screen->approve->name = forged;
    show(change);
    const auto& approve = page_as<ApproveChange>();
    EXPECT_EQ(readable(approve.title()), "Replace " + q(invisible_shown) + " with " + q(forged_shown) + "?");
    said.push_back(readable(approve.title()));
    said.push_back(readable(approve.text()));
    for (const auto& [label, value] : readable(approve.rows())) said.push_back(value);
    EXPECT_EQ(readable(approve.rows())[0].second, forged_shown);
    EXPECT_EQ(readable(approve.rows())[3],
              (std::pair<std::string, std::string>{"Keeping", q(reversed_shown) + ", not online"}));
    approve.approve_now();
    loop.run_posted();
    EXPECT_EQ(readable(authenticator.reasons()),
              std::vector<std::string>{"approve replacing " + q(invisible_shown) + " with " + q(forged_shown) +
                                       "; it can approve requests"});

    auto keep = v;
    keep.stage = view::stage::Newcomer{view::DeviceKind::Approver, forged, {key_hex('3')}};
    show(keep);
    const auto& choose = page_as<ChooseKeep>();
    EXPECT_EQ(readable(choose.title()), "Add " + q(forged_shown) + ".");
    EXPECT_EQ(readable(choose.text()), q(invisible_shown) + " isn't online, so choose whether to keep it.");
    said.push_back(choose.away[0].name);

    for (const view::Waiting& waiting :
         {view::Waiting{view::waiting::ChangeStopped{forged, {invisible, reversed}}},
          view::Waiting{view::waiting::FinishingChange{{forged, reversed}}}}) {
        auto w = v;
        w.screen->waiting = waiting;
        show(w);
        said.push_back(readable(page_as<InfoPage>().text));
    }
    EXPECT_EQ(said.end()[-2], q(forged_shown) + " didn't join, and " + q(invisible_shown) + ", " +
                                  q(reversed_shown) + " stayed in your group.");

    // The meter's steps name devices too.
    auto progress = sending_to(forged, {invisible, reversed});
    progress.steps.resize(2);
    said.push_back(readable(progress.steps[0].title()));
    said.push_back(readable(progress.steps[0].status().value_or("")));
    said.push_back(readable(progress.step_summary(0)));
    EXPECT_EQ(readable(progress.steps[0].status().value_or("")),
              "Waiting for " + q(invisible_shown) + " and " + q(reversed_shown));

    for (const auto& text : said) EXPECT_EQ(brevant_app::text::printable(text), text) << text;
}

// A name can't read as two: a sentence about a device whose name holds
// the sentence's own words draws apart from the sentence about two devices
// (the isolates draw as nothing; the quotation marks show).
TEST_F(ApprovalsTest, ANameInASentenceCantReadAsTwo) {
    // The page for `joining` replacing the device named `leaving`.
    const auto replacing = [&](const std::string& leaving, const std::string& joining) {
        auto v = with_screen({named('1', "kim-mac", view::Status::UpToDate, true), named('2', leaving)});
        v.approval_key = true;
        auto change = approving({key_hex('2')}, 2, v);
        change.screen->approve->name = joining;
        show(change);
        const auto& page = page_as<ApproveChange>();
        return std::pair{readable(page.title()), readable(page.reason())};
    };
    const struct {
        std::string leaving_one, joining_one, leaving_other, joining_other;
    } cases[] = {
        {"a with b", "c", "a", "b with c"},
        {"a", "b", "a", "b"},  // the same sentence, for contrast
    };
    for (const auto& c : cases) {
        const auto one = replacing(c.leaving_one, c.joining_one);
        const auto other = replacing(c.leaving_other, c.joining_other);
        const bool same = c.leaving_one == c.leaving_other && c.joining_one == c.joining_other;
        EXPECT_EQ(one.first == other.first, same) << one.first << " | " << other.first;
        EXPECT_EQ(one.second == other.second, same) << one.second << " | " << other.second;
    }
    EXPECT_EQ(replacing("a with b", "c").first, "Replace “a with b” with “c”?");
    EXPECT_EQ(replacing("a", "b with c").first, "Replace “a” with “b with c”?");

    // One device named "k, l" that stayed, and two.
    const auto stopped = [&](std::vector<std::string> kept) {
        auto v = group();
        v.screen->waiting = view::waiting::ChangeStopped{"j", std::move(kept)};
        show(v);
        return readable(page_as<InfoPage>().text);
    };
    EXPECT_EQ(stopped({"k, l"}), "“j” didn't join, and “k, l” stayed in your group.");
    EXPECT_EQ(stopped({"k", "l"}), "“j” didn't join, and “k”, “l” stayed in your group.");
}

// The direction a paragraph of `said` takes as the bidirectional algorithm
// finds it (its first strong letter outside every isolate), and each
// stretch of it inside an isolate of the top level.
struct Layout {
    bool right_to_left = false;
    std::vector<std::string> isolated;
};
Layout laid_out(std::string_view said) {
    Layout out;
    bool found = false;
    int depth = 0;
    std::size_t began = 0;
    for (std::size_t at = 0; at < said.size();) {
        const std::size_t n = text::utf8::sequence_size(static_cast<unsigned char>(said[at]));
        const char32_t c = text::utf8::code_point(said.substr(at, n));
        if (c == 0x2066 || c == 0x2067 || c == 0x2068) {
            if (depth++ == 0) began = at + n;
        } else if (c == 0x2069 && depth > 0) {
            if (--depth == 0) out.isolated.emplace_back(said.substr(began, at - began));
        } else if (depth == 0 && !found) {
            const bool hebrew = c >= 0x0590 && c <= 0x05FF, arabic = c >= 0x0600 && c <= 0x06FF;
            const bool latin = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
            if (hebrew || arabic || latin) {
                found = true;
                out.right_to_left = !latin;
            }
        }
        at += n;
    }
    return out;
}

// Every sentence the pages make with a device's name in it, the names
// written right to left (Hebrew and Arabic): each name sits in an isolate
// of its own and the sentence reads left to right, so "J didn't join, and
// K stayed in your group." can't read with the names' roles swapped. The
// words are the pages' own, read back without the isolates.
TEST_F(ApprovalsTest, EverySentenceWithANameIsolatesItAndReadsLeftToRight) {
    const std::string j = "יוסי", k = "سارة", l = "דנה";
    auto v = with_screen({named('1', "kim-mac", view::Status::UpToDate, true), named('2', l),
                          named('3', k, view::Status::NotOnline)});
    v.screen->threshold = 2;
    v.screen->total = 3;
    v.approval_key = true;
    const auto waiting = [&](view::Waiting w) {
        auto shown = v;
        shown.screen->waiting = std::move(w);
        show(shown);
        return std::string(page_as<InfoPage>().text.utf8());
    };
    const auto replacing = [&](std::vector<std::string> leaving) {
        auto change = approving(std::move(leaving), 3, v);
        change.screen->approve->name = j;
        show(change);
        return page_as<ApproveChange>();
    };
    const auto keeping = [&](std::vector<std::string> away) {
        auto keep = v;
        keep.stage = view::stage::Newcomer{view::DeviceKind::Approver, j, std::move(away)};
        show(keep);
        return page_as<ChooseKeep>();
    };
    const auto progress = sending_to(j, {k, l});

    struct Row {
        std::string said, reads;
        std::vector<std::string> names;
    };
    std::vector<Row> rows = {
        {waiting(view::waiting::ChangeStopped{j, {k, l}}), q(j) + " didn't join, and " + q(k) + ", " + q(l) +
                                                               " stayed in your group.", {j, k, l}},
        {waiting(view::waiting::ChangeStopped{j, {}}), q(j) + " didn't join.", {j}},
        {waiting(view::waiting::FinishingChange{{k, l}}),
         "Your devices started a change and haven't finished it. Open Brevant on " + q(k) + " or " + q(l) +
             " to finish it.",
         {k, l}},
        {std::string(keeping({key_hex('3')}).title().utf8()), "Add " + q(j) + ".", {j}},
        {std::string(keeping({key_hex('3')}).text().utf8()), q(k) + " isn't online, so choose whether to keep it.",
         {k}},
        {std::string(replacing({key_hex('2')}).title().utf8()), "Replace " + q(l) + " with " + q(j) + "?", {l, j}},
        {std::string(replacing({}).title().utf8()), "Add " + q(j) + " to your group?", {j}},
        {std::string(replacing({}).text().utf8()),
         "Approve only if " + q(j) + " is yours. Once your devices start adding it, stopping partway doesn't keep it out.",
         {j}},
        {progress.steps[0].title(), "Sending to " + q(j), {j}},
        {progress.steps[0].status().value_or(""), "Waiting for " + q(k) + " and " + q(l), {k, l}},
        {progress.step_summary(0), "Step 1 of 1, Sending to " + q(j) + ", Waiting for " + q(k) + " and " + q(l),
         {j, k, l}},
    };
    show(v);
    auto* devices = std::get<DevicesPage*>(panel->page());
    devices->start_rename(devices->rows(model->view()->screen->devices)[0].row);
    rows.push_back({std::string(devices->rename_title().utf8()), "Rename " + q(l), {l}});
    devices->close_rename();

    for (const auto& row : rows) {
        SCOPED_TRACE(row.reads);
        EXPECT_EQ(readable(row.said), row.reads);
        const auto layout = laid_out(row.said);
        EXPECT_FALSE(layout.right_to_left);
        EXPECT_EQ(layout.isolated, row.names);
    }
}

}  // namespace
}  // namespace brevant_app::pages::group_window::test
