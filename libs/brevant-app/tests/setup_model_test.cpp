// The setup flow on fakes: an installer that replays a run, Login Items,
// the handover and the setup socket's connection played by the test, the
// status and op's accounts counted, and a panel model whose helper side
// the test plays.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <set>

#include "brevant_app/setup/setup_model.hpp"
#include "setup_model_fixture.hpp"
#include "relvo_core/host/panel_messages.hpp"
#include "setup_real_helper.hpp"

namespace brevant_app::setup {
namespace {

using namespace std::chrono_literals;
using Flow = SetupFlow;
using PageKind = SetupModel::Page::Kind;
using Kind = SetupFailure::Kind;

TEST_F(SetupModelTest, ATokenConnectsAsTheInstalledAppOrHandsOver) {
    EXPECT_EQ(status_queries, 1);
    setup->begin(false);
    EXPECT_EQ(setup->page().kind, PageKind::installing);
    loop.run_posted();
    // Installed: opening, then the connection's failure at step 2.
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(crypto::to_hex(connected[0]), kTokenHex);
    EXPECT_TRUE(handover.calls.empty());
    const auto* failed = std::get_if<Flow::Failed>(&setup->flow().value);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->step, 2);
    EXPECT_EQ(failed->failure.kind, Kind::other);

    // Not yet the installed app: handed over once, never opening.
    installed_app = false;
    setup->begin(true);
    loop.run_posted();
    ASSERT_EQ(handover.calls.size(), 1u);
    EXPECT_TRUE(handover.calls[0].first);
    EXPECT_EQ(crypto::to_hex(handover.calls[0].second), kTokenHex);
    EXPECT_EQ(connected.size(), 1u);
    EXPECT_EQ(setup->flow().value.index(), Flow{Flow::Failed{}}.value.index());
    EXPECT_EQ(std::get<Flow::Failed>(setup->flow().value),
              (Flow::Failed{SetupFailure::of(Kind::other, "Brevant couldn't start its installed copy: No such file or directory"), 1}));
}

TEST_F(SetupModelTest, InstallerOutcomes) {
    const struct {
        std::string out;
        int login_status;
        PageKind page;
    } cases[] = {
        {std::string(kTokenHex) + "\nhelper-not-running systemctl enable: no\n", kServiceNotFound, PageKind::failure},
        {std::string(kTokenHex) + "\nhelper-not-running\n", kServiceRequiresApproval, PageKind::background},
        {"no token\n", kServiceNotFound, PageKind::failure},
    };
    for (const auto& c : cases) {
        setup->cancel();
        installer_output = c.out;
        login_items.status = c.login_status;
        setup->begin(false);
        loop.run_posted();
        EXPECT_EQ(setup->page().kind, c.page) << c.out;
    }
    EXPECT_EQ(std::get<Flow::Failed>(setup->flow().value),
              (Flow::Failed{SetupFailure::of(Kind::other, "The installer didn't hand back a setup token."), 1}));
}

TEST_F(SetupModelTest, CancelDuringThePromptDropsTheLateToken) {
    setup->begin(false);
    // The installer has not answered yet.
    setup->cancel();
    EXPECT_EQ(setup->page().kind, PageKind::welcome);
    loop.run_posted();
    EXPECT_EQ(setup->page().kind, PageKind::welcome);
    EXPECT_TRUE(connected.empty());
    EXPECT_TRUE(handover.calls.empty());
}

TEST_F(SetupModelTest, BeginDoesNothingWhileBusy) {
    // installing
    setup->begin(false);
    const auto attempt = setup->flow().attempt();
    setup->begin(true);
    EXPECT_EQ(setup->flow().attempt(), attempt);
    EXPECT_EQ(setup->page().kind, PageKind::installing);
    loop.run_posted();

    // background
    installer_output = std::string(kTokenHex) + "\nhelper-not-running\n";
    login_items.status = kServiceRequiresApproval;
    setup->begin(false);
    loop.run_posted();
    ASSERT_EQ(setup->page().kind, PageKind::background);
    const auto waiting = setup->flow().attempt();
    setup->begin(false);
    EXPECT_EQ(setup->flow().attempt(), waiting);

    // The socket appears at 300 s: opening within a second.
    loop.advance(299s);
    EXPECT_EQ(setup->page().kind, PageKind::background);
    socket_present = true;
    const auto before = connected.size();
    loop.advance(1s);
    EXPECT_EQ(connected.size(), before + 1);

    // pairing
    setup->cancel();
    pairing_view(view::stage::Showing{"brevant://pair?room=00112233445566778899aabbccddeeff"});
    setup->follow(model->view()->stage);
    ASSERT_EQ(setup->page().kind, PageKind::pairing);
    setup->begin(false);
    EXPECT_EQ(setup->page().kind, PageKind::pairing);
}

TEST_F(SetupModelTest, FollowingThePairing) {
    const std::string close = "19", cancel = "16";
    const auto first_byte = [this] {
        std::vector<std::string> out;
        for (const auto& hex : sent()) out.push_back(hex.substr(0, 2));
        return out;
    };

    // While installing, no stage changes anything.
    pairing_view(view::stage::Showing{"brevant://pair?room=00112233445566778899aabbccddeeff"});
    setup->begin(false);
    setup->follow(model->view()->stage);
    EXPECT_EQ(setup->page().kind, PageKind::installing);
    setup->cancel();
    loop.run_posted();
    mark();

    const view::Stage showing = view::stage::Showing{"brevant://pair?room=00112233445566778899aabbccddeeff"};
    const struct {
        view::Stage end;
        Flow::Failed failure;
        PageKind page;
    } ends[] = {
        {view::stage::Ended{view::end::Cancelled{}}, {}, PageKind::welcome},
        {view::stage::Ended{view::end::Refused{"tooFewOnline"}}, {SetupFailure::pairing_refused("tooFewOnline"), 3}, PageKind::failure},
        {view::stage::Ended{view::end::Failed{}}, {SetupFailure::of(Kind::pairingFailed), 3}, PageKind::failure},
        // Why it failed comes with the end.
        {view::stage::Ended{view::end::Failed{"the other device couldn't save the group"}},
         {SetupFailure::of(Kind::pairingFailed, "the other device couldn't save the group"), 3},
         PageKind::failure},
        {view::stage::Paired{}, {}, PageKind::done},
    };
    for (const auto& c : ends) {
        setup->cancel();
        pairing_view(showing);
        setup->follow(showing);
        ASSERT_EQ(setup->page().kind, PageKind::pairing);
        model->set_pairing({helper::PanelConnection::PairRequest::Asking{0, 1}});
        mark();
        const int queries = status_queries;
        setup->follow(c.end);
        EXPECT_EQ(setup->page().kind, c.page);
        if (c.page == PageKind::failure) {
            EXPECT_EQ(std::get<Flow::Failed>(setup->flow().value), c.failure);
        }
        EXPECT_EQ(first_byte(), std::vector<std::string>{close});
        // The pairing is over: no later connection asks for another.
        EXPECT_EQ(model->pairing(), (helper::PanelConnection::PairRequest{}));
        EXPECT_FALSE(model->problem().has_value());
        EXPECT_EQ(status_queries, queries + 1);
    }
    EXPECT_EQ(login_items.registered, 1);

    // Cancelled while pairing: the request is dropped and the helper told.
    setup->cancel();
    pairing_view(showing);
    setup->follow(showing);
    model->set_pairing({helper::PanelConnection::PairRequest::Asking{0, std::nullopt}});
    mark();
    setup->cancel();
    EXPECT_EQ(setup->page().kind, PageKind::welcome);
    EXPECT_EQ(model->pairing(), (helper::PanelConnection::PairRequest{helper::PanelConnection::PairRequest::Idle{}}));
    EXPECT_EQ(first_byte(), std::vector<std::string>{cancel});

    // One emoji differs.
    setup->cancel();
    pairing_view(showing);
    setup->follow(showing);
    mark();
    setup->emoji_differ();
    EXPECT_EQ(std::get<Flow::Failed>(setup->flow().value), (Flow::Failed{SetupFailure::of(Kind::emojiMismatch), 3}));
    EXPECT_EQ(model->pairing(), (helper::PanelConnection::PairRequest{helper::PanelConnection::PairRequest::Idle{}}));
    EXPECT_EQ(first_byte(), std::vector<std::string>{cancel});
}

// Why the helper's pairing failed comes as its notice beside the ended
// stage, and the failure page shows it as its details; a refusal keeps its
// own words, and a failure without a notice has no details.
TEST_F(SetupModelTest, AFailedPairingShowsWhy) {
    const view::Stage showing = view::stage::Showing{"brevant://pair?room=00112233445566778899aabbccddeeff"};
    const view::Stage failed = view::stage::Ended{view::end::Failed{}};
    const struct {
        const char* name;
        view::Stage end;
        std::optional<std::string> notice;
        SetupFailure failure;
    } cases[] = {
        {"the other device stopped answering", failed, "the other device stopped answering",
         SetupFailure::of(Kind::pairingFailed, "the other device stopped answering")},
        {"the connection went", failed, "the connection to the other device was lost",
         SetupFailure::of(Kind::pairingFailed, "the connection to the other device was lost")},
        {"a bad message", failed, "a setup message out of order",
         SetupFailure::of(Kind::pairingFailed, "a setup message out of order")},
        {"no reason given", failed, std::nullopt, SetupFailure::of(Kind::pairingFailed)},
        {"refused", view::stage::Ended{view::end::Refused{"alreadyInGroup"}}, "a setup is running",
         SetupFailure::pairing_refused("alreadyInGroup")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setup->cancel();
        pairing_view(showing);
        setup->follow(showing);
        ASSERT_EQ(setup->page().kind, PageKind::pairing);
        view::GroupView v = holding();
        v.stage = c.end;
        v.notice = c.notice;
        model->apply(v, model->connection_number());
        loop.run_posted();
        setup->follow(v.stage);
        ASSERT_EQ(setup->page().kind, PageKind::failure);
        EXPECT_EQ(std::get<Flow::Failed>(setup->flow().value), (Flow::Failed{c.failure, 3}));
        EXPECT_EQ(setup->page().failure, c.failure);
    }
}

TEST_F(SetupModelTest, TheEmojiMatchIsConfirmedWithTheApprovalKey) {
    namespace host = relvo_core::host;
    ASSERT_TRUE(keys::ApprovalKey(keys, authenticator).make().has_value());
    host::AskReference receipt;
    receipt.stamp.loop.fill(0x5c);
    receipt.ask = 11;
    const std::vector<std::string> emoji{"🐶", "🍎", "🚲"};
    const auto message = host::approval_message(receipt, host::emoji_digest(emoji));
    view::GroupView v;
    v.stage = view::stage::Emoji{emoji};
    v.confirm = view::Confirm{crypto::to_hex(receipt.to_bytes()), crypto::to_hex(message)};
    // Not while the flow isn't pairing.
    model->apply(v, model->connection_number());
    mark();
    setup->confirm_emoji();
    loop.run_posted();
    EXPECT_TRUE(sent().empty());

    setup->follow(v.stage);
    ASSERT_EQ(setup->page().kind, PageKind::pairing);
    mark();
    setup->confirm_emoji();
    loop.run_posted();
    const auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].starts_with("13" "00000021" + crypto::to_hex(receipt.to_bytes()))) << frames[0];
    EXPECT_EQ(authenticator.reasons(), std::vector<std::string>{"confirm the emoji match"});
    // The flow moves only with the helper's stage.
    EXPECT_EQ(setup->page().kind, PageKind::pairing);
}

