#include "brevant_app/setup/op_accounts.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <idn2.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "brevant_app/process/process.hpp"
#include "brevant_app/text/printable.hpp"
#include "brevant_app/text/wiping_heap.hpp"
#include "child.hpp"
#include "relvo_mac/io/fd.hpp"
#include "relvo_mac/onepassword/accounts.hpp"

namespace brevant_app::setup {

namespace {

// The file holds Secret Keys: every string and node the parser makes, its
// own buffers included, is wiped when it goes.
using WipingString = std::basic_string<char, std::char_traits<char>, crypto::WipingAllocator<char>>;
using Json = nlohmann::basic_json<std::map, std::vector, WipingString, bool, std::int64_t, std::uint64_t, double,
                                  crypto::WipingAllocator>;

// A key that is missing or null: none. A key of another type than text:
// the whole file is refused.
bool text_field(const Json& object, std::string_view key, std::optional<std::string>& out) {
    const auto it = object.find(WipingString(key));
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    const auto& s = it->get_ref<const WipingString&>();
    out = std::string(s.data(), s.size());
    return true;
}

bool secret_field(const Json& object, std::string_view key, std::optional<crypto::SecretBytes>& out) {
    const auto it = object.find(WipingString(key));
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    const auto& s = it->get_ref<const WipingString&>();
    out = crypto::SecretBytes(crypto::view(std::string_view(s.data(), s.size())));
    return true;
}

bool url_character(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) return false;
    for (char bad : std::string_view("\"<>\\^`{|}"))
        if (c == static_cast<unsigned char>(bad)) return false;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
    }
    return out;
}

