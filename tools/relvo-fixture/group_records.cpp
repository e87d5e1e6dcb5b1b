/*
 * Seals one test password to each recipient device, then builds a signed record for each head
 * around those same copies. The first loop fills two lists in step: the sealed copies, and the
 * entries holding their digests. The second loop signs the entries for one head after another and
 * packs them with the copies. Member secrets from group.json supply both the recipients' keys and
 * the signatures. Any failed step ends the process, leaving the files already written in place.
 */
#include "group_records.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "relvo_core/head/group_record.hpp"
#include "relvo_core/history/history.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/password/sealed.hpp"

namespace relvo_fixture {

namespace {

namespace cs = pelu_types::types::certified_state;

// The password every head's record holds; throwaway, public on purpose.
constexpr std::string_view kPassword = "correct horse battery staple";
constexpr std::uint64_t kSeed = 0x5ea1;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "relvo-fixture: group records: %s\n", what.c_str());
    std::exit(1);
}

// Takes the result by value so its content can be moved out. A void result has nothing to move, so
// it is only checked.
template <class T>
T must(relvo_core::Result<T> r, const char* what) {
    if (!r) die(std::string(what) + ": " + r.error().debug_string());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

crypto::Bytes read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("couldn't read " + path.string());
    // Stream buffer iterators skip no whitespace, so binary files arrive byte for byte; an empty
    // file gives empty bytes.
    return crypto::Bytes(std::istreambuf_iterator<char>(in), {});
}

// The parent folder must already exist, since opening the stream doesn't create it.
void write(const std::filesystem::path& path, crypto::ByteView bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) die("couldn't write " + path.string());
}

}  // namespace

// Each recipient indexes group.json's devices, so it must be below their count.
void write_group_records(const std::filesystem::path& folder,
                         std::span<const std::size_t> recipients) {
    const auto manifest_bytes = read(folder / "group.json");
    const auto manifest = nlohmann::json::parse(manifest_bytes.begin(), manifest_bytes.end());
    // Kept in manifest order, because recipients and contributors are both looked up here by
    // device number.
    std::vector<relvo_core::member::MemberSecret> members;
    for (const auto& d : manifest["devices"]) {
        const auto secret = crypto::from_hex(d["member_secret"].get<std::string>());
        if (!secret) die("a member secret isn't hex");
        members.push_back(
            must(relvo_core::member::MemberSecret::from_bytes(*secret), "member secret"));
    }

    // One stream serves every recipient in turn: for {0, 1}, device 0's capsule key and seal come
    // before device 1's. Reordering recipients or adding a draw changes the output that follows.
    crypto::DeterministicRandom rng(kSeed);
    nlohmann::json records;
    records["password"] = kPassword;

    // Sealed once, under the founding group's gate: later heads keep the key.
    const auto first = must(relvo_core::history::read_cbor<cs::ChildPublicState>(
                                read(folder / "head-0" / "state.cbor"), "a state", 32'768),
                            "head 0's state");
    const auto group = quorix_core::keys::PublicKeyPackage::deserialize(first.public_key_package());
    if (!group) die("head 0's key package");
    std::vector<std::pair<relvo_core::member::KeyBytes, relvo_core::SealedPassword>> copies;
    std::vector<relvo_core::head::SealEntry> entries;
    for (const auto device : recipients) {
        const auto capsule = relvo_core::new_device_key(rng);
        auto sealed = must(
            relvo_core::seal(crypto::view(kPassword), capsule.public_key(), *group, rng), "seal");
        const auto secret = capsule.to_secret_bytes();
        records["recipients"].push_back({{"device", device},
                                         {"capsule_secret", crypto::to_hex(secret.view())},
                                         {"sealed", crypto::to_hex(sealed.to_bytes())}});
        relvo_core::head::SealEntry e;
        e.member_key = members[device].public_();
        e.capsule_key = capsule.public_key().to_canonical_bytes();
        e.sealed_digest = sealed.digest();
        entries.push_back(e);
        // Moved only now, because the hex form and the digest above still read the sealed copy.
        copies.emplace_back(e.member_key, std::move(sealed));
    }

    // The index doubles as the folder number. The sibling sits under its own manifest key, so it
    // gets no record.
    for (std::size_t h = 0; h < manifest["heads"].size(); ++h) {
        const auto dir = folder / ("head-" + std::to_string(h));
        const auto state = must(relvo_core::history::read_cbor<cs::ChildPublicState>(
                                    read(dir / "state.cbor"), "a state", 32'768),
                                "state");
        // The entries are the same for every head but the state id is not, so each head needs its
        // own statement and signatures.
        const auto statement = must(relvo_core::head::SealStatement::create(
                                        must(relvo_core::history::state_id(state), "id"), entries),
                                    "statement");
        // Signed by the head's contributors, as a change's barrier is.
        relvo_core::head::SealProof proof{statement, {}};
        // Signers needn't be recipients: head 2 is signed by devices 2 and 3, while its copies are
        // for 0 and 1.
        for (const auto& c : manifest["heads"][h]["contributors"]) {
            const auto& signer = members[c.get<std::size_t>()];
            proof.signatures[signer.public_()] =
                must(signer.sign(statement.signing_message()), "seal signature");
        }
        // The proof belongs to this head and is moved; the copies must stay intact for the next
        // one.
        const auto record =
            must(relvo_core::head::GroupRecord::new_at(state, std::move(proof), copies), "record");
        write(dir / "group-record.bin", record.to_bytes());
    }
    std::ofstream(folder / "records.json") << records.dump(2) << "\n";
    std::printf("relvo-fixture: wrote %zu group records\n", manifest["heads"].size());
}

}  // namespace relvo_fixture
