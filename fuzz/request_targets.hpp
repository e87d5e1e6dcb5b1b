// What the fuzzer of the item-read request checks (the request record and
// the agent-command parser), shared with the test that replays its corpus.
// The first byte picks the reader; the rest is its input. For the parser
// the input is the agent's argument list, the arguments separated by zero
// bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "relvo_core/action/action.hpp"
#include "relvo_core/request/request.hpp"
#include "relvo_core/wire/wire.hpp"

namespace brevant_fuzz {

// A request that reads writes back to exactly the bytes it was read from,
// and its read is one the parser gives back unchanged.
inline std::optional<std::string> check_request(crypto::ByteView in) {
    relvo_core::wire::Reader r(in);
    auto request = relvo_core::request::Request::decode(r);
    if (!request) return std::nullopt;
    const auto out = request->encode();
    if (!std::ranges::equal(out, in.first(in.size() - r.remaining())))
        return "request: read then written differs";
    const auto again = relvo_core::action::parse(request->read.op_args());
    if (!again || again->read != request->read) return "request: a read the parser refuses";
    relvo_core::wire::Reader back(out);
    auto twice = relvo_core::request::Request::decode(back);
    if (!twice || *twice != *request || !back.at_end() || twice->digest() != request->digest())
        return "request: written then read differs";
    return std::nullopt;
}

// Zero bytes split the input into arguments; an empty input is no argument.
inline std::vector<std::string> arguments(crypto::ByteView in) {
    std::vector<std::string> args;
    if (in.empty()) return args;
    const std::string_view s(reinterpret_cast<const char*>(in.data()), in.size());
    std::size_t start = 0;
    for (;;) {
        const auto end = s.find('\0', start);
        args.emplace_back(s.substr(start, end - start));
        if (end == std::string_view::npos) return args;
        start = end + 1;
    }
}

// Every refusal ends in the usage text; every allowed read comes back
// unchanged from its own argument vector.
inline std::optional<std::string> check_parse(crypto::ByteView in) {
    using relvo_core::action::kUsage;
    const auto args = arguments(in);
    const auto got = relvo_core::action::parse(args);
    if (!got) {
        const auto& text = got.error().text();
        if (!text.ends_with(std::string(". ").append(kUsage)))
            return "parse: a refusal without the usage text";
        return std::nullopt;
    }
    const auto again = relvo_core::action::parse(got->read.op_args());
    if (!again || again->read != got->read) return "parse: a read that doesn't come back";
    return std::nullopt;
}

inline std::optional<std::string> check_request_readers(const std::uint8_t* data,
                                                        std::size_t size) {
    if (size == 0) return std::nullopt;
    const crypto::ByteView in(data + 1, size - 1);
    return data[0] % 2 == 0 ? check_request(in) : check_parse(in);
}

}  // namespace brevant_fuzz
