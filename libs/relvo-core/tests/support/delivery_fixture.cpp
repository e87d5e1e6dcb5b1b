/*
 * Reads packages, group records, a sibling certificate and a recorded admission from the test
 * data, and builds memberships over the fixture's chain of heads. In the package helpers a
 * negative head means the sibling.
 */
#include "delivery_fixture.hpp"

namespace relvo_core::test::fixture {

std::string folder_of(int head) {
    // So -1 gives "sibling" and 2 gives "head-2".
    return head < 0 ? std::string("sibling") : "head-" + std::to_string(head);
}

std::vector<crypto::Bytes> stored_packages(int head) {
    // The entry below refers into this parsed copy, so it needs a name that outlives the loop.
    const auto m = manifest();
    const auto& entry = head < 0 ? m.at("sibling") : m.at("heads").at(head);
    std::vector<crypto::Bytes> out;
    for (auto device : entry.at("packages").get<std::vector<std::size_t>>())
        out.push_back(file(folder_of(head) + "/package-" + std::to_string(device) + ".cbor"));
    return out;
}

std::vector<cs::ForwardSharePackage> packages(int head) {
    return must(delivery::stored_packages(stored_packages(head)));
}

crypto::Bytes group_record(std::size_t head) {
    return file("head-" + std::to_string(head) + "/group-record.bin");
}

head::GroupRecord read_group_record(std::size_t head) {
    // The record and the state come from the same head number, as the one is read against the
    // other.
    return must(head::GroupRecord::from_bytes_at(group_record(head), group().heads[head].state()));
}

cs::SuccessorCertificate sibling() {
    return must(history::read_cbor<cs::SuccessorCertificate>(
        file("sibling/certificate.cbor"), "a fixture certificate", history::kMaxCertificateSize));
}

Confirmation confirmation() {
    const auto a = manifest().at("admission");
    Confirmation c;
    c.device = a.at("device").get<std::size_t>();
    c.transcript = hex(a.at("transcript").get<std::string>());
    c.binding = hex(a.at("binding").get<std::string>());
    c.setup = hex(a.at("setup").get<std::string>());
    c.ceremony_id = crypto::testing::hex_array<32>(a.at("ceremony_id").get<std::string>());
    return c;
}

saved::Membership member_over(const std::vector<cs::SuccessorCertificate>& after) {
    std::vector<cs::ChildPublicState> states{group().heads[0].state()};
    for (const auto& c : after) states.push_back(c.child_public_state());
    // States start with head 0 and so number one more than the certificates, which makes the
    // certificate count the newest state's position.
    const std::size_t newest = after.size();
    return membership_of(std::move(states), after, 0, 0, newest);
}

saved::Membership member_at(std::size_t length) {
    std::vector<cs::SuccessorCertificate> after;
    // A length of 3 takes the certificates of heads 1 and 2, while a length of 1 takes none and
    // leaves head 0 alone.
    for (std::size_t h = 1; h < length; ++h) after.push_back(group().heads[h].certificate);
    return member_over(after);
}

}  // namespace relvo_core::test::fixture