class ResumedSetupModelTest : public SetupModelTest {
protected:
    void SetUp() override {
        Resume r;
        r.key_only = false;
        crypto::ByteArray<32> token{};
        token[0] = 0x42;
        r.token = crypto::SecretArray<32>(token);
        resumed = std::move(r);
        SetupModelTest::SetUp();
    }
};

TEST_F(ResumedSetupModelTest, StartsFromOpening) {
    EXPECT_EQ(setup->page().kind, PageKind::connecting);
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0][0], 0x42);
    loop.run_posted();
    EXPECT_EQ(std::get<Flow::Failed>(setup->flow().value).step, 2);
}

// The installed copy came up without the app's group: the failure page,
// at step 1, says why, and nothing connects.
class FailedHandoverSetupModelTest : public SetupModelTest {
protected:
    void SetUp() override {
        Resume r;
        r.failed = without_group(true, false, "/usr/local/lib/brevant");
        resumed = std::move(r);
        SetupModelTest::SetUp();
    }
};

TEST_F(FailedHandoverSetupModelTest, ShowsWhyOnTheFailurePage) {
    const auto expected = without_group(true, false, "/usr/local/lib/brevant");
    EXPECT_EQ(setup->page(), (SetupModel::Page{PageKind::failure, expected.failure}));
    EXPECT_EQ(std::get<Flow::Failed>(setup->flow().value).step, 1);
    loop.run_posted();
    EXPECT_TRUE(connected.empty());
    EXPECT_TRUE(handover.calls.empty());
}

