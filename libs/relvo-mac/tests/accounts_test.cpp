/*
 * Tests of reading the account list that `op` prints and of adding an account by answering its
 * questions, run against a fake `op`. The first test hands text straight to the parser; the others
 * start a program, steering the fake through data_ and knob() beforehand and reading its logs
 * afterwards. Those logs show which arguments it got, which questions it asked and whether it ran
 * at all. Where a table names an error, the whole message is compared, so rewording one in the
 * library breaks a test here.
 */
#include "relvo_mac/onepassword/accounts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "fake_op.hpp"

namespace relvo_mac::onepassword {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(AccountParse, TheRulesOfAListedAccount) {
    // The longest user_uuid taken here: 64 characters pass, and the same text with a B added, 65,
    // is refused in the words used for a missing one.
    const std::string id64(64, 'A');
    const auto one = [](std::string account, std::string user) {
        return json::array({{{"account_uuid", account}, {"user_uuid", user}, {"url", "x"}}}).dump();
    };
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
        std::size_t count = 0;
    };
    // An element that isn't an object, a number as id, an empty id and one with a hyphen all end
    // in the account_uuid message. An empty array is a list without accounts, not an error.
    const std::vector<Case> cases = {
        {"[]", "", 0},
        {one("ACCT1", id64), "", 1},
        {json::array({{{"account_uuid", "A1"}, {"user_uuid", "U1"}}, {{"account_uuid", "A2"}, {"user_uuid", "U2"}}})
             .dump(),
         "", 2},
        {json::array({{{"account_uuid", "ACCT1"}}}).dump(), "account without a valid user_uuid"},
        {one("ACCT1", id64 + "B"), "account without a valid user_uuid"},
        {one("ACCT-1", "USER1"), "account without a valid account_uuid"},
        {one("", "USER1"), "account without a valid account_uuid"},
        {json::array({{{"account_uuid", 7}, {"user_uuid", "U"}}}).dump(), "account without a valid account_uuid"},
        {"[\"ACCT1\"]", "account without a valid account_uuid"},
        {"{}", "the account list isn't a JSON array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = Account::parse(c.text);
        if (c.error.empty()) {
            // ASSERT, since the next line reads a value that isn't there on failure; the first
            // such row ends the whole test.
            ASSERT_TRUE(got.has_value()) << got.error().to_string();
            EXPECT_EQ(got->size(), c.count);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().to_string(), c.error);
        }
    }
    // A count wouldn't notice the two ids being swapped, so this compares the fields too, account
    // first.
    EXPECT_EQ(*Account::parse(one("ACCT1", "USER1")), (std::vector<Account>{{"ACCT1", "USER1"}}));
    // Not JSON at all: the parser's own words.
    const auto broken = Account::parse("[{");
    ASSERT_FALSE(broken.has_value());
    EXPECT_NE(broken.error().to_string().find("parse error"), std::string::npos);
}

// Reads back what the fake logged under root_/op and sets the account it accepts. The logs grow
// during a test, so tests look at the last entry or at a difference in size.
class Accounts : public test::FakeOp {
protected:
    // Matches the whole argument list, so the `account list` runs in the same log aren't counted.
    std::vector<json> add_runs() const {
        std::vector<json> out;
        for (const auto& r : runs())
            if (r["args"] == json::array({"account", "add"})) out.push_back(r);
        return out;
    }
    // Each line must be a whole JSON value, or json::parse throws. A file that can't be opened
    // gives an empty vector, on which back() must not be called.
    std::vector<json> dialogues() const {
        std::vector<json> out;
        std::ifstream in(root_ / "op" / "dialogues.jsonl");
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }
    // Sets the one set of details the fake takes and the ids the new account is then listed under.
    // A second call replaces the first.
    void accept(const std::string& url, const std::string& email, const std::string& key, const std::string& pw) {
        data_["accepted"] = {{"url", url},           {"email", email},
                             {"secret_key", key},    {"password", pw},
                             {"account_uuid", "NEWACCT"}, {"user_uuid", "NEWUSER"}};
        save();
    }
    static AccountDetails details(std::string url, std::string email, std::string_view key, std::string_view pw) {
        return {std::move(url), std::move(email), test::locked_text(key), test::locked_text(pw)};
    }
};

