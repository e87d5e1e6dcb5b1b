// relvo-fixture: makes the group that the core's tests read from
// testdata/relvo-core/, through the library's own ceremonies.
//
// Three devices found a group (threshold 2, "ve-capsule-secp256k1-v1", every
// member at rank 0, no wallet) through the founding ceremony. Then two
// changes each add one device: two members of the head refresh their shares
// and prepare the child with the reconfiguration's preparation session, sign
// it, and every member of the child (the two contributors with the shares
// they prepared, the others with the share their package carries) builds its
// pending certified state from the reconfiguration's output.
//
//   head 0  devices 0 1 2        founded by all three
//   head 1  devices 0 1 2 3      device 3 added by devices 0 and 1
//   head 2  devices 0 1 2 3 4    device 4 added by devices 2 and 3
//   sibling devices 0 1 2 3 4    a second child of head 1: device 4 added by
//                                devices 0 and 1 in another ceremony
//
// Head 2's change is made as the group makes one for a joining device: its
// setup is built from head 1, device 4 confirms the admission of that setup
// and signs its consent binding, and the change runs on the setup's roster.
// The admission, the binding and the setup go into group.json, so a test can
// check a delivery of head 2 as device 4 would.
//
// The keys are throwaway test keys, public on purpose. Run by hand (not by
// CI) when the group must change:
//   build/default/tools/relvo-fixture/relvo-fixture testdata/relvo-core
// (or, keeping heads 0 and 1, only head 2 and the sibling made again:
//   build/default/tools/relvo-fixture/relvo-fixture --confirmed-change testdata/relvo-core;
// and the second group, at threshold 3, in testdata/relvo-core/threshold-3:
//   build/default/tools/relvo-fixture/relvo-fixture --threshold-3 testdata/relvo-core)
// then /usr/bin/python3 tools/relvo-fixture/reorder_keys.py testdata/relvo-core
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "crypto/sha256.hpp"
#include "devices.hpp"
#include "founding_fixture.hpp"
#include "group_records.hpp"
#include "pelu_admission/child_roster.hpp"
#include "pelu_admission/enrollee.hpp"
#include "pelu_propagation/certified_edge/parent_state.hpp"
#include "pelu_sessions/sessions/reconfigure_group/active_state.hpp"
#include "pelu_sessions/sessions/reconfigure_group/artifacts.hpp"
#include "pelu_sessions/sessions/reconfigure_group/input_validators.hpp"
#include "pelu_sessions/sessions/reconfigure_group/ve_capsule_clean.hpp"
#include "pelu_types/cbor.hpp"
#include "preparation_fixture.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/history/history.hpp"
#include "relvo_core/setup/evidence.hpp"

namespace {

namespace cs = pelu_types::types::certified_state;
namespace rg = pelu_sessions::sessions::reconfigure_group;
namespace scs = pelu_types::types::stored_certified_state;
namespace founding = pelu_sessions::test::founding;
namespace prep = pelu_sessions::test::prep;
using pelu_types::types::keyshare::KeyShare;
using relvo_core::test::Device;

constexpr std::size_t kDevices = 5;
constexpr std::uint16_t kThreshold = 2;
constexpr std::string_view kConstruction = "ve-capsule-secp256k1-v1";

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "relvo-fixture: %s\n", what.c_str());
    std::exit(1);
}

template <class T, class E>
T must(std::expected<T, E> r, const char* what) {
    if (!r) {
        if constexpr (requires { r.error().to_string(); })
            die(std::string(what) + ": " + r.error().to_string());
        else
            die(std::string(what) + ": " + r.error().debug_string());
    }
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

std::string hex(crypto::ByteView b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto x : b) {
        out += digits[x >> 4];
        out += digits[x & 15];
    }
    return out;
}

void write(const std::filesystem::path& path, crypto::ByteView bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) die("couldn't write " + path.string());
}

