/*
 * Seals a payload once under a fresh content key, wraps that key for each reader, and reads and
 * writes the wire form. Both seal and from_bytes pass the domain, context and readers through
 * check_header, so the narrowing casts in header_bytes lose nothing. The digest over those header
 * bytes ties the parts together: seal uses it as the body's associated data and, joined with the
 * slot number, as each wrap's domain context. open rebuilds it from the stored fields, so
 * header_bytes must give the same bytes on both sides.
 */
#include "pelu_envelope/readers.hpp"

#include <algorithm>

#include "crypto/aead.hpp"
#include "crypto/cursor.hpp"
#include "pelu_envelope/p256_encryption.hpp"
#include "v3.hpp"

namespace pelu_envelope::readers {

using crypto::ByteArray;
using crypto::Bytes;
using crypto::ByteView;

namespace {

std::unexpected<EnvelopeError> invalid(std::string_view text) {
    return std::unexpected(EnvelopeError::invalid(text));
}

constexpr std::string_view kTruncated = "envelope is truncated";

}  // namespace

Result<void> check_header(ByteView domain, ByteView context, std::span<const ReaderKey> readers) {
    if (domain.empty() || domain.size() > kMaxDomain) return invalid("envelope domain length");
    if (context.size() > kMaxContext) return invalid("envelope context too long");
    if (readers.empty() || readers.size() > kMaxReaders) return invalid("envelope reader count");
    for (std::size_t i = 0; i < readers.size(); ++i) {
        const ReaderKey& key = readers[i];
        if (!crypto::p256::PublicKey::from_sec1_or_compact(key))
            return invalid("envelope reader isn't a P-256 key");
        // A compact key is also 33 bytes and passes the point check above, so the prefix has to be
        // tested separately.
        if (key[0] != 0x02 && key[0] != 0x03) return invalid("envelope reader isn't compressed");
        // Looks only at the keys before position i, so a key never matches itself; for i = 0 the
        // range is empty.
        if (std::find(readers.begin(), readers.begin() + static_cast<std::ptrdiff_t>(i), key) !=
            readers.begin() + static_cast<std::ptrdiff_t>(i))
            return invalid("envelope readers repeat");
    }
    return {};
}

Bytes header_bytes(ByteView domain, ByteView context, std::span<const ReaderKey> readers,
                   const ByteArray<12>& nonce) {
    // The fixed 20 bytes are version 1, domain length 2, context length 4, reader count 1 and
    // nonce 12. A 5-byte domain, an empty context and two readers give 20 + 5 + 66 = 91.
    crypto::ByteWriter out(20 + domain.size() + context.size() + 33 * readers.size());
    out.u8(kVersion)
        .u16_be(static_cast<std::uint16_t>(domain.size()))
        .bytes(domain)
        .u32_be(static_cast<std::uint32_t>(context.size()))
        .bytes(context)
        .u8(static_cast<std::uint8_t>(readers.size()));
    for (const ReaderKey& key : readers) out.bytes(key);
    out.bytes(nonce);
    return std::move(out).take();
}

Result<ByteArray<36>> wrap_salt(const crypto::Digest32& header_digest, std::uint64_t slot) {
    // Keeps the cast to 32 bits below from folding two slots onto one salt.
    if (slot > 0xFFFF'FFFFu) return invalid("envelope slot");
    crypto::ByteWriter out(36);
    out.bytes(header_digest).u32_be(static_cast<std::uint32_t>(slot));
    ByteArray<36> salt{};
    std::ranges::copy(out.view(), salt.begin());
    return salt;
}

crypto::Digest32 ReaderEnvelope::header_digest() const {
    crypto::Sha256 h;
    h.update(kHeaderLabel).update(header_bytes(domain_, context_, readers_, nonce_));
    return h.finalize();
}

Result<ReaderEnvelope> ReaderEnvelope::seal(ByteView domain, ByteView context,
                                            std::span<const ReaderKey> readers, ByteView payload,
                                            crypto::RandomSource& rng) {
    // Refusals come before any draw, so a rejected call takes nothing from the source.
    if (auto ok = check_header(domain, context, readers); !ok) return std::unexpected(ok.error());
    if (payload.size() > kMaxPayload) return invalid("envelope payload too long");

    ReaderEnvelope env;
    rng.fill(env.nonce_);
    crypto::SecretArray<32> content_key;
    rng.fill(content_key.span());

    env.domain_.assign(domain.begin(), domain.end());
    env.context_.assign(context.begin(), context.end());
    env.readers_.assign(readers.begin(), readers.end());
    // The digest covers domain, context, readers and nonce, so all four must be set by now. Body
    // and wraps stay out of it.
    const crypto::Digest32 digest = env.header_digest();

    auto body = crypto::aes256gcm_seal(content_key.view(), env.nonce_, digest, payload);
    if (!body) return std::unexpected(EnvelopeError::crypto("envelope body seal"));
    env.body_ = std::move(*body);

    env.wraps_.reserve(readers.size());
    for (std::size_t slot = 0; slot < readers.size(); ++slot) {
        auto salt = wrap_salt(digest, slot);
        if (!salt) return std::unexpected(salt.error());
        // The salt carries the slot number, so a wrap moved to another slot no longer opens. The
        // 32-byte content key becomes 93 + 32 = 125 bytes, which fills a Wrap exactly.
        auto wrap = p256_encryption::encrypt(readers[slot], content_key.view(), *salt, rng);
        if (!wrap) return std::unexpected(wrap.error());
        Wrap w{};
        std::ranges::copy(*wrap, w.begin());
        env.wraps_.push_back(w);
    }
    return env;
}

Result<crypto::SecretBytes> ReaderEnvelope::open(const ReaderKey& reader_key,
                                                 const KeyAgreement& agree) const {
    // Readers don't repeat, so the first match is the only one. Its index also selects the wrap,
    // since seal and from_bytes store one wrap per reader in the same order.
    const auto it = std::ranges::find(readers_, reader_key);
    if (it == readers_.end()) return invalid("this key isn't a reader");
    const auto slot = static_cast<std::size_t>(it - readers_.begin());

    const crypto::Digest32 digest = header_digest();
    auto salt = wrap_salt(digest, slot);
    if (!salt) return std::unexpected(salt.error());
    auto content_key = detail::open_v3(wraps_[slot], *salt, agree);
    if (!content_key) return std::unexpected(content_key.error());
    // AES-256 needs exactly 32 bytes, and open_v3 itself puts no condition on the plaintext
    // length.
    if (content_key->size() != 32)
        return std::unexpected(EnvelopeError::crypto("envelope content key length"));

    auto payload = crypto::aes256gcm_open(content_key->view(), nonce_, digest, body_);
    if (!payload) return std::unexpected(EnvelopeError::crypto("envelope body open"));
    return std::move(*payload);
}

Bytes ReaderEnvelope::to_bytes() const {
    Bytes header = header_bytes(domain_, context_, readers_, nonce_);
    crypto::ByteWriter out(header.size() + 4 + body_.size() + (4 + kWrapSize) * wraps_.size());
    out.bytes(header).u32_be(static_cast<std::uint32_t>(body_.size())).bytes(body_);
    // The length prefix is the same for each wrap but is still written, because from_bytes reads
    // and checks it.
    for (const Wrap& w : wraps_) out.u32_be(kWrapSize).bytes(w);
    return std::move(out).take();
}

Result<ReaderEnvelope> ReaderEnvelope::from_bytes(ByteView bytes) {
    crypto::ByteReader in(bytes);
    auto version = in.u8();
    if (!version) return invalid(kTruncated);
    if (*version != kVersion) return invalid("envelope version");

    auto domain_len = in.u16_be();
    if (!domain_len) return invalid(kTruncated);
    // The domain length has no bound at this point. A length of 0 or 65 is refused by check_header
    // only after the readers are read, so a message cut off before then is reported as truncated
    // instead.
    auto domain = in.take(*domain_len);
    if (!domain) return invalid(kTruncated);

    auto context_len = in.u32_be();
    if (!context_len) return invalid(kTruncated);
    // The bound comes before the presence check, so an announced context
    // that is too long is named as such even in a cut-off message.
    if (*context_len > kMaxContext) return invalid("envelope context too long");
    auto context = in.take(*context_len);
    if (!context) return invalid(kTruncated);

    auto count = in.u8();
    if (!count) return invalid(kTruncated);
    // Settled before the count sizes the reserve and the loops below.
    if (*count == 0 || *count > kMaxReaders) return invalid("envelope reader count");
    ReaderEnvelope env;
    env.readers_.reserve(*count);
    for (std::size_t i = 0; i < *count; ++i) {
        auto key = in.array<33>();
        if (!key) return invalid(kTruncated);
        env.readers_.push_back(*key);
    }
    // domain and context are still views into the input here; they are copied into the envelope
    // only once the whole header has passed.
    if (auto ok = check_header(*domain, *context, env.readers_); !ok)
        return std::unexpected(ok.error());
    env.domain_.assign(domain->begin(), domain->end());
    env.context_.assign(context->begin(), context->end());

    auto nonce = in.array<12>();
    if (!nonce) return invalid(kTruncated);
    env.nonce_ = *nonce;
    auto body_len = in.u32_be();
    if (!body_len) return invalid(kTruncated);
    // The limit is the largest payload plus the 16-byte tag, and it is tested before the bytes are
    // taken, as for the context.
    if (*body_len > kMaxBody) return invalid("envelope field too long");
    auto body = in.take(*body_len);
    if (!body) return invalid(kTruncated);
    env.body_.assign(body->begin(), body->end());

    env.wraps_.reserve(*count);
    for (std::size_t i = 0; i < *count; ++i) {
        auto wrap_len = in.u32_be();
        if (!wrap_len) return invalid(kTruncated);
        // The order of the three checks decides the error: a length of 126 is too long even when
        // cut off, 124 with too few bytes left is truncated, and 124 with all its bytes present is
        // a wrong wrap length.
        if (*wrap_len > kWrapSize) return invalid("envelope field too long");
        auto wrap = in.take(*wrap_len);
        if (!wrap) return invalid(kTruncated);
        if (*wrap_len != kWrapSize) return invalid("envelope wrap length");
        Wrap w{};
        std::ranges::copy(*wrap, w.begin());
        env.wraps_.push_back(w);
    }
    // With nothing left over, to_bytes on the result gives back the same bytes that were read.
    if (!in.at_end()) return invalid("envelope has trailing bytes");
    return env;
}

}  // namespace pelu_envelope::readers
