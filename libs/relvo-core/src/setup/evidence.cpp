/*
 * Assembles the setup record for a membership change in which some parent members stay and one
 * device joins. build derives the record from the parent state and a Change; rebuild recovers that
 * Change from a finished successor certificate and passes it through build, so both routes apply
 * the same checks and ordering.
 */
#include "relvo_core/setup/evidence.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "pelu_admission/child_roster.hpp"
#include "relvo_core/history/history.hpp"

namespace relvo_core::setup {

namespace cs = pelu_types::types::certified_state;
namespace roster = pelu_admission::child_roster;

// Leaves enrollee_binding_signature unset; rebuild fills it in afterwards.
Result<ReconfigureSetup> build(const cs::ChildPublicState& parent, const Change& change) {
    std::vector<member::KeyBytes> parent_roster;
    for (const auto& p : parent.participants()) parent_roster.push_back(p.auth_key());
    // Sorting is needed for the binary search in in_parent, and the sorted list also becomes the
    // record's parent_roster. It is moved out only at the end, after the last use of in_parent.
    std::ranges::sort(parent_roster);
    const auto in_parent = [&](const member::KeyBytes& key) {
        return std::ranges::binary_search(parent_roster, key);
    };
    // The set collapses repeats, so a size difference reveals a duplicate: staying {A, A, B} has 3
    // entries but gives a set of 2.
    const std::set<member::KeyBytes> staying(change.staying.begin(), change.staying.end());
    if (staying.size() != change.staying.size() || !std::ranges::all_of(staying, in_parent) ||
        !std::ranges::all_of(change.contributors, in_parent))
        return fail(Error::state("a change names a device outside the parent, or twice"));

    // Sorted so that the record doesn't depend on the order in which the caller listed the
    // contributors.
    std::vector<member::KeyBytes> contributors = change.contributors;
    std::ranges::sort(contributors);
    auto parent_id = history::state_id(parent);
    if (!parent_id) return fail(std::move(parent_id.error()));

    const auto doesnt_hold = [] { return Error::state("the setup doesn't hold"); };
    std::vector<roster::ChildParticipantInput> inputs;
    // Staying members keep the participant input derived from the parent; members not in the set
    // are left out of the child roster.
    for (auto& input : roster::preserved_participants(parent))
        if (staying.contains(input.auth_key)) inputs.push_back(std::move(input));
    // The joiner's enrollment is tied to the parent's state id, which is why that id is computed
    // first.
    auto enrollment = roster::signing_share_enrollment(*parent_id, change.joining, kConstruction,
                                                       change.recovery);
    if (!enrollment) return fail(doesnt_hold());
    auto joining = roster::new_participant(*enrollment);
    if (!joining) return fail(doesnt_hold());
    inputs.push_back(std::move(*joining));
    auto child_roster = roster::child_participants_cbor(inputs);
    if (!child_roster) return fail(doesnt_hold());

    // The staying members plus the one joiner. 65,534 staying gives 65,535, which still fits the
    // 16-bit field; one more is refused before the cast below could wrap it to 0.
    const std::size_t count = staying.size() + 1;
    if (count > std::numeric_limits<std::uint16_t>::max())
        return fail(Error::state("too many members"));

    std::vector<pelu_admission::reconfigure_setup::AgreementKey> agreement;
    // Covers the whole parent roster, including members who leave, plus the joiner. With 3 parent
    // members of whom 2 stay, there are 4 pairs although participant_count is 3. Each device's
    // auth key doubles as its agreement key.
    for (const auto& key : parent_roster) agreement.push_back({key, key});
    agreement.push_back({change.joining, change.joining});
    std::ranges::sort(agreement, {}, &pelu_admission::reconfigure_setup::AgreementKey::auth_key);

    ReconfigureSetup setup;
    setup.parent_state_id = *parent_id;
    setup.parent_threshold = parent.threshold();
    // The change carries the parent's threshold over to the child.
    setup.child_threshold = parent.threshold();
    setup.participant_count = static_cast<std::uint16_t>(count);
    setup.parent_roster = std::move(parent_roster);
    setup.contributors = std::move(contributors);
    setup.enrollee_auth_key = change.joining;
    setup.child_roster = std::move(*child_roster);
    setup.agreement_keys = std::move(agreement);
    return setup;
}

Result<ReconfigureSetup> rebuild(const cs::ChildPublicState& parent,
                                 const cs::SuccessorCertificate& certificate,
                                 const member::KeyBytes& joining, crypto::ByteView recovery,
                                 crypto::ByteView binding) {
    // The contributors come from the certificate's authorization against this parent, so a
    // certificate that fails there never reaches build.
    auto contributors = history::authorization(certificate, parent);
    if (!contributors) return fail(std::move(contributors.error()));
    Change change;
    // Every child participant not marked New must have been in the parent; build rejects the
    // change if one wasn't.
    for (const auto& p : certificate.child_public_state().participants())
        if (p.membership_kind() != cs::MembershipKind::New) change.staying.push_back(p.auth_key());
    change.contributors = std::move(*contributors);
    change.joining = joining;
    change.recovery.assign(recovery.begin(), recovery.end());
    auto setup = build(parent, change);
    if (!setup) return setup;
    setup->enrollee_binding_signature = crypto::Bytes(binding.begin(), binding.end());
    return setup;
}

}  // namespace relvo_core::setup
