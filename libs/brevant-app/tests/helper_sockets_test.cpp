// The setup and agent sockets' client against listeners of the test's:
// its failures and their texts, the setup session's bytes and wiping, and
// the status read from the helper's own refusals.
#include "brevant_app/helper/sockets.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "helper_listener.hpp"
#include "relvo_mac/helper/connection.hpp"
#include "relvo_mac/helper/refusals.hpp"
#include "relvo_mac/ipc/agent.hpp"
#include "relvo_mac/io/fd.hpp"

namespace brevant_app::helper {
namespace {

using namespace std::chrono_literals;
using Failure = HelperSocket::Failure;
using test::HelperListener;

// ASSERT_TRUE needs a function returning void, and a failed write ends just this helper: the
// calling test carries on and fails at its own checks.
void write_bytes(int fd, const crypto::Bytes& bytes) { ASSERT_TRUE(relvo_mac::io::write_all(fd, bytes)); }

// Bytes still waiting to be read on `fd`.
std::size_t unread(int fd) {
    std::uint8_t buf[64];
    // MSG_PEEK leaves the bytes in place and MSG_DONTWAIT keeps an empty socket from blocking. An
    // empty queue, an ended stream and an error all count as 0, and a count stops at 64, so the
    // tests keep their leftovers below that.
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_PEEK);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// The sockets this process holds open.
std::size_t open_sockets();

// The helper's refusal lets go of its copy of the connection from a
// watchdog thread of its own, a moment after it returned: counts are
// compared once that has settled.
bool sockets_settle_at(std::size_t count) {
    // 100 tries 20ms apart, so about two seconds at the most; a count that already matches returns
    // without sleeping.
    for (int i = 0; i < 100; ++i) {
        if (open_sockets() == count) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::size_t open_sockets() {
    std::size_t n = 0;
    // The iterator's own descriptor is listed as well, but its link names a folder and isn't
    // counted.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // Another thread may close a descriptor between the listing and this read. The error code
        // turns that into a skipped entry where the other overload would throw.
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target.string().starts_with("socket:")) ++n;
    }
    return n;
}

TEST(HelperSocket, ConnectFailuresCarryTheSystemsText) {
    // 103 bytes is the longest path taken; one more is refused before any
    // connect.
    const std::string longest = "/" + std::string(102, 'a');
    // 1 + 102 = 103 bytes passes the length check, so the connect is really tried and the missing
    // file gives ENOENT.
    const auto at_limit = HelperSocket::create(longest);
    ASSERT_FALSE(at_limit);
    EXPECT_EQ(at_limit.error(), Failure::connect(ENOENT));
    EXPECT_EQ(at_limit.error().to_string(), "Couldn't reach Brevant's helper (No such file or directory).");

    // 104 bytes of UTF-8, "é" counting two.
    const std::string too_long = "/" + std::string(100, 'a') + "\xC3\xA9";
    // 1 + 100 + 2 = 103 bytes but 102 characters. With the "b" it is 104 bytes and 103 characters,
    // so a limit counted in characters would have let it through.
    ASSERT_EQ(too_long.size(), 103u);
    const auto over = HelperSocket::create(too_long + "b");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), Failure::connect(ENAMETOOLONG));
    EXPECT_EQ(over.error().to_string(), "Couldn't reach Brevant's helper (File name too long).");
}

TEST(HelperSocket, FailureTexts) {
    EXPECT_EQ(Failure::closed().to_string(), "Brevant's helper closed the connection.");
    EXPECT_EQ(Failure::badFrame().to_string(), "Brevant's helper sent something unexpected.");
    EXPECT_EQ(Failure::notOurHelper().to_string(),
              "This Mac's helper isn't the one Brevant installed, so Brevant sent it nothing. Set up Brevant again.");
}

