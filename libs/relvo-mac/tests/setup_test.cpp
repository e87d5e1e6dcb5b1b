/*
 * Drives the setup server over a real Unix socket, with a fake `op` behind it, and checks the
 * messages that come back, how serving each connection ended and which files the state folder
 * holds afterwards. A test mints a token, sends it in a hello, then sends account details or a key
 * as length-prefixed bodies, while a second thread serves that one connection. The clock, the
 * state folder and the fake's accounts are shared by both sides, so a test sets them before
 * sending the hello that depends on them. The tests at the end call filed_approval_key and locked
 * directly, without a socket.
 */
#include "relvo_mac/setup/setup.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "fake_op.hpp"
#include "processes.hpp"
#include "relvo_mac/frames/frames.hpp"
#include "root_scratch.hpp"

namespace relvo_mac::setup {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::Folder;
using test::read_file;

// Tokens in these tests are minted at this time, in seconds; a case ages its token by setting the
// clock relative to it.
constexpr std::uint64_t kMinted = 1'700'000'000;
// The same text answers every refused hello here, whether the token is stale, wrong or misshapen
// or the peer isn't allowed, so a test needs the Served value and the token file to tell more.
const std::string kExpiredText(kExpired);
using Server = relvo_mac::setup::Setup;  // gtest reserves the bare name in fixtures

// P-256's generator, compressed: a valid approval key.
crypto::Bytes good_key() {
    // 33 bytes: the prefix 03, which says that y is odd, then the 32 bytes of x.
    auto k = *crypto::from_hex("036b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
    return k;
}

// A decoded reply: the body's first byte, then its fields as text. The defaulted comparison lets a
// test check a whole conversation as one vector.
struct Message {
    std::uint8_t kind;
    std::vector<std::string> fields;
    bool operator==(const Message&) const = default;
};

// gtest finds this by argument-dependent lookup, so it has to stay in Message's namespace. The
// cast to int matters: a uint8_t would print as a character.
void PrintTo(const Message& m, std::ostream* os) {
    *os << "0x" << std::hex << int(m.kind) << std::dec;
    for (const auto& f : m.fields) *os << " \"" << f << "\"";
}

Message msg(std::uint8_t kind, std::vector<std::string> fields = {}) { return {kind, std::move(fields)}; }

// The views point into the by-value parameter, which keeps the bytes alive until the body is
// built. The result is dereferenced unchecked, so pass only fields that frames::body can encode.
crypto::Bytes body(std::uint8_t kind, std::vector<crypto::Bytes> fields) {
    std::vector<crypto::ByteView> views(fields.begin(), fields.end());
    return *frames::body(kind, views);
}

crypto::Bytes bytes(std::string_view s) { return crypto::Bytes(s.begin(), s.end()); }

// Puts a four-byte big-endian length before the body: a 33-byte hello goes out as 00 00 00 21 and
// then its bytes. The result of the write is dropped because the server may end the connection
// before it has read everything; the tests judge by the replies.
void send_body(int fd, crypto::ByteView b) {
    crypto::Bytes framed;
    crypto::append_u32_be(framed, static_cast<std::uint32_t>(b.size()));
    crypto::append(framed, b);
    (void)io::write_all(fd, framed);
}

// Every message the helper wrote, up to the end of the connection.
std::vector<Message> replies(int fd) {
    // Blocks until the server closes its end. A frame cut short also ends the loop, and only the
    // whole messages before it are returned.
    std::vector<Message> out;
    for (;;) {
        crypto::ByteArray<4> word{};
        if (!io::read_exact(fd, word)) return out;
        // Big-endian: 00 00 01 02 gives 258. The first byte is widened before the shift because it
        // would otherwise promote to int, where a shift by 24 can reach the sign bit.
        const std::uint32_t n = static_cast<std::uint32_t>(word[0]) << 24 | word[1] << 16 | word[2] << 8 | word[3];
        crypto::Bytes b(n);
        if (!io::read_exact(fd, b)) return out;
        Message m{b[0], {}};
        const auto fields = frames::fields(b);
        for (auto f : *fields) m.fields.emplace_back(f.begin(), f.end());
        out.push_back(std::move(m));
    }
}

// The next message, without waiting for the end of the connection.
Message next(int fd) {
    // For tests that must see one reply before they send the next body. Here the end of the stream
    // is a failed expectation, where replies takes it as the normal finish.
    crypto::ByteArray<4> word{};
    EXPECT_TRUE(io::read_exact(fd, word));
    const std::uint32_t n = static_cast<std::uint32_t>(word[0]) << 24 | word[1] << 16 | word[2] << 8 | word[3];
    crypto::Bytes b(n);
    EXPECT_TRUE(io::read_exact(fd, b));
    Message m{b.empty() ? std::uint8_t{0} : b[0], {}};
    const auto fields = frames::fields(b);
    for (auto f : *fields) m.fields.emplace_back(f.begin(), f.end());
    return m;
}

// Gives each test a listening socket, a state folder of its own and a fake that has no accounts
// yet but accepts one set of details. Connections are served one at a time, each by its own call
// of serve_next.
class SetupSocket : public test::FakeOp {
protected:
    void SetUp() override {
        FakeOp::SetUp();
        // With no account listed, the hello is answered with a welcome of 1 and the account step
        // comes first.
        data_["accounts"] = json::array();
        data_["accepted"] = {{"url", "my.1password.com"}, {"email", "pat@example.com"},
                             {"secret_key", "A3-KEY"},    {"password", "right"},
                             {"account_uuid", "NEWACCT"}, {"user_uuid", "NEWUSER"}};
        save();
        setup_.state = state_.path();
        setup_.op = BREVANT_FAKE_OP;
        // The server's owner and group are this process's own, so connections made by the test
        // itself pass the peer check; a test of that check has to connect from a process with
        // other ids.
        setup_.owner = ::getuid();
        setup_.app_gid = ::getegid();
        // Read on the serving thread, so a test sets clock_ before it calls serve_next.
        setup_.now = [this] { return clock_; };
        setup_.op_limit = 10s;

        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, socket_path_.c_str());
        listener_ = io::OwnedFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        // The backlog lets a client connect and send before any thread accepts; the forked child
        // in OnlyTheOwnersAppIsHeard depends on this.
        ASSERT_EQ(::listen(listener_.get(), 8), 0);
        ::chmod(socket_path_.c_str(), 0666);
    }

    // Serves the next connection on a thread of its own.
    std::future<Server::Served> serve_next() {
        // The async policy is needed: a deferred call would run only at get(), while the test is
        // already waiting for replies. The future's destructor waits for the thread too, so each
        // call needs a connection to serve.
        return std::async(std::launch::async, [this] {
            return setup_.serve(io::OwnedFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)));
        });
    }

    io::OwnedFd connect() const {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, socket_path_.c_str());
        io::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // An EXPECT, since ASSERT macros return without a value and can't be used in a function
        // that returns one.
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        return fd;
    }

    // Mints at kMinted whatever clock_ says. Each call replaces the token file, so only the newest
    // token can be accepted.
    crypto::SecretArray<kTokenSize> mint() {
        auto t = mint_token(state_.path(), std::nullopt, crypto::os_random(), kMinted);
        EXPECT_TRUE(t.has_value()) << t.error().to_string();
        return std::move(*t);
    }

    // The kind byte, then the 32 token bytes raw, not as a field built by frames::body: 33 bytes
    // in all.
    static crypto::Bytes hello(crypto::ByteView token) {
        crypto::Bytes b{kHello};
        crypto::append(b, token);
        return b;
    }

    // Lists the accepted details as an account already added. The hello is then answered with a
    // welcome of 0, and the key is the next message expected.
    void one_account() {
        data_["accounts"] = json::array({data_["accepted"]});
        save();
    }

    std::string token_file() const { return read_file(state_ / "setup-token"); }

    // One connection: the bodies sent in turn, then the end; what came back
    // and how serving it ended.
    std::pair<std::vector<Message>, Server::Served> exchange(const std::vector<crypto::Bytes>& bodies) {
        auto served = serve_next();
        const auto fd = connect();
        for (const auto& b : bodies) send_body(fd.get(), b);
        ::shutdown(fd.get(), SHUT_WR);
        // The write side has to be shut before this. After a good hello the server waits for more
        // input while replies waits for the server to close, and neither would finish.
        auto got = replies(fd.get());
        return {got, served.get()};
    }

    // A connection whose hello is taken, with one account already there.
    std::pair<std::vector<Message>, Server::Served> after_hello(const std::vector<crypto::Bytes>& bodies) {
        one_account();
        // The minted token is a temporary that lives to the end of this statement, by which time
        // hello has copied its bytes.
        std::vector<crypto::Bytes> all{hello(mint().view())};
        all.insert(all.end(), bodies.begin(), bodies.end());
        return exchange(all);
    }

    // Only the password varies: "right" matches the accepted details set in SetUp, and any other
    // value makes the fake refuse them.
    crypto::Bytes details(std::string_view password) const {
        return body(kAccount, {bytes("my.1password.com"), bytes("pat@example.com"), bytes("A3-KEY"), bytes(password)});
    }

    Folder state_;
    // Apart from the state folder, so that a test can open this one to other users without
    // exposing the token file.
    Folder sockets_;
    // Initialised from sockets_, so it must stay declared after it.
    std::string socket_path_ = sockets_ / "setup.sock";
    io::OwnedFd listener_;
    std::uint64_t clock_ = kMinted;
    Server setup_{};
};

