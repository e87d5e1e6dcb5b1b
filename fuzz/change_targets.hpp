// What the fuzzer of the change readers checks, shared with the test that
// replays its corpus. The first byte picks the reader; the rest is its input.
//
// - A change statement that reads writes back to the same payload.
// - An attestation that reads writes back to the same bytes.
// - A setup message body that reads (under epoch 2) is written again, from
//   what was read, to the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "crypto/bytes.hpp"
#include "relvo_core/change/statement.hpp"
#include "relvo_core/wire/wire.hpp"

namespace brevant_fuzz {

inline std::optional<std::string> check_change_statement(crypto::ByteView in) {
    auto statement = relvo_core::change::ChangeStatement::from_payload(in);
    if (!statement) return std::nullopt;
    if (!std::ranges::equal(statement->payload(), in)) return "statement: written back differs";
    if (statement->retired.size() > relvo_core::change::kMaxRetired)
        return "statement: read too many retired devices";
    return std::nullopt;
}

inline std::optional<std::string> check_change_attestation(crypto::ByteView in) {
    auto attestation = relvo_core::change::read_attestation(in);
    if (!attestation) return std::nullopt;
    relvo_core::wire::Writer w;
    w.fixed(attestation->statement_hash).bytes(attestation->signature);
    if (!std::ranges::equal(w.view(), in)) return "attestation: written back differs";
    return std::nullopt;
}

inline std::optional<std::string> check_change_setup(crypto::ByteView in) {
    auto body = relvo_core::change::read_setup_body(in, 2);
    if (!body) return std::nullopt;
    auto again = relvo_core::change::setup_body(body->setup, 2, body->statement, body->recipient);
    if (!again || !std::ranges::equal(*again, in)) return "setup body: written back differs";
    return std::nullopt;
}

inline std::optional<std::string> check_change(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return std::nullopt;
    const crypto::ByteView in(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            return check_change_statement(in);
        case 1:
            return check_change_attestation(in);
        default:
            return check_change_setup(in);
    }
}

}  // namespace brevant_fuzz
