// Helpers shared by the tests of this library.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "common_test_util.hpp"
#include "crypto/bytes.hpp"
#include "pelu_types/cbor/io.hpp"

namespace pelu_types::test {

// A text string's encoding (definite, shortest head), for building inputs.
inline crypto::Bytes tstr(std::string_view s) {
    crypto::WipingVector out;
    cbor::Writer w(out);
    w.put_text(s);
    return crypto::Bytes(out.begin(), out.end());
}
inline crypto::Bytes bstr(crypto::ByteView b) {
    crypto::WipingVector out;
    cbor::Writer w(out);
    w.put_bytes(b);
    return crypto::Bytes(out.begin(), out.end());
}
// Takes a braced list of bytes too.
inline crypto::Bytes bstr(const crypto::Bytes& b) {
    return bstr(crypto::ByteView(b));
}

// Concatenation of byte strings.
template <class... Parts>
crypto::Bytes cat(const Parts&... parts) {
    crypto::Bytes out;
    (out.insert(out.end(), parts.begin(), parts.end()), ...);
    return out;
}

inline crypto::Bytes filled(std::size_t n, std::uint8_t v) {
    return crypto::Bytes(n, v);
}

// What `write` puts through a CBOR writer.
template <class Write>
crypto::Bytes encode(Write write) {
    crypto::WipingVector out;
    cbor::Writer w(out);
    write(w);
    return crypto::Bytes(out.begin(), out.end());
}

}  // namespace pelu_types::test
