/*
 * Tests how the driver turns group views into reader launches, with the loop, the launcher and the
 * readers all faked. A view with a new read makes the driver draw a token and send launch 1 as
 * kind 0x1D. A later view whose launched count has reached that number lets it open a reader with
 * the token. A reader that ends unbound leads to the next number, up to three; after that, or once
 * a settled read's reader has ended, kind 0x1E says done. Tests feed views, complete launches, end
 * readers and advance the clock by hand, then check what was sent, shown or killed.
 */
#include "brevant_app/local/local_reads.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "brevant_app/loop/fake_loop.hpp"
#include "crypto/random.hpp"

namespace brevant_app::local {
namespace {

using namespace std::chrono_literals;
using M = LocalReadMachine;

// 32 hex digits, so 16 bytes once decoded. The two receipts share no byte, so a message built from
// the wrong one can't compare equal.
const std::string kA = "000102030405060708090a0b0c0d0e0f";
const std::string kB = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

// Forcing only sets a flag: a killed reader still counts as running until the test calls end(),
// which lets tests check what the driver holds back in between.
struct FakeReader final : RunningReader {
    std::function<void()> ended;
    bool killed = false;
    void watch(std::function<void()> f) override { ended = std::move(f); }
    void force_terminate() override { killed = true; }
    // The reader ends; the watch tells on the loop's thread.
    void end() {
        // Moved out before the call, because the callback may drop the last reference to this
        // reader, and the function must outlive its own run. With no watch set, ending does
        // nothing.
        auto e = std::move(ended);
        if (e) e();
    }
};

// Launches queue up until complete(), so a test can slip a view or a reset between the request and
// the reader's start. The tokens stay recorded after completion and so also count the launches.
struct FakeLauncher final : ReaderLauncher {
    std::vector<crypto::ByteArray<32>> tokens;
    std::deque<Completion> pending;
    bool prompt = false;
    void launch(Token token, Completion completion) override {
        tokens.push_back(token.array());
        pending.push_back(std::move(completion));
    }
    bool prompt_showing() override { return prompt; }
    // The oldest launch completes, with a reader or with none.
    std::shared_ptr<FakeReader> complete(bool started = true) {
        // A launch must be pending here, as front() on an empty deque is undefined. The completion
        // is taken out before the pop destroys its slot.
        auto completion = std::move(pending.front());
        pending.pop_front();
        // A null reader is how a launch reports that nothing started; the caller gets the same
        // null back.
        auto reader = started ? std::make_shared<FakeReader>() : nullptr;
        completion(reader);
        return reader;
    }
};

// Holds copies of the parts, because the driver passes only views of bytes that it may wipe or
// free after the send.
struct Sent {
    std::uint8_t kind;
    std::vector<crypto::Bytes> parts;
};

// The defaults describe a read that is neither claimed nor over. The launched argument is the
// number of the last launch accepted, so 0 means none yet.
view::GroupView with_local(const std::string& receipt, std::uint32_t launched, bool bound = false, bool settled = false) {
    view::GroupView v;
    view::LocalReadView local;
    local.receipt = receipt;
    local.program = "/usr/bin/agent";
    local.folder = "/home/kim";
    local.read.reference = "op://Private/Login/password";
    local.launched = launched;
    local.bound = bound;
    local.settled = settled;
    v.local = local;
    return v;
}

// The wire form of a launch number: 2 becomes 00 00 00 02.
crypto::Bytes be32(std::uint32_t n) {
    crypto::Bytes b;
    crypto::append_u32_be(b, n);
    return b;
}

class LocalReadsTest : public ::testing::Test {
protected:
    void SetUp() override { make(); }
    // May be called again within a test for a fresh driver. The sent and shown records, the
    // launcher and the random sequence carry on, so a test that counts messages must clear them
    // itself.
    void make(LocalReads::Draw draw = {}) {
        // An empty draw stands for the seeded generator, which gives repeatable tokens; a test
        // passes its own draw to make drawing fail.
        if (!draw)
            draw = [this]() -> std::optional<Token> {
                Token t;
                random.fill(t.span());
                return t;
            };
        reads = LocalReads::create(loop, launcher, [this](LocalReads::Kind kind, std::span<const crypto::ByteView> parts) {
            Sent s{static_cast<std::uint8_t>(kind), {}};
            for (const auto part : parts) s.parts.emplace_back(part.begin(), part.end());
            sent.push_back(std::move(s));
        }, std::move(draw));
        reads->showing = [this](const std::optional<LocalReads::Shown>& s) { shown.push_back(s); };
    }
    void take(const view::GroupView& v) { reads->take_view(&v); }
    // Registers launch `n` of `receipt` and lets the helper accept it: the
    // reader starts.
    std::shared_ptr<FakeReader> run_reader(const std::string& receipt, std::uint32_t n) {
        // The view at n - 1 registers launch n unless that was done already, and the view at n
        // accepts it. For n = 2 these are launched 1, then 2.
        take(with_local(receipt, n - 1));
        take(with_local(receipt, n));
        EXPECT_EQ(launcher.pending.size(), 1u);
        // EXPECT doesn't stop the function, so a detached reader is returned to keep callers from
        // dereferencing null after the failure is noted.
        if (launcher.pending.empty()) return std::make_shared<FakeReader>();
        return launcher.complete();
    }

