// The checked values at both ends of a reconfiguration's attestation: the
// attester set, a certificate's attestations, a package bundle against its
// child, the prepared artifacts, and an output whose attesters are strangers
// to the parent.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "crypto/sha256.hpp"
#include "pelu_sessions/sessions/reconfigure_group/artifacts.hpp"
#include "pelu_sessions/sessions/reconfigure_group/child_share.hpp"
#include "pelu_sessions/sessions/reconfigure_group/ve_capsule_clean.hpp"
#include "pelu_types/substitution.hpp"
#include "preparation_fixture.hpp"

namespace pelu_sessions::test::prep {
namespace {

using namespace sessions::reconfigure_group;
using pelu_propagation::certified_edge::CertifiedParentState;
using pelu_types::types::keyshare::hex_prefix;


// Both lookups go through at(), so an index past the roster throws instead of reading beyond it.
// The key comes back by reference and still belongs to the group, which lets callers keep plain
// pointers to it.
const crypto::p256::PrivateKey& key_of(std::size_t i) {
    return *group().members.at(i).key;
}
const AuthKey& auth_of(std::size_t i) {
    return group().members.at(i).auth_key;
}
// Two valid P-256 keys that no group here knows.
const std::vector<Member>& strangers() {
    // Built once, so every use in a test names the same two keys. They are sorted by auth key
    // because the last test takes strangers()[0] for the first attester and expects the refusal to
    // name it.
    static const auto s = [] {
        auto m = members(2, 3302);
        std::sort(m.begin(), m.end(),
                  [](const Member& a, const Member& b) { return a.auth_key < b.auth_key; });
        return m;
    }();
    return s;
}

// Each case breaks a later rule than the one before it, so the table also fixes the order of the
// checks: threshold, emptiness, repeats, validity of the keys, then their number. The first case
// carries a bad key and still gets the threshold error, and the empty set gets its own error
// although it is also below 2.
TEST(ReconfigureOutput, AttesterSetIsASortedUniqueSetOfAtLeastThresholdKeys) {
    const auto& a = auth_of(0);
    const auto& b = auth_of(1);
    // The error is the whole rendered text, so a change of a field name, an expected value or the
    // wording fails the case.
    struct Case {
        std::string name;
        std::vector<AuthKey> keys;
        std::uint16_t threshold;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"threshold 1, before the keys",
         {not_a_point()},
         1,
         validation("threshold", "threshold must be >= 2, got 1", ">= 2", "1")},
        {"empty",
         {},
         2,
         validation("attester_auth_keys", "attester_auth_keys must not be empty", ">= 1 attester",
                    "0")},
        {"repeated key, given unsorted",
         {b, a, b},
         2,
         validation("attester_auth_keys", "attester_auth_keys must be strictly sorted and unique",
                    "strictly sorted unique auth keys", "duplicate or unsorted")},
        {"not a key",
         {a, not_a_point()},
         2,
         "validation error (auth_key): invalid P-256 public key for party " + tag(not_a_point()) +
             ": signature error [party " + tag(not_a_point()) + "]"},
        {"fewer than the threshold",
         {a},
         2,
         validation("attester_auth_keys",
                    "attester set must contain at least threshold-many helpers", ">= 2", "1")},
    };
    // The trace adds the case name to a failure, which otherwise would show only the two error
    // texts.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(validate_attester_auth_keys(c.keys, c.threshold)), c.error);
    }
    // Which of a and b has the smaller key is not assumed here. The pair is sorted first and then
    // handed over in reverse, so the input is surely unsorted. The validator accepts it and
    // returns it sorted, which means that of the two faults its "duplicate or unsorted" text
    // names, only a repeat is refused.
    std::vector<AuthKey> sorted{a, b};
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(must(validate_attester_auth_keys({sorted[1], sorted[0]}, 2)), sorted);
}

