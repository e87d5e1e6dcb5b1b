// What the fuzzer of the core's sealing records checks (sealed passwords,
// seal proofs, group records, head records and group message frames),
// shared with the test that replays its corpus. The first byte picks the
// reader; the rest is its input. Whatever reads must write back to exactly
// the bytes it was read from and keep its caps.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/p256.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "relvo_core/head/group_record.hpp"
#include "relvo_core/saved/head_record.hpp"
#include "relvo_core/password/sealed.hpp"
#include "relvo_core/protocol/frame.hpp"
#include "relvo_core/wire/wire.hpp"

namespace brevant_fuzz {

namespace records {

namespace cs = pelu_types::types::certified_state;

// Lengths count as well as contents, so a written form that is only a prefix of the input is a
// difference.
inline bool same_bytes(crypto::ByteView out, crypto::ByteView in) {
    return std::ranges::equal(out, in);
}

// The member key of the P-256 secret i.
inline crypto::ByteArray<33> member(std::uint32_t i) {
    crypto::ByteArray<32> scalar{};
    // Lays i out big-endian in the last four bytes: i = 3 gives 31 zero bytes and then 0x03. i
    // must be at least 1, since zero is not a valid P-256 secret and the key is dereferenced
    // unchecked.
    for (int b = 0; b < 4; ++b) scalar[31 - b] = static_cast<std::uint8_t>(i >> (8 * b));
    return crypto::p256::PrivateKey::from_bytes(scalar)->public_key().compressed();
}

// The one head the group records are read at: members 1 to 3 (the P-256
// secrets 1, 2, 3), threshold 2. The seeds' records are signed by members 1
// and 2, so the fuzzer starts from records that check.
inline const cs::ChildPublicState& record_state() {
    // Built once, on the first call, and then shared by every input. The results of create are
    // dereferenced unchecked, so these fixed arguments must stay ones it accepts.
    static const cs::ChildPublicState state = [] {
        std::vector<cs::ChildParticipant> participants;
        for (std::uint32_t i = 1; i <= 3; ++i) {
            const auto key = member(i);
            // The member's own public key is passed twice, as its auth key and as its recovery
            // key, to go with the self-held recovery type.
            participants.push_back(
                *cs::ChildParticipant::create(key, std::string(cs::kSelfHeldRecoveryKeyType),
                                              crypto::Bytes(key.begin(), key.end()), 0,
                                              cs::MembershipKind::Preserved, std::nullopt));
        }
        crypto::ByteArray<32> parent{};
        parent.fill(0xa5);
        crypto::ByteArray<32> chain_code{};
        chain_code.fill(0xcc);
        return *cs::ChildPublicState::create(cs::StateId(parent), 2, chain_code, 3,
                                             "none-all-live-v1", "frost-secp256k1-tr",
                                             {"wallet", "recovery"}, std::move(participants), {},
                                             {}, crypto::Bytes{0x00, 0x17, 0x18, 0xff, 0x42}, {});
    }();
    return state;
}

inline std::optional<std::string> check_sealed_password(crypto::ByteView in) {
    auto sealed = relvo_core::SealedPassword::from_bytes(in);
    if (!sealed) return std::nullopt;
    // The caps are checked on the fields as read, apart from the round trip, which a field that is
    // too long could still pass.
    if (sealed->capsule().size() > relvo_core::kMaxSealedCapsuleSize ||
        sealed->ciphertext().size() > relvo_core::kMaxSealedCiphertextSize)
        return "sealed password: a field over its cap was read";
    if (!same_bytes(sealed->to_bytes(), in)) return "sealed password: read then written differs";
    return std::nullopt;
}

inline std::optional<std::string> check_seal_proof(crypto::ByteView in) {
    relvo_core::wire::Reader r(in);
    auto proof = relvo_core::head::SealProof::read(r);
    if (!proof) return std::nullopt;
    const auto& entries = proof->statement.entries();
    // An accepted proof has 1 to 10 entries in the order of their member keys, and at most 10
    // signatures.
    if (entries.empty() || entries.size() > 10 || proof->signatures.size() > 10 ||
        !std::ranges::is_sorted(entries, {}, &relvo_core::head::SealEntry::member_key))
        return "seal proof: a count or an order its reader refuses";
    relvo_core::wire::Writer w;
    proof->write(w);
    // The proof is read from the front of a stream and may leave bytes behind, so only the
    // consumed part is compared: with 300 bytes given and 20 remaining, the first 280.
    if (!same_bytes(w.view(), in.first(in.size() - r.remaining())))
        return "seal proof: read then written differs";
    return std::nullopt;
}

inline std::optional<std::string> check_group_record(crypto::ByteView in) {
    // The record is read against the one fixed head, so a record that doesn't fit that head is
    // simply refused, which is no failure.
    auto record = relvo_core::head::GroupRecord::from_bytes_at(in, record_state());
    if (!record) return std::nullopt;
    if (!same_bytes(record->to_bytes(), in)) return "group record: read then written differs";
    // Every member the statement names must be able to find its own copy in the record.
    for (const auto& e : record->statement().entries())
        if (!record->for_recipient(e.member_key)) return "group record: an entry without its copy";
    return std::nullopt;
}

inline std::optional<std::string> check_head_record(crypto::ByteView in) {
    auto record = relvo_core::saved::HeadRecord::from_bytes(in);
    if (!record) return std::nullopt;
    auto out = record->to_bytes();
    // Writing can fail here, and a record that was read but can't be written is as broken as one
    // that writes differently.
    if (!out || !same_bytes(*out, in)) return "head record: read then written differs";
    return std::nullopt;
}

// Works in two stages: the outer split into sender, envelope and signature, then the full read of
// the same bytes. A frame that passes only the first stage is still held to the signature cap and
// the outer round trip.
inline std::optional<std::string> check_frame(crypto::ByteView in) {
    namespace protocol = relvo_core::protocol;
    auto outer = protocol::Outer::parse(in, protocol::kLargeFrameCap);
    if (!outer) return std::nullopt;
    if (outer->signature.size() > protocol::kMaxSignatureSize) return "frame: a signature over 80";
    relvo_core::wire::Writer w;
    // The three fields must be written in this order, as it is the frame's layout; another order
    // would make good frames fail.
    w.fixed(outer->sender).bytes(outer->envelope).bytes(outer->signature);
    if (!same_bytes(w.view(), in)) return "frame: parsed then laid out differs";
    auto unchecked = protocol::Unchecked::read(in);
    if (!unchecked) return std::nullopt;
    const auto context = unchecked->context();
    // The context given by the decoded frame must start with a known kind byte and equal the bytes
    // the envelope itself carries.
    if (!protocol::kind_from_byte(context[0]) ||
        !same_bytes(context, unchecked->envelope().context()))
        return "frame: a decoded context its decoder refuses";
    // Compared with the envelope from the outer split, not with the whole input, so this also
    // shows that both stages found the same envelope.
    if (!same_bytes(unchecked->envelope().to_bytes(), outer->envelope))
        return "frame: an envelope read then written differs";
    return std::nullopt;
}

}  // namespace records

inline std::optional<std::string> check_relvo_records(const std::uint8_t* data, std::size_t size) {
    // An empty input has no byte to pick a reader with, and size - 1 below would wrap around.
    if (size == 0) return std::nullopt;
    const crypto::ByteView in(data + 1, size - 1);
    // The remainder gives every byte value a reader: 7 picks the group record (7 % 5 = 2), and 254
    // leaves 4 and falls to the frame check. The seeds depend on this numbering, so changing it
    // sends them to other readers.
    switch (data[0] % 5) {
        case 0:
            return records::check_sealed_password(in);
        case 1:
            return records::check_seal_proof(in);
        case 2:
            return records::check_group_record(in);
        case 3:
            return records::check_head_record(in);
        default:
            return records::check_frame(in);
    }
}

}  // namespace brevant_fuzz
