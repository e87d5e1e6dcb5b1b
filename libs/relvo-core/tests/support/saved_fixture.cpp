/*
 * Makes sample chains, memberships and enrolments for tests. chain_of builds states with their ids
 * and certificates, and history_over and member_of cut these to a floor and a length. The
 * enrolment samples share one setup: full_enrolment starts from fresh_enrolment and fills in what
 * that leaves empty.
 */
#include "saved_fixture.hpp"

namespace relvo_core::test {

Chain chain_of(std::size_t n) {
    Chain c;
    // Heads in the shape a certificate takes.
    c.states = linked_states(n, head_args());
    for (const auto& s : c.states) c.ids.push_back(id_of(s));
    // The first state gets no certificate, so certs[k - 1] belongs to states[k], and n states give
    // n - 1 certificates.
    for (std::size_t k = 1; k < n; ++k) c.certs.push_back(certificate_of(c.states[k]));
    return c;
}

const Chain& chain() {
    static const Chain c = chain_of(12);
    return c;
}

history::History history_over(const Chain& c, std::size_t floor, std::size_t length) {
    // With floor 1 and length 4 this takes certs[1] and certs[2], which belong to states 2 and 3.
    // The length must be greater than the floor, or the range would run backwards.
    return must(
        history::History::create(c.ids[floor], std::nullopt,
                                 {c.certs.begin() + static_cast<std::ptrdiff_t>(floor),
                                  c.certs.begin() + static_cast<std::ptrdiff_t>(length - 1)}));
}

Membership member_of(const Chain& c, std::size_t length, std::size_t floor, std::size_t active) {
    // The states are cut to the length but the certificates are passed whole. The floor is given
    // twice because it also serves as the live room.
    return membership_of({c.states.begin(), c.states.begin() + static_cast<std::ptrdiff_t>(length)},
                         c.certs, floor, floor, active);
}

Membership plain_member() {
    return member_of(chain(), 4, 1, 3);
}

crypto::ByteArray<33> key33(std::uint8_t v) {
    crypto::ByteArray<33> k{};
    k.fill(v);
    // Replaces the first fill byte with a compressed-point prefix, so v shows only in the other 32
    // bytes.
    k[0] = 0x02;
    return k;
}

pelu_admission::reconfigure_setup::ReconfigureSetup sample_setup(std::size_t roster_size) {
    pelu_admission::reconfigure_setup::ReconfigureSetup s;
    s.parent_state_id = fill32(0x51);
    s.parent_threshold = 2;
    s.child_threshold = 2;
    s.participant_count = 4;
    s.parent_roster = {key33(1), key33(2), key33(3)};
    s.contributors = {key33(1), key33(2)};
    s.enrollee_auth_key = key33(9);
    s.child_roster = crypto::Bytes(roster_size, 0x83);
    s.agreement_keys = {{key33(1), key33(1)}, {key33(2), key33(2)}, {key33(9), key33(9)}};
    return s;
}

pelu_admission::enrollee::EnrolleeAdmission sample_admission(
    const pelu_admission::reconfigure_setup::ReconfigureSetup& setup) {
    // The admission is made from the setup without its binding, which lets full_enrolment add the
    // binding signature to its setup and keep the admission from fresh_enrolment.
    return must(pelu_admission::enrollee::EnrolleeAdmission::for_setup(
        key33(0x21), key33(0x22), setup.without_binding(), fill32(0x61), 7, fill32(0x71)));
}

saved::Enrolment fresh_enrolment() {
    return saved::Enrolment{
        .admission = sample_admission(sample_setup()),
        .hello_key = key33(0x31),
        .kind = names::DeviceKind::AgentHost,
        .recovery_descriptor = crypto::Bytes(100, 0x44),
        .binding = std::nullopt,
        .setup = std::nullopt,
        .challenge = std::nullopt,
    };
}

crypto::Bytes sample_binding() {
    return crypto::Bytes(71, 0x30);
}

saved::Enrolment full_enrolment() {
    auto e = fresh_enrolment();
    e.binding = sample_binding();
    auto setup = sample_setup();
    setup.enrollee_binding_signature = sample_binding();
    e.setup = std::move(setup);
    e.challenge = fill32(0x99);
    return e;
}

}  // namespace relvo_core::test
