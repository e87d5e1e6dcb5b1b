// What the fuzzer of `op`'s account list checks, shared with the test that
// replays its corpus: any printed list is either taken whole, with every id
// within its rule, or refused with one of the listing's error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "relvo_mac/onepassword/accounts.hpp"

namespace brevant_fuzz {

inline std::optional<std::string> check_account_list(const std::uint8_t* data, std::size_t size) {
    using relvo_mac::onepassword::Account;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto listed = Account::parse(text);
    if (!listed) {
        const std::string& e = listed.error().to_string();
        if (e == "account without a valid account_uuid" || e == "account without a valid user_uuid" ||
            e == "the account list isn't a JSON array" || e.starts_with("[json.exception."))
            return std::nullopt;
        return "unexpected error text: " + e;
    }
    nlohmann::json again = nlohmann::json::array();
    for (const auto& a : *listed) {
        for (const auto* id : {&a.account_uuid, &a.user_uuid}) {
            if (id->empty() || id->size() > 64) return "an id of the wrong length";
            for (char c : *id)
                if (!std::isalnum(static_cast<unsigned char>(c))) return "an id with a character outside its rule";
        }
        again.push_back({{"account_uuid", a.account_uuid}, {"user_uuid", a.user_uuid}});
    }
    const auto back = Account::parse(again.dump());
    if (!back || *back != *listed) return "a taken list does not read back from its own JSON";
    return std::nullopt;
}

}  // namespace brevant_fuzz