TEST_F(SetupSocket, MintedTokenFile) {
    const auto token = mint();
    const std::string file = token_file();
    ASSERT_EQ(file.size(), kTokenFileSize);
    EXPECT_EQ(crypto::Bytes(file.begin(), file.begin() + 32), crypto::Bytes(token.view().begin(), token.view().end()));
    // The mint time follows the token as eight big-endian bytes: 1700000000 is 0x6553f100.
    EXPECT_EQ(crypto::to_hex(crypto::view(file).subspan(32)), "000000006553f100");
    struct stat st{};
    ASSERT_EQ(::stat((state_ / "setup-token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A temporary that an interrupted run left is replaced; the new token
    // replaces the old one.
    std::ofstream(state_ / ".setup-token.new") << "left";
    const auto again = mint();
    EXPECT_FALSE(again.equals(token.view()));
    EXPECT_EQ(token_file().substr(0, 32), std::string(again.view().begin(), again.view().end()));
    EXPECT_FALSE(std::filesystem::exists(state_ / ".setup-token.new"));
}

// With an account there already, an app that goes after its hello ends
// the connection without an error.
TEST_F(SetupSocket, TheTokenIsTakenOnceWhileFresh) {
    one_account();
    // Built by count because a "\0" literal would convert to an empty string. The field is one
    // byte: 0 when an account is there already, 1 when one has to be added.
    const Message welcome = msg(kWelcome, {std::string(1, '\0')});
    const Message expired = msg(kError, {kExpiredText});
    struct Case {
        std::string name;
        std::int64_t age;            // seconds after minting when the hello comes
        bool right_token;
        std::optional<Message> reply;  // nothing: the hello was refused
        // The right token uses the file up even when it comes too late or too early; a wrong one
        // leaves it for the real app.
        bool file_kept;
    };
    // A token is good from its mint time up to, but not including, 600 seconds later, so 599 and
    // 600 sit on either side of the limit.
    const std::vector<Case> cases = {
        {"599 s after", 599, true, welcome, false},
        {"at once", 0, true, welcome, false},
        {"600 s after", 600, true, std::nullopt, false},
        {"made in the future", -1, true, std::nullopt, false},
        {"wrong token", 10, false, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Minted again for each case, since the case before may have used the file up.
        const auto token = mint();
        const std::string before = token_file();
        // Added as signed numbers because the age can be negative: -1 gives 1699999999, a clock
        // behind the mint time.
        clock_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(kMinted) + c.age);
        crypto::Bytes sent = hello(token.view());
        // Byte 0 is the kind, so this changes one bit of the token's fifth byte and the hello
        // keeps its shape.
        if (!c.right_token) sent[5] ^= 1;
        auto [got, served] = exchange({sent});
        if (c.reply) {
            EXPECT_EQ(got, std::vector<Message>{*c.reply});
            EXPECT_EQ(served, Server::Served::served);
        } else {
            EXPECT_EQ(got, std::vector<Message>{expired});
            EXPECT_EQ(served, Server::Served::refused);
        }
        EXPECT_EQ(std::filesystem::exists(state_ / "setup-token"), c.file_kept);
        if (c.file_kept) {
            EXPECT_EQ(token_file(), before);
        }
    }

    // The right token after a wrong one, then the same token again.
    const auto token = mint();
    clock_ = kMinted + 30;
    crypto::Bytes wrong = hello(token.view());
    // Changes the last byte this time; a comparison that stopped short of the token's end would
    // let it through.
    wrong.back() ^= 0x80;
    EXPECT_EQ(exchange({wrong}).first, std::vector<Message>{expired});
    EXPECT_EQ(exchange({hello(token.view())}).first, std::vector<Message>{welcome});
    // The accepted hello removed the token file, so the same bytes are refused although the clock
    // hasn't moved.
    EXPECT_EQ(exchange({hello(token.view())}).first, std::vector<Message>{expired});
}

TEST_F(SetupSocket, MisshapenHellosLeaveTheTokenAlone) {
    one_account();
    const auto token = mint();
    const std::string before = token_file();
    crypto::Bytes long_hello = hello(token.view());
    long_hello.push_back(0);
    crypto::Bytes other_kind = hello(token.view());
    other_kind[0] = kAccount;
    const Message expired = msg(kError, {kExpiredText});
    // One byte too long; the right length with another kind; the right kind at 65 bytes. Each
    // breaks the shape in its own way, and none may use up the token.
    for (const auto& sent : {long_hello, other_kind, crypto::Bytes(65, kHello)}) {
        EXPECT_EQ(exchange({sent}), std::pair(std::vector<Message>{expired}, Server::Served::refused));
        EXPECT_EQ(token_file(), before);
    }
    // Nothing sent at all.
    EXPECT_EQ(exchange({}).first, std::vector<Message>{expired});
    // Shows that the token still works after four refused connections. The extra parentheses keep
    // the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(exchange({hello(token.view())}).first, (std::vector<Message>{msg(kWelcome, {std::string(1, '\0')})}));
}

// A peer needs both the owner's uid and the app's gid. Each case has just one of them right and
// sends a good token, so only the peer check can refuse it.
TEST_F(SetupSocket, OnlyTheOwnersAppIsHeard) {
    SKIP_UNLESS_ROOT();
    one_account();
    ::chmod(sockets_.path().c_str(), 0755);
    const auto token = mint();
    const std::string before = token_file();
    const crypto::Bytes sent = hello(token.view());
    struct Case {
        const char* name;
        std::uint32_t uid, gid;
    };
    for (const auto& c : {Case{"another user's program in the app's group", 65534, setup_.app_gid},
                          Case{"the owner's program outside the app's group", setup_.owner, 65534}}) {
        SCOPED_TRACE(c.name);
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        // Forked before the server's thread starts: the child makes and reads
        // messages, which a child of a process with threads can't safely do.
        // Its connection waits in the listener's queue until served.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pipe_fds[0]);
            // The groups go first: once the uid is no longer root's, the process may not change
            // them. Clearing the supplementary groups keeps root's own from coming along.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(c.gid, c.gid, c.gid) != 0 ||
                ::setresuid(c.uid, c.uid, c.uid) != 0)
                ::_exit(3);
            const auto fd = connect();
            send_body(fd.get(), sent);
            ::shutdown(fd.get(), SHUT_WR);
            const auto got = replies(fd.get());
            // Results recorded by gtest in the child would be lost with its copy of the process,
            // so the verdict goes to the parent as one byte.
            const char ok = got == std::vector<Message>{msg(kError, {kExpiredText})} ? 'y' : 'n';
            (void)::write(pipe_fds[1], &ok, 1);
            ::_exit(0);
        }
        auto served = serve_next();
        ::close(pipe_fds[1]);
        // The parent's write end is closed by now, so if the child dies without answering, the
        // read returns 0 instead of waiting forever.
        char answer = 0;
        EXPECT_EQ(::read(pipe_fds[0], &answer, 1), 1);
        ::close(pipe_fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_EQ(answer, 'y');
        EXPECT_EQ(served.get(), Server::Served::refused);
        EXPECT_EQ(token_file(), before);
    }
    // The owner's app is served next.
    EXPECT_EQ(exchange({sent}).first, (std::vector<Message>{msg(kWelcome, {std::string(1, '\0')})}));
}

// The whole conversation on one connection, each reply awaited before the next body. A refused
// password leaves the connection open for another try.
TEST_F(SetupSocket, AddsTheAccountThenFilesTheKey) {
    const auto token = mint();
    auto served = serve_next();
    const auto fd = connect();
    send_body(fd.get(), hello(token.view()));
    EXPECT_EQ(next(fd.get()), msg(kWelcome, {std::string(1, '\1')}));
    send_body(fd.get(), details("wrong"));
    EXPECT_EQ(next(fd.get()), msg(kTryAgain));
    send_body(fd.get(), details("right"));
    EXPECT_EQ(next(fd.get()), msg(kAccountAdded));
    send_body(fd.get(), body(kKey, {good_key()}));
    EXPECT_EQ(next(fd.get()), msg(kKeyFiled));
    ::shutdown(fd.get(), SHUT_WR);
    // Nothing may follow the last reply; this also waits until the server has closed.
    EXPECT_EQ(replies(fd.get()), std::vector<Message>{});
    EXPECT_EQ(served.get(), Server::Served::account_added);

    const store::Store store(state_.path(), "approval-key");
    const auto filed = filed_approval_key(store);
    ASSERT_TRUE(filed.has_value());
    EXPECT_EQ(crypto::Bytes(filed->begin(), filed->end()), good_key());
    struct stat st{};
    ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The key is stored as its bare compressed point, without a kind or length.
    EXPECT_EQ(st.st_size, 33);
    // A key file that others can read is not trusted.
    ASSERT_EQ(::chmod(store.path().c_str(), 0644), 0);
    EXPECT_FALSE(filed_approval_key(store).has_value());
}

TEST_F(SetupSocket, TheFifthRefusalOfTheDetailsEndsIt) {
    // All five go out at once; the server still answers each in turn, four times with kTryAgain
    // and then with the error that ends the connection.
    const std::vector<crypto::Bytes> five(5, details("wrong"));
    std::vector<crypto::Bytes> bodies{hello(mint().view())};
    bodies.insert(bodies.end(), five.begin(), five.end());
    const auto [got, served] = exchange(bodies);
    EXPECT_EQ(got, (std::vector<Message>{msg(kWelcome, {std::string(1, '\1')}), msg(kTryAgain), msg(kTryAgain),
                                          msg(kTryAgain), msg(kTryAgain),
                                          msg(kError, {"1Password didn't accept these details",
                                                       "account-not-accepted"})}));
    // This value also covers sign-in attempts that failed, as with the invalid address in the next
    // test. Bodies turned down before any attempt end as served.
    EXPECT_EQ(served, Server::Served::account_added);
}

TEST_F(SetupSocket, WhatEndsAConnectionAfterTheHello) {
    const auto welcome = msg(kWelcome, {std::string(1, '\1')});
    const auto error = [&](std::string text) { return std::vector<Message>{welcome, msg(kError, {std::move(text)})}; };
    struct Case {
        std::string name;
        std::vector<crypto::Bytes> bodies;
        std::vector<Message> replies;
        Server::Served served = Server::Served::served;
    };
    // Each case sends one body after the welcome and expects one error. The bytes are chosen to
    // fail at a single check: 0xff, for instance, never occurs in UTF-8, and 8193 is one over the
    // limit.
    const std::vector<Case> cases = {
        {"the key before the account", {body(kKey, {good_key()})}, error("expected the account")},
        {"three fields", {body(kAccount, {bytes("a"), bytes("b"), bytes("c")})}, error("the account needs four fields")},
        {"a body that splits into no fields", {crypto::Bytes{kAccount, 0, 0}}, error("bad field")},
        {"an email that isn't UTF-8",
         {body(kAccount, {bytes("my.1password.com"), crypto::Bytes{0xff}, bytes("k"), bytes("p")})},
         error("not text")},
        {"a body over 8192 bytes", {crypto::Bytes(8193, kAccount)}, error("bad frame")},
        {"an address 1Password can't take", {body(kAccount, {bytes(""), bytes("e"), bytes("k"), bytes("p")})},
         error("1Password sign-in failed: the sign-in address or email isn't valid"), Server::Served::account_added},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<crypto::Bytes> all{hello(mint().view())};
        all.insert(all.end(), c.bodies.begin(), c.bodies.end());
        EXPECT_EQ(exchange(all), std::pair(c.replies, c.served));
    }
    // A length word of 0.
    auto served = serve_next();
    const auto fd = connect();
    send_body(fd.get(), hello(mint().view()));
    (void)io::write_all(fd.get(), crypto::Bytes(4, 0));
    ::shutdown(fd.get(), SHUT_WR);
    EXPECT_EQ(replies(fd.get()), error("bad frame"));
    EXPECT_EQ(served.get(), Server::Served::served);
}

TEST_F(SetupSocket, TheKeyStep) {
    const auto welcome = msg(kWelcome, {std::string(1, '\0')});
    // The right length and a valid prefix, with x = 1, so only the check that the point is on the
    // curve can reject it.
    crypto::Bytes off_curve(33, 0);
    off_curve[0] = 0x02;
    off_curve[32] = 0x01;
    // The same point as good_key, as 04, x and y: 65 bytes, too many for a frame at this step.
    const auto uncompressed = [] {
        crypto::Bytes k{0x04};
        crypto::append(k, *crypto::from_hex("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
                                                  "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5"));
        return k;
    }();
    struct Case {
        std::string name;
        std::vector<crypto::Bytes> bodies;
        std::vector<Message> replies;
    };
    // Frames at this step have a lower size limit than the account's: one compressed key fits, but
    // a 65-byte body is already a bad frame, whatever its kind. Smaller bodies get an answer about
    // their kind, their field count or the key itself.
    const std::vector<Case> cases = {
        {"a point off the curve", {body(kKey, {off_curve})}, {welcome, msg(kError, {"not an approval key"})}},
        {"an uncompressed key", {body(kKey, {uncompressed})}, {welcome, msg(kError, {"bad frame"})}},
        {"two keys, over the limit", {body(kKey, {good_key(), good_key()})}, {welcome, msg(kError, {"bad frame"})}},
        {"two short fields", {body(kKey, {bytes("a"), bytes("b")})}, {welcome, msg(kError, {"the key needs one field"})}},
        {"a 32-byte key", {body(kKey, {crypto::Bytes(33 - 1, 2)})},
         {welcome, msg(kError, {"not an approval key"})}},
        {"the account again", {details("right")}, {welcome, msg(kError, {"expected the key"})}},
        {"an account-sized frame of the key's kind", {crypto::Bytes(65, kKey)}, {welcome, msg(kError, {"bad frame"})}},
        {"a frame of another kind", {body(kAccount, {})}, {welcome, msg(kError, {"expected the key"})}},
        {"nothing: the app went", {}, {welcome}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(after_hello(c.bodies), std::pair(c.replies, Server::Served::served));
        // No rejected body may leave a key file behind; the good key sent after the loop is the
        // first to be filed.
        EXPECT_FALSE(std::filesystem::exists(state_ / "approval-key"));
    }
    EXPECT_EQ(after_hello({body(kKey, {good_key()})}).first, (std::vector<Message>{welcome, msg(kKeyFiled)}));
    EXPECT_TRUE(filed_approval_key(store::Store(state_.path(), "approval-key")).has_value());
}

TEST_F(SetupSocket, TwoAccountsAreAnError) {
    // The same entry listed twice is enough to be refused. The error comes in place of the
    // welcome, yet the result is served, since the hello itself was accepted.
    data_["accounts"] = json::array({data_["accepted"], data_["accepted"]});
    save();
    EXPECT_EQ(exchange({hello(mint().view())}),
              std::pair(std::vector<Message>{msg(kError, {"the helper has more than one 1Password account; keep one"})},
                        Server::Served::served));
}

// Writes straight to the store, past the server's checks, to show that filed_approval_key checks
// the key again when it reads it.
TEST(ApprovalKey, WhatIsNotAKey) {
    Folder state;
    const store::Store store(state.path(), "approval-key");
    EXPECT_FALSE(filed_approval_key(store).has_value());  // none filed
    crypto::Bytes not_on_curve(33, 0);
    not_on_curve[0] = 0x03;
    not_on_curve[32] = 1;
    crypto::Bytes longer = good_key();
    longer.push_back(0);
    for (const auto& b : {not_on_curve, longer}) {
        ASSERT_TRUE(store.write(b));
        EXPECT_FALSE(filed_approval_key(store).has_value());
    }
    // Replaces the bad contents in the same file, so the failures above came from the bytes and
    // not from the store.
    ASSERT_TRUE(store.write(good_key()));
    EXPECT_TRUE(filed_approval_key(store).has_value());
}

TEST(Locked, CopiesIntoLockedMemory) {
    const auto empty = locked({});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->len(), 0u);
    // Even an empty copy has a size() of at least 1, so the number of bytes copied has to be taken
    // from len().
    EXPECT_GE(empty->size(), 1u);
    const auto some = locked(bytes("pw"));
    EXPECT_EQ(test::text_of(some->as_bytes()), "pw");
}

}  // namespace
}  // namespace relvo_mac::setup
