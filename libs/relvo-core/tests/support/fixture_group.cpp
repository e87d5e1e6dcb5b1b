/*
 * Loads the main fixture group from the test data and keeps one shared copy for the whole test
 * program. The manifest lists devices and heads, and the certificates come from a folder per head.
 * Other helpers derive histories, state arguments and altered certificates from that copy without
 * changing it.
 */
#include "fixture_group.hpp"

namespace relvo_core::test::fixture {

// Parsed anew on each call, so a caller owns its copy and may keep references into it.
nlohmann::json manifest() {
    return nlohmann::json::parse(crypto::testing::read_testdata("relvo-core/group.json"));
}

crypto::Bytes file(const std::string& name) {
    const auto text = crypto::testing::read_testdata("relvo-core/" + name);
    return crypto::Bytes(text.begin(), text.end());
}

crypto::Bytes Group::stored(std::size_t head, std::size_t device) const {
    return file("head-" + std::to_string(head) + "/stored-" + std::to_string(device) + ".bin");
}

std::vector<cs::ChildPublicState> Group::states() const {
    std::vector<cs::ChildPublicState> out;
    for (const auto& h : heads) out.push_back(h.state());
    return out;
}

// Loaded on the first call, and later calls return the same object, so references into it stay
// good. Nothing in the initialiser may call group(), as that would enter it again before it is
// done.
const Group& group() {
    static const Group g = [] {
        Group out;
        // The qualifier is needed, because the new variable already hides the function's name on
        // its own right-hand side.
        const auto manifest = fixture::manifest();
        out.threshold = manifest.at("threshold").get<std::uint16_t>();
        for (const auto& d : manifest.at("devices")) {
            out.devices.push_back({must(member::MemberSecret::from_bytes(
                                       hex(d.at("member_secret").get<std::string>()))),
                                   crypto::SecretArray<32>(crypto::testing::hex_array<32>(
                                       d.at("recovery_secret").get<std::string>())),
                                   hex(d.at("descriptor").get<std::string>())});
        }
        const auto& heads = manifest.at("heads");
        // The position in the manifest is also the folder number, so the entry at 2 must describe
        // head-2.
        for (std::size_t h = 0; h < heads.size(); ++h) {
            auto certificate = must(history::read_cbor<cs::SuccessorCertificate>(
                file("head-" + std::to_string(h) + "/certificate.cbor"), "a fixture certificate",
                history::kMaxCertificateSize));
            // Taken before the certificate is moved away in the next statement.
            const auto id = certificate.child_state_id().bytes();
            out.heads.push_back({std::move(certificate), id,
                                 heads[h].at("members").get<std::vector<std::size_t>>(),
                                 heads[h].at("contributors").get<std::vector<std::size_t>>()});
        }
        return out;
    }();
    return g;
}

member::KeyBytes device_key(std::size_t device) {
    return group().key(device);
}

const member::MemberSecret& device_secret(std::size_t device) {
    return group().secret(device);
}

history::History founding_history() {
    const auto& g = group();
    // Head 0 is the start, given by its id and state, and the next two certificates lead on to
    // head 2.
    return must(history::History::create(g.heads[0].id, g.heads[0].state(),
                                         {g.heads[1].certificate, g.heads[2].certificate}));
}

// Takes a state apart into the arguments it can be built from, so that a test can change one of
// them and keep the rest.
pelu_types::test::StateArgs args_of(const cs::ChildPublicState& state) {
    pelu_types::test::StateArgs a;
    a.parent_state_id = state.parent_state_id();
    a.threshold = state.threshold();
    a.chain_code = state.chain_code();
    a.group_epoch = state.group_epoch();
    a.package_construction_id = state.package_construction_id();
    a.protocol_family = state.protocol_family();
    a.required_capabilities = state.required_capabilities();
    a.participants = state.participants();
    a.retired_logical_ids = state.retired_logical_ids();
    a.tombstoned_logical_ids = state.tombstoned_logical_ids();
    a.public_key_package = state.public_key_package();
    a.package_entries = state.package_entries();
    return a;
}

cs::SuccessorCertificate resigned(cs::ChildPublicState child,
                                  const std::vector<std::size_t>& attesters) {
    std::vector<const member::MemberSecret*> secrets;
    // These pointers lead into the shared group, so they stay valid after the loop. The attesters
    // are device numbers, and their order is kept.
    for (auto d : attesters) secrets.push_back(&group().secret(d));
    return certificate_of(std::move(child), secrets);
}

// Works on its own copy, so a certificate from the shared group stays as it was.
cs::SuccessorCertificate with_flipped_attestation(cs::SuccessorCertificate certificate,
                                                  std::size_t attestation) {
    auto& signature = cs::SuccessorCertificateTestAccess::fields(certificate)
                          .attestations.at(attestation)
                          .signature;
    // Flips the lowest bit of the middle byte, which is byte 35 of a 71-byte signature, and leaves
    // the length unchanged. An empty signature or an attestation number out of range throws.
    signature.at(signature.size() / 2) ^= 1;
    return certificate;
}

}  // namespace relvo_core::test::fixture
