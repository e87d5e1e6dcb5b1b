// What the successor-edge fuzzer checks, shared with the test that replays
// its corpus. A certificate arrives from a peer as CBOR; whatever decodes is
// checked against one fixed public parent state (members 1, 2, 3 and 4 at
// threshold 3, dealt by the library's test fixture), and an edge that passes
// must hold every promise the check makes to its callers.
// Returns a description of the broken property, or nothing.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "pelu_propagation/certified_edge.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/types/successor_certificate.hpp"
#include "successor_fixture.hpp"

namespace brevant_fuzz {

// The parent is built on the first call and kept for the life of the process, so every input is
// judged against the same state and the returned reference stays valid.
inline const pelu_propagation::test::Parent& successor_edge_parent() {
    using namespace pelu_propagation::test;
    static const Parent parent = make_parent(roster({{1}, {2}, {3}, {4}}, 3));
    return parent;
}

// Works in two stages: the decoded certificate must survive a round trip through the codec, then
// whatever the verifier accepts is compared field by field with the parent. Input that fails to
// decode or verify returns nothing, because a refusal breaks no property.
inline std::optional<std::string> check_successor_edge(const std::uint8_t* data, std::size_t size) {
    namespace ce = pelu_propagation::certified_edge;
    namespace cs = pelu_types::types::certified_state;
    using AuthKey = ce::AuthKey;

    auto cert = pelu_types::cbor::cbor_from_slice_with_max<cs::SuccessorCertificate>(
        crypto::ByteView(data, size), "a successor certificate", 1 << 20);
    if (!cert) return std::nullopt;
    auto again = pelu_types::cbor::cbor_to_vec(*cert);
    if (!again) return "a decoded certificate does not encode";
    auto reread = pelu_types::cbor::cbor_from_slice_with_max<cs::SuccessorCertificate>(
        *again, "a successor certificate", 1 << 20);
    // Compares decoded values, not bytes, so input whose encoding differs from the writer's still
    // passes if it reads back as an equal certificate.
    if (!reread || !(*reread == *cert)) return "a certificate does not survive its own encoding";

    const auto& parent = successor_edge_parent();
    auto verified = ce::verify_successor_certificate_with_public_parent(*cert, parent.state);
    if (!verified) return std::nullopt;

    if (!(verified->certificate == *cert)) return "the verified record holds another certificate";
    if (cert->parent_state_id() != parent.id) return "an edge from another parent passed";
    const auto& child = cert->child_public_state();
    if (child.group_epoch() != parent.shape.epoch + 1) return "an edge that skips epochs passed";
    if (child.threshold() != parent.shape.threshold) return "an edge changing the threshold passed";

    std::vector<AuthKey> parent_keys;
    for (const auto& p : parent.state.participants()) parent_keys.push_back(p.auth_key());
    std::vector<AuthKey> attested;
    for (const auto& a : cert->attestations()) attested.push_back(a.attester_id);
    // Vector comparison also fixes order and repeats: the verifier must report the attesters
    // exactly as the certificate lists them.
    if (verified->attesters != attested) return "attesters are not the certificate's attesters";
    for (const auto& key : attested) {
        if (std::find(parent_keys.begin(), parent_keys.end(), key) == parent_keys.end())
            return "an attester outside the parent passed";
    }

    std::vector<AuthKey> expected = verified->attesters;
    if (cert->transition_kind() == cs::TransitionKind::Substitution) {
        // Adding one on the left avoids an unsigned wrap that threshold - 1 would give at zero. At
        // threshold 3, exactly two attesters pass.
        if (attested.size() + 1 != parent.shape.threshold)
            return "a substitution passed without exactly threshold - 1 attesters";
        // The retired key fills the place the missing attester leaves, so two attesters still make
        // three contributors. Only this branch may dereference substitution(), since the kind has
        // been tested.
        expected.push_back(cert->substitution()->artifact().retired_auth_key());
        // The key was appended last, and the comparisons below depend on order: attesters A and C
        // with retired B become A, B, C.
        std::sort(expected.begin(), expected.end());
    } else {
        if (cert->transition_kind() != cs::TransitionKind::Reconfigure)
            return "a founding certificate passed";
        // Unlike a substitution, this is a minimum: at threshold 3, three or more attesters pass,
        // and they alone are the expected contributors.
        if (attested.size() < parent.shape.threshold) return "too few attesters passed";
    }
    if (verified->authorized_contributors != expected)
        return "the authorized contributors are not the edge's authorization";
    // Each entry must carry the same list in the same order; a child without entries passes.
    for (const auto& entry : child.package_entries()) {
        if (entry.contributor_set() != expected) return "a package entry names other contributors";
    }
    return std::nullopt;
}

}  // namespace brevant_fuzz