// With threshold 2, an ordinary certificate needs two attestations or more, while a substitution
// certificate needs exactly one live attestation (2 - 1), and the substituted slot is then counted
// as the second attester.
TEST(ReconfigureOutput, CertificateAttestationsByKind) {
    // Any post-founding state of the group serves as the child.
    const auto child = reconfigure::group_state(
        group(), reconfigure::options([](auto& o) {
            o.construction = cs::PackageConstructionId::SplitPartialSecp256k1V1;
        }));
    // Signs the child with the keys of the members listed. The vector holds pointers to keys the
    // group owns, so nothing here has to outlive the call.
    const auto reconfigure = [&](std::vector<std::size_t> who) {
        std::vector<const crypto::p256::PrivateKey*> keys;
        for (auto i : who) keys.push_back(&key_of(i));
        return attested(child, keys);
    };
    // The slot of member 2 handed to a stranger.
    const auto artifact = must(pelu_types::substitution::SubstitutionArtifact::create(
        auth_of(2), strangers()[0].auth_key, crypto::ByteArray<64>{}));
    // One ceremony hash for both certificates that the next lambda builds. A different one in the
    // second would leave the signatures over a message that is not the certificate's own.
    const crypto::ByteArray<32> ceremony = crypto::sha256("substitution ceremony");
    // The certificate is created twice from the same child, ceremony and artifact: first without
    // attestations, only to obtain the message to sign, then again with the signatures over that
    // message.
    const auto substitution = [&](std::vector<std::size_t> who) {
        const auto message =
            must(must(cs::SuccessorCertificate::create_substitution(child, ceremony, artifact, {}))
                     .attestation_signing_message());
        std::vector<cs::ThresholdAttestation> attestations;
        for (auto i : who)
            attestations.push_back(
                {auth_of(i), pelu_types::p256_ecdsa::sign_low_s_der(key_of(i), message)});
        return must(cs::SuccessorCertificate::create_substitution(child, ceremony, artifact,
                                                                  std::move(attestations)));
    };

    // More than the threshold is accepted, in certificate order; the
    // attesters' membership is the edge check's business, not this one's.
    EXPECT_EQ(must(validate_certificate_attestations(reconfigure({0, 1, 2}), 2)),
              (std::vector{auth_of(0), auth_of(1), auth_of(2)}));
    // One valid attestation against a threshold of 2. The refusal reports the count, not the
    // attester.
    EXPECT_EQ(error_of(validate_certificate_attestations(reconfigure({1}), 2)),
              validation("successor_certificate",
                         "successor_certificate must carry at least threshold-many attestations",
                         ">= 2", "1"));
    // Two live attesters would satisfy an ordinary certificate, but here they are one too many:
    // the count has to be equal to threshold - 1, not at least that.
    EXPECT_EQ(error_of(validate_certificate_attestations(substitution({0, 1}), 2)),
              validation("successor_certificate",
                         "a substitution certificate must carry exactly threshold - 1 live "
                         "attestations",
                         "== 1", "2"));
    // The count is right, one live attestation, so the refusal can only come from who made it:
    // member 2 is the very slot that the artifact hands over.
    EXPECT_EQ(error_of(validate_certificate_attestations(substitution({2}), 2)),
              validation("successor_certificate", "the substituted slot cannot also attest live",
                         "no live attestation from the substituted slot", "attestation present",
                         hex_prefix(auth_of(2))));
    // The slot joins the live attester, in key order.
    EXPECT_EQ(must(validate_certificate_attestations(substitution({1}), 2)),
              (std::vector{auth_of(1), auth_of(2)}));
}

// A share construction of the flat 2-of-3 group by helpers 0 and 1, whose
// child commits packages under `entries` (their metadata only: nothing here
// opens a capsule).
struct Bundle {
    // Helpers 0 and 1 are the contributors, in the order given. Tests that need an attester set
    // sort a copy, since this order need not be key order.
    share::Construction c = share::make_construction(signing::flat_2_of_3(), {0, 1}, {0, 0, 0});
    // A fixed id that is not computed from any child. The bundle check is told which id to expect,
    // so it suffices that the packages name the same one.
    cs::StateId to = cs::StateId(crypto::sha256("child"));
};

// Makes one fragment for each helper, in the order given, with constant filler bytes. Two calls
// with equal arguments therefore give packages with equal hashes, and a different auxiliary bundle
// is enough to make the hashes differ.
cs::ForwardSharePackage package_for(const cs::LogicalIdentityId& target,
                                    const crypto::ByteArray<32>& fingerprint,
                                    const std::vector<AuthKey>& helpers, const cs::StateId& to,
                                    crypto::Bytes bundle = {}) {
    std::vector<cs::ForwardShareFragment> fragments;
    for (const auto& helper : helpers)
        fragments.push_back(must(cs::ForwardShareFragment::new_with_recovery_hint(
            helper, crypto::Bytes(40, 1), {}, crypto::Bytes(65, 2))));
    return must(cs::ForwardSharePackage::create(target, fingerprint, share::parent_state_id(), to,
                                                std::move(fragments), std::move(bundle)));
}