// What the peer writes, and how receiving it ends. A bad length is refused
// before any of the body is read.
TEST(HelperSocket, RepliesItRefuses) {
    // `max` is the limit handed to the client, `as_frame` picks receive_frame over receive, and
    // `left_unread` is what must still wait on the client's socket afterwards, which shows how far
    // it read. For example 0x2001 is 8193: 7 bytes are written, 4 are read as the length and 3
    // stay. The stray bytes row has a valid length of 3, so its body is read whole, and the 2
    // bytes after the kind are too few for a part's four-byte length.
    struct Case {
        const char* name;
        crypto::Bytes written;
        std::size_t max;
        bool as_frame;
        Failure failure;
        std::size_t left_unread;
        bool close_after = false;
    } cases[] = {
        {"length 0", {0, 0, 0, 0, 0x81, 0, 0, 0}, SetupSession::kMaxReply, false, Failure::badFrame(), 4},
        {"8193 on the setup socket", {0, 0, 0x20, 0x01, 0x81, 0, 0}, SetupSession::kMaxReply, false,
         Failure::badFrame(), 3},
        {"65537 on the agent socket", {0, 1, 0, 1, 1, 2, 3}, HelperStatus::kMaxReply, false, Failure::badFrame(), 3},
        {"a kind and 2 stray bytes", {0, 0, 0, 3, 0x81, 0, 1}, SetupSession::kMaxReply, true, Failure::badFrame(), 0},
        {"closed after the length", {0, 0, 0, 10}, SetupSession::kMaxReply, false, Failure::closed(), 0, true},
        {"closed inside the body", {0, 0, 0, 10, 0x81, 0}, SetupSession::kMaxReply, true, Failure::closed(), 0, true},
        {"closed before anything", {}, SetupSession::kMaxReply, false, Failure::closed(), 0, true},
    };
    for (const auto& c : cases) {
        // A listener and connection for each row, so that bytes one row leaves unread can't reach
        // the next.
        HelperListener listener;
        auto socket = HelperSocket::create(listener.path, 5.0);
        ASSERT_TRUE(socket) << c.name;
        auto server = listener.accept();
        write_bytes(server.get(), c.written);
        // What was written before the close is still delivered, so the client reads those bytes
        // first and then meets the end of the stream.
        if (c.close_after) server.reset();
        if (c.as_frame) {
            const auto got = socket->receive_frame(c.max);
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), c.failure) << c.name;
        } else {
            const auto got = socket->receive(c.max);
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), c.failure) << c.name;
        }
        EXPECT_EQ(unread(socket->fd()), c.left_unread) << c.name;
    }
}

TEST(HelperSocket, SendsAndReceivesFrames) {
    HelperListener listener;
    auto socket = HelperSocket::create(listener.path, 5.0);
    ASSERT_TRUE(socket);
    auto server = listener.accept();
    const crypto::Bytes key(33, 2);
    const crypto::ByteView parts[] = {key};
    ASSERT_TRUE(socket->send_frame(0x05, parts));
    // The body is 1 kind byte, 4 bytes of part length and the 33 bytes of the key, 38 in all.
    // Filling with 2, the key's own byte, leaves just the first nine bytes to overwrite.
    crypto::Bytes expected(4 + 38, 2);
    const std::uint8_t header[] = {0, 0, 0, 38, 0x05, 0, 0, 0, 33};
    std::copy(std::begin(header), std::end(header), expected.begin());
    EXPECT_EQ(test::read_bytes(server.get(), expected.size()), expected);

    // Length 6 is the kind, a four-byte part length of 1 and that one byte.
    write_bytes(server.get(), {0, 0, 0, 6, 0x81, 0, 0, 0, 1, 1});
    const auto frame = socket->receive_frame(SetupSession::kMaxReply);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, (HelperSocket::Frame{0x81, {{1}}}));
}

TEST(HelperSocket, APeerThatFailsTheCheckIsSentNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a root-only folder";
    HelperListener listener(HelperListener::Trusted{});
    // A copy, since the listener's own requirement is needed unchanged for the last check. The
    // peer here is this test process, running as root, so asking for uid 65534 can't be met.
    auto other = *listener.requirement;
    other.peer_uids = {65534};
    const auto got = HelperSocket::create(listener.path, std::nullopt, other);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), Failure::notOurHelper());
    // The refused connection was still made and waits in the listener's queue, so it can be
    // accepted now and read to its end to show that no byte came.
    auto server = listener.accept();
    EXPECT_TRUE(test::read_all(server.get()).empty());
    // While the listener's own requirement is met.
    EXPECT_TRUE(HelperSocket::create(listener.path, std::nullopt, listener.requirement));
}