std::shared_ptr<crypto::p256::PrivateKey> p256_of(const Device& d) {
    const auto bytes = d.member.to_bytes();
    return std::make_shared<crypto::p256::PrivateKey>(
        must(crypto::p256::PrivateKey::from_bytes(bytes.view()), "member key"));
}

// One head as the group made it.
struct Head {
    cs::SuccessorCertificate certificate;
    std::vector<std::size_t> members;       // device numbers, ascending
    std::vector<std::size_t> contributors;  // who dealt the shares
    std::vector<cs::ForwardSharePackage> packages;
    std::map<std::size_t, scs::StoredCertifiedStatePayload> stored;  // per member

    const cs::ChildPublicState& state() const { return certificate.child_public_state(); }
};

const Device& device_of(const std::vector<Device>& devices,
                        const relvo_core::member::KeyBytes& key) {
    for (const auto& d : devices)
        if (d.member.public_() == key) return d;
    die("a key of no device");
}

std::size_t number_of(const std::vector<Device>& devices, const relvo_core::member::KeyBytes& key) {
    return static_cast<std::size_t>(&device_of(devices, key) - devices.data());
}

Head found(const std::vector<Device>& devices, std::size_t count = 3,
           std::uint16_t threshold = kThreshold) {
    std::vector<founding::Founder> founders;
    std::vector<pelu_sessions::sessions::founding::FoundingRosterMember> roster;
    std::vector<relvo_core::member::KeyBytes> live;
    for (std::size_t i = 0; i < count; ++i) {
        founders.push_back({p256_of(devices[i]), devices[i].member.public_()});
        roster.push_back({devices[i].member.public_(), 0, devices[i].descriptor});
        live.push_back(devices[i].member.public_());
    }
    std::ranges::sort(founders, {}, &founding::Founder::auth_key);
    auto config = must(pelu_sessions::sessions::founding::FoundingConfig::create(
                           roster, live, threshold, cs::PackageConstructionId::VeCapsuleSecp256k1V1,
                           std::nullopt, false),
                       "founding configuration");

    auto run = founding::start(founders, config, crypto::sha256("relvo fixture founding"), 36);
    run.key_generation();
    run.begin_construction();
    run.round();  // deltas
    run.round();  // fragments
    run.attest();
    run.round();  // attestations

    std::vector<pelu_sessions::sessions::founding::FoundingOutput> outputs;
    for (auto& s : run.sessions) outputs.push_back(must(std::move(s).finalize(), "finalize"));
    Head head{outputs.front().certificate(), {}, {}, outputs.front().packages(), {}};
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        auto pending = must(outputs[k].take_pending_certified_state(), "take");
        must(outputs[k].confirm_installed(), "confirm_installed");
        head.stored.emplace(number_of(devices, founders[k].auth_key),
                            std::move(pending).into_storage_payload());
    }
    for (const auto& p : head.state().participants())
        head.members.push_back(number_of(devices, p.auth_key()));
    for (const auto& key : head.certificate.founding_dkg_proof()->contributor_set())
        head.contributors.push_back(number_of(devices, key));
    std::ranges::sort(head.members);
    std::ranges::sort(head.contributors);
    return head;
}

KeyShare share_at(const Head& head, std::size_t device) {
    const auto active =
        must(rg::load_active_certified_state_from_storage_payload(head.stored.at(device)),
             "load parent state");
    return must(rg::load_active_certified_state_key_share(active), "load parent share");
}