TEST_F(Accounts, ListsWhatOpKnows) {
    const auto two = Account::list(op_.path);
    ASSERT_TRUE(two.has_value()) << two.error().to_string();
    EXPECT_EQ(*two, (std::vector<Account>{{std::string(test::kAccount), std::string(test::kUser)},
                                          {std::string(test::kOtherAccount), "USEROTHER"}}));
    EXPECT_EQ(runs().back()["args"], json::array({"account", "list", "--format", "json"}));

    data_["accounts"] = json::array();
    save();
    // Equality also needs a value to be there, so this checks that an empty list is a success.
    EXPECT_EQ(Account::list(op_.path), std::vector<Account>{});

    // Status 1 with nothing on standard error leaves no text to pass on, so fixed words stand in.
    knob("account", {{"status", 1}});
    EXPECT_EQ(Account::list(op_.path).error().to_string(), "no message");
    // Of several lines the last one that isn't blank is reported, without its trailing blanks.
    knob("account", {{"status", 1}, {"stderr", "first\n[ERROR] 2024/01/01 not signed in  \n\n"}});
    EXPECT_EQ(Account::list(op_.path).error().to_string(), "[ERROR] 2024/01/01 not signed in");
    EXPECT_FALSE(Account::list("/nonexistent/op").has_value());
}

TEST_F(Accounts, AddingAnswersTheFourQuestions) {
    const std::string url = "my.1password.eu";
    const std::string email = "pat@example.com";
    const std::string key = "A3-ABCDEF-GHIJKL-MNOPQ-RSTUV-WXYZ2-34567";
    const std::string pw = "p\xc3\xa4ssw\xc3\xb6rd with blanks";  // bytes of 0x80 and above
    accept(url, email, key, pw);
    // Both settings must give the same dialogue. The list is emptied on each pass, so the single
    // account found afterwards was added by that pass.
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split);
        data_["accounts"] = json::array();
        knob("account add", {{"split", split}});
        const auto added = add_account(op_.path, details(url, email, key, pw), 10s);
        ASSERT_TRUE(added.has_value()) << added.error().to_string();
        const auto listed = Account::list(op_.path);
        ASSERT_TRUE(listed.has_value());
        EXPECT_EQ(*listed, (std::vector<Account>{{"NEWACCT", "NEWUSER"}}));
        const auto d = dialogues().back();
        EXPECT_EQ(d["answered"], 4);
        // Later questions repeat the address and email, so these texts match only if the earlier
        // answers arrived whole.
        EXPECT_EQ(d["questions"],
                  json::array({"Enter your sign-in address (example.1password.com): ",
                               "Enter the email address for your account on my.1password.eu: ",
                               "Enter the Secret Key for pat@example.com on my.1password.eu: ",
                               "Enter the password for pat@example.com at my.1password.eu: "}));
        EXPECT_TRUE(add_runs().back()["tty"].get<bool>());
    }
    // Nothing the fake logs holds a secret answer.
    std::ifstream in(root_ / "op" / "runs.jsonl");
    const std::string runs_text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(runs_text.find(key), std::string::npos);
    // Looks for the password's plain ASCII end only, as its other letters might be escaped in the
    // JSON.
    EXPECT_EQ(runs_text.find("blanks"), std::string::npos);
}

