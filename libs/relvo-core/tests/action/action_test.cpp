/*
 * Pins how an agent's `op` command line becomes a read, and how a read becomes an argument vector
 * again. One table pairs arguments with either the expected read or the exact refusal text, and
 * each accepted read is sent through op_args and parse a second time. The other tests fix the
 * exact vectors, list reads whose vectors don't lead back to them, and show which differences make
 * two reads unequal.
 */
#include "relvo_core/action/action.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

using relvo_core::action::kUsage;
using relvo_core::action::parse;
using relvo_core::action::Read;
using relvo_core::action::Refusal;
using Args = std::vector<std::string>;

// Wraps the string unchecked, so tests can also build references that parse refuses, such as
// "a/b/c".
Read read_reference(std::string r) {
    return Read{Read::Reference{std::move(r)}};
}

// Checks nothing either. An absent vault and an empty one are different reads: nullopt leaves
// `--vault` out of the arguments, while "" is a vault name that parse won't accept.
Read item(std::string name, std::vector<std::string> fields,
          std::optional<std::string> vault = std::nullopt, bool reveal = false) {
    return Read{Read::Item{std::move(name), std::move(fields), std::move(vault), reveal}};
}

// One agent command and what parsing makes of it: the read, or the refusal
// reason that precedes ". " and the usage text.
struct Case {
    // The words after `op` itself, so the subcommand comes first.
    Args args;
    // Empty means the arguments must be refused; the `{}` in a row's second place gives that.
    std::optional<Read> read;
    // Compared only when no read is expected, which is why accepted rows leave it "".
    std::string reason;
};

// Built once, on the first call, and static so that the returned reference stays valid. The rows
// fix some easily missed rules: "user, password ,,otp" is split at commas, trimmed and rid of its
// empty piece, giving three fields, and `--vault --reveal` takes the next word as the vault's
// name, so reveal stays false.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        // op read
        {{"read", "op://Private/Login/password"}, read_reference("op://Private/Login/password"), ""},
        {{"read", "-n", "op://a/b/c", "--no-newline"}, read_reference("op://a/b/c"), ""},
        {{"read", "op://"}, read_reference("op://"), ""},
        {{"read"}, {}, "`op read` needs an op:// reference"},
        {{"read", "--no-newline"}, {}, "`op read` needs an op:// reference"},
        {{"read", "-n", "-n"}, {}, "`op read` needs an op:// reference"},
        {{"read", "op://a/b/c", "op://d/e/f"}, {}, "`op read` takes exactly one op:// reference"},
        {{"read", "op:/x"}, {}, "`op read` takes exactly one op:// reference"},
        {{"read", "abc"}, {}, "`op read` takes exactly one op:// reference"},
        {{"read", "abcdef"}, {}, "`op read` takes exactly one op:// reference"},
        {{"read", ""}, {}, "`op read` takes exactly one op:// reference"},
        {{"read", "OP://a/b/c"}, {}, "`op read` takes exactly one op:// reference"},
        {{"read", "--account", "x", "op://a/b/c"}, {}, "`op read --account` isn't allowed"},
        {{"read", "op://a/b/c", "--out-file=/tmp/x"},
         {},
         "`op read --out-file=/tmp/x` isn't allowed"},
        // op item get
        {{"item", "get", "Login", "--fields=user, password ,,otp", "--vault=Private", "--reveal"},
         item("Login", {"user", "password", "otp"}, "Private", true),
         ""},
        {{"item", "get", "Login", "--vault", "--reveal", "--fields", "a"},
         item("Login", {"a"}, "--reveal", false),
         ""},
        {{"item", "get", "--fields", "a", "  Login "}, item("  Login ", {"a"}), ""},
        {{"item", "get", "a=b", "--fields",
          "\t\n\v\f\r\xc2\x85\xc2\xa0x\xe3\x80\x80 y\xe2\x80\x8a"},
         item("a=b", {"x\xe3\x80\x80 y"}),
         ""},
        // Only whole white-space characters are trimmed; a broken sequence stays.
        {{"item", "get", "L", "--fields", "\xe2\x80 a \x80"}, item("L", {"\xe2\x80 a \x80"}), ""},
        {{"item", "get", "Login", "--fields"}, {}, "`--fields` needs a value"},
        {{"item", "get", "Login", "--fields="}, {}, "`--fields` needs a value"},
        {{"item", "get", "Login", "--vault", "", "--fields", "a"}, {}, "`--vault` needs a value"},
        {{"item", "get", "Login", "--fields", "a", "--vault"}, {}, "`--vault` needs a value"},
        {{"item", "get", "Login", "--fields", ","},
         {},
         "`op item get` needs `--fields`, so it reads only what you approve"},
        {{"item", "get", "Login"},
         {},
         "`op item get` needs `--fields`, so it reads only what you approve"},
        {{"item", "get", "--fields", "a"}, {}, "`op item get` needs an item"},
        {{"item", "get"}, {}, "`op item get` needs an item"},
        {{"item", "get", "Login", "--fields", "a", "--fields", "b"},
         {},
         "`op item get --fields` isn't allowed"},
        {{"item", "get", "Login", "--fields", ",", "--fields", "b"},
         {},
         "`op item get --fields` isn't allowed"},
        {{"item", "get", "Login", "--fields", "a", "--reveal=yes"},
         {},
         "`op item get --reveal` isn't allowed"},
        {{"item", "get", "Login", "--fields", "a", "--reveal", "--reveal"},
         {},
         "`op item get --reveal` isn't allowed"},
        {{"item", "get", "Login", "--vault=a", "--vault=b", "--fields", "a"},
         {},
         "`op item get --vault` isn't allowed"},
        {{"item", "get", "Login", "--format=json", "--fields", "a"},
         {},
         "`op item get --format` isn't allowed"},
        {{"item", "get", "-x=y", "--fields", "a"}, {}, "`op item get -x=y` isn't allowed"},
        {{"item", "get", "", "--fields", "a"}, {}, "`op item get` needs an item name"},
        {{"item", "get", "A", "B", "--fields", "a"}, {}, "`op item get` takes exactly one item"},
        // The first failing rule wins.
        {{"item", "get", "A", "B", "--bad"}, {}, "`op item get` takes exactly one item"},
        // Anything else
        {{"item", "list"}, {}, "`op item` isn't allowed"},
        {{"item"}, {}, "`op item` isn't allowed"},
        {{"status"}, {}, "`op status` isn't allowed"},
        {{"Read", "op://a/b/c"}, {}, "`op Read` isn't allowed"},
        {{""}, {}, "`op ` isn't allowed"},
        {{}, {}, "No command given"},
    };
    return all;
}