// The child roster of `parent` with `joining` added at rank 0, as the
// setup builds it: the parent's members kept, the new device reviewed for
// the capsule construction and bound to the parent.
std::vector<cs::ChildParticipant> child_roster(const cs::ChildPublicState& parent,
                                               const cs::StateId& parent_id,
                                               const Device& joining) {
    namespace roster = pelu_admission::child_roster;
    auto inputs = roster::preserved_participants(parent);
    const auto enrollment =
        must(roster::signing_share_enrollment(parent_id.bytes(), joining.member.public_(),
                                              kConstruction, joining.descriptor),
             "enrollment");
    inputs.push_back(must(roster::new_participant(enrollment), "new participant"));
    must(roster::child_participants_cbor(inputs), "child roster");
    std::vector<cs::ChildParticipant> out;
    for (const auto& in : inputs) {
        out.push_back(must(
            cs::ChildParticipant::create(in.auth_key, std::string(cs::kVeCapsuleRecoveryKeyType),
                                         in.recovery_public_data, in.rank, in.membership,
                                         in.enrollment_binding_hash),
            "child participant"));
    }
    return out;
}

// The change that takes `parent_head` to a child of the given roster, its
// shares dealt by the contributors.
Head change_to(const std::vector<Device>& devices, const Head& parent_head,
               const std::vector<cs::ChildParticipant>& children,
               std::vector<std::size_t> contributors, std::string_view ceremony_name) {
    const auto& parent = parent_head.state();

    std::vector<prep::Device> dealers;
    std::vector<KeyShare> shares;
    for (auto c : contributors) {
        dealers.push_back({p256_of(devices[c]), devices[c].member.public_()});
        shares.push_back(share_at(parent_head, c));
    }
    prep::PreparationInputs in;
    std::vector<rg::ReconfigurationWalletInput> wallets;
    std::vector<const KeyShare*> share_ptrs;
    for (const auto& share : shares) {
        const auto checked = must(
            rg::validate_complete_reconfiguration_parent(share, parent, children), "parent check");
        in.parent_state_id = checked.parent_state_id;
        in.fingerprints = checked.recovery_key_fingerprints;
        wallets.push_back(
            must(rg::validate_reconfiguration_wallet_input(share, parent, std::nullopt), "wallet"));
        share_ptrs.push_back(&share);
    }
    in.tombstones = parent.tombstoned_logical_ids();
    for (const auto& e : shares.front().ranked_roster())
        in.ranked_roster.emplace_back(e.auth_key, e.rank.value);
    in.children = children;
    in.ceremony = crypto::sha256(ceremony_name);

    const auto refreshed = prep::refresh(dealers, share_ptrs, in.ceremony);
    prep::Exchange<rg::ReconfigureGroupPreparationSession> run;
    run.protocol = pelu_sessions::sessions::protocol_byte::kReconfigure;
    run.devices = dealers;
    for (std::size_t k = 0; k < refreshed.size(); ++k)
        run.sessions.push_back(
            must(prep::prepare(in, refreshed[k], std::move(wallets[k])), "prepare"));
    run.round();
    run.round();
    std::vector<rg::PreparedReconfigureGroupArtifacts> prepared;
    for (auto& s : run.sessions) {
        if (!must(s.generate_messages(), "last messages").empty() ||
            s.state() != rg::ReconfigureGroupState::Complete)
            die("the preparation did not complete");
        prepared.push_back(must(std::move(s).finalize(), "finalize preparation"));
    }
    const auto& child = prepared.front().child_public_state();
    for (const auto& p : prepared) {
        if (!(p.child_public_state() == child)) die("the contributors prepared different children");
    }

    std::vector<const crypto::p256::PrivateKey*> attesters;
    for (const auto& d : dealers) attesters.push_back(d.key.get());
    Head head{prep::attested(child, attesters),
              {},
              contributors,
              prepared.front().forward_share_packages(),
              {}};
    const auto certified_parent =
        must(pelu_propagation::certified_edge::CertifiedParentState::from_public_state(parent),
             "certified parent");

    for (const auto& target : child.participants()) {
        const std::size_t member = number_of(devices, target.auth_key());
        head.members.push_back(member);
        std::optional<pelu_types::types::stored_keyshare::PendingKeyShare> pending;
        const auto dealt = std::ranges::find(contributors, member);
        if (dealt != contributors.end()) {
            const auto& mine = prepared[static_cast<std::size_t>(dealt - contributors.begin())];
            pending.emplace(must(
                pelu_types::types::stored_keyshare::PendingKeyShare::from_key_share(must(
                    KeyShare::from_bytes(mine.local_pending_share()->bytes()), "prepared share")),
                "pending share"));
        } else {
            const auto& package = *std::ranges::find(head.packages, target.logical_identity_id(),
                                                     &cs::ForwardSharePackage::target_identity_id);
            auto recovered =
                must(rg::ve_capsule_clean::recover_pending_child_key_share_from_ve_capsule_package(
                         package, target, child, prepared.front().attester_auth_keys(),
                         devices[member].recovery.view()),
                     "recover share");
            pending.emplace(must(rg::validate_local_child_share(std::move(recovered), child),
                                 "recovered share"));
        }
        auto output = must(rg::ReconfigureGroupOutput::create(std::move(*pending), child,
                                                              head.certificate, head.packages),
                           "output");
        head.stored.emplace(
            member,
            must(std::move(output).into_pending_certified_state(certified_parent), "pending state")
                .into_storage_payload());
    }
    std::ranges::sort(head.members);
    return head;
}