TEST_F(Accounts, AddingFailures) {
    const std::string url = "my.1password.com";
    const std::string email = "pat@example.com";
    const std::string key = "A3-KEY";
    const std::string pw = "secret";
    accept(url, email, key, pw);
    const std::string bad_text = "1Password sign-in failed: the sign-in address or email isn't valid";
    const std::string bad_bytes = "1Password sign-in failed: the Secret Key or password isn't valid";
    const std::string unknown = "1Password sign-in failed: 1Password asked something Brevant doesn't know how to answer";
    const std::string early = "1Password sign-in failed: 1Password stopped before asking for every detail";
    // `runs` says whether `op` is started at all: details refused beforehand must never reach it.
    struct Case {
        std::string name;
        AccountDetails details;
        json knobs;
        std::string error;  // empty: added
        bool runs;
    };
    std::vector<Case> cases;
    // 256 bytes is the last length taken and 257 the first refused, before `op` is started.
    cases.push_back({"address of 256 bytes", details(std::string(256, 'a'), email, key, pw), {}, "", true});
    cases.push_back({"address of 257 bytes", details(std::string(257, 'a'), email, key, pw), {}, bad_text, false});
    cases.push_back({"empty address", details("", email, key, pw), {}, bad_text, false});
    cases.push_back({"a tab in the email", details(url, "pat\t@example.com", key, pw), {}, bad_text, false});
    // C2 85 is a control character in UTF-8, refused like the ASCII tab above. Bytes of 0x80 and
    // above aren't refused as such: the password with umlauts in the previous test passes.
    cases.push_back({"U+0085 in the email", details(url, "pat\xc2\x85@example.com", key, pw), {}, bad_text, false});
    cases.push_back({"0x7F in the password", details(url, email, key, "sec\x7fret"), {}, bad_bytes, false});
    cases.push_back({"a line feed in the Secret Key", details(url, email, "A3\nKEY", pw), {}, bad_bytes, false});
    cases.push_back({"empty password", details(url, email, key, ""), {}, bad_bytes, false});
    cases.push_back({"a two-factor question", details(url, email, key, pw), {{"two_factor_at", 3}}, unknown, true});
    cases.push_back({"a fifth question", details(url, email, key, pw), {{"fifth_question", true}}, unknown, true});
    // Exit status 0 alone isn't success; with only three of the four answers given, adding still
    // fails.
    cases.push_back({"status 0 after three answers", details(url, email, key, pw), {{"stop_after", 3}}, early, true});
    cases.push_back({"wrong password", details(url, email, key, "wrong"), {}, "1Password didn't accept these details",
                     true});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake must expect the long address in this row, or it would turn down details that
        // are within the limit.
        if (c.name == "address of 256 bytes") accept(std::string(256, 'a'), email, key, pw);
        else accept(url, email, key, pw);
        knob("account add", c.knobs);
        // Earlier rows left their runs in the log, so only the difference counts.
        const auto before = add_runs().size();
        const auto got = add_account(op_.path, c.details, 10s);
        EXPECT_EQ(add_runs().size(), before + (c.runs ? 1 : 0));
        if (c.error.empty()) {
            EXPECT_TRUE(got.has_value()) << got.error().to_string();
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().to_string(), c.error);
        }
    }
}

TEST_F(Accounts, AFreshOpHasNoAccountAndAcceptsNone) {
    // As where the helper's home is new: no data file, no folder for it.
    std::filesystem::remove_all(root_ / "op");
    // Has to come before the stat: the folder was just removed, and this run makes it again.
    EXPECT_EQ(Account::list(op_.path), std::vector<Account>{});
    struct stat st{};
    ASSERT_EQ(::stat((root_ / "op").c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits: 0700 gives access to the owner
    // alone.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const auto got = add_account(op_.path, details("my.1password.com", "pat@example.com", "A3-KEY", "pw"), 10s);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), "1Password didn't accept these details");
    EXPECT_EQ(Account::list(op_.path), std::vector<Account>{});
}

TEST_F(Accounts, AQuestionNotAnsweredInTimeIsTooSlow) {
    accept("u", "e", "k", "p");
    // The details are ones the fake accepts, so only the time can fail: it delays by 2000 ms where
    // 300 ms are allowed.
    knob("account add", {{"delay_ms", 2000}});
    const auto got = add_account(op_.path, details("u", "e", "k", "p"), 300ms);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), "1Password took too long to add the account");
}

}  // namespace
}  // namespace relvo_mac::onepassword