// The account step against the real helper: the token the installer
// printed opens the setup socket, a refused sign-in asks again on the same
// link, and an added account files the key and hands pairing over for a
// later panel connection.
class RealSetupModelTest : public SetupModelTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the real helper under /var/lib";
        helper.emplace();
        installer_output = crypto::to_hex(helper->mint().view()) + "\n";
        SetupModelTest::SetUp();
    }
    void adjust(SetupServices& s) override {
        s.connect = [this](crypto::ByteView token) {
            connected.emplace_back(token.begin(), token.end());
            return helper::SetupSession::create(token, helper->setup_socket(), helper->requirement);
        };
        s.approval_key = test::kKeySource;
        s.accounts = [this] {
            ++account_loads;
            std::vector<OPAccount> accounts;
            accounts.push_back({"my.1password.com", "person@example.com", crypto::SecretBytes(crypto::view("A3-SECRET"))});
            return accounts;
        };
    }
    std::optional<test::SetupHelper> helper;
    int account_loads = 0;
};

TEST_F(RealSetupModelTest, SignsInAndHandsPairingOver) {
    // Whenever the flow is opening, connecting or adding the account, a
    // new attempt is refused and the running one goes on.
    std::set<std::size_t> busy;
    setup->observe([this, &busy] {
        const auto& value = setup->flow().value;
        if (!std::holds_alternative<Flow::Opening>(value) && !std::holds_alternative<Flow::Connecting>(value) &&
            !std::holds_alternative<Flow::AddingAccount>(value))
            return;
        const auto attempt = setup->flow().attempt();
        const auto link = setup->flow().link();
        const auto index = value.index();
        setup->begin(true);
        EXPECT_EQ(setup->flow().value.index(), index);
        EXPECT_EQ(setup->flow().attempt(), attempt);
        EXPECT_EQ(setup->flow().link(), link);
        busy.insert(index);
    });
    setup->begin(false);
    loop.run_posted();
    const auto* account = std::get_if<Flow::Account>(&setup->flow().value);
    ASSERT_NE(account, nullptr) << (setup->page().failure ? setup->page().failure->details : "");
    EXPECT_FALSE(account->rejected);
    const auto link = account->link;
    // op's accounts are offered, and read again every 2 s.
    EXPECT_EQ(setup->op_accounts().size(), 1u);
    const int loads = account_loads;
    loop.advance(2s);
    EXPECT_EQ(account_loads, loads + 1);
    setup->begin(true);
    EXPECT_EQ(setup->flow().link(), link);

    std::string secret_key = "A3-SECRET", password = "wrong";
    setup->add_account("my.1password.com", "person@example.com", secret_key, password);
    EXPECT_TRUE(secret_key.empty());
    EXPECT_TRUE(password.empty());
    loop.run_posted();
    account = std::get_if<Flow::Account>(&setup->flow().value);
    ASSERT_NE(account, nullptr);
    EXPECT_TRUE(account->rejected);
    EXPECT_EQ(account->link, link);

    const auto number = model->connection_number();
    secret_key = "A3-SECRET";
    password = "right";
    setup->add_account("my.1password.com", "person@example.com", secret_key, password);
    loop.run_posted();
    EXPECT_EQ(setup->page().kind, PageKind::pairing);
    EXPECT_TRUE(setup->op_accounts().empty());
    EXPECT_EQ(helper->filed_key(), std::string(test::kKey.begin(), test::kKey.end()));
    // The helper restarts: only a connection above this one may pair.
    EXPECT_EQ(model->pairing(), (helper::PanelConnection::PairRequest{
                                    helper::PanelConnection::PairRequest::Asking{number, std::nullopt}}));
    for (const auto& hex : sent()) EXPECT_NE(hex.substr(0, 2), "1a") << "paired on the old connection";
    // The polling stopped with the account pages.
    const int after = account_loads;
    loop.advance(10s);
    EXPECT_EQ(account_loads, after);
    // The helper restarts with the account; started again, it holds it:
    // a key-only attempt on a fresh token files the key and ends there.
    ASSERT_TRUE(helper->real.start_again()) << helper->real.log_text();
    EXPECT_NE(helper->real.log_text().find("relvo-helper: the account was added; restarting\n"), std::string::npos);
    setup->cancel();
    installer_output = crypto::to_hex(helper->mint().view()) + "\n";
    setup->begin(true);
    loop.run_posted();
    EXPECT_EQ(setup->page().kind, PageKind::approvalsOn)
        << (setup->page().failure ? setup->page().failure->details : "");
    const Flow opening{Flow::Opening{}}, connecting{Flow::Connecting{}}, adding{Flow::AddingAccount{}};
    EXPECT_EQ(busy, (std::set<std::size_t>{opening.value.index(), connecting.value.index(), adding.value.index()}));
}