Head change(const std::vector<Device>& devices, const Head& parent_head, std::size_t joining,
            std::vector<std::size_t> contributors, std::string_view ceremony_name) {
    const auto& parent = parent_head.state();
    const auto parent_id = must(parent.state_id(), "parent id");
    return change_to(devices, parent_head, child_roster(parent, parent_id, devices[joining]),
                     std::move(contributors), ceremony_name);
}

// A change as the group makes it for a joining device that confirmed it:
// the setup built from the parent, the admission of that setup confirmed
// by the joining device and its consent binding signed, the change run on
// the setup's roster. Returns the head and what the joining device keeps.
std::pair<Head, nlohmann::json> confirmed_change(const std::vector<Device>& devices,
                                                 const Head& parent_head, std::size_t joining,
                                                 std::vector<std::size_t> contributors,
                                                 std::string_view ceremony_name) {
    namespace adm = pelu_admission::enrollee;
    const auto& parent = parent_head.state();
    const auto parent_id = must(parent.state_id(), "parent id");
    relvo_core::setup::Change description;
    for (auto m : parent_head.members) description.staying.push_back(devices[m].member.public_());
    for (auto c : contributors) description.contributors.push_back(devices[c].member.public_());
    description.joining = devices[joining].member.public_();
    description.recovery = devices[joining].descriptor;
    auto setup = must(relvo_core::setup::build(parent, description), "setup");

    // The ends of the setup channel: throwaway keys of their own.
    crypto::DeterministicRandom channel_rng(4711);
    const auto host_channel = relvo_core::member::MemberSecret::random(channel_rng).public_();
    const auto enrollee_channel = relvo_core::member::MemberSecret::random(channel_rng).public_();
    const auto ceremony = crypto::sha256(ceremony_name);
    const adm::ConfirmedEnrolleeAdmission admission(must(
        adm::EnrolleeAdmission::for_setup(host_channel, enrollee_channel, setup,
                                          must(relvo_core::head::group_key(parent), "group key"),
                                          parent.group_epoch(), ceremony),
        "admission"));
    const auto binding = must(devices[joining].member.sign(must(
                                  admission.consent_binding_signing_message(), "binding message")),
                              "binding");
    setup.enrollee_binding_signature = binding;
    must(admission.require_setup_matches(setup, binding), "the setup matches its admission");

    Head head = change_to(devices, parent_head, child_roster(parent, parent_id, devices[joining]),
                          std::move(contributors), ceremony_name);
    const auto roster = must(pelu_types::cbor::cbor_to_vec(head.state().participants()), "roster");
    if (crypto::sha256(roster) != admission.child_roster_digest)
        die("the change's roster isn't the one its device confirmed");
    nlohmann::json kept = {
        {"device", joining},
        {"transcript", hex(must(admission.encode(), "transcript"))},
        {"binding", hex(binding)},
        {"setup", hex(must(setup.digest_encoding(parent.group_epoch()), "setup bytes"))},
        {"ceremony_id", hex(ceremony)},
    };
    return {std::move(head), std::move(kept)};
}