// The entries of the child are the manifest. A bundle must match it one to one by identity and by
// package hash, and it comes back in manifest order.
TEST(ReconfigureOutput, PackageBundleIsExactlyTheChildsManifest) {
    const Bundle b;
    const auto& c = b.c;
    // Packages for the first so many children. Each call builds them anew with the same contents,
    // so packages(3) here and later both match the hashes that the entries commit.
    const auto packages = [&](std::size_t members) {
        std::vector<cs::ForwardSharePackage> out;
        for (std::size_t i = 0; i < members; ++i)
            out.push_back(package_for(c.children[i].logical_identity_id(),
                                      c.children[i].recovery_key_fingerprint(), c.contributors,
                                      b.to));
        return out;
    };
    std::vector<cs::ChildSharePackageEntry> entries;
    for (const auto& p : packages(3))
        entries.push_back(must(cs::ChildSharePackageEntry::create(
            p.target_identity_id(), p.target_recovery_key_fingerprint(), c.contributors,
            must(p.package_hash()))));
    // The entries must exist before the child does, as the child commits them and with them the
    // hashes of the packages.
    const auto child = c.child_state(entries);
    std::vector<AuthKey> attesters = c.contributors;
    std::sort(attesters.begin(), attesters.end());

    // In manifest order, whatever order they came in.
    auto reversed = packages(3);
    std::reverse(reversed.begin(), reversed.end());
    const auto ordered = must(validate_package_bundle(child, b.to, attesters, reversed));
    // Positions are compared with the manifest and not with c.children, whose order may be another
    // one.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(ordered[i].target_identity_id(),
                  child.package_entries()[i].logical_identity_id());

    const auto stranger = cs::LogicalIdentityId::derive(strangers()[0].auth_key);
    // Members 0 and 1 plus a stranger make three packages, the number the manifest asks for. The
    // count cannot refuse this bundle, so the lookup by identity has to notice that member 2 has
    // none.
    auto unknown = packages(2);
    unknown.push_back(
        package_for(stranger, c.children[2].recovery_key_fingerprint(), c.contributors, b.to));
    // The entry is looked up by identity because the manifest has its own order. It is found for
    // certain, as the child was built with an entry for each of the three members, so the iterator
    // may be dereferenced below.
    const auto member2_entry = std::find_if(
        child.package_entries().begin(), child.package_entries().end(), [&](const auto& e) {
            return e.logical_identity_id() == c.children[2].logical_identity_id();
        });
    // Four packages for three entries break the count as well. The expected error is about the
    // repeat, so uniqueness is checked before the number.
    auto twice = packages(3);
    twice.push_back(twice[0]);
    auto short_one = packages(2);
    // Member 2's package with other contents than its entry committed.
    auto altered = packages(2);
    // Target, fingerprint, helpers and destination are those of the committed package; the single
    // bundle byte alone changes the hash.
    altered.push_back(package_for(c.children[2].logical_identity_id(),
                                  c.children[2].recovery_key_fingerprint(), c.contributors, b.to,
                                  crypto::Bytes{1}));

    // The child is held by pointer because the cases use two different ones. Both are locals
    // declared before the table and outlive it.
    struct Case {
        std::string name;
        const cs::ChildPublicState* child;
        std::vector<cs::ForwardSharePackage> packages;
        std::string error;
    };
    const auto split_child = reconfigure::group_state(
        group(), reconfigure::options([](auto& o) {
            o.construction = cs::PackageConstructionId::SplitPartialSecp256k1V1;
        }));
    const std::vector<Case> cases = {
        {"a package for an unknown identity at the right count", &child, unknown,
         validation("forward_share_packages", "missing package for committed child identity",
                    "present", "missing", member2_entry->logical_identity_id().debug_string())},
        {"one package twice", &child, twice,
         validation("forward_share_packages", "packages must be unique by canonical package key",
                    "unique package keys", "duplicate package key")},
        {"one package short", &child, short_one,
         validation("forward_share_packages",
                    "packages must cover exactly the child package manifest", "3", "2")},
        {"a package its entry did not commit", &child, altered,
         validation("forward_share_packages", "package hash does not match committed manifest hash",
                    hex_prefix(member2_entry->package_hash()),
                    hex_prefix(must(altered.back().package_hash())),
                    member2_entry->logical_identity_id().debug_string())},
        {"a split-partial child with one package", &split_child, packages(1),
         validation("forward_share_packages",
                    "split-partial child states carry no forward-share packages", "0", "1")},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(error_of(validate_package_bundle(*k.child, b.to, attesters, k.packages)),
                  k.error);
    }
    // For a split-partial child the empty bundle is the valid one, and the result is empty too.
    EXPECT_TRUE(must(validate_package_bundle(split_child, b.to, attesters, {})).empty());
}

