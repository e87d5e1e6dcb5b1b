/*
 * Checks how raw output bytes become a session token or a one-line message, and how each error
 * reads as a sentence. The three parsers split and trim differently, so their tables are best read
 * side by side: a line of spaces stops the token search but is skipped for a message, and a lone
 * carriage return ends a line only in the search for error lines.
 */
#include "relvo_mac/onepassword/text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "relvo_mac/onepassword/error.hpp"

namespace relvo_mac::onepassword {
namespace {

// The view borrows the string's memory, so the string has to outlive every use of it.
crypto::ByteView bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// A token is 20 to 128 characters, here letters, digits, '_' and '-'. Only the last non-empty line
// is tried: if it doesn't fit, an earlier good line isn't used.
TEST(OpText, TokenFromTakesTheLastLineOnlyWhenItIsAToken) {
    // These sit on the limits: 20 and 127 + 1 = 128 are taken, 129 is refused, as is the 19 in the
    // table.
    const std::string t20(20, 'a'), t128 = std::string(127, 'Z') + "-", t129(129, 'b');
    const std::string t43 = "Ab0_-Ab0_-Ab0_-Ab0_-Ab0_-Ab0_-Ab0_-Ab0_-Ab0";
    struct Case {
        std::string output;
        std::string token;  // empty: refused
    };
    // The two cases joined by "." and " " are 21 characters long, within the limits, so the odd
    // character alone gets them refused.
    const std::vector<Case> cases = {
        {t20, t20},
        {t128, t128},
        {"\r\n" + t43 + "\r\n\r\n", t43},
        {"Enter the password: \n" + t43 + "\n", t43},
        {std::string(19, 'a'), ""},
        {t129, ""},
        {std::string(10, 'a') + "." + std::string(10, 'a'), ""},
        {std::string(10, 'a') + " " + std::string(10, 'a'), ""},
        {t43 + "\n" + "   \n", ""},  // the last non-empty line is the blank one
        {t43 + "\xc3\xa9", ""},
        {"", ""},
        {"\r\n\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        auto got = token_from(bytes(c.output));
        if (c.token.empty()) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().to_string(), "1Password sign-in failed: no session token came back");
        } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(std::string(got->as_bytes().begin(), got->as_bytes().end()), c.token);
        }
    }
}

// Lines of only whitespace are skipped, the chosen one is trimmed and cut to 300 characters, and a
// byte that isn't UTF-8 becomes U+FFFD. With no line left, the fallback text is returned.
TEST(OpText, LastLineIsTheLastNonBlankLineTrimmedAndCut) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "no message"},
        {"a\r\nb\r\n\r\n", "b"},
        {std::string(400, 'x'), std::string(300, 'x')},
        // Characters, not bytes: 300 two-byte letters.
        {[] {
             // 400 letters are 800 bytes and the expected 300 are 600; a cut at 300 bytes would
             // leave only 150 letters.
             std::string s;
             for (int i = 0; i < 400; ++i) s += "\xc3\xa9";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 300; ++i) s += "\xc3\xa9";
             return s;
         }()},
        {"first\nsecond", "second"},
        {"\t kept inside  \n  \n\r\n", "kept inside"},
        {" \n\t\r\n", "no message"},
        {"bad \xff byte\n", "bad \xef\xbf\xbd byte"},
        {"one\rtwo\n", "one\rtwo"},  // a carriage return alone ends no line here
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(last_line(bytes(in)), out);
    }
}

// The marker has to stand at the very start of a line, complete and in capitals. Trailing
// whitespace is dropped, and later lines without the marker don't matter.
TEST(OpText, ErrorLinePicksTheLastErrorLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"x\n[ERROR] one\nmid\n[ERROR] two  \r\nlast\n", "[ERROR] two"},
        {"[ERROR] a\r[ERROR] b\rtrailing", "[ERROR] b"},
        {"[ERROR]", "[ERROR]"},
        {"", "1Password refused the sign-in"},
        {"  [ERROR] indented\n[ERRO\nerror: lower case\n", "1Password refused the sign-in"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(error_line(bytes(in)), out);
    }
}

TEST(OpText, EveryErrorShowsItsSentence) {
    // The last two rows are io errors turned into an OpError, which puts the "couldn't run" prefix
    // before their own text.
    const std::vector<std::pair<OpError, std::string>> cases = {
        {OpError::sign_in("x"), "1Password sign-in failed: x"},
        {OpError::read("y"), "1Password couldn't read it: y"},
        {OpError::timed_out(kSigningIn), "1Password took too long to sign in"},
        {OpError::timed_out(kReading), "1Password took too long to read"},
        {OpError::timed_out(kSigningOut), "1Password took too long to sign out"},
        {OpError::timed_out(kFinishing), "1Password took too long to finish"},
        {OpError::timed_out(kAddingAccount), "1Password took too long to add the account"},
        {OpError::too_much_output(), "1Password printed more than expected"},
        {OpError::refused(), "This Mac's group changed. Try again."},
        {OpError::not_accepted(), "1Password didn't accept these details"},
        {io::Error::os(ENOENT), "couldn't run 1Password: No such file or directory"},
        {io::Error::other("output too large"), "couldn't run 1Password: output too large"},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
}

}  // namespace
}  // namespace relvo_mac::onepassword
