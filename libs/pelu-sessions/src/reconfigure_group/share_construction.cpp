/*
 * Carries out a contributor's part in giving each child participant a share of the existing
 * signing key. In round 1 the contributor splits its weighted share into deltas, keeps its own and
 * sends the rest; in round 2 it adds up the deltas meant for it and turns each sum, sigma, into a
 * fragment. The self deltas returned by build_round1_delta_messages must be kept and handed to
 * build_round2_fragment_entries. Assembly then groups the fragments of the contributors by child
 * identity, and derive_child_verifying_shares supplies the public side. Data about a child is
 * matched by logical identity, while helper data is matched by position in the contributor list.
 */
#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "pelu_dkg/identifier.hpp"
#include "pelu_sessions/protocol/birkhoff.hpp"
#include "pelu_sessions/protocol/frost.hpp"
#include "pelu_sessions/sessions/reconfigure_group/member_lists.hpp"
#include "pelu_sessions/sessions/reconfigure_group/share_construction.hpp"
#include "pelu_sessions/sessions/reconfigure_group/ve_capsule_clean.hpp"
#include "quorix_secp256k1_tr/keys/repairable.hpp"
#include "reconfigure_group/errors.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

namespace {

using crypto::secp256k1::Scalar;
using internal::invalid;
using internal::reconfigure_failed;
using pelu_types::error::CryptoError;
using pelu_types::error::Operation;
using pelu_types::types::keyshare::hex_prefix;
using quorix_core::identifier::Identifier;

// The helpers as (auth key, rank), their ranks as the share records them.
std::vector<RankedKey> ranked_helpers(std::span<const AuthKey> contributors,
                                      const pelu_types::types::keyshare::KeyShare& key_share) {
    std::vector<RankedKey> out;
    out.reserve(contributors.size());
    for (const auto& entry : ranked_roster(contributors, key_share))
        out.emplace_back(entry.auth_key, entry.rank.value);
    return out;
}

// Used for membership tests. Duplicate identities collapse here but still count in the roster size
// that batches are compared with, so a roster holding one identity twice cannot be satisfied: two
// entries are demanded, and the second is refused as a duplicate.
std::set<LogicalIdentityId> child_identities(std::span<const ChildParticipant> children) {
    std::set<LogicalIdentityId> out;
    for (const auto& child : children) out.insert(child.logical_identity_id());
    return out;
}

}  // namespace

// Returns the weight that this helper's share carries when the helpers' shares are combined into
// the child's share. If all ranks are 0, the child's included, these are the Lagrange weights:
// helpers at 1 and 2 with a child at 3 get -1 and 2, so shares 7 and 9 give -7 + 18 = 11, the
// value at 3 of the line through them.
Result<Scalar> own_target_row_coefficient(
    std::span<const pelu_math::birkhoff::BirkhoffParameter> helpers, std::size_t own_index,
    const ChildParticipant& child) {
    auto target =
        protocol::birkhoff::to_birkhoff_parameter_from_auth_key(child.auth_key(), child.rank());
    if (!target) return std::unexpected(std::move(target.error()));
    auto coefficients = pelu_math::birkhoff::compute_target_row_coefficients(helpers, *target);
    if (!coefficients)
        return reconfigure_failed("contributor set is not Birkhoff-authorized for redistribution");
    // own_index comes from the caller, so it is checked against the row before it is used as a
    // subscript.
    if (own_index >= coefficients->size())
        return reconfigure_failed("target-row coefficient missing for own helper index");
    return (*coefficients)[own_index];
}

