/*
 * Builds the byte strings behind panel approvals and local declines, and checks signatures over
 * such strings. An ask reference is written in one fixed layout, and approval_message puts that
 * layout ahead of a digest. The approval and the decline go through member::typed_message under
 * different labels, so a signature made for one doesn't pass for the other.
 */
#include "relvo_core/host/panel_messages.hpp"

#include <algorithm>

#include "crypto/p256.hpp"
#include "crypto/sha256.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/wire/wire.hpp"

namespace relvo_core::host {

crypto::ByteArray<kAskReferenceSize> AskReference::to_bytes() const noexcept {
    wire::Writer w(kAskReferenceSize);
    w.fixed(stamp.loop).u64(stamp.transport).u64(ask).u8(kAskReferenceEnd);
    crypto::ByteArray<kAskReferenceSize> out{};
    std::ranges::copy(w.view(), out.begin());
    return out;
}

Result<AskReference> AskReference::from_bytes(crypto::ByteView bytes) {
    wire::Reader r(bytes);
    auto loop = r.fixed<16>();
    if (!loop) return fail(std::move(loop.error()));
    auto transport = r.u64();
    if (!transport) return fail(std::move(transport.error()));
    auto ask = r.u64();
    if (!ask) return fail(std::move(ask.error()));
    auto end = r.u8();
    if (!end) return fail(std::move(end.error()));
    // Leftover bytes are refused before the end marker is compared, so a reference parses only at
    // its exact length.
    if (auto finished = r.finish(); !finished) return fail(std::move(finished.error()));
    if (*end != kAskReferenceEnd) return fail(Error::malformed("an ask reference"));
    return AskReference{{*loop, *transport}, *ask};
}

crypto::Bytes approval_message(const AskReference& reference, const crypto::ByteArray<32>& digest) {
    const auto head = reference.to_bytes();
    crypto::Bytes payload(head.begin(), head.end());
    payload.insert(payload.end(), digest.begin(), digest.end());
    return member::typed_message("relvo.v1.panel-approval", payload);
}

crypto::Bytes local_decline_message(const crypto::ByteArray<16>& id,
                                    const crypto::ByteArray<32>& digest) {
    crypto::Bytes payload(id.begin(), id.end());
    payload.insert(payload.end(), digest.begin(), digest.end());
    return member::typed_message("relvo.v1.local-decline", payload);
}

crypto::ByteArray<32> emoji_digest(std::span<const std::string> emoji) {
    crypto::Sha256 hash;
    for (std::size_t i = 0; i < emoji.size(); ++i) {
        // The newline goes between entries, not after the last: "a", "b" hashes as "a\nb" and so
        // differs from a single "ab". An empty list hashes no bytes.
        if (i > 0) hash.update(crypto::view(std::string_view("\n")));
        hash.update(crypto::view(emoji[i]));
    }
    return hash.finalize();
}

bool signed_by(crypto::ByteView key, crypto::ByteView message, crypto::ByteView signature) {
    const auto point = crypto::p256::PublicKey::from_sec1(key);
    if (!point) return false;
    const auto parsed = crypto::p256::parse_der(signature);
    if (!parsed) return false;
    // ECDSA accepts both s and n - s for the same message, so the value is brought to its low form
    // before the check.
    return crypto::p256::verify(*point, message, parsed->low_s());
}

}  // namespace relvo_core::host