// Writes one head's files into `dir` and returns its entry of group.json.
// Whatever else a test needs per head (a record made from the head, say) is
// written here, with its file name added to the entry.
nlohmann::json write_head(const std::filesystem::path& dir, const std::vector<Device>& devices,
                          const Head& head) {
    write(dir / "certificate.cbor",
          must(relvo_core::history::write_cbor(head.certificate), "certificate"));
    write(dir / "state.cbor", must(relvo_core::history::write_cbor(head.state()), "state"));
    std::vector<std::size_t> packages;
    for (const auto& package : head.packages) {
        const auto owner =
            std::ranges::find(head.state().participants(), package.target_identity_id(),
                              &cs::ChildParticipant::logical_identity_id);
        const auto member = number_of(devices, owner->auth_key());
        write(dir / ("package-" + std::to_string(member) + ".cbor"),
              must(relvo_core::history::write_cbor(package), "package"));
        packages.push_back(member);
    }
    std::ranges::sort(packages);
    for (const auto& [member, stored] : head.stored) {
        write(dir / ("stored-" + std::to_string(member) + ".bin"), stored.bytes());
        const auto active = must(stored.load_active_state(), "stored state");
        write(dir / ("share-" + std::to_string(member) + ".bin"),
              active.stored_keyshare_payload().bytes());
    }
    return {{"state_id", hex(head.certificate.child_state_id().bytes())},
            {"members", head.members},
            {"contributors", head.contributors},
            {"packages", packages}};
}

crypto::Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("couldn't read " + path.string());
    return crypto::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A head written before, with its members' stored states.
