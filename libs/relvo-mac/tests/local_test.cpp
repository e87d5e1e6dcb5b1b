#include "relvo_mac/local/local.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "crypto/p256.hpp"
#include "local_fixture.hpp"
#include "processes.hpp"
#include "relvo_core/host/panel_messages.hpp"

namespace relvo_mac::local {
namespace {

using crypto::Bytes;
using nlohmann::json;
using test::frame;
using test::secret_of;

// Runs the independent signer (Python's `cryptography` and `hashlib`) on
// what the person is shown of a read.
json run_signer(const json& shown) {
    // Made before the fork: the child may only make calls that take no lock
    // until it execs.
    const std::string script = std::string(RELVO_MAC_TESTS_DIR) + "/local_decline_signer.py";
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    const std::string request = shown.dump();
    EXPECT_TRUE(test::write_pipe(in[1], crypto::view(request)));
    ::close(in[1]);
    const Bytes answer = test::read_to_end(out[0]);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the signer failed: " << status;
    return json::parse(std::string(answer.begin(), answer.end()));
}

Bytes hex(const json& value) { return crypto::from_hex(value.get<std::string>()).value(); }

Receipt receipt_of(const json& entry) { return crypto::array_from_hex<16>(entry["receipt"].get<std::string>()).value(); }

class Registry : public test::LocalFixture {
protected:
    // A key the app might hold, and its signature of an entry's decline.
    struct AppKey {
        crypto::p256::PrivateKey key = crypto::p256::PrivateKey::from_bytes(Bytes(32, 0x42)).value();
        std::optional<crypto::ByteArray<33>> public_key() const { return key.public_key().compressed(); }
        Bytes decline(const json& entry) const { return key.sign_der(hex(entry["decline"])); }
    };

    // The first entry, declined with the app's key.
    void decline_first(const AppKey& app) {
        const json entry = first();
        registry->decline(0, receipt_of(entry), app.decline(entry), app.public_key());
    }

