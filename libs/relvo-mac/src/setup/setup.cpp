/*
 * Runs the setup conversation that gives the helper its 1Password account and files the app's
 * approval key. mint_token first leaves a token file in the state folder; serve_forever then takes
 * connections one at a time, and serve admits one only if its peer ids match and its hello
 * presents that token. After the welcome come an account step, if no account is listed yet, and a
 * key step, with each read under its own time limit. A step that goes wrong returns a Failure,
 * which serve sends as the closing error frame. Once an account has been tried, the process exits.
 */
#include "relvo_mac/setup/setup.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "crypto/p256.hpp"
#include "pelu_types/cbor/io.hpp"
#include "relvo_mac/caller/uid.hpp"
#include "relvo_mac/frames/frames.hpp"
#include "relvo_mac/helper/connection.hpp"
#include "relvo_mac/log.hpp"
#include "relvo_mac/onepassword/accounts.hpp"
#include "relvo_mac/store/disk.hpp"

namespace relvo_mac::setup {

namespace {

using namespace std::chrono_literals;

// Connections are served one after another, so a peer that connects and stays silent holds up the
// next one for up to these ten seconds.
constexpr auto kHelloDeadline = 10'000ms;
// Applies to each read separately: every new try at the account details gets a full ten minutes
// again.
constexpr auto kStepDeadline = 600'000ms;
// Refusals of the details answered with "send them again"; the next one
// ends the connection.
constexpr int kRetries = 4;

// Sits in the same folder as the token file, because the rename that puts it in place is atomic
// only within one filesystem.
constexpr std::string_view kTokenTemporary = ".setup-token.new";

// Why the connection ends early: the text for the app, and whether it was
// 1Password turning the details down for the last time.
struct Failure {
    std::string text;
    bool not_accepted = false;
};

Failure failure(const io::Error& e) { return {e.to_string()}; }

// The span points into the initializer list, which lives until the caller's full expression ends,
// so the frame must be written before this returns.
io::Result<void> send(int connection, std::uint8_t kind, std::initializer_list<crypto::ByteView> fields) {
    return frames::write_frame(connection, kind, std::span(fields.begin(), fields.size()));
}

// One frame under a watchdog that shuts the connection down at the limit.
io::Result<hardening::LockedSecret> read_step(int connection, std::size_t limit, std::chrono::milliseconds within) {
    auto watchdog = helper::local_deadline(connection, within);
    if (!watchdog) return io::fail(watchdog.error());
    return frames::read_frame(connection, limit);
}

// Big-endian, matching the bytes mint_token writes: 01 02 gives 1 << 8 | 2 = 258. Given more than
// eight bytes, the leading ones would be shifted out.
std::uint64_t be64(crypto::ByteView b) {
    std::uint64_t v = 0;
    for (auto x : b) v = v << 8 | x;
    return v;
}

// The length test admits only the compressed form, and filed_approval_key relies on it when it
// copies into its fixed 33-byte array.
bool valid_key(crypto::ByteView key) {
    return key.size() == crypto::p256::kCompressedSize && crypto::p256::PublicKey::from_sec1(key).has_value();
}

// Whether the hello carries the installer's token, still fresh. The token
// is used up by the hello that presents it.
bool hello_accepted(const Setup& setup, int connection) {
    auto frame = read_step(connection, kHelloLimit, kHelloDeadline);
    if (!frame) return false;
    const crypto::ByteView hello = frame->as_bytes();
    if (hello[0] != kHello || hello.size() != 1 + kTokenSize) return false;

    const auto path = setup.state / kTokenFile;
    auto file = store::real_disk().read(path, {kTokenFileSize, "bad setup token file"});
    if (!file || !*file || (**file).size() != kTokenFileSize) return false;
    const crypto::ByteView saved = (**file).view();
    const std::uint64_t made = be64(saved.subspan(kTokenSize));
    const std::uint64_t now = setup.now();
    // A token from the future, after the clock was set back, counts as expired. Testing that first
    // also keeps the unsigned subtraction from wrapping: made 1000 and now 990 never reach it. An
    // age of exactly kTokenLifetime still passes.
    if (made > now || now - made > kTokenLifetime) {
        ::unlink(path.c_str());
        return false;
    }
    // A wrong token leaves the file in place, so the right hello can still use it later.
    if (!crypto::ct_equal(saved.first(kTokenSize), hello.subspan(1))) return false;
    // The hello counts only if the file really went; otherwise the same token could be accepted
    // twice.
    return ::unlink(path.c_str()) == 0;
}

// The account step: details until 1Password takes them, at most five tries.
std::optional<Failure> add_account(const Setup& setup, int connection, bool& ran) {
    for (int refusals = 0;;) {
        auto frame = read_step(connection, kAccountLimit, kStepDeadline);
        if (!frame) return failure(frame.error());
        const crypto::ByteView body = frame->as_bytes();
        if (body[0] != kAccount) return Failure{"expected the account"};
        auto fields = frames::fields(body);
        if (!fields) return failure(fields.error());
        if (fields->size() != 4) return Failure{"the account needs four fields"};
        const auto& f = *fields;
        if (!pelu_types::cbor::text::valid_utf8(f[0]) || !pelu_types::cbor::text::valid_utf8(f[1]))
            return Failure{"not text"};
        auto secret_key = locked(f[2]);
        if (!secret_key) return failure(secret_key.error());
        auto password = locked(f[3]);
        if (!password) return failure(password.error());
        // Everything needed from the frame is copied out by now, since the next statement replaces
        // it.
        onepassword::AccountDetails details{std::string(f[0].begin(), f[0].end()),
                                            std::string(f[1].begin(), f[1].end()), std::move(*secret_key),
                                            std::move(*password)};
        *frame = hardening::LockedSecret{};  // wiped before `op` runs

        // Set before the call and kept whatever the outcome, so serve reports account_added even
        // if the last try failed.
        ran = true;
        auto added = onepassword::add_account(setup.op, details, setup.op_limit);
        if (added) break;
        const bool not_accepted = added.error().kind() == onepassword::OpError::Kind::NotAccepted;
        // With kRetries at 4, refusals one to four find the counter at 0 to 3 and are answered
        // with kTryAgain; the fifth finds it at 4 and ends the step. An error of another kind ends
        // it at once.
        if (!not_accepted || refusals == kRetries) return Failure{added.error().to_string(), not_accepted};
        ++refusals;
        if (auto r = send(connection, kTryAgain, {}); !r) return failure(r.error());
    }
    if (auto r = send(connection, kAccountAdded, {}); !r) return failure(r.error());
    return std::nullopt;
}

std::optional<Failure> finish(const Setup& setup, int connection, bool& ran) {
    auto accounts = onepassword::Account::list(setup.op);
    if (!accounts) return failure(accounts.error());
    if (accounts->size() > 1) return Failure{"the helper has more than one 1Password account; keep one"};
    const bool none = accounts->empty();
    // The welcome's single byte tells the app which step comes next: 1 for the account, 0 for the
    // key.
    const std::uint8_t needs_account = none ? 1 : 0;
    if (auto r = send(connection, kWelcome, {crypto::ByteView(&needs_account, 1)}); !r) return failure(r.error());
    if (none)
        if (auto f = add_account(setup, connection, ran)) return f;

    auto frame = read_step(connection, kKeyLimit, kStepDeadline);
    if (!frame) {
        // An app that already has its key filed may just go.
        if (frame.error().kind() == io::ErrorKind::unexpected_eof) return std::nullopt;
        return failure(frame.error());
    }
    if (frame->as_bytes()[0] != kKey) return Failure{"expected the key"};
    if (auto r = Setup::file_key(setup.state, frame->as_bytes()); !r) return failure(r.error());
    if (auto r = send(connection, kKeyFiled, {}); !r) return failure(r.error());
    return std::nullopt;
}

}  // namespace

std::uint64_t unix_now() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

io::Result<crypto::SecretArray<kTokenSize>> mint_token(const std::filesystem::path& state,
                                                       std::optional<Owner> owner, crypto::RandomSource& rng,
                                                       std::uint64_t now) {
    crypto::SecretArray<kTokenFileSize> file;
    rng.fill(file.span().first(kTokenSize));
    // Most significant byte first: i = 0 shifts by 56, i = 7 by 0.
    for (std::size_t i = 0; i < 8; ++i) file.data()[kTokenSize + i] = static_cast<std::uint8_t>(now >> (56 - 8 * i));

    const auto temporary = state / kTokenTemporary;
    ::unlink(temporary.c_str());
    // O_EXCL insists on a new file, so a leftover from an interrupted run has to be unlinked
    // first.
    io::OwnedFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return io::fail_errno();
    for (std::size_t done = 0; done < kTokenFileSize;) {
        const ssize_t n = ::write(fd.get(), file.data() + done, kTokenFileSize - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return io::fail_errno();
        done += static_cast<std::size_t>(n);
    }
    // The contents must be on disk before the rename, or a power loss could leave the final name
    // on an incomplete file.
    if (::fsync(fd.get()) != 0) return io::fail_errno();
    // Owner and mode are settled before the rename, so the final name never shows a file its
    // reader can't open.
    if (owner && ::fchown(fd.get(), owner->uid, owner->gid) != 0) return io::fail_errno();
    if (::fchmod(fd.get(), 0600) != 0) return io::fail_errno();
    if (::rename(temporary.c_str(), (state / kTokenFile).c_str()) != 0) return io::fail_errno();
    // Without this the printed token may name a file a power loss undoes,
    // and the app could never finish setup.
    if (auto r = io::sync_folder(state); !r) return io::fail(r.error());

    crypto::SecretArray<kTokenSize> token;
    std::copy_n(file.data(), kTokenSize, token.data());
    return token;
}

// An empty result covers a failed lock, a missing or unreadable file and an invalid key alike.
std::optional<crypto::ByteArray<33>> filed_approval_key(const store::Store& store) {
    auto lock = store.lock();
    if (!lock) return std::nullopt;
    auto bytes = store.open({crypto::p256::kCompressedSize, "bad approval key file"});
    if (!bytes || !*bytes || !valid_key((**bytes).view())) return std::nullopt;
    crypto::ByteArray<33> key{};
    std::copy_n((**bytes).data(), key.size(), key.begin());
    return key;
}

io::Result<hardening::LockedSecret> locked(crypto::ByteView bytes) {
    // Asks for at least one byte, so an empty field still gets a buffer; set_len then records the
    // true length of 0.
    auto out = hardening::LockedSecret::create(std::max<std::size_t>(bytes.size(), 1));
    if (!out) return io::fail(io::Error::os(out.error()));
    std::copy(bytes.begin(), bytes.end(), out->buffer().begin());
    out->set_len(bytes.size());
    return std::move(*out);
}

io::Result<void> Setup::file_key(const std::filesystem::path& state, crypto::ByteView body) {
    auto fields = frames::fields(body);
    if (!fields) return io::fail(fields.error());
    if (fields->size() != 1) return io::fail(io::Error::invalid_data("the key needs one field"));
    const crypto::ByteView key = (*fields)[0];
    if (!valid_key(key)) return io::fail(io::Error::invalid_data("not an approval key"));
    const store::Store store(state, std::string(kApprovalKey));
    // Held until the write has returned; filed_approval_key takes the same lock to read.
    auto lock = store.lock();
    if (!lock) return io::fail(lock.error());
    return store.write(key);
}

Setup::Served Setup::serve(io::OwnedFd connection) const {
    const int fd = connection.get();
    const auto ids = caller::ids(fd);
    // The peer ids are checked before the hello, so a connection from another user can't use up
    // the token. Every refusal gets the same text, whatever its cause.
    if (!ids || ids->uid != owner || ids->gid != app_gid || !hello_accepted(*this, fd)) {
        (void)send(fd, kError, {crypto::view(kExpired)});
        return Served::refused;
    }
    bool ran = false;
    if (const auto f = finish(*this, fd, ran)) {
        if (f->not_accepted)
            (void)send(fd, kError, {crypto::view(f->text), crypto::view(kNotAccepted)});
        else
            (void)send(fd, kError, {crypto::view(f->text)});
    }
    return ran ? Served::account_added : Served::served;
}

void serve_forever(const Setup& setup, int listener) {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These errors mean the listener itself is unusable, so retrying can't help; this is
            // the only way the function returns.
            if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) return;
            // Dropped; a short pause keeps a lasting failure (out of
            // descriptors) from spinning.
            if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(10ms);
            continue;
        }
        if (setup.serve(io::OwnedFd(fd)) == Setup::Served::account_added) {
            log("the account was added; restarting");
            // Straight out: the main thread is still serving, and nothing of
            // this process is worth a clean shutdown that could race it.
            ::_exit(0);
        }
    }
}

}  // namespace relvo_mac::setup
