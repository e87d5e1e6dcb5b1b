// The stored form of an active certified state, for its reader and tests.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/bytes.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/types/active_certified_state.hpp"

namespace pelu_types::types::stored_certified_state {

// A record that must be present in a map but has no empty value of its own
// (a state, a certificate): held in an optional only until it is read.
template <class T>
struct Required {
    std::optional<T> value;
    bool operator==(const Required&) const = default;
};

template <class T>
struct RequiredCodec {
    void write(cbor::Writer& w, const Required<T>& v) const {
        if (!v.value) return w.fail("required record is absent");
        cbor::write(w, *v.value);
    }
    cbor::ReadResult<Required<T>> read(cbor::Reader& r, cbor::as<Required<T>>) const {
        auto v = cbor::read<T>(r);
        if (!v) return std::unexpected(std::move(v.error()));
        return Required<T>{std::move(*v)};
    }
    std::string expecting() const { return cbor::default_codec_t<T>{}.expecting(); }
};

// The stored form's record: the active state's eight fields, the key-share
// payload as its plain (secret) bytes. No checks; it only travels.
struct ActiveCertifiedStateRepr {
    crypto::SecretBytes stored_keyshare_payload;
    certified_state::StateId active_state_id;
    certified_state::StateId newest_seen_state_id;
    Required<certified_state::ChildPublicState> child_public_state;
    Required<certified_state::SuccessorCertificate> successor_certificate;
    std::vector<certified_state::PackagePublicationRecord> publication_records;
    std::optional<certified_state::FatalForkState> fatal_fork_state;
    std::optional<std::string> recovery_key_reference;

    // A map of always 8 entries: the two optionals are written as null when
    // absent.
    static constexpr auto cbor_record() {
        using cbor::field;
        using R = ActiveCertifiedStateRepr;
        return cbor::record(
            "ActiveCertifiedStateRepr",
            field("stored_keyshare_payload", &R::stored_keyshare_payload, cbor::byte_list),
            field("active_state_id", &R::active_state_id),
            field("newest_seen_state_id", &R::newest_seen_state_id),
            field("child_public_state", &R::child_public_state,
                  RequiredCodec<certified_state::ChildPublicState>{}),
            field("successor_certificate", &R::successor_certificate,
                  RequiredCodec<certified_state::SuccessorCertificate>{}),
            field("publication_records", &R::publication_records),
            field("fatal_fork_state", &R::fatal_fork_state).null_when_absent(),
            field("recovery_key_reference", &R::recovery_key_reference).null_when_absent());
    }
};

}  // namespace pelu_types::types::stored_certified_state