TEST(SetupSession, TheHelloIsTheKindByteAndTheTokenAsTheyAre) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a root-only folder";
    HelperListener listener(HelperListener::Trusted{});
    crypto::Bytes token(32);
    // The bytes run from 0xA0 to 0xBF, all different, so a shifted or reordered token would show.
    for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(0xA0 + i);
    auto session = SetupSession::create(token, listener.path, listener.requirement);
    ASSERT_TRUE(session);
    auto server = listener.accept();
    // 0x21 is 33: the kind and the 32 bytes of the token. The token has no part length before it,
    // unlike the parts of send_frame, which would make it 37.
    crypto::Bytes expected = {0x00, 0x00, 0x00, 0x21, 0x01};
    expected.insert(expected.end(), token.begin(), token.end());
    EXPECT_EQ(test::read_bytes(server.get(), expected.size()), expected);
    EXPECT_EQ(unread(server.get()), 0u);

    // Replies and their kinds, unknown ones included.
    write_bytes(server.get(), {0, 0, 0, 1, 0x87, 0, 0, 0, 1, 0x42});
    const auto filed = session->read();
    ASSERT_TRUE(filed);
    EXPECT_EQ(*filed, (SetupSession::Reply{SetupSession::Kind::keyFiled, {}}));
    const auto unknown = session->read();
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->kind, std::nullopt);
}

TEST(SetupSession, WithoutARequirementTheSetupSocketSeesNoConnection) {
    HelperListener listener;
    const auto got = SetupSession::create(crypto::Bytes(32, 1), listener.path, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), Failure::notOurHelper());
    // The same failure as for a peer that fails the check, but given before any connect.
    EXPECT_FALSE(listener.connected());
}

TEST(SetupSession, PartTexts) {
    // 0xC3 opens a two-byte UTF-8 sequence and 0x28, "(", can't continue it. The lone 0xC3 becomes
    // U+FFFD, written EF BF BD, and the "(" is kept. Index 2 is past the last part and gives an
    // empty text.
    const std::vector<crypto::Bytes> parts = {crypto::Bytes{'o', 'k'}, crypto::Bytes{'a', 0xC3, 0x28}};
    EXPECT_EQ(SetupSession::part_text(parts, 0), "ok");
    EXPECT_EQ(SetupSession::part_text(parts, 1), "a\xEF\xBF\xBD(");
    EXPECT_EQ(SetupSession::part_text(parts, 2), "");
    for (int raw : {0x00, 0x03, 0x80, 0x83, 0x89, 0xFF}) EXPECT_FALSE(SetupSession::kind_of(raw)) << raw;
    EXPECT_EQ(SetupSession::kind_of(0x88), SetupSession::Kind::tryAgain);
}

// Freed wiping buffers, as the allocator hands them back.
std::vector<crypto::Bytes>* freed = nullptr;
// The function takes no context, so it finds the test's list through `freed`. The bytes are copied
// because the buffer is gone once the observer returns.
void record_freed(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    if (freed != nullptr) freed->emplace_back(p, p + size);
}