    loop::FakeLoop loop;
    FakeLauncher launcher;
    crypto::DeterministicRandom random{7};
    std::vector<Sent> sent;
    std::vector<std::optional<LocalReads::Shown>> shown;
    // Declared last and so released first, while the vectors its callbacks write to still exist.
    std::shared_ptr<LocalReads> reads;
};

TEST_F(LocalReadsTest, ThreeReadersEndingUnboundEndInDoneAndNoFourthLaunch) {
    take(with_local(kA, 0));
    for (std::uint32_t n = 1; n <= 3; ++n) {
        // Exactly one message per round: the repeated view at n - 1 inside run_reader must not
        // register the same number twice.
        ASSERT_EQ(sent.size(), n);
        // Launch: the receipt's 16 bytes, the number big-endian, the token.
        const auto& launch = sent[n - 1];
        EXPECT_EQ(launch.kind, 0x1D);
        ASSERT_EQ(launch.parts.size(), 3u);
        EXPECT_EQ(launch.parts[0], *crypto::from_hex(kA));
        EXPECT_EQ(launch.parts[1], be32(n));
        EXPECT_EQ(launch.parts[2].size(), 32u);
        auto reader = run_reader(kA, n);
        ASSERT_TRUE(reader);
        // The reader got the token that was registered for its number.
        EXPECT_EQ(crypto::Bytes(launcher.tokens.back().begin(), launcher.tokens.back().end()), launch.parts[2]);
        reader->end();
    }
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[3].kind, 0x1E);
    EXPECT_EQ(sent[3].parts, std::vector<crypto::Bytes>{*crypto::from_hex(kA)});
    EXPECT_EQ(launcher.tokens.size(), 3u);
    EXPECT_TRUE(reads->machine().finished);
    EXPECT_TRUE(reads->secrets().empty());
}

TEST_F(LocalReadsTest, AViewWithoutLocalLeavesTheMachineAndClearsAShownReadUnlessOver) {
    take(with_local(kA, 0));
    ASSERT_TRUE(reads->shown());
    // Compared whole, so a missing view may clear what is shown but can't make the machine forget
    // a launch it has registered.
    const auto machine = reads->machine();
    reads->take_view(nullptr);
    EXPECT_EQ(reads->machine(), machine);
    EXPECT_FALSE(reads->shown());

    // Settled while its reader runs: shown over, and it stays.
    auto reader = run_reader(kA, 1);
    take(with_local(kA, 1, true, true));
    ASSERT_TRUE(reads->shown() && reads->shown()->over);
    take(view::GroupView{});
    EXPECT_TRUE(reads->shown() && reads->shown()->over);
}

TEST_F(LocalReadsTest, ANewReadWaitsForThePreviousReaderToEnd) {
    auto reader = run_reader(kA, 1);
    take(with_local(kA, 1));
    // Counted after a repeated view of A, so that any growth could come only from B's view.
    const auto before = sent.size();
    take(with_local(kB, 0));
    EXPECT_EQ(sent.size(), before);
    EXPECT_TRUE(launcher.pending.empty());
    EXPECT_EQ(reads->machine().receipt, kA);
    reader->end();
    // Unbound: A gets its next launch; B comes in once the view shows it
    // with nothing running.
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().parts[0], *crypto::from_hex(kA));
    take(with_local(kB, 0));
    EXPECT_EQ(sent.back().parts[0], *crypto::from_hex(kB));
    EXPECT_EQ(sent.back().parts[1], be32(1));
}

