// Setup's exchanges against the real helper on its own setup socket, with
// the stand-in `op` taking or refusing the sign-in, and the replies that
// stand for failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "brevant_app/setup/exchange.hpp"
#include "real_helper.hpp"
#include "relvo_mac/setup/setup.hpp"
#include "root_scratch.hpp"

namespace brevant_app::setup {
namespace {

using Outcome = SetupFlow::Outcome;
using Kind = SetupFailure::Kind;
using helper::SetupSession;

// P-256's generator, compressed: a valid approval key.
const crypto::ByteArray<33> kKey =
    *crypto::array_from_hex<33>("036b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
const ApprovalKeySource kKeySource = [] { return std::expected<crypto::ByteArray<33>, std::string>(kKey); };

constexpr char kAccepted[] =
    R"({"url":"my.1password.com","email":"person@example.com","secret_key":"A3-SECRET","password":"right",)"
    R"("account_uuid":"A","user_uuid":"U"})";

// The real helper serving a fresh state for this process's user, with the
// stand-in `op` taking exactly the accepted details.
struct Helper {
    relvo_mac::test::RootScratch scratch;
    test::RealHelper real{scratch, ::getuid(), ""};
    std::string root = std::filesystem::path(real.state).parent_path().string();
    std::optional<helper::HelperRequirement> requirement =
        helper::requirement_from(real.requirement({real.digest}), {0}, real.helper);

    explicit Helper(bool has_account = false) {
        const std::string accounts = has_account ? std::string("[") + kAccepted + "]" : "[]";
        std::ofstream(root + "/op/fake-op.json") << R"({"accounts":)" << accounts << R"(,"accepted":)" << kAccepted
                                                  << R"(,"knobs":{}})";
    }

    std::expected<SetupSession, helper::HelperSocket::Failure> session(std::uint64_t minted = relvo_mac::setup::unix_now()) {
        const auto token = relvo_mac::setup::mint_token(real.state, std::nullopt, crypto::os_random(), minted);
        EXPECT_TRUE(token.has_value());
        return SetupSession::create(token->view(), root + "/run/relvo-setup.sock", requirement);
    }
    std::string filed_key() const { return relvo_mac::test::read_file(real.state + "/approval-key"); }
};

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
    EXPECT_EQ(first_exchange(*session, false, kKeySource), Outcome{Outcome::Account{}});
    // A refused sign-in: ask again on the same connection.
    EXPECT_EQ(sign_in(*session, "wrong"), Outcome{Outcome::AccountRefused{}});
    EXPECT_EQ(sign_in(*session, "right"), Outcome{Outcome::Pairing{}});
    EXPECT_EQ(helper.filed_key(), std::string(kKey.begin(), kKey.end()));
    for (int i = 0; i < 500 && helper.real.log_text().find("the account was added") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(helper.real.log_text().find("relvo-helper: the account was added; restarting\n"), std::string::npos);
}

TEST(SetupExchange, RefusalsOfTheRealHelper) {
    SKIP_UNLESS_ROOT();
    {
        // Five refused sign-ins on one connection.
        Helper helper;
        auto session = helper.session();
        ASSERT_TRUE(session.has_value());
        ASSERT_EQ(first_exchange(*session, false, kKeySource), Outcome{Outcome::Account{}});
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
        Helper helper(true);
        auto session = helper.session();
        ASSERT_TRUE(session.has_value());
        EXPECT_EQ(first_exchange(*session, true, kKeySource), Outcome{Outcome::ApprovalsOn{}});
        EXPECT_EQ(helper.filed_key(), std::string(kKey.begin(), kKey.end()));
    }
    {
        // A token the helper no longer takes.
        Helper helper;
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
        const ApprovalKeySource broken = [] {
            return std::expected<crypto::ByteArray<33>, std::string>(std::unexpected("the key folder is gone"));
        };
        EXPECT_EQ(first_exchange(*session, false, broken),
                  Outcome{Outcome::Failed{SetupFailure::of(Kind::other, "the key folder is gone")}});
    }
}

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