// The helper that adds the account ends itself, so the pair request waits
// for a connection made after the sign-in went out. The panel model may
// not know the newest connection yet: its first view hadn't come, or it
// was still being made. Either still reaches the helper that is about to
// end, and carries no pair frame; the helper started again gets one.
TEST_F(RealSetupModelTest, PairsOnlyOnAConnectionMadeAfterTheSignIn) {
    const std::string names_key = R"({"approvalKey":true,"arming":{"disarming":false,"key":")" + key_id() +
                                  R"(","open":true,"sealedTo":null,"whole":true},"asks":[]})";
    const auto pair_frames = [](const brevant_app::test::FakePanel::Link& link) {
        return std::ranges::count_if(link.posted, [](const crypto::Bytes& frame) {
            return frame.at(0) == static_cast<std::uint8_t>(helper::PanelConnection::Kind::pair);
        });
    };
    for (const bool being_made : {false, true}) {
        SCOPED_TRACE(being_made ? "signed in while the connection was being made"
                                : "signed in before the connection's first view");
        setup->cancel();
        helper.emplace();
        installer_output = crypto::to_hex(helper->mint().view()) + "\n";
        setup->begin(false);
        loop.run_posted();
        ASSERT_TRUE(std::holds_alternative<Flow::Account>(setup->flow().value))
            << (setup->page().failure ? setup->page().failure->details : "");
        const auto sign_in = [this] {
            std::string secret_key = "A3-SECRET", password = "right";
            setup->add_account("my.1password.com", "person@example.com", secret_key, password);
        };
        // The panel's connection ends, and the next one is made a second later.
        fake.deliver(helper::PanelEvent::Kind::invalidated);
        if (being_made)
            fake.opening = [&] {
                fake.opening = nullptr;
                sign_in();
            };
        loop.advance(1s);
        if (!being_made) sign_in();
        loop.run_posted();
        ASSERT_EQ(setup->page().kind, PageKind::pairing)
            << (setup->page().failure ? setup->page().failure->details : "");
        const auto before = fake.current();
        fake.view(names_key);
        loop.run_posted();
        ASSERT_TRUE(model->view());
        EXPECT_EQ(pair_frames(*before), 0) << "paired with the helper that is ending";
        // That helper ends; the one started again is reached.
        fake.deliver(helper::PanelEvent::Kind::invalidated);
        loop.advance(1s);
        ASSERT_NE(fake.current(), before);
        fake.view(names_key);
        loop.run_posted();
        EXPECT_EQ(pair_frames(*fake.current()), 1);
    }
}

