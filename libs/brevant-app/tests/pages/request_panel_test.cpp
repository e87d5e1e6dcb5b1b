// The request window's content: its texts while the read is open and once
// it is over, its details made printable, and when its decline row shows.
#include <gtest/gtest.h>

#include "brevant_app/pages/request_window/request_panel.hpp"
#include "panel_model_fixture.hpp"

namespace brevant_app::pages::request_window {
namespace {

local::LocalReads::Shown shown(bool over, std::optional<std::string> decline) {
    local::LocalReads::Shown s;
    s.read.receipt = std::string(32, 'a');
    s.read.program = "/home/kim/bin/evil\u202Egnp.sh";
    s.read.folder = "/home/kim/work";
    s.read.read.item = "Login";
    s.read.read.fields = std::vector<std::string>{"password"};
    s.read.decline = std::move(decline);
    s.over = over;
    return s;
}

class RequestPanelTest : public panel::test::PanelModelTest {};

TEST_F(RequestPanelTest, TheDeclineRowShowsOnlyForAnOpenReadTheHelperCanCheck) {
    const struct Case {
        bool over;
        std::optional<std::string> decline;
        bool view;
        bool approval_key;
        bool row;
    } cases[] = {
        {false, "00", true, true, true},   {true, "00", true, true, false},  {false, std::nullopt, true, true, false},
        {false, "", true, true, false},    {false, "00", false, true, false}, {false, "00", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        std::optional<view::GroupView> v;
        if (c.view) {
            v.emplace();
            v->approval_key = c.approval_key;
        }
        const auto preview = make(v);
        const RequestPanel content(*preview, shown(c.over, c.decline), "/home/kim");
        const auto row = content.decline_row();
        ASSERT_EQ(row.has_value(), c.row);
        if (row) {
            EXPECT_EQ(row->title, "Decline");
            EXPECT_TRUE(row->enabled);
        }
        EXPECT_EQ(content.shows_tag(), !c.over);
    }
}

TEST_F(RequestPanelTest, TextsOpenAndOverAndTheDetailsAsShown) {
    const RequestPanel open(*model, shown(false, "00"), "/home/kim");
    EXPECT_EQ(open.title(), "An agent wants an item.");
    EXPECT_EQ(open.text(), "1Password asks for Touch ID for Brevant. Approve it only if you expected this.");
    // The override would draw "evilhs.png".
    // Each part in an isolate of its own.
    EXPECT_EQ(open.program().utf8(), "\u2066evil\uFFFDgnp.sh\u2069");
    EXPECT_EQ(open.folder().utf8(), "\u2066~\u2069/\u2066work\u2069");
    EXPECT_EQ(open.item().utf8(), "\u201C\u2066password\u2069\u201D of \u201C\u2066Login\u2069\u201D");
    // A program whose file was deleted since it started: the mark is the
    // app's own words, outside the name.
    auto deleted = shown(false, "00");
    deleted.read.program = "/usr/bin/git (deleted)";
    const RequestPanel gone(*model, deleted, "/home/kim");
    EXPECT_EQ(gone.program().utf8(), "\u2066git\u2069 (deleted since it started)");
    EXPECT_EQ(gone.program_whole().utf8(), "/\u2066usr\u2069/\u2066bin\u2069/\u2066git\u2069 (deleted since it started)");

    const RequestPanel over(*model, shown(true, "00"), "/home/kim");
    EXPECT_EQ(over.title(), "This request is over.");
    EXPECT_EQ(over.text(), "If 1Password is still asking, cancel it. Approving it now gives nothing to anyone.");
    EXPECT_FALSE(over.shows_tag());
    // Pressed anyway: nothing is signed.
    over.decline();
    loop.run_posted();
    EXPECT_EQ(authenticator.prompts(), 0u);
}

// `op item get --reveal` hands the agent concealed fields in full: the
// window says so while the read is open, and only for such a read.
TEST_F(RequestPanelTest, SaysWhenTheReadRevealsConcealedFields) {
    const std::optional<std::string_view> said = "The agent gets concealed fields, such as passwords, in full.";
    const struct Case {
        std::optional<bool> reveal;
        bool reference;
        bool over;
        std::optional<std::string_view> reveals;
    } cases[] = {
        {true, false, false, said},         {false, false, false, std::nullopt},
        {std::nullopt, false, false, std::nullopt}, {true, false, true, std::nullopt},
        {true, true, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        auto s = shown(c.over, "00");
        s.read.read.reveal = c.reveal;
        if (c.reference) s.read.read.reference = "op://Private/Login/password";
        EXPECT_EQ(RequestPanel(*model, s, "/home/kim").reveals(), c.reveals);
    }
}

}  // namespace
}  // namespace brevant_app::pages::request_window