// For each child, this contributor's weighted share is split into one random delta per
// contributor. With contributors A, B and C, children X and Y, and A running this, A keeps two
// self deltas and sends two messages, one to B and one to C, each holding an entry for X and an
// entry for Y.
Result<Round1DeltaMessages> build_round1_delta_messages(
    const AuthKey& own_auth_key, const ReconfigureGroupPreparationContext& context,
    crypto::RandomSource& rng) {
    const auto& contributors = context.contributor_auth_keys;
    auto helper_ids = frost_identifiers(contributors);
    if (!helper_ids) return std::unexpected(std::move(helper_ids.error()));
    auto params = protocol::birkhoff::to_birkhoff_parameters_from_auth_keys(
        ranked_helpers(contributors, context.key_share));
    if (!params) return std::unexpected(std::move(params.error()));
    auto own_id = pelu_dkg::auth_key_to_identifier(own_auth_key);
    if (!own_id) return std::unexpected(std::move(own_id.error()));
    const auto own_position = std::find(contributors.begin(), contributors.end(), own_auth_key);
    if (own_position == contributors.end())
        return reconfigure_failed("own auth key missing from the contributor set");
    // This position in the contributor list also selects the coefficient, so the Birkhoff
    // parameters built from ranked_helpers have to be in contributor order. Otherwise the share
    // would be multiplied by another helper's weight.
    const auto own_index = static_cast<std::size_t>(own_position - contributors.begin());

    // The own signing share; the decoded packages wipe it when they go.
    auto frost = protocol::frost::validate_frost_payload(context.key_share);
    if (!frost) return std::unexpected(std::move(frost.error()));
    const Scalar& own_share = frost->key_package.signing_share();

    // Every delta made lives in `self_deltas` or in a batch, both of which
    // wipe themselves on every path out of here.
    Round1DeltaMessages out;
    // Keyed by recipient. Each pass of the loop below adds one child's entry to the batch of every
    // other contributor.
    std::map<AuthKey, ReconfigurePreparationDeltaBatch> batches;
    for (const auto& child : context.child_participants) {
        auto coefficient = own_target_row_coefficient(*params, own_index, child);
        if (!coefficient) return std::unexpected(std::move(coefficient.error()));
        // Fresh randomness is drawn for each child. The deltas add up to the coefficient times the
        // share, so the weighted share can be recovered from the full set but not from a part of
        // it.
        auto deltas = protocol::frost::rts_part1_with_coefficient(
            *helper_ids, *own_id, own_share, *coefficient, Operation::ReconfigureGroup, rng);
        if (!deltas) return std::unexpected(std::move(deltas.error()));
        // extract() takes the own delta out of the map, so the loop below sees the other
        // contributors' deltas and no batch is made for this contributor.
        auto own_delta = deltas->extract(*own_id);
        if (own_delta.empty())
            return reconfigure_failed("missing self delta for target package construction");
        out.self_deltas.insert_or_assign(child.logical_identity_id(),
                                         std::move(own_delta.mapped()));
        // Identifiers are turned back into auth keys by position: the identifier at index i of
        // helper_ids belongs to the contributor at index i. A reordering of either list alone
        // would send deltas to the wrong helper.
        for (const auto& [id, delta] : *deltas) {
            const auto at = std::find(helper_ids->begin(), helper_ids->end(), id);
            if (at == helper_ids->end())
                return reconfigure_failed(
                    "RTS delta recipient could not be mapped back to an auth key");
            const auto& recipient =
                contributors[static_cast<std::size_t>(at - helper_ids->begin())];
            const auto bytes = protocol::frost::serialize_delta(delta);
            batches[recipient].entries.push_back(
                {child.logical_identity_id(), crypto::SecretBytes(bytes.view())});
        }
    }

    const std::size_t child_count = context.child_participants.size();
    // Messages follow the contributor list, not the key order of the map. If there are no
    // children, no batch exists and the first other contributor triggers the error below; a lone
    // contributor gets an empty message list.
    for (const auto& contributor : contributors) {
        if (contributor == own_auth_key) continue;
        const auto batch = batches.find(contributor);
        if (batch == batches.end()) {
            return invalid("child_participants",
                           "each other contributor must receive one delta entry per child identity",
                           hex_prefix(contributor), std::to_string(child_count), "0");
        }
        auto& entries = batch->second.entries;
        // Sorting by identity makes the order of the encoded entries independent of the order in
        // which the context lists the children.
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            return a.logical_identity_id < b.logical_identity_id;
        });
        if (entries.size() != child_count) {
            return invalid("child_participants", "delta batch coverage mismatch",
                           hex_prefix(contributor), std::to_string(child_count),
                           std::to_string(entries.size()));
        }
        auto data = pelu_types::cbor::cbor_to_vec(batch->second);
        if (!data) return std::unexpected(std::move(data.error()));
        out.messages.push_back(
            ProtocolMessage{1, own_auth_key, contributor, std::move(*data), std::nullopt});
    }
    return out;
}

