#include "relvo_relay/tls_hello.hpp"

#include <openssl/obj_mac.h>
#include <openssl/tls1.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>

#include "crypto/cursor.hpp"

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

// The key-exchange groups the relay offers, by their TLS number and
// OpenSSL's: a TLS 1.3 hello must carry a key share for one of them, so
// that the relay never asks for a second hello (which would come past the
// look at the first record, in as many records as the client likes).
struct Group {
    std::uint16_t tls;
    int nid;
};
constexpr std::array kGroups = {
    Group{29, NID_X25519}, Group{23, NID_X9_62_prime256v1}, Group{30, NID_X448},
    Group{24, NID_secp384r1}, Group{25, NID_secp521r1},
};
constexpr std::uint16_t kTls13 = 0x0304;

// What the message callback saw of the ClientHello, kept on the connection
// until the ClientHello callback looks: nothing yet, a hello within the
// limit on extensions, or one past it (or one that didn't parse).
enum class Seen : std::uintptr_t { Nothing = 0, Within = 1, Refused = 2 };

int seen_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// The ClientHello's body (after its 4-byte header): every extension
// counted, known to OpenSSL or not (OpenSSL tells only of those it knows).
bool extensions_within(crypto::ByteView body) {
    crypto::ByteReader r(body);
    if (!r.take(2 + 32)) return false;  // version, random
    const auto session = r.u8();
    if (!session || !r.take(*session)) return false;
    const auto ciphers = r.u16_be();
    if (!ciphers || !r.take(*ciphers)) return false;
    const auto compression = r.u8();
    if (!compression || !r.take(*compression)) return false;
    if (r.at_end()) return true;  // no extensions at all
    const auto length = r.u16_be();
    if (!length) return false;
    const auto block = r.take(*length);
    if (!block || !r.at_end()) return false;
    crypto::ByteReader e(*block);
    std::size_t count = 0;
    while (!e.at_end()) {
        const auto type = e.u16_be();
        const auto size = type ? e.u16_be() : std::nullopt;
        if (!size || !e.take(*size)) return false;
        if (++count > kMostExtensions) return false;
    }
    return true;
}

int flight_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// OpenSSL hands every handshake message it has read in whole to this
// callback before it parses it, and every one it writes: a received
// ClientHello is looked at here, and the server's Finished ends its
// flight.
void on_message(int write_p, int, int content_type, const void* buf, std::size_t len, SSL* ssl, void*) {
    if (content_type != SSL3_RT_HANDSHAKE || len < 4) return;
    const crypto::ByteView message(static_cast<const std::uint8_t*>(buf), len);
    if (write_p != 0) {
        if (message[0] != SSL3_MT_FINISHED) return;
        auto* made = static_cast<std::function<void()>*>(SSL_get_ex_data(ssl, flight_index()));
        SSL_set_ex_data(ssl, flight_index(), nullptr);
        if (made && *made) (*made)();
        return;
    }
    if (message[0] != kClientHello) return;
    const Seen seen = extensions_within(message.subspan(4)) ? Seen::Within : Seen::Refused;
    SSL_set_ex_data(ssl, seen_index(), reinterpret_cast<void*>(static_cast<std::uintptr_t>(seen)));
}

// Whether the hello offers TLS 1.3, the one version the relay speaks.
bool offers_tls13(SSL* ssl) {
    const unsigned char* data = nullptr;
    std::size_t len = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &data, &len) != 1) return false;
    crypto::ByteReader r(crypto::ByteView(data, len));
    const auto size = r.u8();
    const auto list = size ? r.take(*size) : std::nullopt;
    if (!list || !r.at_end() || list->size() % 2 != 0) return false;
    crypto::ByteReader versions(*list);
    while (const auto v = versions.u16_be()) {
        if (*v == kTls13) return true;
    }
    return false;
}

// Whether the hello's key shares include one for a group the relay offers.
bool shares_a_group(SSL* ssl) {
    const unsigned char* data = nullptr;
    std::size_t len = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_key_share, &data, &len) != 1) return false;
    crypto::ByteReader r(crypto::ByteView(data, len));
    const auto size = r.u16_be();
    const auto list = size ? r.take(*size) : std::nullopt;
    if (!list || !r.at_end()) return false;
    crypto::ByteReader shares(*list);
    while (!shares.at_end()) {
        const auto group = shares.u16_be();
        const auto key = group ? shares.u16_be() : std::nullopt;
        if (!key || !shares.take(*key)) return false;
        if (std::ranges::any_of(kGroups, [&](const Group& g) { return g.tls == *group; })) return true;
    }
    return false;
}

bool acceptable(SSL* ssl) {
    const auto seen = static_cast<Seen>(reinterpret_cast<std::uintptr_t>(SSL_get_ex_data(ssl, seen_index())));
    if (seen != Seen::Within) return false;
    if (!offers_tls13(ssl) || !shares_a_group(ssl)) return false;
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

FirstRecord first_record(std::span<const std::uint8_t> peeked) noexcept {
    constexpr FirstRecord wait{HelloStart::Wait, 0}, refuse{HelloStart::Refuse, 0};
    crypto::ByteReader r(crypto::ByteView(peeked.data(), std::min(peeked.size(), kHelloHead)));
    // The record's header: a handshake record of TLS (3.x) whose length
    // may hold a ClientHello's header and is within the limit.
    const auto type = r.u8();
    if (!type) return wait;
    if (*type != kHandshakeRecord) return refuse;
    const auto major = r.u8();
    if (!major) return wait;
    if (*major != 3) return refuse;
    if (!r.u8()) return wait;  // the minor version, whatever it is
    const auto record = r.u16_be();
    if (!record) return wait;
    if (*record < 4 || *record > kLargestHelloRecord) return refuse;
    // The handshake message's header: a ClientHello that fits the record.
    const auto message = r.u8();
    if (!message) return wait;
    if (*message != kClientHello) return refuse;
    const auto high = r.u8();
    const auto low = high ? r.u16_be() : std::nullopt;
    if (!low) return wait;
    const std::size_t hello = std::size_t{*high} << 16 | *low;
    if (hello + 4 > *record) return refuse;
    return {HelloStart::Take, 5 + std::size_t{*record}};
}

void when_flight_made(SSL* ssl, std::function<void()>* made) { SSL_set_ex_data(ssl, flight_index(), made); }

void check_client_hellos(SSL_CTX* ctx) {
    std::array<int, kGroups.size()> nids{};
    std::ranges::transform(kGroups, nids.begin(), [](const Group& g) { return g.nid; });
    SSL_CTX_set1_groups(ctx, nids.data(), static_cast<long>(nids.size()));
    SSL_CTX_set_msg_callback(ctx, on_message);
    SSL_CTX_set_client_hello_cb(ctx, on_client_hello, nullptr);
}

}  // namespace relvo_relay
