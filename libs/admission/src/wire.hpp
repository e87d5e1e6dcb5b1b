// Reading helpers shared by the admission module's binary readers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/bytes.hpp"
#include "crypto/cursor.hpp"
#include "pelu_admission/error.hpp"

namespace pelu_admission::detail {

inline Result<std::uint32_t> read_u32(crypto::ByteReader& r) {
    auto v = r.u32_be();
    if (!v) return fail(AdmissionError::truncated());
    return *v;
}

template <std::size_t N>
Result<crypto::ByteArray<N>> read_array(crypto::ByteReader& r) {
    auto v = r.array<N>();
    if (!v) return fail(AdmissionError::truncated());
    return *v;
}

// A u32 length (Truncated if missing), TooLong above `bound`, then that many
// bytes (Truncated if they run out).
inline Result<crypto::ByteView> read_lp(crypto::ByteReader& r, std::size_t bound) {
    auto len = r.u32_be();
    if (!len) return fail(AdmissionError::truncated());
    if (*len > bound) return fail(AdmissionError::too_long());
    auto body = r.take(*len);
    if (!body) return fail(AdmissionError::truncated());
    return *body;
}

inline bool equal(crypto::ByteView a, crypto::ByteView b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace pelu_admission::detail
