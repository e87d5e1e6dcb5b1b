// What the helper's fuzzers check, shared with the test that replays their
// corpora. Each entry returns a description of the broken property, or
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/bytes.hpp"
#include "relvo_mac/frames/frames.hpp"
#include "relvo_mac/ipc/agent.hpp"
#include "relvo_mac/state/state.hpp"

namespace brevant_fuzz {

// Helper frame bodies: what splits into fields is written back from them to
// exactly the input; everything else is "bad field".
inline std::optional<std::string> check_helper_frame(const std::uint8_t* data, std::size_t size) {
    const crypto::ByteView input(data, size);
    auto fields = relvo_mac::frames::fields(input);
    if (!fields) {
        if (fields.error().to_string() != "bad field") return "unexpected error text: " + fields.error().to_string();
        return std::nullopt;
    }
    auto again = relvo_mac::frames::body(input[0], *fields);
    if (size <= relvo_mac::frames::kMaxBody) {
        if (!again) return "accepted body does not write back: " + again.error().to_string();
        if (!crypto::ct_equal(*again, input)) return "accepted body writes back differently";
    }
    return std::nullopt;
}

// Agent request texts: the arguments joined again by NUL bytes are the text
// itself; anything refused is refused for its UTF-8.
inline std::optional<std::string> check_agent_request(const std::uint8_t* data, std::size_t size) {
    const crypto::ByteView input(data, size);
    auto args = relvo_mac::ipc::arguments(input);
    if (!args) {
        if (!args.error().to_string().starts_with("invalid utf-8 sequence from index "))
            return "unexpected error text: " + args.error().to_string();
        return std::nullopt;
    }
    for (const auto& a : *args)
        if (a.find('\0') != std::string::npos) return "an argument holds a NUL";
    const auto request = relvo_mac::ipc::request(*args);
    if (request.size() != 4 + size || !crypto::ct_equal(crypto::ByteView(request).subspan(4), input))
        return "arguments do not join back to the text";
    return std::nullopt;
}

// State files: every refusal reads "bad state file"; what reads writes
// back to bytes that read to the same parts and write back to themselves.
inline std::optional<std::string> check_state_file(const std::uint8_t* data, std::size_t size) {
    auto parts = relvo_mac::state::Parts::read(crypto::ByteView(data, size));
    if (!parts) {
        if (parts.error().to_string() != "bad state file") return "unexpected error text: " + parts.error().to_string();
        return std::nullopt;
    }
    auto bytes = relvo_mac::state::encode(*parts);
    if (!bytes) return "accepted file does not write back: " + bytes.error().to_string();
    // Only the keys flag may differ: any value but 1 reads as no keys.
    if (bytes->size() != size) return "accepted file writes back to another length";
    auto again = relvo_mac::state::Parts::read(bytes->view());
    if (!again) return "written file does not read";
    if (again->saved != parts->saved || again->material != parts->material ||
        again->keys.has_value() != parts->keys.has_value())
        return "written file reads differently";
    auto twice = relvo_mac::state::encode(*again);
    if (!twice || !crypto::ct_equal(twice->view(), bytes->view())) return "writing is not stable";
    return std::nullopt;
}

}  // namespace brevant_fuzz
