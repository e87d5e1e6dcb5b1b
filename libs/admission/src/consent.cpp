/*
 * Builds the message a founder signs to consent to a setup transcript, and checks those consents
 * singly and as a full set. FoundingSetupSignature holds one well-formed signature, which create()
 * does not yet verify against a transcript. FoundingSetupCommit joins the transcript bytes, their
 * digest and one signature per member, and its create() hands out a commit only after the whole
 * set verified.
 */
#include "pelu_admission/consent.hpp"

#include "crypto/p256.hpp"
#include "pelu_types/p256_ecdsa.hpp"

namespace pelu_admission::consent {

namespace {
// Part of the signed bytes, so changing it makes existing consents fail to verify.
constexpr std::string_view kConsentLabel = "pelu.keygen.setup-consent.v2";
constexpr AdmissionFault kDoesNotVerify = AdmissionFault::FoundingSetupConsentSignatureDoesNotVerify;
}  // namespace

Result<crypto::Bytes> founding_setup_consent_signing_message(crypto::ByteView transcript_bytes) {
    if (transcript_bytes.empty() || transcript_bytes.size() > transcript::kMaxTranscriptBytes)
        return fail(AdmissionError::malformed(AdmissionFault::FoundingSetupTranscriptLengthIsInvalid));
    crypto::Bytes statement;
    // Length, transcript, digest: a 100-byte transcript makes a statement of 4 + 100 + 32 = 136
    // bytes, and with the 28-byte label a message of 36 + 28 + 136 = 200.
    statement.reserve(4 + transcript_bytes.size() + 32);
    if (auto ok = signing::append_lp(statement, transcript_bytes); !ok) return fail(ok.error());
    crypto::append(statement, crypto::sha256(transcript_bytes));
    return signing::canonical_message(kConsentLabel, statement);
}

Result<FoundingSetupSignature> FoundingSetupSignature::create(const Key33& auth_key,
                                                              crypto::Bytes signature_der) {
    if (!crypto::p256::PublicKey::from_sec1(auth_key))
        return fail(AdmissionError::malformed(AdmissionFault::FoundingConsentAuthKeyIsInvalid));
    if (!pelu_types::p256_ecdsa::parse_canonical_p256_der(signature_der))
        return fail(
            AdmissionError::malformed(AdmissionFault::FoundingConsentSignatureIsNotCanonicalLowSDER));
    FoundingSetupSignature s;
    s.auth_key_ = auth_key;
    s.signature_der_ = std::move(signature_der);
    return s;
}

Result<void> FoundingSetupSignature::verify(crypto::ByteView transcript_bytes) const {
    auto message = founding_setup_consent_signing_message(transcript_bytes);
    if (!message) return fail(message.error());
    return signing::verify_signature(auth_key_, signature_der_, *message, kDoesNotVerify);
}

// Signatures must arrive in ascending key order, since they are not sorted here. The digest is the
// caller's claim, which verify() compares with the bytes.
Result<FoundingSetupCommit> FoundingSetupCommit::create(
    crypto::Bytes transcript_bytes, const crypto::Digest32& transcript_digest,
    std::vector<FoundingSetupSignature> signatures) {
    FoundingSetupCommit c;
    c.transcript_bytes_ = std::move(transcript_bytes);
    c.transcript_digest_ = transcript_digest;
    c.signatures_ = std::move(signatures);
    if (auto ok = c.verify(); !ok) return fail(ok.error());
    return c;
}

Result<void> FoundingSetupCommit::verify() const {
    auto t = verified_transcript();
    if (!t) return fail(t.error());
    return {};
}

// Only decodes; use verified_transcript() where the digest and signatures must hold too.
Result<transcript::FoundingSetupTranscript> FoundingSetupCommit::transcript() const {
    return transcript::FoundingSetupTranscript::from_canonical_bytes(transcript_bytes_);
}

Result<transcript::FoundingSetupTranscript> FoundingSetupCommit::verified_transcript() const {
    auto parsed = transcript::FoundingSetupTranscript::from_canonical_bytes(transcript_bytes_);
    if (!parsed) return fail(parsed.error());
    if (crypto::sha256(transcript_bytes_) != transcript_digest_)
        return fail(AdmissionError::malformed(AdmissionFault::FoundingSetupTranscriptDigestDoesNotMatch));
    const auto& members = parsed->members();
    // Dormant members count as well, so each of them needs a signature. Equal sizes also keep
    // signatures_[i] in range in the loop below.
    bool canonical = signatures_.size() == members.size();
    // The strict comparison refuses a repeated key as well as a wrong order.
    for (std::size_t i = 1; canonical && i < signatures_.size(); ++i)
        canonical = signatures_[i - 1].auth_key() < signatures_[i].auth_key();
    if (!canonical)
        return fail(
            AdmissionError::malformed(AdmissionFault::FoundingSetupSignatureCoverageIsNotCanonical));
    auto message = founding_setup_consent_signing_message(transcript_bytes_);
    if (!message) return fail(message.error());
    for (std::size_t i = 0; i < members.size(); ++i) {
        // Both lists ascend strictly and have the same length, so equal key sets match at every
        // index. Roster A, B, C against signatures A, C, D fails at index 1.
        if (signatures_[i].auth_key() != members[i].auth_key())
            return fail(AdmissionError::malformed(
                AdmissionFault::FoundingSetupSignatureCoverageDiffersFromTheRoster));
        if (auto ok =
                signing::verify_signature(signatures_[i].auth_key(), signatures_[i].signature_der(),
                                          *message, kDoesNotVerify);
            !ok)
            return fail(ok.error());
    }
    return parsed;
}

}  // namespace pelu_admission::consent
