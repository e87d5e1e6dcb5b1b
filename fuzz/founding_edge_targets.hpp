// What the founding-edge fuzzer checks, shared with the test that replays its
// corpus. A founding certificate arrives as CBOR (a new head's certificate,
// or one a founder assembled); whatever decodes is verified with no parent,
// and a certificate that passes must hold every promise the founding check
// makes to its callers, each recomputed here from the certificate.
// Returns a description of the broken property, or nothing.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "pelu_propagation/certified_edge.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/types/founding.hpp"
#include "pelu_types/types/successor_certificate.hpp"

namespace brevant_fuzz {

inline std::optional<std::string> check_founding_edge(const std::uint8_t* data, std::size_t size) {
    namespace ce = pelu_propagation::certified_edge;
    namespace cs = pelu_types::types::certified_state;
    using AuthKey = ce::AuthKey;

    auto cert = pelu_types::cbor::cbor_from_slice_with_max<cs::SuccessorCertificate>(
        crypto::ByteView(data, size), "a founding certificate", 1 << 20);
    if (!cert) return std::nullopt;
    auto verified = ce::verify_founding_certificate(*cert);
    if (!verified) return std::nullopt;

    if (!(verified->certificate == *cert)) return "the verified record holds another certificate";
    if (cert->transition_kind() != cs::TransitionKind::Founding)
        return "a certificate of another kind passed";
    const auto& child = cert->child_public_state();
    const auto& proof = *cert->founding_dkg_proof();
    const auto& transcript = proof.transcript();
    const auto live = transcript.participant_auth_keys();

    std::vector<AuthKey> attested;
    for (const auto& a : cert->attestations()) attested.push_back(a.attester_id);
    if (verified->attesters != attested || attested != live)
        return "the attesters are not exactly the live founders";
    if (child.founding_context()->founding_live_set() != live)
        return "the live set is not the key generation's participants";
    if (verified->authorized_contributors != proof.contributor_set())
        return "the contributors are not the proof's";
    if (verified->authorized_contributors.size() != child.threshold())
        return "a contributor set of another size than the threshold passed";
    for (const auto& key : verified->authorized_contributors) {
        if (!std::binary_search(live.begin(), live.end(), key))
            return "a contributor outside the live set passed";
    }
    if (child.chain_code() != transcript.chain_code())
        return "a chain code not derived from the transcript passed";
    if (child.group_epoch() != 1) return "a founding of another epoch passed";

    // The parent id is the genesis binding of the child as it stands.
    std::vector<cs::FoundingRosterEntryV1> roster;
    for (const auto& p : child.participants()) {
        if (p.membership_kind() != cs::MembershipKind::New) return "a preserved founder passed";
        roster.push_back(*cs::FoundingRosterEntryV1::create(p.auth_key(), p.rank()));
    }
    auto package = ce::load_child_public_key_package(child);
    if (!package) return "a child key package that does not decode passed";
    const auto group = package->verifying_key().element();
    if (!group.has_even_y()) return "an odd-Y group key passed";
    auto binding = cs::FoundingGenesisBindingV1::create(
        child.threshold(), group.x_only(), *child.chain_code(), transcript.certeq_transcript_hash(),
        live, std::move(roster));
    if (!binding) return "the genesis binding cannot be rebuilt";
    auto hash = binding->hash();
    if (!hash || *hash != cert->parent_state_id().bytes())
        return "the parent id is not the genesis binding";
    auto point = ce::founding_dkg_group_point(transcript);
    if (!point || !(*point == group)) return "the key generation does not give the group key";
    return std::nullopt;
}

}  // namespace brevant_fuzz