TEST(ActionParse, Table) {
    // The rows below build their expected text from kUsage itself, so they would pass with a
    // changed usage text. The fixed length is what notices an edit.
    ASSERT_EQ(kUsage.size(), 156u);
    for (const auto& c : cases()) {
        // Rows have no names; the printed arguments tell which one failed.
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto got = parse(c.args);
        // The two kinds of row need different checks, since a refused parse holds no read and an
        // accepted one holds no error.
        if (c.read) {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(got->read, *c.read);
            // Every allowed read survives its own argument vector unchanged.
            const auto again = parse(got->read.op_args());
            // Must hold before the next line dereferences the result. The second parse sees the
            // normalized form, for example "user,password,otp" where the agent wrote blanks and a
            // double comma.
            ASSERT_TRUE(again);
            EXPECT_EQ(again->read, got->read);
        } else {
            ASSERT_FALSE(got);
            // For an empty argument vector this is "No command given", then ". ", then the usage
            // text.
            EXPECT_EQ(got.error().text(), c.reason + ". " + std::string(kUsage));
            // Both ways of printing a refusal give the same words, with no prefix added by
            // to_string.
            EXPECT_EQ(got.error().to_string(), got.error().text());
        }
    }
}

// Exact vectors are compared because the round trip above can't fix them: parse accepts a
// reference with or without `--no-newline`, yet op_args has to add it.
TEST(ActionOpArgs, ArgumentVectors) {
    EXPECT_EQ(read_reference("op://Private/Login/password").op_args(),
              (Args{"read", "--no-newline", "op://Private/Login/password"}));
    // Options come out as separate words in a fixed order, with the fields joined by commas and no
    // blanks.
    EXPECT_EQ(item("Login", {"user", "password", "otp"}, "Private", true).op_args(),
              (Args{"item", "get", "Login", "--fields", "user,password,otp", "--vault", "Private",
                    "--reveal"}));
    // Without a vault or reveal, neither option appears.
    EXPECT_EQ(item("Login", {"a"}).op_args(), (Args{"item", "get", "Login", "--fields", "a"}));
    EXPECT_EQ(item("Login", {"a"}, std::nullopt, true).op_args(),
              (Args{"item", "get", "Login", "--fields", "a", "--reveal"}));
}

// Reads that no agent command gives: their own argument vectors are refused
// or parse to another read, which is how a request carrying them is caught.
TEST(ActionOpArgs, ReadsThatDoNotComeBack) {
    // "a,b" is joined as it stands and comes back as two fields, " a" and "a " come back trimmed,
    // and an empty vault is refused for want of a value. In the last entry the second field is
    // white space alone, so it is dropped and one field remains.
    const std::vector<Read> reads = {
        item("Login", {"a,b"}),
        item("Login", {" a"}),
        item("Login", {"a "}),
        item("Login", {""}),
        item("Login", {}),
        item("-x", {"a"}),
        item("", {"a"}),
        item("Login", {"a"}, ""),
        read_reference("a/b/c"),
        read_reference(""),
        item("Login", {"a", "\xc2\xa0"}),
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(testing::PrintToString(r.op_args()));
        const auto again = parse(r.op_args());
        // The `&&` keeps a refused result from being dereferenced; a refusal and a different read
        // both pass.
        EXPECT_FALSE(again && again->read == r);
    }
}

// Field order counts, and an absent vault differs from a named one. The last check uses the same
// string as reference and as item name, so equal text doesn't make two kinds of read equal.
TEST(ActionRead, Equality) {
    EXPECT_EQ(item("L", {"a", "b"}, "V", true), item("L", {"a", "b"}, "V", true));
    EXPECT_NE(item("L", {"a", "b"}), item("L", {"b", "a"}));
    EXPECT_NE(item("L", {"a"}), item("L", {"a"}, "V"));
    EXPECT_NE(item("L", {"a"}, "V"), item("L", {"a"}, "W"));
    EXPECT_NE(item("L", {"a"}), item("L", {"a"}, std::nullopt, true));
    EXPECT_NE(read_reference("op://x"), item("op://x", {"a"}));
}

}  // namespace
