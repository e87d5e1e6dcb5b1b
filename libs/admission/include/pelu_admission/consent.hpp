// Each founder's consent to a founding setup transcript, and the setup commit
// that gathers one consent per member. Key generation starts only from a
// transcript every member has signed, so no founder takes part in a founding
// other than the one whose emoji its person compared.
#pragma once

#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/sha256.hpp"
#include "pelu_admission/error.hpp"
#include "pelu_admission/signing.hpp"
#include "pelu_admission/transcript.hpp"

namespace pelu_admission::consent {

inline constexpr std::size_t kMaxSignatureDer = 72;

// canonical_message("pelu.keygen.setup-consent.v2", u32 length ‖ T ‖
// SHA-256(T)) for transcript bytes T of 1 to 1,048,576 bytes, else Malformed
// "founding setup transcript length is invalid".
Result<crypto::Bytes> founding_setup_consent_signing_message(crypto::ByteView transcript_bytes);

class FoundingSetupSignature {
public:
    // Malformed "founding consent auth key is invalid" unless the key is a
    // compressed P-256 point; "founding consent signature is not canonical
    // low-S DER" unless the signature is.
    static Result<FoundingSetupSignature> create(const Key33& auth_key,
                                                 crypto::Bytes signature_der);

    // Over the consent signing message of the transcript bytes; Malformed
    // "founding setup consent signature does not verify".
    Result<void> verify(crypto::ByteView transcript_bytes) const;

    const Key33& auth_key() const noexcept { return auth_key_; }
    const crypto::Bytes& signature_der() const noexcept { return signature_der_; }

    bool operator==(const FoundingSetupSignature&) const = default;

private:
    FoundingSetupSignature() = default;
    Key33 auth_key_{};
    crypto::Bytes signature_der_;
};

// A transcript with every member's consent. A value has always passed verify().
class FoundingSetupCommit {
public:
    // Builds the commit and verify()s it.
    static Result<FoundingSetupCommit> create(crypto::Bytes transcript_bytes,
                                              const crypto::Digest32& transcript_digest,
                                              std::vector<FoundingSetupSignature> signatures);

    // In order: the bytes parse as a transcript; their SHA-256 is the stated
    // digest; one signature per member (dormant ones too) in strictly
    // ascending key order; the i-th signature is the i-th member's and verifies.
    Result<void> verify() const;
    // The transcript the bytes hold (they always parse).
    Result<transcript::FoundingSetupTranscript> transcript() const;

    const crypto::Bytes& transcript_bytes() const noexcept { return transcript_bytes_; }
    const crypto::Digest32& transcript_digest() const noexcept { return transcript_digest_; }
    const std::vector<FoundingSetupSignature>& signatures() const noexcept { return signatures_; }

    bool operator==(const FoundingSetupCommit&) const = default;

private:
    FoundingSetupCommit() = default;
    // verify(), giving the parsed transcript.
    Result<transcript::FoundingSetupTranscript> verified_transcript() const;
    crypto::Bytes transcript_bytes_;
    crypto::Digest32 transcript_digest_{};
    std::vector<FoundingSetupSignature> signatures_;
};

}  // namespace pelu_admission::consent
