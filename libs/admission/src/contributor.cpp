/*
 * Decides, on a device that helps add a signer, whether a proposed setup fits that device's own
 * view, then builds and checks the statement the contributors sign. accept_setup compares the
 * setup with the ContributorView, verifies the enrollee's binding signature and returns a filled
 * AdmissionContext. signing_message turns that context plus one contributor's key into the bytes
 * to sign, and verify_consent rebuilds the same bytes to check a signature. verify_other_consents
 * applies this to the consents gathered from the other contributors and insists that the group is
 * complete.
 */
#include "pelu_admission/contributor.hpp"

#include <algorithm>
#include <string_view>

#include "crypto/p256.hpp"
#include "pelu_admission/enrollee.hpp"

namespace pelu_admission::contributor {

namespace {

// Passed to canonical_message together with the statement, so signer and verifier have to use the
// same label.
constexpr std::string_view kAdmissionLabel = "pelu/add-signer/admission/v2";

// Key33 fixes the length alone, so a 33-byte value still has to decode as a curve point before it
// counts as a key.
bool is_p256_point(const Key33& key) {
    return crypto::p256::PublicKey::from_sec1(key).has_value();
}

std::unexpected<AdmissionError> mismatch(const char* text) {
    return fail(AdmissionError::mismatch(text));
}

// The keys as a set, or nothing when one repeats.
std::optional<std::set<Key33>> distinct(std::span<const Key33> keys) {
    std::set<Key33> out(keys.begin(), keys.end());
    // A set drops repeats, so a size difference reveals one: three keys with one listed twice
    // leave two, and 2 != 3 gives nullopt.
    if (out.size() != keys.size()) return std::nullopt;
    return out;
}

}  // namespace

// Requires exactly one agreement key per participant. Membership and uniqueness are checked entry
// by entry, and the closing set comparison catches whoever was left out. An empty list passes only
// when participants is empty too.
Result<void> validate_agreement_keys(std::span<const AgreementKey> agreement_keys,
                                     const std::set<Key33>& participants) {
    std::set<Key33> auth_seen;
    std::set<Key33> agreement_seen;
    for (const auto& pair : agreement_keys) {
        if (!is_p256_point(pair.auth_key))
            return fail(
                AdmissionError::malformed("an agreement entry's auth key isn't a P-256 key"));
        if (!is_p256_point(pair.agreement_key))
            return fail(AdmissionError::malformed("an agreement key isn't a P-256 key"));
        if (!participants.contains(pair.auth_key))
            return mismatch("an agreement key for someone outside the change");
        if (!auth_seen.insert(pair.auth_key).second)
            return mismatch("two agreement keys for one participant");
        if (!agreement_seen.insert(pair.agreement_key).second)
            return mismatch("a repeated agreement key");
        // A device may reuse its own auth key for key agreement, but a key
        // that is someone else's identity would let that member read what
        // is sent to this one.
        if (pair.agreement_key != pair.auth_key && participants.contains(pair.agreement_key))
            return mismatch("an agreement key is another participant's auth key");
    }
    if (auth_seen != participants) return mismatch("a participant has no agreement key");
    return {};
}

Result<AdmissionContext> accept_setup(const ContributorView& view, const Key33& own_auth_key,
                                      const Key33& own_agreement_key, const ReconfigureSetup& setup,
                                      const Bytes32& ceremony_id) {
    // This first pass takes the participants from the list itself, so membership and coverage hold
    // trivially. It still refuses bad points, repeats and agreement keys that are another entry's
    // identity before the device's own entry is looked up.
    std::set<Key33> listed;
    for (const auto& pair : setup.agreement_keys) listed.insert(pair.auth_key);
    if (auto ok = validate_agreement_keys(setup.agreement_keys, listed); !ok)
        return fail(ok.error());

    const auto own =
        std::find_if(setup.agreement_keys.begin(), setup.agreement_keys.end(),
                     [&](const AgreementKey& p) { return p.auth_key == own_auth_key; });
    if (own == setup.agreement_keys.end())
        return mismatch("the setup has no agreement key for this device");
    // A listed key the device doesn't hold would leave it unable to complete key agreement under
    // that key.
    if (own->agreement_key != own_agreement_key)
        return mismatch("the setup's agreement key for this device isn't the one it holds");

    if (setup.parent_state_id != view.state_id)
        return mismatch("the setup's parent state isn't this device's");
    // Both thresholds must equal the view's, so adding a signer can't change the threshold: with 2
    // in the view, a setup going from 2 to 3 is refused.
    if (setup.parent_threshold != view.threshold || setup.parent_threshold != setup.child_threshold)
        return mismatch("the setup's threshold isn't this device's");

    const std::set<Key33> roster(view.roster.begin(), view.roster.end());
    const auto parent_roster = distinct(setup.parent_roster);
    if (!parent_roster || *parent_roster != roster)
        return mismatch("the setup's parent roster isn't this device's");

    // Exactly a threshold of distinct parent members is needed. With threshold 2 and roster A, B,
    // C, the pair A, B passes, A, B, C fails on size and A, D fails the subset test. std::includes
    // needs both ranges sorted, which std::set provides.
    const auto contributors = distinct(setup.contributors);
    if (!contributors || contributors->size() != setup.parent_threshold ||
        !std::includes(roster.begin(), roster.end(), contributors->begin(), contributors->end()))
        return mismatch("the setup's contributors aren't a threshold of the parent");
    if (!contributors->contains(own_auth_key))
        return mismatch("the setup's contributors don't include this device");

    // The second pass uses the roster already matched to the view, plus the enrollee, so a parent
    // member missing from the list or an outsider on it is refused here.
    std::set<Key33> participants = roster;
    participants.insert(setup.enrollee_auth_key);
    if (auto ok = validate_agreement_keys(setup.agreement_keys, participants); !ok)
        return fail(ok.error());

    if (!setup.enrollee_binding_signature)
        return mismatch("the setup has no enrollee binding signature");
    // Group key and parent state come from the view, so a binding signature made for another group
    // or state doesn't verify.
    if (auto ok = enrollee::verify_enrollee_consent_binding(
            setup.enrollee_auth_key, *setup.enrollee_binding_signature, view.group_key,
            view.state_id, ceremony_id);
        !ok)
        return fail(ok.error());

    auto setup_digest = setup.digest(view.epoch);
    if (!setup_digest) return fail(setup_digest.error());

    // Filled only after the checks above have passed. child_threshold_ can take parent_threshold
    // because the two were found equal.
    AdmissionContext c;
    c.group_key_ = view.group_key;
    c.parent_state_id_ = view.state_id;
    c.setup_digest_ = *setup_digest;
    c.ceremony_id_ = ceremony_id;
    c.parent_epoch_ = view.epoch;
    c.parent_threshold_ = setup.parent_threshold;
    c.child_threshold_ = setup.parent_threshold;
    c.participant_count_ = setup.participant_count;
    c.enrollee_auth_key_ = setup.enrollee_auth_key;
    return c;
}

// The contributor's key is part of the statement, so two contributors sign different bytes over
// one context. The two keys must differ, which keeps the joining device from vouching for its own
// admission.
Result<crypto::Bytes> AdmissionContext::signing_message(const Key33& contributor) const {
    if (!is_p256_point(contributor))
        return fail(AdmissionError::malformed("the contributor's auth key isn't a P-256 key"));
    if (!is_p256_point(enrollee_auth_key_))
        return fail(AdmissionError::malformed("the joining device's auth key isn't a P-256 key"));
    if (contributor == enrollee_auth_key_)
        return fail(AdmissionError::malformed(
            "the admission statement's contributor and joining device must differ"));

    // Field order and widths are part of what is signed, so changing either invalidates signatures
    // made over the former layout. Keys and digests carry a length prefix, while the integers are
    // fixed-width big-endian.
    crypto::Bytes statement;
    statement.reserve(kAdmissionStatementSize);
    for (crypto::ByteView field :
         {crypto::ByteView(contributor), crypto::ByteView(enrollee_auth_key_),
          crypto::ByteView(group_key_), crypto::ByteView(parent_state_id_)}) {
        if (auto ok = signing::append_lp(statement, field); !ok) return fail(ok.error());
    }
    crypto::append_u64_be(statement, parent_epoch_);
    for (crypto::ByteView field :
         {crypto::ByteView(setup_digest_), crypto::ByteView(ceremony_id_)}) {
        if (auto ok = signing::append_lp(statement, field); !ok) return fail(ok.error());
    }
    crypto::append_u32_be(statement, parent_threshold_);
    crypto::append_u32_be(statement, child_threshold_);
    crypto::append_u32_be(statement, participant_count_);
    return signing::canonical_message(kAdmissionLabel, statement);
}

// Rebuilds the message from this device's context instead of taking it from the sender, so a
// consent given over a different setup, ceremony or threshold fails verification.
Result<void> AdmissionContext::verify_consent(const Key33& contributor,
                                              crypto::ByteView signature_der) const {
    auto message = signing_message(contributor);
    if (!message) return fail(message.error());
    return signing::verify_signature(contributor, signature_der, *message,
                                     "a contributor consent signature is missing or invalid");
}

// Demands one valid consent from each contributor except this device. The cheap identity checks
// run before the signature check, and the first failure ends the loop.
Result<void> AdmissionContext::verify_other_consents(
    const Key33& own_auth_key, std::span<const Key33> contributors,
    std::span<const Key33> certified_roster, std::span<const ObservedConsent> consents) const {
    std::set<Key33> expected(contributors.begin(), contributors.end());
    // With contributors A, B, C and own key A, consents from B and C must appear, and an entry
    // naming A is refused as coming from outside.
    expected.erase(own_auth_key);
    const std::set<Key33> roster(certified_roster.begin(), certified_roster.end());
    std::set<Key33> seen;
    for (const auto& consent : consents) {
        if (consent.round != kConsentRound)
            return mismatch("a contributor consent arrived in another round");
        if (consent.sender != consent.contributor)
            return mismatch("a contributor consent's sender isn't the contributor it names");
        if (!expected.contains(consent.contributor))
            return mismatch("a contributor consent from outside the contributors");
        if (!seen.insert(consent.contributor).second)
            return mismatch("a duplicate contributor consent");
        if (!roster.contains(consent.contributor))
            return mismatch("a contributor isn't in the certified roster");
        if (auto ok = verify_consent(consent.contributor, consent.signature); !ok) return ok;
    }
    // seen can't hold a key outside expected, so a difference here means that someone is absent.
    // An empty consents list fails unless this device is the sole contributor.
    if (seen != expected) return mismatch("a contributor consent is missing");
    return {};
}

}  // namespace pelu_admission::contributor
