// The reader service over its real socket, with a reader program in the
// group the service takes for the app's: the tests' peer program, which
// copies what the test writes to the socket and what the service sends
// back to the test.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "local_fixture.hpp"
#include "processes.hpp"
#include "root_scratch.hpp"

namespace relvo_mac::local {
namespace {

using crypto::Bytes;
using test::Child;
using test::frame;
using test::secret_of;

const std::string kPeer = RELVO_MAC_TEST_PEER;
constexpr std::uint32_t kNobody = 65534;
// The app's group, which the test's peer program takes as a reader does.
constexpr std::uint32_t kAppGid = 4'000'321;
const std::string kAsApp = std::to_string(kAppGid);

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Each test runs against a real listening socket that the registry serves for owner uid 0 and
// group kAppGid. A test offers and launches a read, starts peer programs that speak the framed
// messages, and then checks both ends: what the program got back, and what the registry shows
// through version(), bound() and take(). An unchanged version is the sign that a refused message
// left no trace.
class ReaderService : public test::LocalFixture {
protected:
    void SetUp() override {
        SKIP_UNLESS_ROOT();
        scratch.emplace();
        path = *scratch / "reader.sock";
        io::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(fd.get(), 8), 0);
        // Connecting to a Unix socket needs write permission on its file. Opened to everyone, the
        // file doesn't turn away a reader under another uid, so the refusal has to come from the
        // service's own check. The file exists only after bind, hence the order.
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
        listener = xpc::Connection::mach_service_listener(std::move(fd));
        registry->serve_readers(*listener, 0, kAppGid);
        registry->present(0, true);
    }
    // The listener is still empty when SetUp stopped early, for example on a failed assertion.
    void TearDown() override {
        if (listener) listener->cancel();
    }

    // A reader program connected to the service.
    struct Reader {
        explicit Reader(const std::vector<std::string>& argv) : child(argv, true) {}