TEST_F(LocalReadsTest, AReadFirstSeenSettledGetsNoLaunchAndNoDone) {
    take(with_local(kA, 0, false, true));
    // The second, identical view checks that the settled read stays quiet on repeats too, not just
    // when first seen.
    take(with_local(kA, 0, false, true));
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(launcher.tokens.empty());
    EXPECT_EQ(reads->machine().receipt, kA);
}

TEST_F(LocalReadsTest, ATokenOpensOneReaderOnly) {
    auto reader = run_reader(kA, 1);
    ASSERT_EQ(launcher.tokens.size(), 1u);
    // Asks directly for the launch that already ran. Its token was used up by the first opening,
    // so no second reader gets it.
    reads->perform({M::Open{kA, 1}});
    EXPECT_EQ(launcher.tokens.size(), 1u);
}

TEST_F(LocalReadsTest, SettledWhileTheReaderRunsStopsItThenSaysDone) {
    auto reader = run_reader(kA, 1);
    take(with_local(kA, 1, true, false));
    take(with_local(kA, 1, true, true));
    // The grace period is 1000 ms from the settled view: nothing at 999, forced at 1000.
    loop.advance(999ms);
    EXPECT_FALSE(reader->killed);
    loop.advance(1ms);
    EXPECT_TRUE(reader->killed);
    // The last message is still the launch: done waits for the reader to end, not for the order to
    // stop it.
    EXPECT_EQ(sent.back().kind, 0x1D);
    reader->end();
    EXPECT_EQ(sent.back().kind, 0x1E);
    EXPECT_FALSE(reads->has_reader());
}

TEST_F(LocalReadsTest, AReaderThatEndsInTimeIsNotForced) {
    auto reader = run_reader(kA, 1);
    take(with_local(kA, 1, true, true));
    reader->end();
    EXPECT_EQ(sent.back().kind, 0x1E);
    // Runs far past the one-second grace period, to show that no leftover timer forces a reader
    // that has already ended.
    loop.advance(20s);
    EXPECT_FALSE(reader->killed);
}

TEST_F(LocalReadsTest, ALaunchCompletingAfterAResetIsForcedAndChangesNothing) {
    take(with_local(kA, 0));
    take(with_local(kA, 1));
    ASSERT_EQ(launcher.pending.size(), 1u);
    // Resets while the launch is still in flight, so its completion arrives for a state that no
    // longer exists. The reader must be stopped at once, for the driver will not keep hold of it.
    reads->reset();
    const auto sent_before = sent.size();
    const auto machine = reads->machine();
    const auto generation = reads->generation();
    auto reader = launcher.complete();
    EXPECT_TRUE(reader->killed);
    EXPECT_FALSE(reads->has_reader());
    EXPECT_EQ(sent.size(), sent_before);
    EXPECT_EQ(reads->machine(), machine);
    EXPECT_EQ(reads->generation(), generation);
    loop.advance(20s);
    EXPECT_EQ(sent.size(), sent_before);
}

TEST_F(LocalReadsTest, AReaderThatDoesNotClaimInTenSecondsIsForcedAndLaunchedAgain) {
    auto reader = run_reader(kA, 1);
    // An unbound reader has 10 s to claim: it is left alone at 9999 ms and forced at 10000. The
    // next launch is registered only after it ends.
    loop.advance(9999ms);
    EXPECT_FALSE(reader->killed);
    loop.advance(1ms);
    EXPECT_TRUE(reader->killed);
    reader->end();
    EXPECT_EQ(sent.back().kind, 0x1D);
    EXPECT_EQ(sent.back().parts[1], be32(2));

    // A bound reader is left alone.
    auto second = run_reader(kA, 2);
    take(with_local(kA, 2, true));
    loop.advance(20s);
    EXPECT_FALSE(second->killed);
}

TEST_F(LocalReadsTest, AReaderThatCannotStartCountsAsEndedUnbound) {
    take(with_local(kA, 0));
    take(with_local(kA, 1));
    // The missing reader uses up number 1 just as an early end would, so number 2 is registered at
    // once.
    EXPECT_FALSE(launcher.complete(false));
    EXPECT_EQ(sent.back().parts[1], be32(2));
}

