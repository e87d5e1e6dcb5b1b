// The 1Password accounts the person's own `op` has signed in to, read from
// its configuration file, so that setup can offer them and the person
// types only the password. The file is 1Password's: only the fields named
// here are read, it is never written, and a file that can't be used lists
// no account.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"

namespace brevant_app::setup {

// One account setup can offer. Its Secret Key is wiped when it goes.
struct OPAccount {
    std::string address;
    std::string email;
    crypto::SecretBytes secret_key;

    // The address, a space and the email.
    std::string id() const { return address + " " + email; }
    OPAccount clone() const { return {address, email, secret_key.clone()}; }
    bool operator==(const OPAccount& other) const {
        return address == other.address && email == other.email && secret_key.equals(other.secret_key.view());
    }
};

class OPAccounts {
public:
    // One element of the file's "accounts": each key may be missing.
    struct Account {
        std::optional<std::string> shorthand;
        std::optional<std::string> url;
        std::optional<std::string> email;
        std::optional<crypto::SecretBytes> account_key;
    };
    // The part of the file that is read.
    struct Config {
        std::optional<std::string> latest_signin;
        std::optional<std::vector<Account>> accounts;
    };

    // The accounts of the first configuration file that can be read, best
    // first; empty for every problem. Reads this process's environment and
    // the file system: not for the main thread.
    static std::vector<OPAccount> load();
    // The same over these candidates, in order.
    static std::vector<OPAccount> load(std::span<const std::filesystem::path> candidates);

    // Where the file may be, in order: under $OP_CONFIG_DIR, ~/.op,
    // $XDG_CONFIG_HOME/.op, ~/.config/op and $XDG_CONFIG_HOME/op, each only
    // when its base is known and not empty.
    static std::vector<std::filesystem::path> config_files(const std::map<std::string, std::string>& environment,
                                                           const std::optional<std::string>& home);

    // The file's bytes to its read part; none when they are not JSON or a
    // key holds another type.
    static std::optional<Config> decode(crypto::ByteView bytes);
    // The file's bytes to its accounts: those with a usable url, an email
    // and a Secret Key, the last signed in to first, then in file order.
    static std::vector<OPAccount> parse(crypto::ByteView bytes);

    // The host an account's url names, percent-decoded, in its ASCII form
    // (IDNA, UTS #46: lower case, Punycode for a label that isn't ASCII),
    // so that "my.1passw" + U+043E + "rd.com" shows as the other host it
    // is. None when the url names none, or a host the helper would refuse
    // to sign in with (not UTF-8, a control character), one holding a
    // character that draws nothing or changes the line, or one whose
    // mapped labels hold anything but letters, digits and inner hyphens
    // ("/", "@", "?", "#", ":", a space, also as "%3F" or as U+FF0F, U+FF20
    // or U+00A0), an empty label, a label over 63 or a host over 253
    // characters.
    static std::optional<std::string> address(std::string_view url);

    // Larger files aren't 1Password's configuration: they list nothing.
    static constexpr std::size_t kMaxConfigBytes = 1 << 20;
};

}  // namespace brevant_app::setup