bool scheme_ok(std::string_view scheme) {
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
    for (char c : scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

std::optional<std::string> home_folder() {
    if (const auto home = process::person_variable("HOME"); home && !home->empty()) return home;
    ::passwd entry{};
    ::passwd* found = nullptr;
    std::string buffer(16384, '\0');
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr)
        return std::nullopt;
    return std::string(found->pw_dir);
}

// One label of a host in its ASCII form: letters, digits and hyphens, 1 to
// 63 of them, no hyphen at either end.
bool ascii_label(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
        if (!(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9') && c != '-') return false;
    return true;
}

// The host in its ASCII form (IDNA, UTS #46, nontransitional: lower case,
// each label that isn't ASCII in Punycode), when every label then holds
// only letters, digits and hyphens; none otherwise. libidn2's own STD3 rule
// drops a character it refuses ("a?b" gives "ab"), so the labels are
// checked here, after the mapping: U+FF0F, U+FF20 and U+00A0 map to "/",
// "@" and a space, and are refused with "?", "#", ":" and the rest. A
// character that draws nothing would be dropped by the mapping unseen
// (U+200B, U+00AD) or change the line (U+2028, U+202E): refused first.
std::optional<std::string> host_name(const std::string& host) {
    if (text::printable(host) != host) return std::nullopt;
    char* mapped = nullptr;
    const int rc = ::idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(host.c_str()),
                                    reinterpret_cast<std::uint8_t**>(&mapped), IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK || mapped == nullptr) {
        ::idn2_free(mapped);
        return std::nullopt;
    }
    std::string ascii(mapped);
    ::idn2_free(mapped);
    if (ascii.empty() || ascii.size() > 253) return std::nullopt;
    for (std::size_t begin = 0;;) {
        const std::size_t dot = ascii.find('.', begin);
        if (!ascii_label(std::string_view(ascii).substr(begin, dot == std::string::npos ? dot : dot - begin)))
            return std::nullopt;
        if (dot == std::string::npos) break;
        begin = dot + 1;
    }
    return ascii;
}

}  // namespace

std::vector<std::filesystem::path> OPAccounts::config_files(const std::map<std::string, std::string>& environment,
                                                            const std::optional<std::string>& home) {
    const auto value = [&](const std::string& name) -> std::optional<std::string> {
        const auto it = environment.find(name);
        if (it == environment.end() || it->second.empty()) return std::nullopt;
        return it->second;
    };
    const auto op_dir = value("OP_CONFIG_DIR");
    const auto xdg = value("XDG_CONFIG_HOME");
    const bool has_home = home && !home->empty();
    std::vector<std::filesystem::path> out;
    if (op_dir) out.push_back(std::filesystem::path(*op_dir) / "config");
    if (has_home) out.push_back(std::filesystem::path(*home) / ".op" / "config");
    if (xdg) out.push_back(std::filesystem::path(*xdg + "/.op") / "config");
    if (has_home) out.push_back(std::filesystem::path(*home) / ".config/op" / "config");
    if (xdg) out.push_back(std::filesystem::path(*xdg + "/op") / "config");
    return out;
}

std::vector<OPAccount> OPAccounts::load() {
    std::map<std::string, std::string> environment;
    for (const char* name : {"OP_CONFIG_DIR", "XDG_CONFIG_HOME"})
        if (const auto v = process::person_variable(name)) environment.emplace(name, *v);
    const auto candidates = config_files(environment, home_folder());
    return load(candidates);
}

std::vector<OPAccount> OPAccounts::load(std::span<const std::filesystem::path> candidates) {
    for (const auto& path : candidates) {
        // The installed app runs with its group's rights, and whoever starts
        // it chooses its environment: the file is read as the person, so
        // that only one they could read is read, never one of the app's own.
        const auto bytes = process::read_person_file(path, kMaxConfigBytes);
        // The first file that can be read is the answer, even when it lists
        // nothing.
        if (!bytes && bytes.error() == process::PersonFile::too_large) return {};
        if (!bytes) continue;
        return parse(bytes->view());
    }
    return {};
}

std::optional<OPAccounts::Config> OPAccounts::decode(crypto::ByteView bytes) {
    // The parser's own copies of the Secret Keys are wiped as they go.
    const text::WipingHeap wiping;
    const Json json = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    Config config;
    if (!text_field(json, "latest_signin", config.latest_signin)) return std::nullopt;
    const auto accounts = json.find("accounts");
    if (accounts == json.end() || accounts->is_null()) return config;
    if (!accounts->is_array()) return std::nullopt;
    config.accounts.emplace();
    for (const auto& element : *accounts) {
        if (!element.is_object()) return std::nullopt;
        Account account;
        if (!text_field(element, "shorthand", account.shorthand) || !text_field(element, "url", account.url) ||
            !text_field(element, "email", account.email) || !secret_field(element, "accountKey", account.account_key))
            return std::nullopt;
        config.accounts->push_back(std::move(account));
    }
    return config;
}

std::vector<OPAccount> OPAccounts::parse(crypto::ByteView bytes) {
    auto config = decode(bytes);
    if (!config || !config->accounts) return {};
    std::vector<OPAccount> latest, others;
    for (auto& account : *config->accounts) {
        if (!account.url || !account.email || account.email->empty() || !account.account_key ||
            account.account_key->empty())
            continue;
        auto host = address(*account.url);
        if (!host) continue;
        const bool is_latest = config->latest_signin && account.shorthand && *account.shorthand == *config->latest_signin;
        (is_latest ? latest : others)
            .push_back(OPAccount{std::move(*host), std::move(*account.email), std::move(*account.account_key)});
    }
    for (auto& account : others) latest.push_back(std::move(account));
    return latest;
}

std::optional<std::string> OPAccounts::address(std::string_view url) {
    std::string text(detail::trim(url));
    if (text.find("://") == std::string::npos) text = "https://" + text;
    for (unsigned char c : text)
        if (!url_character(c)) return std::nullopt;
    const auto colon = text.find("://");
    if (!scheme_ok(std::string_view(text).substr(0, colon))) return std::nullopt;
    std::string_view authority = std::string_view(text).substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        const auto rest = authority.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
        port = rest.empty() ? rest : rest.substr(1);
    } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    for (char c : port)
        if (c < '0' || c > '9') return std::nullopt;
    auto decoded = percent_decoded(host);
    // The address is what the helper types into 1Password's sign-in, and
    // what the person sees of the account: a host the helper would refuse
    // (a control character, invalid UTF-8), or one that draws as another,
    // is no address.
    if (!decoded || !relvo_mac::onepassword::valid_detail_text(*decoded)) return std::nullopt;
    return host_name(*decoded);
}

}  // namespace brevant_app::setup