// Accepts the round when there is exactly one batch from each other contributor and each batch
// covers the child roster exactly. The result keeps the order of the messages.
Result<std::vector<ReceivedDeltaBatch>> read_round1_delta_batches(
    const AuthKey& own_auth_key, const ReconfigureGroupPreparationContext& context,
    std::span<const ProtocolMessage> messages) {
    std::set<AuthKey> expected;
    for (const auto& contributor : context.contributor_auth_keys)
        if (contributor != own_auth_key) expected.insert(contributor);
    std::set<AuthKey> senders;
    for (const auto& message : messages) senders.insert(message.sender);
    // Missing and unexpected senders are both caught here, before any payload is decoded. A set
    // hides repeats: if A expects B and C, messages from B, C and C pass this comparison, and the
    // second one from C is refused by the `seen` check in the loop.
    if (senders != expected) {
        return std::unexpected(
            CryptoError(CryptoError::Security{pelu_types::error::SecurityViolation::Authentication,
                                              "delta sender set mismatch", std::nullopt, 1}));
    }

    const auto children = child_identities(context.child_participants);
    const std::size_t child_count = context.child_participants.size();
    std::vector<ReceivedDeltaBatch> out;
    out.reserve(messages.size());
    std::set<AuthKey> seen;
    for (const auto& message : messages) {
        if (message.recipient != own_auth_key)
            return reconfigure_failed(
                "delta round must route messages only to the intended helper");
        if (!seen.insert(message.sender).second)
            return reconfigure_failed("duplicate delta batch sender for round");
        auto batch = read_preparation_delta_batch(message.data);
        if (!batch) return std::unexpected(std::move(batch.error()));
        const std::string party = hex_prefix(message.sender);
        // The size check works together with the two checks in the loop below. For children X and
        // Y, a batch with X alone fails on size, X and Z fails on the unknown identity, and X
        // twice fails as a duplicate, so a batch that passes has one delta for each child.
        if (batch->entries.size() != child_count) {
            return invalid("child_participants",
                           "delta batch must contain exactly one entry per child identity", party,
                           std::to_string(child_count), std::to_string(batch->entries.size()));
        }
        ReceivedDeltaBatch received{message.sender, {}};
        for (auto& entry : batch->entries) {
            if (!children.contains(entry.logical_identity_id)) {
                return invalid("child_participants",
                               "delta batch contains an unknown child identity", party,
                               std::nullopt, entry.logical_identity_id.debug_string());
            }
            if (!received.deltas.try_emplace(entry.logical_identity_id, std::move(entry.delta))
                     .second) {
                return invalid("child_participants", "delta batch duplicated a child identity",
                               party, "unique child identity entries", "duplicate child identity");
            }
        }
        out.push_back(std::move(received));
    }
    return out;
}

// Computes sigma, this contributor's part of the child's share: its own delta plus one delta from
// each batch. Own delta 4 with received deltas 7 and 2 gives 13, reduced modulo the group order.
// The sigmas of all contributors together add up to the child's share, so one alone does not
// reveal it.
Result<Scalar> round2_child_sigma(const SelfDeltaMap& self_deltas,
                                  std::span<const ReceivedDeltaBatch> batches,
                                  const ChildParticipant& child) {
    const auto& id = child.logical_identity_id();
    const auto own = self_deltas.find(id);
    if (own == self_deltas.end()) return reconfigure_failed("missing own delta for child identity");
    // Coverage is settled before any scalar is collected, so the at(id) lookup below cannot throw.
    for (const auto& batch : batches)
        if (!batch.deltas.contains(id))
            return reconfigure_failed("delta batch did not cover every child identity");

    // The scalars wipe themselves when `deltas` goes, whatever happens.
    std::vector<Scalar> deltas;
    // Room for the own delta and one per batch is set aside at once, so the vector does not
    // reallocate and move secret scalars to new storage while it is filled.
    deltas.reserve(batches.size() + 1);
    deltas.push_back(own->second);
    for (const auto& batch : batches) {
        auto delta = protocol::frost::deserialize_delta(batch.deltas.at(id).view());
        if (!delta) {
            const std::string sender = hex_prefix(batch.sender);
            return invalid("delta", "invalid delta from " + sender, sender, "valid FROST RTS delta",
                           "invalid delta");
        }
        deltas.push_back(std::move(*delta));
    }
    return quorix_secp256k1_tr::keys::repairable::repair_share_part2(deltas);
}

