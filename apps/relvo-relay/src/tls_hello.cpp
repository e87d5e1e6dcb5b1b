#include "relvo_relay/tls_hello.hpp"

#include <openssl/tls1.h>

#include <algorithm>
#include <array>

namespace relvo_relay {

namespace {

constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::uint8_t kClientHello = 1;

// Extensions whose whole body (list lengths included) may be at most so
// many bytes. Each is far more than clients send: 128 cipher suites, about
// 60 groups or signature schemes, key shares for three post-quantum
// hybrids.
struct ListLimit {
    unsigned type;
    std::size_t bytes;
};
constexpr std::array kListLimits = {
    ListLimit{TLSEXT_TYPE_server_name, 300},
    ListLimit{TLSEXT_TYPE_supported_groups, 128},
    ListLimit{TLSEXT_TYPE_ec_point_formats, 16},
    ListLimit{TLSEXT_TYPE_signature_algorithms, 128},
    ListLimit{TLSEXT_TYPE_signature_algorithms_cert, 128},
    ListLimit{TLSEXT_TYPE_application_layer_protocol_negotiation, 256},
    ListLimit{TLSEXT_TYPE_supported_versions, 32},
    ListLimit{TLSEXT_TYPE_psk_kex_modes, 16},
    ListLimit{TLSEXT_TYPE_key_share, 4096},
    ListLimit{TLSEXT_TYPE_psk, 2048},
};
constexpr std::size_t kLargestCipherList = 256;  // bytes: 128 suites
constexpr std::size_t kLargestCompressionList = 16;
constexpr std::size_t kMostExtensions = 48;
// The one status_request taken: OCSP, no responders named, no extensions.
constexpr std::array<std::uint8_t, 5> kPlainStatusRequest = {1, 0, 0, 0, 0};

bool acceptable(SSL* ssl) {
    const unsigned char* data = nullptr;
    if (SSL_client_hello_get0_ciphers(ssl, &data) > kLargestCipherList) return false;
    if (SSL_client_hello_get0_compression_methods(ssl, &data) > kLargestCompressionList) return false;
    int* present = nullptr;
    std::size_t count = 0;
    if (SSL_client_hello_get1_extensions_present(ssl, &present, &count) != 1) return false;
    OPENSSL_free(present);
    if (count > kMostExtensions) return false;
    std::size_t len = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_status_request, &data, &len) == 1 &&
        !std::equal(data, data + len, kPlainStatusRequest.begin(), kPlainStatusRequest.end())) {
        return false;
    }
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_certificate_authorities, &data, &len) == 1) return false;
    for (const auto& limit : kListLimits) {
        if (SSL_client_hello_get0_ext(ssl, limit.type, &data, &len) == 1 && len > limit.bytes) return false;
    }
    return true;
}

int on_client_hello(SSL* ssl, int* alert, void*) {
    if (acceptable(ssl)) return SSL_CLIENT_HELLO_SUCCESS;
    *alert = SSL_AD_ILLEGAL_PARAMETER;
    return SSL_CLIENT_HELLO_ERROR;
}

}  // namespace

HelloStart first_record(std::span<const std::uint8_t> peeked) noexcept {
    const std::size_t n = std::min(peeked.size(), kHelloHead);
    if (n >= 1 && peeked[0] != kHandshakeRecord) return HelloStart::Refuse;
    if (n >= 2 && peeked[1] != 3) return HelloStart::Refuse;
    if (n >= 5) {
        const std::size_t record = std::size_t{peeked[3]} << 8 | peeked[4];
        if (record < 4 || record > kLargestHelloRecord) return HelloStart::Refuse;
    }
    if (n >= 6 && peeked[5] != kClientHello) return HelloStart::Refuse;
    if (n < kHelloHead) return HelloStart::Wait;
    const std::size_t record = std::size_t{peeked[3]} << 8 | peeked[4];
    const std::size_t hello = std::size_t{peeked[6]} << 16 | std::size_t{peeked[7]} << 8 | peeked[8];
    return hello + 4 <= record ? HelloStart::Take : HelloStart::Refuse;
}

void check_client_hellos(SSL_CTX* ctx) { SSL_CTX_set_client_hello_cb(ctx, on_client_hello, nullptr); }

}  // namespace relvo_relay
