// What the fuzzers of setup's readers check, shared with the tests that
// replay their corpora: the installer's texts and 1Password's configuration
// file. Each returns a description of the broken property, or nothing.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brevant_app/setup/install.hpp"
#include "brevant_app/setup/op_accounts.hpp"

namespace brevant_fuzz {

inline bool has_space(std::string_view text) {
    for (unsigned char c : text)
        if (std::isspace(c)) return true;
    return false;
}

inline bool trimmed(std::string_view text) {
    return text.empty() || (!std::isspace(static_cast<unsigned char>(text.front())) &&
                            !std::isspace(static_cast<unsigned char>(text.back())));
}

// Both installer readers take any text; what they give is one line where
// one line is meant, trimmed, and the same whichever line ends it used.
inline std::optional<std::string> check_installer_output(const std::uint8_t* data, std::size_t size) {
    using namespace brevant_app::setup;
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The same lines, each ended by a CR alone.
    std::string cr;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        cr.push_back(text[i] == '\n' ? '\r' : text[i]);
    }

    const auto error = parse_installer_error(text);
    if (error.kind != InstallError::Kind::failed) return "a failed run read as cancelled";
    if (error.reason.empty() && text.find("brevant-reason: ") == std::string::npos) return "no reason and no reason line";
    if (error.reason.find_first_of("\r\n") != std::string::npos) return "a reason of more than one line";
    if (!trimmed(error.reason) || !trimmed(error.details)) return "untrimmed reason or details";
    if (!(parse_installer_error(cr) == error)) return "CR line ends read differently (error)";

    const auto output = parse_installer_output(text);
    const auto again = parse_installer_output(cr);
    if (output.has_value() != again.has_value()) return "CR line ends read differently (output)";
    if (!output) {
        if (!(output.error() == InstallError::failed("other", "The installer didn't hand back a setup token.")))
            return "a run without a token failed otherwise";
        return std::nullopt;
    }
    if (!output->token.equals(again->token.view()) || output->not_running != again->not_running)
        return "CR line ends read differently (token)";
    if (output->not_running &&
        (output->not_running->find_first_of("\r\n") != std::string::npos || !trimmed(*output->not_running)))
        return "a not-running text of more than one line, or untrimmed";
    return std::nullopt;
}

// Any bytes give a list of usable accounts: each with an address that is a
// host without whitespace, an email and a Secret Key.
inline std::optional<std::string> check_op_config(const std::uint8_t* data, std::size_t size) {
    using brevant_app::setup::OPAccounts;
    const crypto::ByteView bytes(data, size);
    const auto accounts = OPAccounts::parse(bytes);
    if (!(OPAccounts::parse(bytes) == accounts)) return "a file read differently a second time";
    for (const auto& account : accounts) {
        if (account.address.empty() || has_space(account.address)) return "an address that is empty or holds whitespace";
        if (account.email.empty() || account.secret_key.empty()) return "an account without an email or Secret Key";
        if (account.address.find_first_of(":/?#@[]") == std::string::npos &&
            OPAccounts::address(account.address) != account.address)
            return "a plain host isn't its own address";
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto address = OPAccounts::address(text); address && (address->empty() || has_space(*address)))
        return "an address that is empty or holds whitespace";
    return std::nullopt;
}

}  // namespace brevant_fuzz