// Picks the fragment builder by the context's package construction. Of the constructions listed,
// VeCapsuleSecp256k1V1 alone produces an entry; the other two have no round-2 fragments and return
// an error.
Result<ReconfigurePreparationFragmentEntry> build_round2_fragment_entry(
    const AuthKey& own_auth_key, const ReconfigureGroupPreparationContext& context,
    const ChildParticipant& child, const Scalar& sigma, crypto::RandomSource& rng) {
    using pelu_types::types::certified_state::PackageConstructionId;
    switch (context.package_construction) {
        case PackageConstructionId::VeCapsuleSecp256k1V1:
            return ve_capsule_clean::build_ve_capsule_fragment_entry(own_auth_key, context, child,
                                                                     sigma, rng);
        case PackageConstructionId::NoneAllLiveV1:
            return invalid("package_construction_id",
                           "none-all-live-v1 has no reconfiguration fragment builder", std::nullopt,
                           "a post-founding package construction", "none-all-live-v1");
        case PackageConstructionId::SplitPartialSecp256k1V1:
            return invalid("package_construction_id",
                           "split-partial reconfigures never build round-2 fragments; the recovery "
                           "target's share is assembled from locally held partials",
                           hex_prefix(child.auth_key()), "split-partial assembly phase",
                           "split-partial-secp256k1-v1");
    }
    // Reached when the value matches none of the cases above. The switch has no default, which
    // lets a compiler warn when a new construction is added without a case here.
    return reconfigure_failed("unknown package construction");
}

// Works on batches that are already decoded and checked, and returns entries in the order of the
// context's child list. The first child that fails ends the call, and the entries built so far are
// dropped.
Result<std::vector<ReconfigurePreparationFragmentEntry>> round2_fragment_entries(
    const AuthKey& own_auth_key, const ReconfigureGroupPreparationContext& context,
    const SelfDeltaMap& self_deltas, std::span<const ReceivedDeltaBatch> batches,
    crypto::RandomSource& rng) {
    std::vector<ReconfigurePreparationFragmentEntry> out;
    out.reserve(context.child_participants.size());
    for (const auto& child : context.child_participants) {
        // Sigma wipes itself when it goes.
        auto sigma = round2_child_sigma(self_deltas, batches, child);
        if (!sigma) return std::unexpected(std::move(sigma.error()));
        auto entry = build_round2_fragment_entry(own_auth_key, context, child, *sigma, rng);
        if (!entry) return std::unexpected(std::move(entry.error()));
        out.push_back(std::move(*entry));
    }
    return out;
}

// The round-2 entry point for raw messages: it decodes and checks the batches, builds one entry
// per child, then sorts the entries by identity so their order does not depend on the roster's.
Result<std::vector<ReconfigurePreparationFragmentEntry>> build_round2_fragment_entries(
    const AuthKey& own_auth_key, const ReconfigureGroupPreparationContext& context,
    const SelfDeltaMap& self_deltas, std::span<const ProtocolMessage> messages,
    crypto::RandomSource& rng) {
    auto batches = read_round1_delta_batches(own_auth_key, context, messages);
    if (!batches) return std::unexpected(std::move(batches.error()));
    auto entries = round2_fragment_entries(own_auth_key, context, self_deltas, *batches, rng);
    if (!entries) return std::unexpected(std::move(entries.error()));
    std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) {
        return a.logical_identity_id < b.logical_identity_id;
    });
    return entries;
}