// The artifacts take their attester set from the package entries, so there must be at least one
// entry, and the entries must agree on the set.
TEST(ReconfigureOutput, PreparedArtifactsNeedOneAttesterSetInEveryEntry) {
    // A package-free state commits no entries.
    EXPECT_EQ(
        error_of(PreparedReconfigureGroupArtifacts::from_verified_parts(
            std::nullopt, reconfigure::group_state(group()), {})),
        validation("package_entries", "child_public_state must carry at least one package entry",
                   ">= 1 package entry", "0"));

    const Bundle b;
    const auto& c = b.c;
    // The entry that sorts last commits another set than the first.
    const auto odd =
        std::max_element(c.children.begin(), c.children.end(), [](const auto& x, const auto& y) {
            return x.logical_identity_id() < y.logical_identity_id();
        })->logical_identity_id();
    std::vector<cs::ChildSharePackageEntry> entries;
    for (const auto& p : c.children) {
        // The differing entry also lists two helpers, contributor 0 and a stranger. Its size
        // matches the others, so only a comparison of the keys themselves can tell it apart.
        auto helpers = c.contributors;
        if (p.logical_identity_id() == odd) helpers = {c.contributors[0], strangers()[0].auth_key};
        entries.push_back(must(cs::ChildSharePackageEntry::create(
            p.logical_identity_id(), p.recovery_key_fingerprint(), helpers, {})));
    }
    const auto child = c.child_state(entries);
    // No local share and no packages are passed: the disagreement between the entries is refused
    // without either.
    const auto r = PreparedReconfigureGroupArtifacts::from_verified_parts(std::nullopt, child, {});
    EXPECT_EQ(reconfigure::fields_of(r).message,
              "all child package entries must commit the same exact attester set");
    // The party named is the identity of the entry that departs from the set, not that of the
    // first entry.
    EXPECT_EQ(reconfigure::fields_of(r).party, odd.debug_string());
}

// The output compares child, certificate and packages with one another and never sees the parent.
// Whether the attesters belong to the parent is decided only when the output is turned into a
// pending certified state, so that step must not be skipped.
TEST(ReconfigureOutput, StrangersAttestingTheirOwnChildAreRefusedOnlyAgainstTheParent) {
    const Bundle b;
    const auto& c = b.c;
    const auto& g = *c.parent;
    std::vector<AuthKey> forgers{strangers()[0].auth_key, strangers()[1].auth_key};

    // The strangers make the whole edge their own: they are the helpers of
    // every package and the contributors of every entry, and they attest it.
    const auto packages_to = [&](const cs::StateId& to) {
        std::vector<cs::ForwardSharePackage> out;
        for (const auto& p : c.children)
            out.push_back(package_for(
                p.logical_identity_id(), p.recovery_key_fingerprint(), forgers, to,
                must(ve_capsule_clean::build_ve_capsule_auxiliary_bundle(c.contexts[0], p))));
        return out;
    };
    std::vector<cs::ChildSharePackageEntry> entries;
    // The entries need package hashes, the child id needs the entries, and the packages name the
    // child id. The circle is broken by hashing packages addressed to an empty id: those addressed
    // to the real id are accepted below against the same entries, so the hash does not depend on
    // the destination.
    for (const auto& p : packages_to(cs::StateId{}))
        entries.push_back(must(cs::ChildSharePackageEntry::create(
            p.target_identity_id(), p.target_recovery_key_fingerprint(), forgers,
            must(p.package_hash()))));
    const auto child = c.child_state(entries);
    const auto child_id = must(child.state_id());
    // Two signatures meet the threshold of 2, so the number of attestations gives no reason for a
    // refusal later.
    const auto certificate = attested(child, {&strangers()[0].key, &strangers()[1].key});
    // Builds a new pending share on each call, because each attempt to create an output is handed
    // one of its own.
    const auto pending = [&] {
        return must(
            build_local_child_pending_key_share(c.contexts[0], child.participants(), std::nullopt));
    };

    // Together they are consistent, which is all the output can check.
    auto output =
        must(ReconfigureGroupOutput::create(pending(), child, certificate, packages_to(child_id)));
    EXPECT_EQ(output.forward_share_packages().size(), 3u);
    EXPECT_EQ(
        error_of(ReconfigureGroupOutput::create(pending(), c.child_state(), certificate,
                                                packages_to(child_id))),
        validation("child_public_state", "child_public_state must match successor_certificate",
                   child_id.debug_string(), must(c.child_state().state_id()).debug_string()));

    // The parent's members never attested it.
    std::vector<std::pair<AuthKey, std::uint8_t>> ranks;
    // Every member gets rank 0, as the parent is the flat group.
    for (const auto& m : g.members) ranks.emplace_back(m.auth_key, 0);
    const auto parent =
        must(CertifiedParentState::create(share::parent_state_id(), g.threshold, g.keys({0, 1, 2}),
                                          g.shares[0].group_public_key, ranks));
    // The output is consumed here. The attestations come in key order and the strangers were
    // sorted, so the first one refused is forgers[0].
    EXPECT_EQ(error_of(std::move(output).into_pending_certified_state(parent)),
              "security violation (authentication): invalid reconfiguration certificate "
              "attestation [sender " +
                  hex_prefix(forgers[0]) + "]");
}

}  // namespace
}  // namespace pelu_sessions::test::prep
