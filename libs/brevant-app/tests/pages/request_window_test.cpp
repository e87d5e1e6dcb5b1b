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

TEST(RequestWindowRules, ItemText) {
    struct Case {
        Read read;
        std::string text;
    };
    const Case cases[] = {
        {{"op://Private/Login/password", "Login", "Private", Strings{"username"}, true},
         "op://Private/Login/password"},
        {{std::nullopt, std::nullopt, "Private", std::nullopt, std::nullopt}, " in Private"},
        {{std::nullopt, "Login", "Private", Strings{"username", "password"}, std::nullopt},
         "username, password of Login in Private"},
        {{std::nullopt, "Login", std::nullopt, Strings{}, std::nullopt}, "Login"},
        {{std::nullopt, std::nullopt, std::nullopt, Strings{"otp"}, std::nullopt}, "otp of "},
        {{}, ""},
        {{std::nullopt, "Lo\ngin\u202E", std::nullopt, Strings{"a\tb"}, std::nullopt},
         "a\uFFFDb of Lo\uFFFDgin\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(item_text(c.read), c.text);

    // A request from another device gives the same texts.
    EXPECT_EQ(item_text(view::AskRequest::Action{view::AskRequest::Read{"op://V/I/f"}}),
              "op://V/I/f");
    EXPECT_EQ(item_text(view::AskRequest::Action{
                  view::AskRequest::ItemGet{"Login", {"username"}, std::nullopt, std::nullopt}}),
              "username of Login");
    EXPECT_EQ(item_text(view::AskRequest::Action{
                  view::AskRequest::ItemGet{"Login", {}, "Private", std::nullopt}}),
              "Login in Private");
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

TEST(RequestWindowRules, PrintableReplacesControlsMarksSeparatorsAndFormatCharacters) {
    const char32_t marked[] = {
        // Controls and bidirectional marks.
        0x00, 0x09, 0x0a, 0x0d, 0x1b, 0x1f, 0x7f, 0x80, 0x85, 0x9f, 0x061c, 0x200e, 0x200f, 0x202a, 0x202b,
        0x202c, 0x202d, 0x202e, 0x2066, 0x2067, 0x2068, 0x2069,
        // The line and the paragraph separator.
        0x2028, 0x2029,
        // Format characters: soft hyphen, zero-width space, non-joiner and
        // joiner, word joiner, byte order mark, and the rarer ones at the
        // edges of their runs.
        0x00ad, 0x200b, 0x200c, 0x200d, 0x2060, 0x2064, 0x206a, 0x206f, 0xfeff, 0x0600, 0x0605, 0x06dd, 0x070f,
        0x0890, 0x08e2, 0x180e, 0xfff9, 0xfffb, 0x110bd, 0x13430, 0x1343f, 0x1bca3, 0x1d173, 0x1d17a, 0xe0001,
        0xe0020, 0xe007f};
    // Spaces, letters, marks beside the runs, unassigned points, emoji.
    const char32_t kept[] = {0x20,   0x7e,   0xa0,   0xe9,   0x2000, 0x200a, 0x2010, 0x2027,
                             0x202f, 0x2065, 0x2070, 0xfffc, 0xfffd, 0x0606, 0x1f600, 0xe0080};
    auto utf8 = [](char32_t c) {
        std::string s;
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else if (c < 0x800) {
            s += static_cast<char>(0xc0 | (c >> 6));
            s += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            s += static_cast<char>(0xe0 | (c >> 12));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            s += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            s += static_cast<char>(0xf0 | (c >> 18));
            s += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            s += static_cast<char>(0x80 | (c & 0x3f));
        }
        return s;
    };
    for (char32_t c : marked)
        EXPECT_EQ(printable("a" + utf8(c) + "b"), "a\uFFFDb") << std::hex << std::uint32_t(c);
    for (char32_t c : kept) {
        const std::string s = "a" + utf8(c) + "b";
        EXPECT_EQ(printable(s), s) << std::hex << std::uint32_t(c);
    }
    EXPECT_EQ(printable("evil\u202Egnp.sh"), "evil\uFFFDgnp.sh");
    // A separator would end the line after "op" and hide the rest.
    EXPECT_EQ(printable("op\u2028evil-program-name"), "op\uFFFDevil-program-name");
    EXPECT_EQ(program_name("/usr/bin/op\u2028evil-program-name"), "op\uFFFDevil-program-name");
    // Bytes that aren't UTF-8 show as U+FFFD too, never as raw bytes.
    EXPECT_EQ(printable(std::string("a\xff" "b")), "a\uFFFDb");
    EXPECT_EQ(printable(""), "");
}

}  // namespace
}  // namespace brevant_app::pages::request_window