// The account frame's secrets: zeros in the caller's parts and in every
// copy made, whether the write went out or not.
TEST(SetupSession, TheAccountsSecretsAreWipedWhateverTheWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a root-only folder";
    const std::string secret_key = "A3-ABCDEF-GHIJKL-MNOPQ-RSTUV-WXYZ2-34567";
    const std::string password = "correct horse battery staple";
    // Built anew for each round: sending zeros the caller's parts, so reused ones would go out as
    // zeros.
    const auto parts_of = [&] {
        std::vector<crypto::SecretBytes> parts;
        for (const std::string& p : {std::string("my.1password.com"), std::string("pat@example.com"), secret_key, password})
            parts.emplace_back(crypto::view(p));
        return parts;
    };
    // Frame length, kind, four part lengths, then the parts: 4 + 1 + 16 + 16 + 15 + 40 + 28 = 120
    // bytes.
    const std::size_t message = 4 + 1 + 4 * 4 + 16 + 15 + secret_key.size() + password.size();

    for (const bool peer_gone : {false, true}) {
        HelperListener listener(HelperListener::Trusted{});
        auto session = SetupSession::create(crypto::Bytes(32, 7), listener.path, listener.requirement);
        ASSERT_TRUE(session);
        auto server = listener.accept();
        // The hello went out in create, so the peer goes away between it and the account frame.
        if (peer_gone) server.reset();
        auto parts = parts_of();
        std::vector<crypto::Bytes> seen;
        freed = &seen;
        // Watched around the send alone, so that buffers freed while building the parts aren't
        // recorded.
        crypto::detail::free_observer = record_freed;
        const auto sent = session->send(SetupSession::Kind::account, parts);
        // Cleared before the assertions: a failing one leaves the test at once, and `freed` would
        // then point at a list that no longer exists.
        crypto::detail::free_observer = nullptr;
        freed = nullptr;
        if (peer_gone) {
            ASSERT_FALSE(sent);
            EXPECT_EQ(sent.error(), Failure::closed());
        } else {
            ASSERT_TRUE(sent);
            EXPECT_EQ(test::read_bytes(server.get(), 4 + 33).size(), 37u);  // the hello
            const auto got = test::read_bytes(server.get(), message);
            const std::string text(got.begin(), got.end());
            EXPECT_EQ(got.size(), message);
            // The password arrived readable, so the wiping came after the write and not before it.
            EXPECT_NE(text.find(password), std::string::npos);
        }
        // Wiping keeps the size. Without this check an emptied part would pass the loop below with
        // nothing to look at.
        EXPECT_EQ(parts[2].view().size(), secret_key.size());
        for (std::size_t i = 2; i < 4; ++i)
            for (auto b : parts[i].view()) ASSERT_EQ(b, 0) << "part " << i << (peer_gone ? " (peer gone)" : "");
        // The one buffer holding the whole message went back wiped.
        bool message_buffer = false;
        // Whatever its size, a recorded buffer must be all zeros. Finding one of at least
        // `message` bytes proves that the observer saw the frame's buffer, which an empty list
        // would not.
        for (const auto& buffer : seen) {
            if (buffer.size() >= message) message_buffer = true;
            for (auto b : buffer) ASSERT_EQ(b, 0);
        }
        EXPECT_TRUE(message_buffer) << (peer_gone ? "peer gone" : "sent");
    }
}

// One agent connection answered as the helper answers it.
void answer_once(const HelperListener& listener, std::string_view refusal) {
    auto connection = listener.accept();
    // Four length bytes and the six of "status", read whole before the refusal goes out.
    crypto::Bytes request(4 + 6);
    ASSERT_TRUE(relvo_mac::io::read_exact(connection.get(), request));
    EXPECT_EQ(std::string(request.begin() + 4, request.end()), "status");
    relvo_mac::helper::refuse(std::move(connection), refusal);
}

TEST(HelperStatus, ReadsTheHelpersRefusals) {
    struct Case {
        std::string_view refusal;
        HelperStatus::Kind kind;
    } cases[] = {
        {relvo_mac::helper::kPairing, HelperStatus::Kind::pairing},
        {relvo_mac::helper::kNotSetUp, HelperStatus::Kind::notSetUp},
        {relvo_mac::helper::kOnlyOwner, HelperStatus::Kind::paired},
    };
    // Counted before any listener exists, so the listeners, the client's sockets and the accepted
    // ones must all be gone at the end.
    const auto before = open_sockets();
    for (const auto& c : cases) {
        HelperListener listener;
        // Declared after the listener, so the thread is joined before the listener it uses is
        // destroyed.
        std::jthread helper([&] { answer_once(listener, c.refusal); });
        EXPECT_EQ(HelperStatus::query(listener.path).kind, c.kind) << c.refusal;
    }
    EXPECT_TRUE(sockets_settle_at(before)) << open_sockets() << " sockets, " << before << " before";
    EXPECT_EQ(HelperStatus::classify(crypto::Bytes{}).kind, HelperStatus::Kind::paired);
}

