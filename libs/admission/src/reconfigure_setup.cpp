/*
 * Turns a reconfiguration setup and a parent epoch into one byte string and hashes it with
 * SHA-256. The encoding opens with a version byte and a length-prefixed domain string, and the key
 * lists are sorted on copies, so listing the parent roster or the contributors in another order
 * gives the same digest. The epoch is supplied by the caller, and a different epoch gives
 * different bytes.
 */
#include "pelu_admission/reconfigure_setup.hpp"

#include <algorithm>
#include <string_view>

#include "pelu_admission/transcript.hpp"

namespace pelu_admission::reconfigure_setup {

namespace {

constexpr std::uint8_t kSetupVersion = 1;
constexpr std::string_view kSetupDomain = "pelu.reconfigure.setup.v1";

// Sorted, a u32 count, then each key length-prefixed.
Result<void> append_key_list(crypto::Bytes& out, std::vector<Key33> keys) {
    // The vector is taken by value, so the setup keeps its own order. Repeated keys are neither
    // merged nor refused here: each copy is counted and written.
    std::sort(keys.begin(), keys.end());
    if (auto ok = transcript::append_length_prefixed_count(out, keys.size()); !ok) return ok;
    for (const auto& k : keys) {
        if (auto ok = signing::append_lp(out, k); !ok) return ok;
    }
    return {};
}

}  // namespace

Result<crypto::Bytes> ReconfigureSetup::digest_encoding(std::uint64_t parent_epoch) const {
    crypto::Bytes out;
    out.push_back(kSetupVersion);
    const auto lp = [&out](crypto::ByteView b) { return signing::append_lp(out, b); };
    if (auto ok = lp(crypto::view(kSetupDomain)); !ok) return fail(ok.error());
    if (auto ok = lp(parent_state_id); !ok) return fail(ok.error());
    crypto::append_u64_be(out, parent_epoch);
    crypto::append_u32_be(out, parent_threshold);
    crypto::append_u32_be(out, child_threshold);
    crypto::append_u32_be(out, participant_count);
    if (auto ok = append_key_list(out, parent_roster); !ok) return fail(ok.error());
    if (auto ok = append_key_list(out, contributors); !ok) return fail(ok.error());
    if (auto ok = lp(enrollee_auth_key); !ok) return fail(ok.error());
    // An absent signature is written as a zero length with no body, so the field keeps its place
    // before the child roster.
    if (auto ok = lp(enrollee_binding_signature ? crypto::ByteView(*enrollee_binding_signature)
                                                : crypto::ByteView());
        !ok)
        return fail(ok.error());
    if (auto ok = lp(child_roster); !ok) return fail(ok.error());
    // Stable: pairs that share an auth key (which the contributors refuse)
    // keep their order rather than an arbitrary one.
    auto pairs = agreement_keys;
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.auth_key < b.auth_key; });
    if (auto ok = transcript::append_length_prefixed_count(out, pairs.size()); !ok)
        return fail(ok.error());
    // These keys carry no length prefix, so the pairs can be told apart only while both keys have
    // a fixed width.
    for (const auto& p : pairs) {
        crypto::append(out, p.auth_key);
        crypto::append(out, p.agreement_key);
    }
    return out;
}

Result<crypto::Digest32> ReconfigureSetup::digest(std::uint64_t parent_epoch) const {
    auto bytes = digest_encoding(parent_epoch);
    if (!bytes) return fail(bytes.error());
    return crypto::sha256(*bytes);
}

// The digest of this copy does not depend on the signature, which a signature cannot cover itself.
ReconfigureSetup ReconfigureSetup::without_binding() const {
    ReconfigureSetup copy = *this;
    copy.enrollee_binding_signature.reset();
    return copy;
}

}  // namespace pelu_admission::reconfigure_setup
