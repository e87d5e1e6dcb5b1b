// What the relay's fuzzer of a client's first bytes checks, shared with the
// relay's test that replays its corpus: the first-record check never takes
// bytes it refused once fewer of them had come, never takes a record over
// the limit or a hello that overruns its record, and a hello it takes goes
// through the relay's TLS context, its ClientHello check included, without
// harm.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "relvo_relay/tls_hello.hpp"

namespace brevant_fuzz {

// A server context with the relay's ClientHello check and nothing else: the
// check runs as the hello arrives, before a certificate is wanted.
inline SSL_CTX* relay_hello_context() {
    static SSL_CTX* const ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_server_method());
        relvo_relay::check_client_hellos(c);
        return c;
    }();
    return ctx;
}

inline std::optional<std::string> check_relay_hello(const std::uint8_t* data, std::size_t size) {
    using relvo_relay::HelloStart;
    const std::span<const std::uint8_t> all(data, size);
    bool refused = false;
    for (std::size_t k = 0; k <= std::min(size, relvo_relay::kHelloHead); ++k) {
        const auto so_far = relvo_relay::first_record(all.first(k)).start;
        if (refused && so_far != HelloStart::Refuse) return "refused bytes taken once more of them came";
        if (so_far == HelloStart::Refuse) refused = true;
        if (so_far == HelloStart::Take && k < relvo_relay::kHelloHead) return "taken before the hello's header came";
    }
    const auto taken = relvo_relay::first_record(all);
    if (taken.start != HelloStart::Take) return std::nullopt;
    // Read here apart from the relay's reader, to check it.
    const std::size_t record = std::size_t{data[3]} << 8 | data[4];
    const std::size_t hello = std::size_t{data[6]} << 16 | std::size_t{data[7]} << 8 | data[8];
    if (record > relvo_relay::kLargestHelloRecord) return "a record over the limit taken";
    if (hello + 4 > record) return "a hello past its record taken";
    if (taken.size != 5 + record) return "the record's size misread";
    if (size > INT_MAX) return std::nullopt;

    SSL* ssl = SSL_new(relay_hello_context());
    if (ssl == nullptr) return "no TLS connection";
    BIO* in = BIO_new_mem_buf(data, static_cast<int>(size));
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
    (void)SSL_do_handshake(ssl);
    SSL_free(ssl);
    ERR_clear_error();
    return std::nullopt;
}

}  // namespace brevant_fuzz
