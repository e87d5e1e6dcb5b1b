// What the fuzzer of the request path's signed records checks (signed
// requests, starts, answers and closes), shared with the test that replays
// its corpus. The first byte picks the reader; the rest is its input.
// Whatever reads must keep its caps and write back to exactly the bytes it
// was read from.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "crypto/bytes.hpp"
#include "relvo_core/protocol/records.hpp"
#include "relvo_core/wire/wire.hpp"

namespace brevant_fuzz {

namespace request_path {

namespace protocol = relvo_core::protocol;

inline bool within_caps(const protocol::Start& s) {
    return s.signers.size() <= protocol::kMaxSigners &&
           s.signature.size() <= protocol::kMaxSignatureSize;
}

inline bool within_caps(const protocol::Answer& a) {
    return a.signature.size() <= protocol::kMaxSignatureSize;
}

inline std::optional<std::string> check_signed_request(crypto::ByteView in) {
    auto signed_ = protocol::SignedRequest::from_bytes(in);
    if (!signed_) return std::nullopt;
    if (signed_->signature.size() > protocol::kMaxSignatureSize)
        return "signed request: a signature over 80";
    if (!std::ranges::equal(signed_->to_bytes(), in))
        return "signed request: read then written differs";
    return std::nullopt;
}

// Start and answer readers leave what follows to the enclosing record: the
// bytes they took are what they write.
template <class Record>
std::optional<std::string> check_prefix_record(crypto::ByteView in, const char* name) {
    relvo_core::wire::Reader r(in);
    auto record = Record::read(r);
    if (!record) return std::nullopt;
    if (!within_caps(*record)) return std::string(name) + ": a field over its cap was read";
    if (!std::ranges::equal(record->to_bytes(), in.first(in.size() - r.remaining())))
        return std::string(name) + ": read then written differs";
    return std::nullopt;
}

inline std::optional<std::string> check_close(crypto::ByteView in) {
    auto close = protocol::Close::from_bytes(in);
    if (!close) return std::nullopt;
    if (const auto* a = std::get_if<protocol::Close::Approved>(&close->form)) {
        if (a->approvals.size() > protocol::kMaxCloseAnswers || !within_caps(a->start))
            return "close: a field over its cap was read";
    } else if (const auto* d = std::get_if<protocol::Close::Declined>(&close->form)) {
        if (d->declines.size() > protocol::kMaxCloseAnswers)
            return "close: a field over its cap was read";
    }
    auto out = close->to_bytes();
    if (!out || !std::ranges::equal(*out, in)) return "close: read then written differs";
    return std::nullopt;
}

}  // namespace request_path

inline std::optional<std::string> check_request_path(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return std::nullopt;
    const crypto::ByteView in(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            return request_path::check_signed_request(in);
        case 1:
            return request_path::check_prefix_record<relvo_core::protocol::Start>(in, "start");
        case 2:
            return request_path::check_prefix_record<relvo_core::protocol::Answer>(in, "answer");
        default:
            return request_path::check_close(in);
    }
}

}  // namespace brevant_fuzz
