// What the admission fuzzers check, shared with the test that replays their
// corpora, so a crash input found by a fuzzer fails the normal test run too.
// Each entry returns a description of the broken property, or nothing.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "crypto/p256.hpp"
#include "pelu_admission/consent.hpp"
#include "pelu_admission/entropy.hpp"
#include "pelu_admission/error.hpp"
#include "pelu_admission/exchange.hpp"
#include "pelu_admission/transcript.hpp"

namespace brevant_fuzz {

namespace admission = pelu_admission;

// Every Malformed text the transcript reader can give.
inline constexpr std::array<std::string_view, 21> kTranscriptTexts = {
    "founding setup version or domain is invalid",
    "founding P-256 key length is invalid",
    "founding setup threshold exceeds protocol bounds",
    "founding setup package construction is unknown",
    "founding setup roster count exceeds protocol bounds",
    "founding channel key length is invalid",
    "founding setup rank exceeds byte range",
    "founding partition marker is not boolean",
    "founding auth key is not a compressed P-256 point",
    "founding recovery descriptor length is invalid",
    "founding channel key is not a compressed P-256 point",
    "dormant founding member carries a channel key",
    "founding setup threshold or roster size is invalid",
    "founding setup roster is not strictly ordered",
    "founding setup member rank cannot authorize",
    "founding setup has fewer live members than its threshold",
    "founding setup host is absent from the roster",
    "founding setup host cannot be dormant",
    "split-partial founding is refused by the v1 session",
    "ve-capsule founding requires a recovery descriptor for every member",
    "none-all-live-v1 founds only live members with no recovery descriptor",
};
// And those of the setup commit a SetupCommit message is checked as.
inline constexpr std::array<std::string_view, 7> kCommitTexts = {
    "founding consent auth key is invalid",
    "founding consent signature is not canonical low-S DER",
    "founding setup transcript length is invalid",
    "founding setup transcript digest does not match",
    "founding setup signature coverage is not canonical",
    "founding setup signature coverage differs from the roster",
    "founding setup consent signature does not verify",
};

inline bool known_refusal(const admission::AdmissionError& e, bool commit_texts) {
    using Kind = admission::AdmissionError::Kind;
    if (e.kind() == Kind::Mismatch) return false;  // only the exchange's states say Mismatch
    if (e.kind() != Kind::Malformed) return e.text().empty();
    const auto in = [&](const auto& texts) {
        return std::find(texts.begin(), texts.end(), e.text()) != texts.end();
    };
    return in(kTranscriptTexts) || (commit_texts && in(kCommitTexts));
}

// The transcript reader: it refuses only with its documented errors, and
// what it accepts is a valid transcript whose canonical bytes are the input.
inline std::optional<std::string> check_founding_transcript(const std::uint8_t* data,
                                                            std::size_t size) {
    const crypto::ByteView input(data, size);
    auto t = admission::transcript::FoundingSetupTranscript::from_canonical_bytes(input);
    if (!t) {
        if (!known_refusal(t.error(), false)) return "unexpected refusal: " + t.error().to_string();
        return std::nullopt;
    }
    if (!t->validate()) return "accepted transcript does not validate";
    auto bytes = t->to_canonical_bytes();
    if (!bytes) return "accepted transcript does not encode: " + bytes.error().to_string();
    if (!crypto::ct_equal(*bytes, input))
        return "reader accepted bytes the writer does not produce";
    auto again = admission::transcript::FoundingSetupTranscript::from_canonical_bytes(*bytes);
    if (!again || !(*again == *t)) return "written transcript reads back different";
    if (t->ceremony_id() == admission::Bytes32{} &&
        !admission::entropy::founding_entropy_context_digest(*t))
        return "a pre-transcript has no entropy context";
    if (!admission::consent::founding_setup_consent_signing_message(input))
        return "an accepted transcript has no consent message";
    return std::nullopt;
}

// The admission message reader: documented refusals only; an accepted
// message writes back to the very input; a consent signature that passes the
// consent check is the one canonical low-S DER form; a setup commit read
// from the wire verifies and holds a readable transcript.
inline std::optional<std::string> check_admission_message(const std::uint8_t* data,
                                                          std::size_t size) {
    const crypto::ByteView input(data, size);
    auto m = admission::exchange::AdmissionMessage::from_bytes(input);
    if (!m) {
        if (!known_refusal(m.error(), true)) return "unexpected refusal: " + m.error().to_string();
        return std::nullopt;
    }
    auto bytes = m->to_bytes();
    if (!bytes) return "accepted message does not write: " + bytes.error().to_string();
    if (!crypto::ct_equal(*bytes, input))
        return "reader accepted bytes the writer does not produce";
    auto again = admission::exchange::AdmissionMessage::from_bytes(*bytes);
    if (!again || !(*again == *m)) return "written message reads back different";

    if (const auto* c = m->get_if<admission::exchange::Consent>()) {
        auto s = admission::consent::FoundingSetupSignature::create(c->sender, c->signature_der);
        if (s) {
            auto parsed = crypto::p256::parse_der(c->signature_der);
            if (!parsed || !parsed->is_low_s() || parsed->to_der() != c->signature_der)
                return "a consent signature in another form than canonical low-S DER was accepted";
        }
    }
    if (const auto* sc = m->get_if<admission::exchange::SetupCommit>()) {
        if (!sc->commit.verify()) return "a setup commit read from the wire does not verify";
        auto t = sc->commit.transcript();
        if (!t) return "a setup commit holds an unreadable transcript";
        if (t->members().size() != sc->commit.signatures().size())
            return "a setup commit does not cover its roster";
    }
    return std::nullopt;
}

}  // namespace brevant_fuzz