// What the real helper refuses ends the attempt at the account step.
TEST_F(RealSetupModelTest, RefusalsOfTheRealHelperAreFailuresAtStepTwo) {
    const std::uint64_t now = relvo_mac::setup::unix_now();
    const struct {
        const char* row;
        bool has_account, key_only;
        std::uint64_t minted;
        int wrong_sign_ins;
        SetupFailure failure;
    } rows[] = {
        {"five wrong sign-ins on one connection", false, false, now, 5,
         SetupFailure::of(Kind::accountNotAccepted, "1Password didn't accept these details")},
        {"key-only without an account", false, true, now, 0, SetupFailure::of(Kind::other, "Pair this Mac first.")},
        {"a token older than 599 s", false, false, now - 600, 0,
         SetupFailure::of(Kind::other, "This setup has expired. Open setup in Brevant again.")},
    };
    for (const auto& r : rows) {
        setup->cancel();
        helper.emplace(r.has_account);
        installer_output = crypto::to_hex(helper->mint(r.minted).view()) + "\n";
        setup->begin(r.key_only);
        loop.run_posted();
        for (int i = 0; i < r.wrong_sign_ins; ++i) {
            ASSERT_TRUE(std::holds_alternative<Flow::Account>(setup->flow().value)) << r.row << ", sign-in " << i;
            std::string secret_key = "A3-SECRET", password = "wrong";
            setup->add_account("my.1password.com", "person@example.com", secret_key, password);
            loop.run_posted();
        }
        const auto* failed = std::get_if<Flow::Failed>(&setup->flow().value);
        ASSERT_NE(failed, nullptr) << r.row;
        EXPECT_EQ(*failed, (Flow::Failed{r.failure, Flow::accountStep})) << r.row;
    }
}

