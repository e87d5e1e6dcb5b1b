// What the founding-journal fuzzer checks, shared with the pelu-sessions test
// that replays its corpus. The input is a PREPARED record's artifacts: the
// 32-byte child state id, the recovery envelope with a u32 big-endian length,
// then the pending certificate metadata to the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "crypto/bytes.hpp"
#include "crypto/cursor.hpp"
#include "pelu_sessions/sessions/founding/journal.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/types/successor_certificate.hpp"

namespace brevant_fuzz::founding_journal {

namespace founding = pelu_sessions::sessions::founding;

// An accepted record is in its one encoding all through, and the journal
// files exactly what the check accepts.
inline std::optional<std::string> check_founding_journal(const std::uint8_t* data,
                                                         std::size_t size) {
    crypto::ByteReader in(crypto::ByteView(data, size));
    const auto child = in.array<32>();
    const auto length = in.u32_be();
    if (!child || !length) return std::nullopt;
    const auto envelope = in.take(*length);
    if (!envelope) return std::nullopt;
    const crypto::ByteView metadata = in.rest();

    const auto verdict =
        founding::validate_founding_journal_artifacts(*child, *envelope, metadata, {});
    founding::InMemoryFoundingJournal journal;
    const founding::FoundingJournalKey key(*child, crypto::ByteArray<33>{});
    const auto filed = journal.prepare(key, {crypto::SecretBytes(*envelope),
                                             {},
                                             crypto::Bytes(metadata.begin(), metadata.end()),
                                             *child});
    if (verdict.has_value() != filed.has_value() || (!verdict && verdict.error() != filed.error()))
        return "prepare and the artifact check disagree";
    const auto state = journal.state(key);
    if (!state || state->has_value() != verdict.has_value())
        return "prepare filed a record it refused, or lost one it accepted";
    if (!verdict) return std::nullopt;

    auto e = founding::read_recovery_envelope(*envelope);
    if (!e) return "an accepted envelope does not read";
    auto e_bytes = pelu_types::cbor::cbor_to_vec(*e);
    if (!e_bytes || crypto::ByteView(*e_bytes).size() != envelope->size() ||
        !std::equal(e_bytes->begin(), e_bytes->end(), envelope->begin()))
        return "an accepted envelope is not in its one encoding";
    if (e->version != 1 || e->ciphertext.size() < 16) return "an accepted envelope is malformed";
    auto c = pelu_types::cbor::cbor_from_slice_with_max<
        pelu_types::types::certified_state::SuccessorCertificate>(
        metadata, founding::kPendingMetadataLabel, founding::kPendingMetadataPayloadMax);
    if (!c) return "accepted metadata does not read";
    auto c_bytes = pelu_types::cbor::cbor_to_vec(*c);
    if (!c_bytes || *c_bytes != crypto::Bytes(metadata.begin(), metadata.end()))
        return "accepted metadata is not in its one encoding";
    if (!c->founding_dkg_proof() || !c->attestations().empty() ||
        c->child_state_id().bytes() != *child)
        return "accepted metadata is not this child's unsigned founding certificate";
    return std::nullopt;
}

}  // namespace brevant_fuzz::founding_journal