    // The agent's connection and its progress lines, as the answering
    // thread holds them.
    struct Agent {
        test::SocketPair pair;
        helper::Lines lines = helper::Lines::start(pair.helper.get()).value();
        helper::Outcome outcome;
    };
};

TEST_F(Registry, OffersReachThePersonOnlyWhilePresentAndTheViewShowsTheFirst) {
    EXPECT_EQ(registry->view(), std::pair(std::uint64_t{0}, json(nullptr)));
    EXPECT_EQ(offer(), std::nullopt);
    EXPECT_EQ(registry->view(), std::pair(std::uint64_t{0}, json(nullptr)));

    registry->present(1, true);  // another session's word counts for nothing
    EXPECT_EQ(offer(), std::nullopt);
    registry->present(0, true);
    registry->present(0, true);
    EXPECT_EQ(version(), 1u);
    EXPECT_EQ(wakes, 1);

    auto item = offer();
    auto vaulted_details = test::item_read("Bank");
    std::get<relvo_core::action::Read::Item>(vaulted_details.read.form).vault = "Private";
    std::get<relvo_core::action::Read::Item>(vaulted_details.read.form).reveal = false;
    auto vaulted = offer(vaulted_details);
    auto reference = offer(test::reference_read(), kExpiry + 5);
    ASSERT_TRUE(item && vaulted && reference);
    EXPECT_EQ(version(), 4u);
    EXPECT_EQ(wakes, 4);

    const auto decline_of = [](const LocalRead& read, const Details& details, std::uint64_t expiry) {
        return crypto::to_hex(
            relvo_core::host::local_decline_message(read.receipt(), decline_digest(details, expiry)));
    };
    const json expected_item = {
        {"receipt", crypto::to_hex(item->receipt())},
        {"program", "/usr/local/bin/agent"},
        {"folder", "/Users/kim/work"},
        {"read", {{"item", "Login"}, {"fields", {"username", "password"}}, {"vault", nullptr}, {"reveal", true}}},
        {"launched", 0},
        {"bound", false},
        {"settled", false},
        {"decline", decline_of(*item, test::item_read(), kExpiry)},
    };
    EXPECT_EQ(first(), expected_item);
    EXPECT_EQ(first()["receipt"].get<std::string>().size(), 32u);

    // A read that was never launched goes from the screen when its request
    // is over; the view moves on to the next.
    item.reset();
    EXPECT_EQ(version(), 6u);  // settled, then pruned
    // The same read without --reveal says so.
    EXPECT_EQ(first()["read"], json({{"item", "Bank"},
                                     {"fields", {"username", "password"}},
                                     {"vault", "Private"},
                                     {"reveal", false}}));
    vaulted.reset();
    const json expected_reference = {
        {"receipt", crypto::to_hex(reference->receipt())},
        {"program", "/opt/tools/deploy"},
        {"folder", "unknown"},
        {"read", {{"reference", "op://Private/Server/password"}}},
        {"launched", 0},
        {"bound", false},
        {"settled", false},
        {"decline", decline_of(*reference, test::reference_read(), kExpiry + 5)},
    };
    EXPECT_EQ(first(), expected_reference);
}

TEST_F(Registry, OnlyAHigherLaunchNumberReplacesTheSecret) {
    registry->present(0, true);
    auto read = offer();
    auto other = offer(test::reference_read());
    const Receipt receipt = read->receipt();

    registry->launch(0, receipt, 5, secret_of(5));
    EXPECT_EQ(first()["launched"], 5);
    const auto before = version();
    registry->launch(0, receipt, 3, secret_of(3));
    registry->launch(0, receipt, 5, secret_of(6));
    registry->launch(1, receipt, 9, secret_of(9));              // another session
    registry->launch(0, other->receipt(), 9, secret_of(9));     // not the first entry
    EXPECT_EQ(version(), before);
    EXPECT_EQ(first()["launched"], 5);

    // The claim takes the latest launch's secret only.
    test::DirectReader reader;
    registry->reader_message(reader.connection, frame(kClaim, {Bytes(32, 3)}));
    EXPECT_TRUE(reader.cut());
    test::DirectReader next;
    registry->reader_message(next.connection, frame(kClaim, {Bytes(32, 5)}));
    ASSERT_TRUE(next.reply().has_value());
    EXPECT_EQ(first()["bound"], true);
    registry->launch(0, receipt, 7, secret_of(7));  // bound: no more launches
    EXPECT_EQ(first()["launched"], 5);
}

TEST_F(Registry, TheFirstResultWins) {
    registry->present(0, true);
    auto read = offer();
    registry->launch(0, read->receipt(), 1, secret_of(1));
    test::DirectReader reader;
    registry->reader_message(reader.connection, frame(kClaim, {Bytes(32, 1)}));
    ASSERT_EQ(reader.reply().value().at(0), kAccepted);
    registry->reader_message(reader.connection, frame(kValue, {Bytes{'h', 'u', 'n', 't', 'e', 'r', '2'}}));
    EXPECT_EQ(reader.reply(), frame(kReceived));

    // The person declines too, after the reader handed the value.
    const AppKey app;
    decline_first(app);
    Agent agent;
    EXPECT_FALSE(read->claim_decline(agent.pair.helper.get(), agent.outcome, kExpiry, agent.lines));
    auto taken = read->take();
    ASSERT_TRUE(taken && std::holds_alternative<Value>(*taken));
    const auto value = std::get<Value>(*taken).bytes.as_bytes();
    EXPECT_EQ(Bytes(value.begin(), value.end()), (Bytes{'h', 'u', 'n', 't', 'e', 'r', '2'}));
    EXPECT_EQ(read->take(), std::nullopt);
}

TEST_F(Registry, ADeclineSignedByTheAppsKeyEndsTheRequest) {
    registry->present(0, true);
    auto read = offer();
    const json entry = first();
    const auto details = test::item_read();
    const json signed_ = run_signer({{"receipt", entry["receipt"]},
                                     {"program", details.program},
                                     {"folder", details.folder},
                                     {"expiry", kExpiry},
                                     {"op_args", details.read.op_args()}});
    // The message the app signs is rebuilt whole from what it is shown.
    const auto digest = decline_digest(details, kExpiry);
    EXPECT_EQ(hex(signed_["digest"]), Bytes(digest.begin(), digest.end()));
    EXPECT_EQ(signed_["message"], entry["decline"]);

    const auto key = crypto::array_from_hex<33>(signed_["key"].get<std::string>());
    const auto receipt = read->receipt();
    const auto unchanged = [&] {
        Agent agent;
        EXPECT_FALSE(read->claim_decline(agent.pair.helper.get(), agent.outcome, kExpiry, agent.lines));
        EXPECT_EQ(agent.outcome.settled, std::nullopt);
    };
    auto v = version();
    registry->decline(0, receipt, hex(signed_["other_signature"]), key);  // another key's
    registry->decline(0, receipt, hex(signed_["signature"]), std::nullopt);  // no key filed
    registry->decline(1, receipt, hex(signed_["signature"]), key);           // another session
    registry->decline(0, Receipt{}, hex(signed_["signature"]), key);         // another read
    EXPECT_EQ(version(), v);
    unchanged();

    // The same signature with s replaced by n - s is the app's too.
    registry->decline(0, receipt, hex(signed_["high_s"]), key);
    EXPECT_EQ(version(), v + 1);
    EXPECT_EQ(read->take(), std::nullopt);  // left for the claim
    Agent agent;
    EXPECT_TRUE(read->claim_decline(agent.pair.helper.get(), agent.outcome, kExpiry, agent.lines));
    EXPECT_EQ(agent.outcome.settled, helper::Settled::declined_at_the_mac);
    EXPECT_EQ(first()["settled"], false);  // until the request voids it
    read.reset();
    EXPECT_EQ(first(), json(nullptr));
}

TEST_F(Registry, ADeclineTheAskingProgramCannotHearIsNoAnswer) {
    registry->present(0, true);
    const AppKey app;
    struct Case {
        const char* name;
        bool lines_failed;
        bool hung_up;
        std::uint64_t now;
    } cases[] = {
        {"a line could not be written", true, false, kStart},
        {"the asking program went away", false, true, kStart},
        {"the read expired", false, false, kExpiry},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = offer();
        decline_first(app);
        Agent agent;
        // Lines to a program that has gone: the first one fails.
        test::SocketPair gone;
        auto failed = helper::Lines::start(gone.helper.get()).value();
        gone.peer.reset();
        failed.queue("Waiting for your devices: 0 of 1 approved.", std::nullopt);
        EXPECT_FALSE(failed.finish());
        if (c.hung_up) agent.pair.peer.reset();
        clock = c.now;
        EXPECT_FALSE(read->claim_decline(agent.pair.helper.get(), agent.outcome, kExpiry,
                                         c.lines_failed ? failed : agent.lines));
        EXPECT_EQ(agent.outcome.settled, std::nullopt);
        // The decline was taken all the same.
        clock = kStart;
        Agent fresh;
        EXPECT_FALSE(read->claim_decline(fresh.pair.helper.get(), fresh.outcome, kExpiry, fresh.lines));
        EXPECT_EQ(read->take(), std::nullopt);
    }
}

TEST_F(Registry, WhenTheAppGoesAClaimedReadStaysUntilItsExpiry) {
    registry->present(0, true);
    auto claimed = offer(test::item_read(), kExpiry);
    registry->launch(0, claimed->receipt(), 1, secret_of(1));
    test::DirectReader reader;
    registry->reader_message(reader.connection, frame(kClaim, {Bytes(32, 1)}));
    ASSERT_TRUE(reader.reply().has_value());
    auto waiting = offer(test::reference_read());
    auto answered = offer(test::item_read("Answered"));
    {
        // A decline is already in for this one; the app's going replaces it.
        auto lock = registry->lock();
        lock->result(answered->receipt(), Decline{});
    }

    registry->app_gone(0);  // not a newer session
    EXPECT_EQ(first()["settled"], false);
    const auto v = version();
    registry->app_gone(3);
    EXPECT_EQ(version(), v + 1);
    EXPECT_TRUE(reader.cut());
    json shown = first();
    EXPECT_EQ(shown["receipt"], crypto::to_hex(claimed->receipt()));
    EXPECT_EQ(shown["settled"], true);
    EXPECT_EQ(shown["bound"], true);
    EXPECT_EQ(registry->lock()->queue.size(), 1u);
    for (auto* read : {&claimed, &waiting, &answered}) {
        auto taken = (*read)->take();
        EXPECT_TRUE(taken && std::holds_alternative<NoValue>(*taken));
    }
    // Nobody is present for the new session until the app says so, and
    // the old session's dismissal of a kept read counts for nothing.
    EXPECT_EQ(offer(), std::nullopt);
    registry->done(3, claimed->receipt());
    EXPECT_EQ(first()["receipt"], crypto::to_hex(claimed->receipt()));

    clock = kExpiry - 1;
    EXPECT_NE(first(), json(nullptr));
    clock = kExpiry;
    const auto before = registry->lock()->version;
    EXPECT_EQ(registry->view(), std::pair(before + 1, json(nullptr)));
}

TEST_F(Registry, ALaunchedReadStaysOnScreenUntilDismissed) {
    registry->present(0, true);
    auto read = offer();
    const Receipt receipt = read->receipt();
    registry->launch(0, receipt, 1, secret_of(1));
    read.reset();
    EXPECT_EQ(first()["settled"], true);
    registry->done(0, receipt);
    EXPECT_EQ(first(), json(nullptr));

    // Dismissing an open read hands the request a result without a value.
    auto open = offer();
    registry->done(0, open->receipt());
    auto taken = open->take();
    EXPECT_TRUE(taken && std::holds_alternative<NoValue>(*taken));
    EXPECT_EQ(first(), json(nullptr));
}

TEST(SameSecret, EveryLengthButThirtyTwoAndEveryDifferenceFails) {
    const auto secret = secret_of(0xab);
    EXPECT_TRUE(same(secret, Bytes(32, 0xab)));
    EXPECT_FALSE(same(secret, Bytes(31, 0xab)));
    EXPECT_FALSE(same(secret, Bytes(33, 0xab)));
    EXPECT_FALSE(same(secret, Bytes{}));
    for (std::size_t i : {0u, 17u, 31u}) {
        Bytes other(32, 0xab);
        other[i] ^= 1;
        EXPECT_FALSE(same(secret, other)) << i;
    }
}

}  // namespace
}  // namespace relvo_mac::local
