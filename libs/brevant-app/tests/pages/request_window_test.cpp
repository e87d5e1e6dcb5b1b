#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "brevant_app/pages/request_window/request_window.hpp"

namespace brevant_app::pages::request_window {
namespace {

using Read = view::LocalReadView::Read;
using Strings = std::vector<std::string>;

// What the item's UTF-8 reads, isolates written as < and >.
std::string marked(const text::Shown& shown) {
    std::string out(shown.utf8());
    for (const auto& [isolate, mark] : {std::pair{"\u2066", "<"}, std::pair{"\u2069", ">"}})
        for (auto at = out.find(isolate); at != std::string::npos; at = out.find(isolate, at))
            out.replace(at, 3, mark);
    return out;
}

TEST(RequestWindowRules, ItemText) {
    struct Case {
        Read read;
        std::string text;
    };
    const Case cases[] = {
        {{"op://Private/Login/password", "Login", "Private", Strings{"username"}, true},
         "<op:>//<Private>/<Login>/<password>"},
        // Beside other words each name is quoted; alone it is the row's
        // whole value.
        {{std::nullopt, std::nullopt, "Private", std::nullopt, std::nullopt}, "“<>” in “<Private>”"},
        {{std::nullopt, "Login", "Private", Strings{"username", "password"}, std::nullopt},
         "“<username>”, “<password>” of “<Login>” in “<Private>”"},
        {{std::nullopt, "Login", std::nullopt, Strings{}, std::nullopt}, "<Login>"},
        {{std::nullopt, std::nullopt, std::nullopt, Strings{"otp"}, std::nullopt}, "“<otp>” of “<>”"},
        {{}, "<>"},
        {{std::nullopt, "Lo\ngin\u202E", std::nullopt, Strings{"a\tb"}, std::nullopt},
         "“<a\uFFFDb>” of “<Lo\uFFFDgin\uFFFD>”"},
        // A number keeps its place beside a right-to-left word; beside
        // none, nothing could move it.
        {{std::nullopt, "\u0628\u0646\u0643 2024", "2024", std::nullopt, std::nullopt},
         "“<\u0628\u0646\u0643 <2024>>” in “<2024>”"},
    };
    for (const auto& c : cases) EXPECT_EQ(marked(item_shown(c.read)), c.text);

    // A request from another device gives the same texts.
    EXPECT_EQ(marked(item_shown(view::AskRequest::Action{view::AskRequest::Read{"op://V/I/f"}})),
              "<op:>//<V>/<I>/<f>");
    EXPECT_EQ(marked(item_shown(view::AskRequest::Action{
                  view::AskRequest::ItemGet{"Login", {"username"}, std::nullopt, std::nullopt}})),
              "“<username>” of “<Login>”");
    EXPECT_EQ(marked(item_shown(view::AskRequest::Action{
                  view::AskRequest::ItemGet{"Login", {}, "Private", std::nullopt}})),
              "“<Login>” in “<Private>”");
    // Named in a sentence, the lone name and the reference are quoted too.
    EXPECT_EQ(marked(item_named(view::AskRequest::Action{view::AskRequest::Read{"op://V/I/f"}})),
              "“<<op:>//<V>/<I>/<f>>”");
    EXPECT_EQ(marked(item_named(view::AskRequest::Action{
                  view::AskRequest::ItemGet{"Login", {}, std::nullopt, std::nullopt}})),
              "“<Login>”");
    EXPECT_EQ(marked(item_named(view::AskRequest::Action{
                  view::AskRequest::ItemGet{"Login", {"username"}, std::nullopt, std::nullopt}})),
              "“<username>” of “<Login>”");
}

TEST(RequestWindowRules, ProgramName) {
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/local/bin/agent-runner", "agent-runner"},
        {"/usr/bin/", "bin"},
        {"/", "/"},
        {"//", "/"},
        {"agent", "agent"},
        {"", ""},
        {"/tmp/evil\u202Egnp.sh", "evil\uFFFDgnp.sh"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(program_name(path), name) << path;
}

// A program whose file was deleted since it started: its name, and the
// app's own words for the kernel's mark outside the name's isolate; the
// mark alone, or anywhere but at the end, is a name.
TEST(RequestWindowRules, ADeletedProgramIsShownMarkedNotNamedSo) {
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/bin/git (deleted)", "<git> (deleted since it started)"},
        {"/usr/bin/git", "<git>"},
        {" (deleted)", "< (deleted)>"},
        {"/tmp/a (deleted)/git", "<git>"},
        {"/tmp/evil\u202E (deleted)", "<evil\uFFFD> (deleted since it started)"},
    };
    for (const auto& [path, shown] : cases) EXPECT_EQ(marked(program_shown(path)), shown) << path;
    EXPECT_EQ(marked(program_path_shown("/usr/bin/git (deleted)")), "/<usr>/<bin>/<git> (deleted since it started)");
    EXPECT_EQ(program_path_shown("/tmp/a (deleted)/git"), text::path("/tmp/a (deleted)/git"));
}

TEST(RequestWindowRules, FolderText) {
    const std::pair<std::string, std::string> cases[] = {
        {"/home/pat/work", "~/work"},
        {"/home/pat", "~"},
        {"/home/pat/", "~/"},
        {"/home/patrick", "/home/patrick"},
        {"/srv/home/pat", "/srv/home/pat"},
        {"/home/pat/a\x1b[2Jb", "~/a\uFFFD[2Jb"},
    };
    for (const auto& [folder, text] : cases) EXPECT_EQ(folder_text(folder, "/home/pat"), text);
    // A home written with a trailing slash is the same home; "/" or none
    // shortens nothing.
    EXPECT_EQ(folder_text("/home/pat/work", "/home/pat/"), "~/work");
    EXPECT_EQ(folder_text("/work", "/"), "/work");
    EXPECT_EQ(folder_text("/work", ""), "/work");
}

TEST(RequestWindowRules, FolderTextUsesHomeFromTheEnvironment) {
    const char* saved = std::getenv("HOME");
    const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("HOME", "/home/pat", 1);
    EXPECT_EQ(folder_text("/home/pat/work"), "~/work");
    // Without $HOME, the password database's entry still names a home.
    ::unsetenv("HOME");
    EXPECT_FALSE(home_folder().empty());
    if (before)
        ::setenv("HOME", before->c_str(), 1);
}

TEST(RequestWindowRules, TheAskersTextsGoThroughTheDisplayMapping) {
    // A separator would end the line after "op" and hide the rest.
    EXPECT_EQ(program_name("/usr/bin/op\u2028evil-program-name"), "op\uFFFDevil-program-name");
    EXPECT_EQ(folder_text("/home/kim/a\u202Eb", "/home/kim"), "~/a\uFFFDb");
    EXPECT_EQ(marked(item_shown(std::nullopt, Strings{"pass\u200Bword"}, "Gmail\u3164", std::string("Vault\u2029"))),
              "“<pass\uFFFDword>” of “<Gmail\uFFFD>” in “<Vault\uFFFD>”");
    EXPECT_EQ(marked(item_shown(std::string("op://a/b\u2060/c"), {}, "", std::nullopt)), "<op:>//<a>/<b\uFFFD>/<c>");
}

}  // namespace
}  // namespace brevant_app::pages::request_window
