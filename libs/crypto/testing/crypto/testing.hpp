// Helpers for the tests of every library: byte strings from hex and from
// text, their concatenation, the known-answer files of testdata/, the
// values of results a fixture needs and the texts of failed ones. Test
// executables get this folder through the crypto-testing target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/bytes.hpp"

namespace crypto::testing {

// Hex digits to bytes; blanks and newlines are ignored so that long values
// can be laid out over several lines. Anything else throws, naming the text.
inline Bytes hex(std::string_view h) {
    std::string clean;
    clean.reserve(h.size());
    for (char c : h)
        if (c != ' ' && c != '\n') clean += c;
    auto b = from_hex(clean);
    if (!b) throw std::runtime_error("bad hex in test: " + std::string(h));
    return *b;
}

// Exactly N bytes of hex; anything else throws, naming the text.
template <std::size_t N>
ByteArray<N> hex_array(std::string_view h) {
    auto a = array_from_hex<N>(h);
    if (!a) throw std::runtime_error("bad hex in test: " + std::string(h));
    return *a;
}

// N bytes, each of them `byte`.
template <std::size_t N>
ByteArray<N> filled(std::uint8_t byte) {
    ByteArray<N> a{};
    a.fill(byte);
    return a;
}

// The bytes of an ASCII text.
inline Bytes ascii(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

inline Bytes concat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView p : parts) append(out, p);
    return out;
}

// The whole of testdata/<name>; a missing file throws, naming it.
inline std::string read_testdata(const std::string& name) {
    std::ifstream in(std::string(BREVANT_TESTDATA_DIR) + "/" + name, std::ios::binary);
    if (!in) throw std::runtime_error("missing test data file " + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The value of a result that a fixture needs; a failure throws, with the
// error's text, and so stops the test.
template <class T, class E>
T must(std::expected<T, E> r) {
    if (!r) throw std::runtime_error("fixture failed: " + r.error().to_string());
    return std::move(*r);
}

// The display text of a failed result, or "<ok>".
template <class T, class E>
std::string error_text(const std::expected<T, E>& r) {
    return r ? std::string("<ok>") : r.error().to_string();
}

// The randomised tests draw their inputs from streams fixed by
// BREVANT_TEST_SEED (decimal or 0x-hex; 0 when unset, which gives the inputs
// a plain run has always used). Setting another seed lets a long or nightly
// run try new inputs; a failure prints the seed that reproduces it.
inline std::uint64_t test_seed() {
    static const std::uint64_t seed = [] {
        const char* text = std::getenv("BREVANT_TEST_SEED");
        return text == nullptr ? 0 : std::strtoull(text, nullptr, 0);
    }();
    return seed;
}

inline std::string seed_note() {
    return "inputs from BREVANT_TEST_SEED=" + std::to_string(test_seed());
}

}  // namespace crypto::testing
