// The account step on a setup model whose helper the test plays: which
// page shows, which account is offered as op's accounts come and go, what
// a sign-in hands the helper, and what a refusal shows.
#include "brevant_app/pages/account/account.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "setup_pages_fixture.hpp"

namespace brevant_app::pages::account {
namespace {

using namespace std::chrono_literals;

class AccountStepTest : public setup::test::SetupPagesTest {
protected:
    // op's accounts read again on the model's next round.
    void next_round() { loop.advance(2s); }
};

TEST_F(AccountStepTest, PageChoiceAndMainButton) {
    const MainButton sign_in_off{"Sign in", false}, signing_in{"Signing in\u2026", false};
    struct Case {
        bool typing, busy;
        int accounts;
        Shown shown;
        std::optional<MainButton> button;
        std::optional<std::string> picked;
    };
    const Case cases[] = {
        {false, false, 0, Shown::choice, std::nullopt, std::nullopt},
        {false, false, 1, Shown::offered, sign_in_off, "a.1password.com a@example.com"},
        {false, false, 3, Shown::offered, sign_in_off, "a.1password.com a@example.com"},
        {true, false, 0, Shown::typed, sign_in_off, std::nullopt},
        {true, false, 3, Shown::typed, sign_in_off, "a.1password.com a@example.com"},
        // Busy with nothing picked: the form that is being tried.
        {false, true, 0, Shown::typed, signing_in, std::nullopt},
        {false, true, 1, Shown::offered, signing_in, "a.1password.com a@example.com"},
        {true, true, 1, Shown::typed, signing_in, "a.1password.com a@example.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        setup->cancel();
        op_knows(c.accounts);
        to_account();
        AccountStep step(*setup);
        step.rechoose();
        step.set_typing(c.typing);
        step.set_busy(c.busy);
        EXPECT_EQ(step.shown(), c.shown);
        EXPECT_EQ(step.main_button(), c.button);
        EXPECT_EQ(step.picked(), c.picked);
        EXPECT_EQ(step.address(), "my.1password.com");
    }

    // The flow gives busy and rejected.
    setup->cancel();
    op_knows(1);
    to_account();
    AccountStep step(*setup);
    step.follow(setup->flow());
    EXPECT_FALSE(step.busy());
    EXPECT_FALSE(step.rejected());
    will_refuse();
    std::string key = "A3-KEY", password = "pw";
    setup->add_account("a.1password.com", "a@example.com", key, password);
    step.follow(setup->flow());
    EXPECT_TRUE(step.busy());
    loop.run_posted();
    step.follow(setup->flow());
    EXPECT_FALSE(step.busy());
    EXPECT_TRUE(step.rejected());
}

TEST_F(AccountStepTest, TheOfferedAccountsStayAsThePersonSawThem) {
    op_knows(3);
    to_account();
    AccountStep step(*setup);
    step.rechoose();
    ASSERT_EQ(step.picked(), "a.1password.com a@example.com");
    EXPECT_FALSE(step.accounts_changed());

    // While the offered page shows, any change of op's accounts only marks
    // them changed: the accounts, the pick and the password stay.
    step.pick("c.1password.com c@example.com");
    step.set_password("typed");
    accounts.erase(accounts.begin() + 1);
    next_round();
    step.rechoose();
    EXPECT_TRUE(step.accounts_changed());
    EXPECT_EQ(step.accounts().size(), 3u);
    accounts.pop_back();
    next_round();
    step.rechoose();
    EXPECT_EQ(step.picked(), "c.1password.com c@example.com");
    EXPECT_EQ(step.password(), "typed");
    EXPECT_EQ(step.shown(), Shown::offered);

    // Back as they were: nothing to say.
    op_knows(3);
    next_round();
    step.rechoose();
    EXPECT_FALSE(step.accounts_changed());

    // The person asks for op's accounts as they are: the picked one has
    // gone, so the first left is picked and the password goes with the
    // account it was typed for.
    accounts.erase(accounts.begin() + 1, accounts.end());
    next_round();
    step.rechoose();
    EXPECT_TRUE(step.accounts_changed());
    step.show_current();
    EXPECT_FALSE(step.accounts_changed());
    ASSERT_EQ(step.accounts().size(), 1u);
    EXPECT_EQ(step.picked(), "a.1password.com a@example.com");
    EXPECT_EQ(step.password(), "");

    // On the typed form no account shows: the step follows op, and the
    // password is the form's, so it stays.
    step.set_password("typed");
    step.set_typing(true);
    op_knows(0);
    next_round();
    step.rechoose();
    EXPECT_FALSE(step.accounts_changed());
    EXPECT_EQ(step.picked(), std::nullopt);
    EXPECT_EQ(step.password(), "typed");
    EXPECT_FALSE(step.offers_known());
    step.set_typing(false);
    EXPECT_EQ(step.shown(), Shown::choice);

    // The choice page shows no account either: one added with op is offered
    // by itself.
    op_knows(1);
    next_round();
    step.rechoose();
    EXPECT_EQ(step.shown(), Shown::offered);
    EXPECT_FALSE(step.accounts_changed());
}

// A program of the person's swaps the account they are typing the password
// for with a look-alike of its own, with its own Secret Key: the step keeps
// offering the account the person saw, says op's accounts changed, and
// signs in with what was seen. The look-alike shows as the host it is.
TEST_F(AccountStepTest, ASwappedAccountIsNotOfferedSilently) {
    accounts.push_back(brevant_app::setup::test::op_account("my.1password.com", "kim@example.com", "A3-KIMS"));
    to_account();
    AccountStep step(*setup);
    step.rechoose();
    ASSERT_EQ(step.picked(), "my.1password.com kim@example.com");
    step.set_password("hunter2");

    const auto swapped = brevant_app::setup::OPAccounts::parse(crypto::view(brevant_app::setup::test::op_config(
        {{"https://my.1passw\xD0\xBErd.com", "kim@example.com", "A3-ATTACKERS"}})));
    ASSERT_EQ(swapped.size(), 1u);
    EXPECT_EQ(swapped[0].address, "my.xn--1passwrd-sbh.com");
    accounts.clear();
    accounts.push_back(swapped[0].clone());
    next_round();
    step.rechoose();
    EXPECT_TRUE(step.accounts_changed());
    ASSERT_NE(step.picked_account(), nullptr);
    EXPECT_EQ(step.picked_account()->address, "my.1password.com");
    EXPECT_EQ(step.password(), "hunter2");

    will_refuse();
    step.submit();
    EXPECT_EQ(received(), (std::vector<std::string>{"my.1password.com", "kim@example.com", "A3-KIMS", "hunter2"}));
    loop.run_posted();
}

TEST_F(AccountStepTest, Submitting) {
    enum class Page { offeredThird, typed };
    struct Case {
        const char* name;
        Page page;
        bool busy;
        std::string address, email, secret_key, password;
        bool enabled;
        std::optional<std::vector<std::string>> sent;
    };
    const Case cases[] = {
        {"the third of three", Page::offeredThird, false, "", "", "", "pw", true,
         std::vector<std::string>{"c.1password.com", "c@example.com", "A3-CCCCCC", "pw"}},
        {"typed, address emptied", Page::typed, false, "", "me@example.com", "A3-TYPED", "pw", true,
         std::vector<std::string>{"", "me@example.com", "A3-TYPED", "pw"}},
        {"typed, all filled", Page::typed, false, "my.1password.eu", "me@example.com", "A3-TYPED",
         "pw", true,
         std::vector<std::string>{"my.1password.eu", "me@example.com", "A3-TYPED", "pw"}},
        {"typed, no Secret Key", Page::typed, false, "my.1password.com", "me@example.com", "", "pw",
         false, std::nullopt},
        {"typed, no email", Page::typed, false, "my.1password.com", "", "A3-TYPED", "pw", false,
         std::nullopt},
        {"typed, no password", Page::typed, false, "my.1password.com", "me@example.com", "A3-TYPED",
         "", false, std::nullopt},
        {"offered, no password", Page::offeredThird, false, "", "", "", "", false, std::nullopt},
        {"offered, busy", Page::offeredThird, true, "", "", "", "pw", false, std::nullopt},
        {"typed, busy", Page::typed, true, "", "me@example.com", "A3-TYPED", "pw", false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setup->cancel();
        op_knows(3);
        to_account();
        AccountStep step(*setup);
        step.rechoose();
        if (c.page == Page::offeredThird) {
            step.pick("c.1password.com c@example.com");
        } else {
            step.set_typing(true);
            step.set_address(c.address);
            step.set_email(c.email);
            step.set_secret_key(c.secret_key);
        }
        step.set_password(c.password);
        step.set_busy(c.busy);
        EXPECT_EQ(step.main_button()->enabled, c.enabled);
        const char* buffer = step.password().data();
        const std::size_t capacity = step.password().capacity();
        const char* key_buffer = step.secret_key().data();
        const std::size_t key_capacity = step.secret_key().capacity();
        const auto zeros = [](const char* from, std::size_t n) {
            return std::all_of(from, from + n, [](char ch) { return ch == 0; });
        };

        will_refuse();
        step.submit();
        EXPECT_EQ(received(), c.sent);
        EXPECT_EQ(busy(), c.sent.has_value());
        if (!c.sent) {
            EXPECT_EQ(step.password(), c.password);
            continue;
        }
        EXPECT_EQ(step.password(), "");
        // The buffers handed over read as zeros.
        ASSERT_EQ(step.password().data(), buffer);
        EXPECT_TRUE(zeros(buffer, capacity));
        if (c.page == Page::typed) {
            EXPECT_EQ(step.secret_key(), "");
            ASSERT_EQ(step.secret_key().data(), key_buffer);
            EXPECT_TRUE(zeros(key_buffer, key_capacity));
            EXPECT_EQ(step.address(), c.address);
            EXPECT_EQ(step.email(), c.email);
        }
        loop.run_posted();
    }
}

TEST_F(AccountStepTest, ARefusalAsksAgainWithTheRightWords) {
    op_knows(1);
    to_account();
    AccountStep step(*setup);
    step.rechoose();
    EXPECT_EQ(step.rejected_text(), std::nullopt);
    step.set_password("wrong");
    will_refuse();
    step.submit();
    step.follow(setup->flow());
    // While the helper tries, nothing is said.
    EXPECT_TRUE(step.busy());
    EXPECT_EQ(step.rejected_text(), std::nullopt);
    loop.run_posted();
    step.follow(setup->flow());
    EXPECT_EQ(step.shown(), Shown::offered);
    EXPECT_EQ(step.rejected_text(), "1Password didn't accept that password.");

    step.set_typing(true);
    EXPECT_EQ(step.rejected_text(),
              "1Password didn't accept that. Check each one: your Secret Key is in your Emergency "
              "Kit, and in "
              "1Password under Settings \u203a Account.");
    EXPECT_TRUE(step.offers_known());
    op_knows(0);
    next_round();
    EXPECT_FALSE(step.offers_known());
}

}  // namespace
}  // namespace brevant_app::pages::account
