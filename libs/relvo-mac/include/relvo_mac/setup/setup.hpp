// The setup socket, on which the app finishes setting the helper up after
// installing it: it proves with the setup token that it ran the installer,
// learns whether 1Password still needs an account, sends the person's
// sign-in details so that the helper adds the account to its own `op`, and
// files its approval key. The helper reads its account only at start-up,
// so it ends its process after any account addition and the service
// manager starts it again.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "relvo_mac/hardening/locked_secret.hpp"
#include "relvo_mac/io/error.hpp"
#include "relvo_mac/io/fd.hpp"
#include "relvo_mac/store/store.hpp"

namespace relvo_mac::setup {

// Message kinds, app to helper.
inline constexpr std::uint8_t kHello = 0x01;
inline constexpr std::uint8_t kAccount = 0x02;
inline constexpr std::uint8_t kKey = 0x05;
// Helper to app.
inline constexpr std::uint8_t kWelcome = 0x81;
inline constexpr std::uint8_t kAccountAdded = 0x82;
inline constexpr std::uint8_t kError = 0x86;
inline constexpr std::uint8_t kKeyFiled = 0x87;
inline constexpr std::uint8_t kTryAgain = 0x88;

// The largest body read at each step.
inline constexpr std::size_t kHelloLimit = 64;
inline constexpr std::size_t kAccountLimit = 8192;
inline constexpr std::size_t kKeyLimit = 64;

inline constexpr std::string_view kTokenFile = "setup-token";
inline constexpr std::string_view kApprovalKey = "approval-key";
inline constexpr std::size_t kTokenSize = 32;
// The token, then when it was made in Unix seconds, big-endian.
inline constexpr std::size_t kTokenFileSize = kTokenSize + 8;
// A token is taken at most this many seconds after its making.
inline constexpr std::uint64_t kTokenLifetime = 599;

inline constexpr std::string_view kExpired = "This setup has expired. Open setup in Brevant again.";
inline constexpr std::string_view kNotAccepted = "account-not-accepted";

// Unix seconds by the system clock; 0 before 1970.
std::uint64_t unix_now();

// The hidden user the token file belongs to.
struct Owner {
    std::uint32_t uid;
    std::uint32_t gid;
};

// A fresh token in "setup-token" of the state folder, replacing any
// earlier one durably: made as ".setup-token.new" with mode 0600, synced,
// handed to the owner, renamed into place, and the folder synced.
io::Result<crypto::SecretArray<kTokenSize>> mint_token(const std::filesystem::path& state,
                                                       std::optional<Owner> owner,
                                                       crypto::RandomSource& rng = crypto::os_random(),
                                                       std::uint64_t now = unix_now());

// The approval key of the state folder's store: nothing when it is
// missing, unreadable (readable by others included), not 33 bytes or not a
// compressed P-256 point. Read under the store's lock.
std::optional<crypto::ByteArray<33>> filed_approval_key(const store::Store& store);

// A copy in locked memory, with at least one byte allocated.
io::Result<hardening::LockedSecret> locked(crypto::ByteView bytes);

class Setup {
public:
    enum class Served { refused = 0, served = 1, account_added = 2 };

    std::filesystem::path state;
    std::filesystem::path op;
    // The only uid whose connections are served, and the app's group,
    // which they must run in: the token alone doesn't show that the app is
    // asking, since the installer prints it to an ordinary process of the
    // owner's.
    std::uint32_t owner;
    std::uint32_t app_gid;
    // Unix seconds; the token's age is judged by it.
    std::function<std::uint64_t()> now = unix_now;
    // How long `op` may take over each question of an account addition.
    std::chrono::milliseconds op_limit{30'000};

    // Serves one connection to its end and closes it.
    Served serve(io::OwnedFd connection) const;

    // Files the key of a 0x05 body: exactly one field, a compressed P-256
    // point, written under the store's lock.
    static io::Result<void> file_key(const std::filesystem::path& state, crypto::ByteView body);
};

// The setup thread's loop: serves each connection in turn; after one that
// ran an account addition, logs "the account was added; restarting" and
// ends the process with status 0. Returns when the listener fails for good.
void serve_forever(const Setup& setup, int listener);

}  // namespace relvo_mac::setup