Head load_head(const std::filesystem::path& dir, const nlohmann::json& entry) {
    Head head{must(relvo_core::history::read_cbor<cs::SuccessorCertificate>(
                       read_file(dir / "certificate.cbor"), "a certificate", 65'536),
                   "certificate"),
              entry.at("members").get<std::vector<std::size_t>>(),
              entry.at("contributors").get<std::vector<std::size_t>>(),
              {},
              {}};
    for (auto member : entry.at("packages").get<std::vector<std::size_t>>())
        head.packages.push_back(
            must(relvo_core::history::read_cbor<cs::ForwardSharePackage>(
                     read_file(dir / ("package-" + std::to_string(member) + ".cbor")), "a package",
                     81'920),
                 "package"));
    for (auto member : head.members) {
        auto bytes = read_file(dir / ("stored-" + std::to_string(member) + ".bin"));
        head.stored.emplace(member,
                            scs::StoredCertifiedStatePayload(crypto::SecretBytes::take(bytes)));
    }
    return head;
}

// Head 2 made again as a confirmed change, and its sibling, over heads 0
// and 1 as `manifest` names them; the manifest gets their entries.
void confirmed_heads(const std::filesystem::path& out, const std::vector<Device>& devices,
                     const Head& head1, nlohmann::json& manifest) {
    auto [head2, admission] = confirmed_change(devices, head1, 4, {2, 3}, "relvo fixture change 2");
    const Head sibling = change(devices, head1, 4, {0, 1}, "relvo fixture sibling of change 2");
    auto& heads = manifest["heads"];
    if (heads.size() > 2) heads.erase(2);
    heads.push_back(write_head(out / "head-2", devices, head2));
    manifest["admission"] = std::move(admission);
    manifest["sibling"] = write_head(out / "sibling", devices, sibling);
}

// The second group, for changes run by three contributors: four devices
// found it at threshold 3, and its group record is sealed to device 0 as
// the agent host. Written to OUTPUT-FOLDER/threshold-3 with a group.json of
// the same form (one head).
void threshold_three(const std::filesystem::path& out) {
    std::vector<Device> devices;
    for (std::size_t i = 0; i < 4; ++i) devices.push_back(relvo_core::test::make_device(3700 + i));
    const Head head = found(devices, 4, 3);
    nlohmann::json manifest;
    manifest["threshold"] = 3;
    for (const auto& d : devices) {
        const auto secret = d.member.to_bytes();
        manifest["devices"].push_back({{"member_secret", hex(secret.view())},
                                       {"member_key", hex(d.member.public_())},
                                       {"recovery_secret", hex(d.recovery.view())},
                                       {"descriptor", hex(d.descriptor)}});
    }
    manifest["heads"].push_back(write_head(out / "head-0", devices, head));
    std::filesystem::create_directories(out);
    std::ofstream(out / "group.json") << manifest.dump(2) << "\n";
    relvo_fixture::write_group_records(out, std::array<std::size_t, 1>{0});
    std::printf("relvo-fixture: wrote the threshold-3 group to %s\n", out.string().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--threshold-3") {
        threshold_three(std::filesystem::path(argv[2]) / "threshold-3");
        return 0;
    }
    if (argc == 3 && std::string_view(argv[1]) == "--group-records") {
        // Only the group records, over heads written before.
        relvo_fixture::write_group_records(argv[2]);
        return 0;
    }
    std::vector<Device> devices;
    for (std::size_t i = 0; i < kDevices; ++i)
        devices.push_back(relvo_core::test::make_device(3600 + i));

    if (argc == 3 && std::string_view(argv[1]) == "--confirmed-change") {
        // Heads 0 and 1 kept; head 2 and its sibling made again over them.
        const std::filesystem::path out = argv[2];
        const auto bytes = read_file(out / "group.json");
        auto manifest = nlohmann::json::parse(bytes.begin(), bytes.end());
        const Head head1 = load_head(out / "head-1", manifest.at("heads").at(1));
        confirmed_heads(out, devices, head1, manifest);
        std::ofstream(out / "group.json") << manifest.dump(2) << "\n";
        relvo_fixture::write_group_records(out);
        std::printf("relvo-fixture: wrote head 2 and its sibling to %s\n", out.string().c_str());
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr,
                     "usage: relvo-fixture [--group-records | --confirmed-change | "
                     "--threshold-3] OUTPUT-FOLDER\n");
        return 2;
    }
    const std::filesystem::path out = argv[1];

    // A further head is one more change() (more devices: raise kDevices);
    // a further file per head goes in write_head().
    std::vector<Head> heads;
    heads.push_back(found(devices));
    heads.push_back(change(devices, heads[0], 3, {0, 1}, "relvo fixture change 1"));

    nlohmann::json manifest;
    manifest["threshold"] = kThreshold;
    for (std::size_t i = 0; i < kDevices; ++i) {
        const auto& d = devices[i];
        const auto secret = d.member.to_bytes();
        manifest["devices"].push_back({{"member_secret", hex(secret.view())},
                                       {"member_key", hex(d.member.public_())},
                                       {"recovery_secret", hex(d.recovery.view())},
                                       {"descriptor", hex(d.descriptor)}});
    }
    for (std::size_t h = 0; h < heads.size(); ++h)
        manifest["heads"].push_back(
            write_head(out / ("head-" + std::to_string(h)), devices, heads[h]));
    confirmed_heads(out, devices, heads[1], manifest);
    std::ofstream(out / "group.json") << manifest.dump(2) << "\n";
    relvo_fixture::write_group_records(out);
    std::printf("relvo-fixture: wrote %zu heads and a sibling to %s\n", heads.size() + 1,
                out.string().c_str());
    return 0;
}
