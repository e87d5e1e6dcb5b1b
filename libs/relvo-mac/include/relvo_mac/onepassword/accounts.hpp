// The one 1Password account of this Mac in the helper's own `op`
// configuration: listing the accounts `op` knows, and adding the person's
// account by answering `op`'s questions on a terminal.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "relvo_mac/hardening/locked_secret.hpp"
#include "relvo_mac/io/error.hpp"
#include "relvo_mac/onepassword/error.hpp"

namespace relvo_mac::onepassword {

// How much of `op`'s dialogue is kept while adding an account.
inline constexpr std::size_t kAddOutputCap = 16384;
// How much of what `account list` prints is taken, on each stream.
inline constexpr std::size_t kListOutputCap = 1 << 20;

struct Account {
    // Each 1 to 64 ASCII letters and digits: they go into `op`'s command
    // line and into the name of its session variable.
    std::string account_uuid;
    std::string user_uuid;

    bool operator==(const Account&) const = default;

    // "account list --format json", run with the kept environment only. A
    // failed run is its standard error's last line; an entry whose ids break
    // the rule is "account without a valid " and the member's name.
    static io::Result<std::vector<Account>> list(const std::filesystem::path& op);
    // The same on what `op` printed.
    static io::Result<std::vector<Account>> parse(std::string_view json);
};

// The sign-in details the app sends for the account to add.
struct AccountDetails {
    // The sign-in address and the email: 1 to 256 bytes of UTF-8 without a
    // control character (U+0000 to U+001F, U+007F to U+009F).
    std::string address;
    std::string email;
    // 1 to 1024 bytes, none below 0x20 and no 0x7F.
    hardening::LockedSecret secret_key;
    hardening::LockedSecret password;
};

// Whether the text may be typed as a sign-in address or email.
bool valid_detail_text(std::string_view text) noexcept;
// Whether the bytes may be typed as a Secret Key or password.
bool valid_detail_bytes(crypto::ByteView bytes) noexcept;

// Runs "account add" on a pseudo-terminal and answers its four questions
// in order, each question getting `limit` of its own. Details that break
// their rule are SignIn before anything runs; a question it does not expect
// is SignIn, "1Password asked something Brevant doesn't know how to answer";
// an `op` that ends before the fourth answer is SignIn, "1Password stopped
// before asking for every detail"; any other failed exit is NotAccepted.
OpResult<void> add_account(const std::filesystem::path& op, const AccountDetails& details,
                           std::chrono::milliseconds limit);

}  // namespace relvo_mac::onepassword