// The installed copy, handed a fresh attempt: it opens the real helper's
// setup socket with the token at once, and the helper takes the hello.
class ResumedRealSetupModelTest : public RealSetupModelTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the real helper under /var/lib";
        helper.emplace();
        resumed = Resume{false, helper->mint(), std::nullopt};
        SetupModelTest::SetUp();
    }
};

TEST_F(ResumedRealSetupModelTest, TheHelperTakesTheHandedOverToken) {
    EXPECT_EQ(setup->page().kind, PageKind::connecting);
    ASSERT_EQ(connected.size(), 1u);
    loop.run_posted();
    EXPECT_TRUE(std::holds_alternative<Flow::Account>(setup->flow().value))
        << (setup->page().failure ? setup->page().failure->details : "");
    EXPECT_FALSE(setup->flow().attempt()->key_only);
}

// A listener in the helper's root-only run folder that only records what
// arrives: the resumed attempt's hello byte for byte, and what becomes of
// a session that comes back after the person cancelled.
class CapturedResumeTest : public SetupModelTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: a root-only socket folder";
        helper.emplace();
        path = helper->root + "/run/capture.sock";
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof addr.sun_path);
        std::memcpy(addr.sun_path, path.data(), path.size());
        ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(0xa0 + i);
        resumed = Resume{false, crypto::SecretArray<32>(token), std::nullopt};
        SetupModelTest::SetUp();
    }
    void TearDown() override {
        if (accepted >= 0) ::close(accepted);
        if (listener >= 0) ::close(listener);
    }
    void adjust(SetupServices& s) override {
        s.connect = [this](crypto::ByteView t) {
            connected.emplace_back(t.begin(), t.end());
            return helper::SetupSession::create(t, path, helper->requirement);
        };
    }
    // The waiting connection's first `n` bytes, in hexadecimal; it stays
    // open.
    std::string take(std::size_t n) {
        accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(accepted, 0);
        crypto::Bytes bytes(n);
        EXPECT_EQ(::recv(accepted, bytes.data(), n, MSG_WAITALL), static_cast<ssize_t>(n));
        return crypto::to_hex(bytes);
    }

    std::optional<test::SetupHelper> helper;
    std::string path;
    int listener = -1, accepted = -1;
    crypto::ByteArray<32> token{};
};

TEST_F(CapturedResumeTest, TheHelloCarriesTheHandedOverToken) {
    // Connected while the model was made, before anything ran on the loop.
    EXPECT_EQ(setup->page().kind, PageKind::connecting);
    EXPECT_EQ(take(37), "00000021" "01" + crypto::to_hex(token));
    // The listener ends the connection without a reply.
    ::close(accepted);
    accepted = -1;
    loop.run_posted();
    const auto* failed = std::get_if<Flow::Failed>(&setup->flow().value);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->step, 2);
}

TEST_F(CapturedResumeTest, ASessionThatComesBackAfterCancelIsClosed) {
    ASSERT_EQ(take(37).size(), 74u);
    setup->cancel();
    loop.run_posted();
    EXPECT_EQ(setup->page().kind, PageKind::welcome);
    // The listener's side sees the end of the connection at once.
    char byte = 0;
    EXPECT_EQ(::recv(accepted, &byte, 1, MSG_DONTWAIT), 0);
}

TEST_F(RealSetupModelTest, CancelAtTheAccountStepClosesTheLink) {
    setup->begin(false);
    loop.run_posted();
    const auto* account = std::get_if<Flow::Account>(&setup->flow().value);
    ASSERT_NE(account, nullptr);
    const auto link = account->link;
    ASSERT_FALSE(setup->op_accounts().empty());
    setup->cancel();
    EXPECT_EQ(setup->page().kind, PageKind::welcome);
    EXPECT_TRUE(setup->op_accounts().empty());
    // Shut down both ways: nothing more comes or goes on it.
    EXPECT_FALSE(link->read().has_value());
    EXPECT_FALSE(link->send_key(test::kKey).has_value());
    // A sign-in now does nothing.
    std::string secret_key = "A3-SECRET", password = "right";
    setup->add_account("my.1password.com", "person@example.com", secret_key, password);
    EXPECT_EQ(password, "right");
    EXPECT_EQ(setup->page().kind, PageKind::welcome);
}

}  // namespace
}  // namespace brevant_app::setup