// Own entries are passed separately because they do not arrive as messages. With three
// contributors and two children, two own entries and two batches of two entries give six
// fragments, three per child. A list starts with the own fragment and continues in message order,
// so contributors can hold the same fragments in different orders.
Result<AssembledFragments> assemble_forward_share_packages(
    const AuthKey& own_auth_key, const ReconfigureGroupPreparationContext& context,
    std::span<const ReconfigurePreparationFragmentEntry> own_entries,
    std::span<const ProtocolMessage> messages) {
    AssembledFragments out;
    auto add = [&](const AuthKey& helper,
                   const ReconfigurePreparationFragmentEntry& entry) -> Result<void> {
        auto fragment = ForwardShareFragment::new_with_recovery_hint(
            helper, entry.ciphertext, entry.proof_bundle, entry.recovery_hint);
        if (!fragment) return std::unexpected(std::move(fragment.error()));
        // Indexing creates the list at the first fragment for an identity. The roster is not
        // consulted here, which is why coverage is checked once everything has been added.
        out[entry.logical_identity_id].push_back(std::move(*fragment));
        return {};
    };
    for (const auto& entry : own_entries)
        if (auto ok = add(own_auth_key, entry); !ok) return std::unexpected(std::move(ok.error()));

    const std::size_t child_count = context.child_participants.size();
    for (const auto& message : messages) {
        auto batch = read_preparation_fragment_batch(message.data);
        if (!batch) return std::unexpected(std::move(batch.error()));
        if (batch->entries.size() != child_count)
            return reconfigure_failed("fragment batch coverage mismatch for child roster");
        // A repeated identity would give one helper two fragments for the same child. The whole
        // batch is scanned for repeats before any of its entries is added.
        std::set<LogicalIdentityId> ids;
        for (const auto& entry : batch->entries)
            if (!ids.insert(entry.logical_identity_id).second)
                return reconfigure_failed("fragment batch duplicated a child identity");
        for (const auto& entry : batch->entries)
            if (auto ok = add(message.sender, entry); !ok)
                return std::unexpected(std::move(ok.error()));
    }

    // Each child needs as many fragments as there are contributors. If one of three contributors
    // sent nothing, the lists hold two fragments and the assembly fails.
    for (const auto& child : context.child_participants) {
        const auto list = out.find(child.logical_identity_id());
        if (list == out.end())
            return reconfigure_failed("assembled package map missing child identity");
        if (list->second.size() != context.contributor_auth_keys.size())
            return reconfigure_failed(
                "assembled package fragment count does not match contributor set");
    }
    return out;
}

// Returns verifying shares keyed by the identifier derived from each child's auth key. With
// contributors A and B and children B and D, the share of B is taken from the refreshed package,
// while that of D is interpolated from the helpers' public shares at D's key and rank.
Result<quorix_core::keys::PublicKeyPackage::VerifyingShares> derive_child_verifying_shares(
    std::span<const AuthKey> contributors,
    const quorix_core::keys::PublicKeyPackage& refreshed_public_key_package,
    const pelu_types::types::keyshare::KeyShare& key_share,
    std::span<const ChildParticipant> child_participants) {
    const auto helpers = ranked_helpers(contributors, key_share);
    const auto& refreshed = refreshed_public_key_package.verifying_shares();
    quorix_core::keys::PublicKeyPackage::VerifyingShares out;
    for (const auto& child : child_participants) {
        auto id = pelu_dkg::auth_key_to_identifier(child.auth_key());
        if (!id) return std::unexpected(std::move(id.error()));
        const bool contributes = std::find(contributors.begin(), contributors.end(),
                                           child.auth_key()) != contributors.end();
        if (contributes) {
            const auto share = refreshed.find(*id);
            // A contributing child without a refreshed share is an error; there is no fallback to
            // interpolation, since the package is expected to list that contributor.
            if (share == refreshed.end()) {
                return invalid("child_participants",
                               "contributing child participant is missing from refreshed public "
                               "key package",
                               hex_prefix(child.auth_key()), "verifying share present", "missing");
            }
            out.insert_or_assign(*id, share->second);
            continue;
        }
        auto share = protocol::frost::interpolate_verifying_share_birkhoff(
            refreshed_public_key_package, helpers, child.auth_key(), child.rank());
        if (!share) return std::unexpected(std::move(share.error()));
        out.insert_or_assign(*id, *share);
    }
    return out;
}

}  // namespace pelu_sessions::sessions::reconfigure_group
