// What the ceremony-record fuzzers check, shared with the pelu-sessions test
// that replays their corpora, so a crash input found by a fuzzer fails the
// normal test run too. Each entry returns a description of the broken
// property, or nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/aead.hpp"
#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "crypto/sha256.hpp"
#include "pelu_sessions/sessions/founding/records.hpp"
#include "pelu_sessions/sessions/reconfigure_group/records.hpp"
#include "pelu_sessions/wallet_seed_payload.hpp"
#include "pelu_types/cbor.hpp"

namespace brevant_fuzz::ceremony {

namespace founding = pelu_sessions::sessions::founding;
namespace reconfigure = pelu_sessions::sessions::reconfigure_group;
namespace wsp = pelu_sessions::wallet_seed_payload;

// Wallet material found in a batch must survive the trip through
// into_material and back, or be refused with a validation error.
inline std::optional<std::string> check_material(
    const std::optional<wsp::WalletEpochMaterialWire>& wire) {
    if (!wire) return std::nullopt;
    auto copy = *wire;
    auto material = std::move(copy).into_material();
    if (!material) {
        if (!material.error().to_string().starts_with("validation error ("))
            return "unexpected wallet material error: " + material.error().to_string();
        return std::nullopt;
    }
    if (!(wsp::WalletEpochMaterialWire::from_material(*material) == *wire))
        return "wallet material does not come back as the same wire record";
    return std::nullopt;
}
template <class T>
std::optional<std::string> check_material_of(const T&) {
    return std::nullopt;
}
inline std::optional<std::string> check_material_of(
    const reconfigure::ReconfigurePreparationFragmentBatch& b) {
    return check_material(b.wallet_material);
}
inline std::optional<std::string> check_material_of(
    const founding::FoundingConstructionFragmentBatch& b) {
    return check_material(b.wallet_material);
}

// A label's reader never fails other than with its documented errors, and
// what it accepts writes to one stable form that it reads back unchanged.
template <class T, class Read>
std::optional<std::string> round_trip(crypto::ByteView input, std::string_view label,
                                      std::size_t cap, Read read) {
    auto record = read(input);
    if (!record) {
        const std::string text = record.error().to_string();
        const std::string refused = "serialization error (deserialize, " + std::string(label) +
                                    "): failed to deserialize " + std::string(label) + " payload: ";
        if (!text.starts_with(refused) && !text.starts_with("validation error (cbor_payload): "))
            return "unexpected error text: " + text;
        return std::nullopt;
    }
    if (auto broken = check_material_of(*record)) return broken;
    auto bytes = pelu_types::cbor::cbor_to_vec(*record);
    if (!bytes) return "accepted record does not write: " + bytes.error().to_string();
    // Integer arrays take up to twice the bytes of a byte string, so the
    // written form of an accepted record may exceed the cap.
    if (bytes->size() > cap) return std::nullopt;
    auto again = read(*bytes);
    if (!again) return "written record is not read back: " + again.error().to_string();
    if (!(*again == *record)) return "written record reads back different";
    auto twice = pelu_types::cbor::cbor_to_vec(*again);
    if (!twice || *twice != *bytes) return "the writer is not stable";
    return std::nullopt;
}

// The first byte picks the label's reader, the rest is the payload.
inline std::optional<std::string> check_ceremony_records(const std::uint8_t* data,
                                                         std::size_t size) {
    if (size == 0) return std::nullopt;
    const crypto::ByteView in(data + 1, size - 1);
    switch (data[0] % 8) {
        case 0:
            return round_trip<reconfigure::ReconfigurePreparationDeltaBatch>(
                in, reconfigure::kPreparationDeltaBatchLabel, reconfigure::kPreparationPayloadMax,
                reconfigure::read_preparation_delta_batch);
        case 1:
            return round_trip<reconfigure::ReconfigurePreparationDeltaBatch>(
                in, reconfigure::kSplitPartialDeltaBatchLabel, reconfigure::kPreparationPayloadMax,
                reconfigure::read_split_partial_delta_batch);
        case 2:
            return round_trip<reconfigure::SplitPartialCommitmentBroadcast>(
                in, reconfigure::kSplitPartialCommitmentBroadcastLabel,
                reconfigure::kPreparationPayloadMax,
                reconfigure::read_split_partial_commitment_broadcast);
        case 3:
            return round_trip<reconfigure::ReconfigurePreparationFragmentBatch>(
                in, reconfigure::kPreparationFragmentBatchLabel,
                reconfigure::kPreparationPayloadMax, reconfigure::read_preparation_fragment_batch);
        case 4:
            return round_trip<reconfigure::ReconfigureGroupAttestationMessage>(
                in, reconfigure::kAttestationLabel, reconfigure::kAttestationPayloadMax,
                reconfigure::read_attestation_message);
        case 5:
            return round_trip<founding::FoundingAttestationMessage>(
                in, founding::kAttestationLabel, founding::kAttestationPayloadMax,
                founding::read_attestation_message);
        case 6:
            return round_trip<founding::FoundingConstructionFragmentBatch>(
                in, founding::kConstructionFragmentsLabel,
                founding::kConstructionFragmentsPayloadMax,
                founding::read_construction_fragment_batch);
        default:
            return round_trip<founding::FoundingRecoveryEnvelopeV1>(
                in, founding::kRecoveryEnvelopeLabel, founding::kRecoveryEnvelopePayloadMax,
                founding::read_recovery_envelope);
    }
}

// The recipient of the wallet-payload fuzzer: the same secret, parent state id
// and logical identity id as the cross-check vectors of the tests, so a
// payload sealed there opens here.
struct WalletRecipient {
    crypto::ByteArray<32> secret = crypto::sha256("recipient recovery secret");
    crypto::ByteArray<32> parent_state_id = crypto::sha256("parent state id");
    crypto::ByteArray<32> logical_id = crypto::sha256("recipient logical identity id");
    crypto::ByteArray<33> public_key =
        *crypto::secp256k1::mul_base(*crypto::secp256k1::Scalar::from_bytes(secret))
             .to_compressed();
};
inline const WalletRecipient& wallet_recipient() {
    static const WalletRecipient r;
    return r;
}

inline bool is_payload_error(const std::string& text) {
    return text.starts_with("validation error (auxiliary_sealed_payload): ");
}

// An opened list seals again and opens to the same seeds.
inline std::optional<std::string> check_reseal(const wsp::WalletSeedList& list) {
    const auto& r = wallet_recipient();
    crypto::DeterministicRandom rng(7);
    auto sealed =
        wsp::seal_wallet_seed_payload(r.public_key, r.parent_state_id, r.logical_id, list, rng);
    if (!sealed) return "an opened list does not seal: " + sealed.error().to_string();
    if (sealed->size() > wsp::kMaxSealedLength) return std::nullopt;
    auto again = wsp::open_wallet_seed_payload(r.secret, r.parent_state_id, r.logical_id, *sealed);
    if (!again) return "a resealed list does not open: " + again.error().to_string();
    auto a = list.to_wire_bytes();
    auto b = again->to_wire_bytes();
    if (!a || !b || !a->equals(b->view())) return "a resealed list opens to other seeds";
    return std::nullopt;
}

// First byte even: the rest is a sealed payload, opened as it is. Odd: the
// rest is a plaintext, sealed properly here (so the opener reaches the seed
// list reader) and then opened.
inline std::optional<std::string> check_wallet_seed_payload(const std::uint8_t* data,
                                                            std::size_t size) {
    if (size == 0) return std::nullopt;
    const auto& r = wallet_recipient();
    const crypto::ByteView in(data + 1, size - 1);
    if ((data[0] & 1) == 0) {
        auto list = wsp::open_wallet_seed_payload(r.secret, r.parent_state_id, r.logical_id, in);
        if (!list) {
            const std::string text = list.error().to_string();
            if (!is_payload_error(text) && !text.starts_with("validation error (wallet_seed") &&
                !text.starts_with("serialization error (deserialize, cbor): "))
                return "unexpected error text: " + text;
            if (in.size() < wsp::kMinSealedLength && !text.ends_with("payload is too short"))
                return "a short payload is not refused as too short: " + text;
            if (in.size() > wsp::kMaxSealedLength && !text.ends_with("maximum sealed length"))
                return "a long payload is not refused as too long: " + text;
            return std::nullopt;
        }
        return check_reseal(*list);
    }

    const auto e = crypto::secp256k1::Scalar::from_bytes(crypto::sha256("fuzz ephemeral"));
    const auto e_bytes = *crypto::secp256k1::mul_base(*e).to_compressed();
    const auto recipient = *crypto::secp256k1::Point::from_sec1(r.public_key);
    auto key = wsp::derive_payload_key(*e, recipient, r.public_key, e_bytes);
    if (!key) return "payload key does not derive: " + key.error().to_string();
    const crypto::ByteArray<12> nonce{};
    crypto::Bytes aad(r.parent_state_id.begin(), r.parent_state_id.end());
    crypto::append(aad, r.logical_id);
    auto sealed = crypto::aes256gcm_seal(key->view(), nonce, aad, in);
    if (!sealed) return "plaintext does not seal";
    crypto::Bytes payload(e_bytes.begin(), e_bytes.end());
    crypto::append(payload, nonce);
    crypto::append(payload, *sealed);
    auto list = wsp::open_wallet_seed_payload(r.secret, r.parent_state_id, r.logical_id, payload);
    if (!list) {
        const std::string text = list.error().to_string();
        if (payload.size() > wsp::kMaxSealedLength) {
            if (!text.ends_with("maximum sealed length"))
                return "a long payload is not refused as too long: " + text;
        } else if (is_payload_error(text)) {
            return "a properly sealed payload does not open: " + text;
        }
        return std::nullopt;
    }
    auto wire = list->to_wire_bytes();
    if (!wire || !wire->equals(in)) return "an opened plaintext is not the list's wire form";
    return check_reseal(*list);
}

}  // namespace brevant_fuzz::ceremony
