// Setup's exchanges against the real helper on its own setup socket, with
// the stand-in `op` taking or refusing the sign-in, and the replies that
// stand for failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "brevant_app/setup/exchange.hpp"
#include "setup_real_helper.hpp"
#include "relvo_mac/setup/setup.hpp"
#include "root_scratch.hpp"

namespace brevant_app::setup {
namespace {

using Outcome = SetupFlow::Outcome;
using Kind = SetupFailure::Kind;
using helper::SetupSession;
using test::kKey;
using test::kKeySource;
using Helper = test::SetupHelper;

// The password is taken by value because send_account empties the strings it is given, and each
// attempt needs a fresh one. The session must already have been asked for an account by
// first_exchange. A failed send is only noted, and the exchange is still tried.
Outcome sign_in(SetupSession& session, std::string password) {
    std::string secret_key = "A3-SECRET";
    const auto sent = send_account(session, "my.1password.com", "person@example.com", secret_key, password);
    EXPECT_TRUE(sent.has_value());
    EXPECT_TRUE(secret_key.empty());
    EXPECT_TRUE(password.empty());
    return account_exchange(session, kKeySource);
}

TEST(SetupExchange, SignsInFilesTheKeyAndTheHelperRestarts) {
    SKIP_UNLESS_ROOT();
    Helper helper;
    auto session = helper.session();
    ASSERT_TRUE(session.has_value());
    // The second argument is whether only the key is wanted. Here it isn't, and this helper has no
    // account yet, so the first thing it asks for is the sign-in.
    EXPECT_EQ(first_exchange(*session, false, kKeySource), Outcome{Outcome::Account{}});
    // A refused sign-in: ask again on the same connection.
    EXPECT_EQ(sign_in(*session, "wrong"), Outcome{Outcome::AccountRefused{}});
    EXPECT_EQ(sign_in(*session, "right"), Outcome{Outcome::Pairing{}});
    // Pairing is only reached once the key has been filed, so the file can be read at once,
    // without waiting.
    EXPECT_EQ(helper.filed_key(), std::string(kKey.begin(), kKey.end()));
    // The helper logs on its own time after its reply, so the log is polled for up to 500 × 10 ms,
    // five seconds. The check after the loop then wants the whole line, and fails if the time ran
    // out.
    for (int i = 0; i < 500 && helper.real.log_text().find("the account was added") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(helper.real.log_text().find("relvo-helper: the account was added; restarting\n"), std::string::npos);
}

// Each block has a helper of its own, ended with the block, so refusals counted or keys filed in
// one can't carry over to the next.
TEST(SetupExchange, RefusalsOfTheRealHelper) {
    SKIP_UNLESS_ROOT();
    {
        // Five refused sign-ins on one connection.
        Helper helper;
        auto session = helper.session();
        ASSERT_TRUE(session.has_value());
        ASSERT_EQ(first_exchange(*session, false, kKeySource), Outcome{Outcome::Account{}});
        // The first four refusals leave the connection open for another try; the fifth is answered
        // with a failure that ends the setup. Five must therefore go over the same session.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(sign_in(*session, "wrong"), Outcome{Outcome::AccountRefused{}});
        EXPECT_EQ(sign_in(*session, "wrong"),
                  Outcome{Outcome::Failed{SetupFailure::of(Kind::accountNotAccepted, "1Password didn't accept these details")}});
    }
    {
        // A key-only attempt needs a helper that has its account.
        Helper helper;
        auto session = helper.session();
        ASSERT_TRUE(session.has_value());
        EXPECT_EQ(first_exchange(*session, true, kKeySource),
                  Outcome{Outcome::Failed{SetupFailure::of(Kind::other, "Pair this Mac first.")}});
    }
    {
        // This helper starts with its account in place, so a key-only attempt goes straight to
        // filing the key and ends with approvals on, with no sign-in between.
        Helper helper(true);
        auto session = helper.session();
        ASSERT_TRUE(session.has_value());
        EXPECT_EQ(first_exchange(*session, true, kKeySource), Outcome{Outcome::ApprovalsOn{}});
        EXPECT_EQ(helper.filed_key(), std::string(kKey.begin(), kKey.end()));
    }
    {
        // A token the helper no longer takes.
        Helper helper;
        // The token is dated 600 seconds back. Connecting still works, as the session's own check
        // shows; the refusal only comes as the answer to the first exchange.
        auto session = helper.session(relvo_mac::setup::unix_now() - 600);
        ASSERT_TRUE(session.has_value());
        EXPECT_EQ(first_exchange(*session, false, kKeySource),
                  Outcome{Outcome::Failed{SetupFailure::of(Kind::other, "This setup has expired. Open setup in Brevant again.")}});
    }
    {
        // A key that couldn't be made ends the exchange with its text.
        Helper helper(true);
        auto session = helper.session();
        ASSERT_TRUE(session.has_value());
        // The account is already there, so the exchange reaches the key without a sign-in. The
        // source's error text must come through unchanged as the failure's details.
        const ApprovalKeySource broken = [] {
            return std::expected<crypto::ByteArray<33>, std::string>(std::unexpected("the key folder is gone"));
        };
        EXPECT_EQ(first_exchange(*session, false, broken),
                  Outcome{Outcome::Failed{SetupFailure::of(Kind::other, "the key folder is gone")}});
    }
}

// Needs neither root nor a helper, as the replies are made by hand. In a failure reply the first
// field is the text and the second an optional code: only "account-not-accepted" changes the kind,
// an unknown code leaves it at other, and no fields at all give an empty text. A reply of another
// kind, even a good one such as accountAdded, becomes the fixed "unexpected" text.
TEST(SetupExchange, RepliesThatStandForFailures) {
    using K = SetupSession::Kind;
    const auto bytes = [](std::string_view s) { return crypto::Bytes(s.begin(), s.end()); };
    const struct {
        SetupSession::Reply reply;
        SetupFailure failure;
    } cases[] = {
        {{K::failure, {bytes("no"), bytes("account-not-accepted")}}, SetupFailure::of(Kind::accountNotAccepted, "no")},
        {{K::failure, {bytes("the helper has more than one 1Password account; keep one")}},
         SetupFailure::of(Kind::other, "the helper has more than one 1Password account; keep one")},
        {{K::failure, {}}, SetupFailure::of(Kind::other, "")},
        {{K::failure, {bytes("x"), bytes("other-code")}}, SetupFailure::of(Kind::other, "x")},
        {{K::accountAdded, {}}, SetupFailure::of(Kind::other, "Brevant's helper sent something unexpected.")},
        {{K::hello, {}}, SetupFailure::of(Kind::other, "Brevant's helper sent something unexpected.")},
    };
    for (const auto& c : cases) EXPECT_EQ(reply_failure(c.reply), c.failure) << c.failure.details;
}

}  // namespace
}  // namespace brevant_app::setup