// The helper's state is read from exactly its refusal saying so; an answer
// that only carries the words (another refusal, a value, a refusal with more
// to it) is a member's.
TEST(HelperStatus, OnlyTheHelpersOwnRefusalsTellItsState) {
    // A reply as classify takes it: the kind byte and then the text, with no length in front.
    const auto answer = [](relvo_mac::ipc::ReplyKind kind, std::string_view text) {
        crypto::Bytes out{static_cast<std::uint8_t>(kind)};
        out.insert(out.end(), text.begin(), text.end());
        return out;
    };
    using enum relvo_mac::ipc::ReplyKind;
    using enum HelperStatus::Kind;
    const std::string not_set_up(relvo_mac::helper::kNotSetUp);
    const std::string pairing_text(relvo_mac::helper::kPairing);
    // The last two rows differ: one has a kind byte and no text, the other has not even the kind
    // byte, and classify must cope with both.
    const struct {
        crypto::Bytes reply;
        HelperStatus::Kind kind;
    } cases[] = {
        {answer(refusal, not_set_up), notSetUp},
        {answer(refusal, pairing_text), pairing},
        {answer(refusal, relvo_mac::helper::kOnlyOwner), paired},
        {answer(refusal, "couldn't read the item: the pairing isn't set up"), paired},
        {answer(refusal, "pairing"), paired},
        {answer(refusal, "isn't set up"), paired},
        {answer(refusal, not_set_up + "\n"), paired},
        {answer(refusal, pairing_text + " " + not_set_up), paired},
        {answer(value, not_set_up), paired},
        {answer(progress, pairing_text), paired},
        {answer(refusal, ""), paired},
        {crypto::Bytes{}, paired},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HelperStatus::classify(c.reply).kind, c.kind)
            << std::string(c.reply.begin(), c.reply.end());
}

// The helper writes its refusal without reading the question and closes:
// answering at once, it is often gone before the question is written.
TEST(HelperStatus, AnAnswerBeforeTheQuestionIsRead) {
    HelperListener listener;
    constexpr int kRounds = 50;
    std::jthread helper([&] {
        for (int i = 0; i < kRounds; ++i) {
            // The connection closes at the end of each round with the question left unread. The
            // client's write may therefore fail while the refusal is already waiting, and query
            // must still report that refusal.
            auto connection = listener.accept();
            const std::string_view text = relvo_mac::helper::kNotSetUp;
            ASSERT_TRUE(relvo_mac::io::write_all(
                connection.get(), relvo_mac::ipc::reply_header(relvo_mac::ipc::ReplyKind::refusal, text.size())));
            ASSERT_TRUE(relvo_mac::io::write_all(connection.get(), crypto::view(text)));
        }
    });
    // Counted over all rounds, since the timing differs from one to the next. The thread accepts
    // as many connections as are queried here, so that it can end and be joined.
    int unknown = 0;
    for (int i = 0; i < kRounds; ++i)
        if (HelperStatus::query(listener.path).kind != HelperStatus::Kind::notSetUp) ++unknown;
    EXPECT_EQ(unknown, 0) << "of " << kRounds;
}

TEST(HelperStatus, NoSocketIsNotInstalledAndSilenceIsUnknown) {
    relvo_mac::test::Folder folder;
    EXPECT_EQ(HelperStatus::query(folder / "relvo.sock").kind, HelperStatus::Kind::notInstalled);

    HelperListener listener;
    // Counted with the listener already open, as it stays open past the last comparison.
    const auto before = open_sockets();
    // Outlives the thread's function, so the accepted connection stays open and silent. Closing it
    // there would end the stream and the client wouldn't have to wait.
    relvo_mac::io::OwnedFd held;
    const auto start = std::chrono::steady_clock::now();
    std::jthread peer([&] { held = listener.accept(); });
    EXPECT_EQ(HelperStatus::query(listener.path).kind, HelperStatus::Kind::unknown);
    const auto took = std::chrono::steady_clock::now() - start;
    // The peer never answers, so query has to give up by itself, after 700ms at the earliest and
    // within the second.
    EXPECT_GE(took, 700ms);
    EXPECT_LT(took, 1000ms);
    // The thread assigns `held`, so it must be finished before this one reads from it.
    peer.join();
    // Shut down both ways: the peer sees the end at once.
    EXPECT_EQ(test::read_all(held.get()).size(), 10u);
    // The test's own end has to go too, or the count would stay one above `before`.
    held.reset();
    EXPECT_TRUE(sockets_settle_at(before)) << open_sockets() << " sockets, " << before << " before";
}

}  // namespace
}  // namespace brevant_app::helper