TEST_F(LocalReadsTest, NoRandomBytesOrABadReceiptSkipsTheRegistration) {
    make([]() -> std::optional<Token> { return std::nullopt; });
    take(with_local(kA, 0));
    EXPECT_TRUE(sent.empty());
    // The machine has moved on to number 1 although nothing was sent, so it does not retry on its
    // own.
    EXPECT_EQ(reads->machine().registering, 1u);
    // The machine waits: a view that shows the number started anyway starts
    // nothing, for there is no token.
    take(with_local(kA, 1));
    EXPECT_TRUE(launcher.tokens.empty());

    // One receipt isn't hex at all; the other decodes, but to 2 bytes instead of 16. Neither may
    // leave a token stored.
    for (const std::string& receipt : {std::string("not hexadecimal"), std::string("0a0b")}) {
        make();
        take(with_local(receipt, 0));
        EXPECT_TRUE(sent.empty()) << receipt;
        EXPECT_EQ(reads->machine().registering, 1u);
        EXPECT_TRUE(reads->secrets().empty());
    }
}

TEST_F(LocalReadsTest, ASettledReadStaysShownUntilThePromptPoll) {
    auto reader = run_reader(kA, 1);
    take(with_local(kA, 1, true, true));
    reader->end();
    ASSERT_TRUE(reads->shown());
    EXPECT_TRUE(reads->shown()->over);
    launcher.prompt = true;
    // The poll comes round within a second. While a prompt is showing, the finished read stays on
    // screen to explain it; the first poll without one clears it.
    loop.advance(1s);
    EXPECT_TRUE(reads->shown());
    launcher.prompt = false;
    loop.advance(1s);
    EXPECT_FALSE(reads->shown());
    // Every change reached the window, and only changes.
    ASSERT_GE(shown.size(), 2u);
    EXPECT_FALSE(shown.back());
    for (std::size_t i = 1; i < shown.size(); ++i) EXPECT_NE(shown[i], shown[i - 1]);
}

TEST_F(LocalReadsTest, AReadIsShownAtMostSixtySecondsUntilAViewShowsItAgain) {
    auto reader = run_reader(kA, 1);
    // 9 s stays under the 10 s claim limit. The bound view doesn't restart the minute: 9 + 50 = 59
    // s is still shown and 60 s is not, whereas a restart would have lasted until 69 s.
    loop.advance(9s);
    take(with_local(kA, 1, true));
    loop.advance(50s);
    EXPECT_TRUE(reads->shown());
    loop.advance(1s);
    EXPECT_FALSE(reads->shown());
    take(with_local(kA, 1, true));
    EXPECT_TRUE(reads->shown());
}

// The tokens are wiped as they go: none stays behind in the driver's
// storage after done or after a reset.
TEST_F(LocalReadsTest, TokensAreDroppedAndZeroedAfterDoneAndReset) {
    // Searches the whole capacity, not just the live elements, since a removed token could linger
    // in a slot past size(). With no storage the range is empty and nothing is found.
    const auto leftover = [&](const crypto::Bytes& token) {
        const auto& kept = reads->secrets();
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(kept.data());
        const std::size_t size = kept.capacity() * sizeof(kept[0]);
        return std::search(bytes, bytes + size, token.begin(), token.end()) != bytes + size;
    };
    for (const bool by_reset : {false, true}) {
        make();
        sent.clear();
        // Registered, never accepted by the helper, then the read settles
        // after a launch was accepted.
        take(with_local(kA, 0));
        ASSERT_EQ(reads->secrets().size(), 1u);
        const auto token = sent.back().parts[2];
        // Proves that the search can find a stored token; without this, the check for its absence
        // below could pass for the wrong reason.
        EXPECT_TRUE(leftover(token));
        if (by_reset) {
            reads->reset();
        } else {
            take(with_local(kA, 0, false, true));
            // A settled before any launch, so nothing runs and B can take over. B then goes
            // through to done, and A's token must be gone as well.
            take(with_local(kB, 0));
            auto reader = run_reader(kB, 1);
            take(with_local(kB, 1, true, true));
            reader->end();
            EXPECT_EQ(sent.back().kind, 0x1E);
        }
        EXPECT_TRUE(reads->secrets().empty());
        EXPECT_FALSE(leftover(token)) << (by_reset ? "reset" : "done");
    }
}

}  // namespace
}  // namespace brevant_app::local