        // False once the program has gone (the service cut it).
        bool send(const Bytes& body) {
            // The length goes first as four big-endian bytes. An empty body still sends those
            // four, all zero, which is how the case without a frame reaches the service.
            auto framed = test::u32_be(static_cast<std::uint32_t>(body.size()));
            crypto::append(framed, body);
            return test::write_pipe(child.input.get(), framed);
        }
        // The next message from the service, or none once it ended the
        // connection.
        std::optional<Bytes> reply() {
            pollfd p{child.output.get(), POLLIN, 0};
            // Silence for 20 seconds also gives none, so none alone doesn't prove a cut; cut()
            // does that. A closed pipe wakes the poll too, and then the exact read fails.
            if (::poll(&p, 1, 20'000) != 1) return std::nullopt;
            crypto::ByteArray<4> word{};
            if (!io::read_exact(child.output.get(), word)) return std::nullopt;
            // Big-endian again: the bytes 0, 0, 1, 2 make 258.
            const std::size_t n = static_cast<std::size_t>(word[0]) << 24 | word[1] << 16 | word[2] << 8 | word[3];
            Bytes body(n);
            if (!io::read_exact(child.output.get(), body)) return std::nullopt;
            return body;
        }
        // The service ended the connection without a word.
        bool cut() { return test::read_to_end(child.output.get()).empty() && child.wait() == 0; }

        Child child;
    };
    Reader reader(std::vector<std::string> argv = {kPeer, "--gid", kAsApp}) {
        // The identity options must come before the connect command, so a caller passes only the
        // program and its options. A bare {kPeer} leaves out the app's group.
        argv.insert(argv.end(), {"connect", path});
        return Reader(argv);
    }

    Receipt receipt_of_first() {
        // Needs a read in the queue, since it looks into the view's first entry. The 16 bytes
        // stand there as 32 hex digits.
        return crypto::array_from_hex<16>(first()["receipt"].get<std::string>()).value();
    }

    // A read that is first in the queue and launched with this secret.
    std::optional<LocalRead> launched(std::uint8_t secret, const Details& details = test::item_read()) {
        auto read = offer(details);
        EXPECT_TRUE(read.has_value());
        // One number serves as the launch's third argument and as the fill of its secret, so a
        // read from launched(1) is claimed with Bytes(32, 1).
        if (read) registry->launch(0, read->receipt(), secret, secret_of(secret));
        return read;
    }

    bool bound() { return registry->view().second["bound"].get<bool>(); }

    // The reply a good claim must get: the op path, the expiry as eight big-endian bytes, then one
    // field for each op argument. Path and expiry repeat what offer() passes by default, so a read
    // offered with another expiry wouldn't match.
    Bytes accepted(const Details& details) {
        std::vector<Bytes> fields{bytes_of("/usr/local/libexec/relvo/op")};
        Bytes expiry;
        crypto::append_u64_be(expiry, kExpiry);
        fields.push_back(expiry);
        for (const auto& a : test::op_args(details)) fields.push_back(bytes_of(a));
        return frame(kAccepted, fields);
    }

    std::optional<test::RootScratch> scratch;
    std::string path;
    std::optional<xpc::Connection> listener;
};

TEST_F(ReaderService, OnlyTheLatestLaunchesSecretClaimsTheReadAndOnlyOnce) {
    auto read = launched(1);
    registry->launch(0, read->receipt(), 2, secret_of(2));
    // Taken after the second launch, so only the refused claims below could move it.
    const auto v = version();
    // The first two have the current fill but miss the length by one; the third has the right
    // length but the fill of the launch that was replaced.
    for (const auto& [name, field] : {std::pair{"31 bytes", Bytes(31, 2)}, std::pair{"33 bytes", Bytes(33, 2)},
                                      std::pair{"an earlier launch's secret", Bytes(32, 1)}}) {
        SCOPED_TRACE(name);
        auto r = reader();
        EXPECT_TRUE(r.send(frame(kClaim, {field})));
        EXPECT_TRUE(r.cut());
        EXPECT_EQ(version(), v);
        EXPECT_FALSE(bound());
    }

    auto claimer = reader();
    EXPECT_TRUE(claimer.send(frame(kClaim, {Bytes(32, 2)})));
    EXPECT_EQ(claimer.reply(), accepted(test::item_read()));
    EXPECT_TRUE(bound());

    // The secret is right and the first claimer is still connected, so the only thing against this
    // reader is that the read is already claimed.
    auto second = reader();
    EXPECT_TRUE(second.send(frame(kClaim, {Bytes(32, 2)})));
    EXPECT_TRUE(second.cut());

    // The longest value is taken, into the request's hands.
    const Bytes value(kMaxValue, 0x76);
    EXPECT_TRUE(claimer.send(frame(kValue, {value})));
    EXPECT_EQ(claimer.reply(), frame(kReceived));
    auto taken = read->take();
    ASSERT_TRUE(taken && std::holds_alternative<Value>(*taken));
    const auto got = std::get<Value>(*taken).bytes.as_bytes();
    EXPECT_EQ(Bytes(got.begin(), got.end()), value);
    // End of input lets the program finish. Its output must then be empty: nothing followed the
    // receipt of the value.
    claimer.child.input.reset();
    EXPECT_EQ(test::read_to_end(claimer.child.output.get()), Bytes{});
    EXPECT_EQ(claimer.child.wait(), 0);
}

TEST_F(ReaderService, AValueTooLongOrTooLateIsCutAndNotRecorded) {
    auto read = launched(1);
    auto claimer = reader();
    EXPECT_TRUE(claimer.send(frame(kClaim, {Bytes(32, 1)})));
    ASSERT_TRUE(claimer.reply().has_value());
    const auto v = version();
    // One byte over the longest value that the test above sees accepted.
    EXPECT_TRUE(claimer.send(frame(kValue, {Bytes(kMaxValue + 1, 0x76)})));
    EXPECT_TRUE(claimer.cut());
    EXPECT_EQ(version(), v);
    EXPECT_EQ(read->take(), std::nullopt);
    read.reset();
    registry->done(0, Receipt{});  // not this read: nothing
    // Dropping the handle doesn't take the read out of the queue; it stays in view until done()
    // names its own receipt. It has to go before the next launch, which needs its read to be
    // first.
    EXPECT_NE(first(), nlohmann::json(nullptr));
    registry->done(0, receipt_of_first());

    // The request is over before the reader hands its value.
    auto late = launched(2, test::reference_read());
    auto slow = reader();
    EXPECT_TRUE(slow.send(frame(kClaim, {Bytes(32, 2)})));
    EXPECT_EQ(slow.reply(), accepted(test::reference_read()));
    // Must come before the value is sent: this is what makes the value late.
    late.reset();
    (void)slow.send(frame(kValue, {bytes_of("too late")}));  // it may have seen its end already
    EXPECT_TRUE(slow.cut());
    // A value kept here would be a secret held for a request that can no longer take it.
    EXPECT_TRUE(registry->lock()->results.empty());
}

TEST_F(ReaderService, ABadMessageEndsOnlyThatReaderAndChangesNothing) {
    auto read = launched(1);
    const auto v = version();
    const Bytes secret(32, 1);
    // In the body that doesn't split, the length after the kind says 33 but a single byte follows.
    struct Case {
        const char* name;
        Bytes body;
    } cases[] = {
        {"an unknown kind", frame(0x23, {secret})},
        {"a reply's kind", frame(kAccepted, {secret})},
        {"a value from a reader that claimed nothing", frame(kValue, {bytes_of("value")})},
        {"a give-up from a reader that claimed nothing", frame(kGiveUp)},
        {"a claim with a second field", frame(kClaim, {secret, {}})},
        {"a body that does not split into fields", Bytes{kClaim, 0, 0, 0, 33, 1}},
        {"a message without a frame", Bytes{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = reader();
        EXPECT_TRUE(r.send(c.body));
        EXPECT_TRUE(r.cut());
        EXPECT_EQ(version(), v);
        EXPECT_FALSE(bound());
    }

    // A second claim from the reader that holds the read.
    auto claimer = reader();
    EXPECT_TRUE(claimer.send(frame(kClaim, {secret})));
    ASSERT_EQ(claimer.reply(), accepted(test::item_read()));
    // The good claim itself may change the version, so the second claim is measured from here and
    // not from v.
    const auto claimed = version();
    EXPECT_TRUE(claimer.send(frame(kClaim, {secret})));
    EXPECT_TRUE(claimer.cut());
    EXPECT_EQ(version(), claimed);
    EXPECT_EQ(read->take(), std::nullopt);

    // The next reader is served.
    read.reset();
    registry->done(0, receipt_of_first());
    auto next = launched(2);
    auto giver = reader();
    EXPECT_TRUE(giver.send(frame(kClaim, {Bytes(32, 2)})));
    EXPECT_EQ(giver.reply(), accepted(test::item_read()));
    EXPECT_TRUE(giver.send(frame(kGiveUp)));
    EXPECT_EQ(giver.reply(), frame(kReceived));
    auto taken = next->take();
    // Giving up is an answer of its own: take() returns NoValue, where an unanswered read returns
    // nothing at all.
    EXPECT_TRUE(taken && std::holds_alternative<NoValue>(*taken));
}

TEST_F(ReaderService, OnlyTheOwnersProgramsInTheAppsGroupReachTheHandler) {
    auto read = launched(1);
    const auto v = version();
    // Each case breaks one condition and keeps the other: the first has the group but the wrong
    // uid, the second names no uid but lacks the group.
    for (const auto& [name, argv] :
         {std::pair{"another user's reader", std::vector<std::string>{kPeer, "--uid", std::to_string(kNobody), "--gid", kAsApp}},
          std::pair{"the owner's program outside the app's group", std::vector<std::string>{kPeer}}}) {
        SCOPED_TRACE(name);
        auto r = reader(argv);
        (void)r.send(frame(kClaim, {Bytes(32, 1)}));  // the right secret; it may be gone already
        EXPECT_TRUE(r.cut());
        EXPECT_EQ(version(), v);
        EXPECT_FALSE(bound());
    }
    // The same secret now works, so the refusals above were about who asked, and they left the
    // read free to claim.
    auto listed = reader();
    EXPECT_TRUE(listed.send(frame(kClaim, {Bytes(32, 1)})));
    EXPECT_EQ(listed.reply(), accepted(test::item_read()));
}

}  // namespace
}  // namespace relvo_mac::local
