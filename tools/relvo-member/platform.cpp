/*
 * Keeps a member's keys and group state in an in-memory store and, when a folder is given, mirrors
 * them into one JSON file of hex strings. Opening either makes fresh keys or reads that file and
 * replays it as writes into the in-memory store. Later writes go to that store first, then their
 * secrets are picked out, then the whole file is written anew. A newcomer identity has to be made
 * here before the keys write that files it, since filed keys are matched against those made. One
 * mutex guards the shared state: the public methods defined here take it, except the opening one,
 * and the private helpers rely on their caller.
 */
#include "platform.hpp"

#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "crypto/random.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/room/room.hpp"
#include "relvo_core/saved/head_record.hpp"
#include "relvo_mac/store/store.hpp"

namespace relvo_member {

namespace core = relvo_core;
namespace ledger = relvo_core::device::ledger;
namespace host = relvo_core::host;
using json = nlohmann::json;

namespace {

constexpr std::string_view kFile = "member";
// Far above what a member's saved state and materials come to in hex.
constexpr relvo_mac::store::Limit kFileLimit{64u << 20, "the member's file is too large"};

std::string hex(crypto::ByteView bytes) {
    return crypto::to_hex(bytes);
}

// Gives nothing for a value that isn't a string. That covers a missing key too, because looking
// one up with [] on a non-const JSON object yields null.
std::optional<crypto::Bytes> unhex(const json& value) {
    if (!value.is_string()) return std::nullopt;
    return crypto::from_hex(value.get<std::string>());
}

// Accepts exactly 32 bytes, so 64 hex digits; any other length counts as unreadable. The plain
// copy is overwritten with zeros once its bytes are in the secret array.
std::optional<crypto::SecretArray<32>> secret32(const json& value) {
    auto bytes = unhex(value);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    crypto::SecretArray<32> out;
    std::copy(bytes->begin(), bytes->end(), out.span().begin());
    std::fill(bytes->begin(), bytes->end(), 0);
    return out;
}

}  // namespace

std::expected<std::shared_ptr<MemberPlatform>, std::string> MemberPlatform::open(
    std::optional<std::filesystem::path> folder, crypto::SecretBytes password) {
    // The constructor is private, so std::make_shared can't reach it and the object is made with
    // new.
    std::shared_ptr<MemberPlatform> p(new MemberPlatform());
    p->folder_ = std::move(folder);
    p->password_ = std::move(password);
    p->inner_.set_newcomer_agent_host(false);

    std::optional<json> kept;
    if (p->folder_) {
        const relvo_mac::store::Store file(*p->folder_, std::string(kFile));
        auto bytes = file.open(kFileLimit);
        if (!bytes) return std::unexpected("the member's file can't be read: " + bytes.error().to_string());
        // A successful open can still hold nothing. Then kept stays unset and the member starts
        // with fresh keys instead of failing.
        if (*bytes) {
            const auto view = (*bytes)->view();
            // With exceptions turned off, bad text gives a discarded value instead of throwing.
            // The object check matters as well: looking up a string key with [] in an array or a
            // number would throw.
            kept = json::parse(view.begin(), view.end(), nullptr, false);
            if (kept->is_discarded() || !kept->is_object()) return std::unexpected("the member's file isn't JSON");
        }
    }
    if (!kept) {
        p->approval_.emplace(crypto::p256::PrivateKey::generate());
        auto fresh = core::room::fresh_relay_key();
        // The secret is kept beside the key built from it, because save() writes the relay entry
        // from relay_secret_.
        p->relay_secret_ = std::move(fresh.secret);
        p->relay_.emplace(std::move(fresh.key));
        // Fresh keys are saved before anything is paired, so a restart on the same folder finds
        // the same approval and relay keys. An empty string from save() means success.
        if (p->folder_)
            if (auto saved = p->save(); !saved.empty()) return std::unexpected(saved);
        return p;
    }

    const auto bad = [] { return std::unexpected(std::string("the member's file is damaged")); };
    auto approval = secret32((*kept)["approval"]);
    auto relay = secret32((*kept)["relay"]);
    if (!approval || !relay) return bad();
    auto key = crypto::p256::PrivateKey::from_bytes(approval->view());
    auto relay_key = pelu_ssh_auth::cc_key::RelayKey::from_secret_bytes(relay->array());
    if (!key || !relay_key) return bad();
    p->approval_.emplace(std::move(*key));
    p->relay_.emplace(std::move(*relay_key));
    // Moved only now, since the relay key above was built from these bytes.
    p->relay_secret_ = std::move(*relay);
    // The member, recovery and state entries are optional, as save() writes each only once it
    // exists. An entry that is present but unreadable makes the whole file damaged; it isn't
    // skipped.
    if (kept->contains("member")) {
        auto member = secret32((*kept)["member"]);
        if (!member) return bad();
        auto identity = core::member::MemberSecret::from_bytes(member->view());
        if (!identity) return bad();
        p->identity_ = std::make_shared<const core::member::MemberSecret>(std::move(*identity));
        p->inner_.set_identity(p->identity_);
    }
    if (kept->contains("recovery")) {
        auto recovery = unhex((*kept)["recovery"]);
        if (!recovery) return bad();
        p->recovery_.emplace(*recovery);
        std::fill(recovery->begin(), recovery->end(), 0);
    }
    // The store in memory is rebuilt from writes of what was kept.
    std::vector<ledger::Write> writes;
    if (kept->contains("state")) {
        auto state = unhex((*kept)["state"]);
        if (!state) return bad();
        auto saved = core::saved::SavedState::from_bytes(*state);
        if (!saved) return bad();
        // As the helper's state file does, an unfinished pairing doesn't
        // outlive the program: the next pairing starts from an empty store.
        if (!std::holds_alternative<core::saved::Pairing>(saved->lifecycle))
            writes.emplace_back(ledger::Save{std::move(*saved)});
    }
    // JSON object keys are strings, so save() writes generations in decimal and they are turned
    // back here: an entry under "3" becomes a File write for generation 3.
    for (const auto& [generation, filed] : (*kept)["material"].items()) {
        ledger::Filed material;
        auto share = unhex(filed["share"]);
        auto record = unhex(filed["head_record"]);
        if (!share || !record) return bad();
        material.share = crypto::SecretBytes(*share);
        std::fill(share->begin(), share->end(), 0);
        material.head_record = std::move(*record);
        for (const auto& package : filed["packages"]) {
            auto bytes = unhex(package);
            if (!bytes) return bad();
            material.packages.push_back(std::move(*bytes));
        }
        writes.emplace_back(ledger::File{static_cast<std::uint32_t>(std::stoul(generation)), std::move(material)});
    }
    for (const auto& [generation, barrier] : (*kept)["barriers"].items()) {
        auto bytes = unhex(barrier);
        if (!bytes) return bad();
        writes.emplace_back(ledger::Barrier{static_cast<std::uint32_t>(std::stoul(generation)), std::move(*bytes)});
    }
    // These go straight to inner_, not through run(), so loading doesn't write the file again. No
    // lock is needed, as nobody else holds p yet.
    if (!writes.empty())
        if (auto ran = p->inner_.run(std::move(writes)); !ran) return bad();
    return p;
}

// Builds the whole file from memory each time and returns an empty string on success, or at once
// when there is no folder. The caller must hold mutex_, which isn't recursive, so it can't be
// taken here; open() calls this before the object is shared. The group password is left out, so it
// must be given at every start.
std::string MemberPlatform::save() const {
    if (!folder_) return {};
    json out = json::object();
    out["approval"] = hex(approval_->to_bytes().view());
    out["relay"] = hex(relay_secret_.view());
    if (identity_) out["member"] = hex(identity_->to_bytes().view());
    if (recovery_) out["recovery"] = hex(recovery_->view());
    if (inner_.state_bytes()) out["state"] = hex(*inner_.state_bytes());
    out["material"] = json::object();
    for (const auto& [generation, filed] : inner_.material()) {
        json packages = json::array();
        for (const auto& package : filed.packages) packages.push_back(hex(package));
        out["material"][std::to_string(generation)] = {
            {"share", hex(filed.share.view())}, {"head_record", hex(filed.head_record)}, {"packages", packages}};
    }
    out["barriers"] = json::object();
    for (const auto& [generation, bytes] : inner_.barriers()) out["barriers"][std::to_string(generation)] = hex(bytes);
    crypto::SecretBytes text(crypto::view(out.dump()));
    const relvo_mac::store::Store file(*folder_, std::string(kFile));
    if (auto written = file.write(text.view()); !written)
        return "the member's file can't be written: " + written.error().to_string();
    return {};
}

// Finds the identity whose public key a Keys write names among those newcomer() made. Without a
// match identity_ stays as it was, while the recovery secret is replaced either way. It saves even
// when the list is empty, because the writes just run may have changed state, material or
// barriers.
bool MemberPlatform::kept(const std::vector<ledger::Write>& writes) {
    for (const auto& write : writes) {
        const auto* keys = std::get_if<ledger::Keys>(&write);
        if (keys == nullptr) continue;
        for (const auto& made : made_)
            if (made->public_key() == keys->member_key) {
                identity_ = made;
                inner_.set_identity(made);
            }
        recovery_ = keys->recovery_secret.clone();
    }
    return save().empty();
}

core::Result<void> MemberPlatform::run(std::vector<ledger::Write> writes) {
    std::lock_guard lock(mutex_);
    // The keys' secrets are taken before the writes go to the store, which
    // keeps only whose they are.
    std::vector<ledger::Write> keys;
    for (const auto& w : writes)
        if (const auto* k = std::get_if<ledger::Keys>(&w))
            keys.emplace_back(ledger::Keys{k->member_key, k->capsule, k->capsule_secret.clone(), k->generation,
                                           k->recovery_secret.clone()});
    // If inner_ refuses the writes, the identity, the recovery secret and the file stay as they
    // were.
    if (auto ran = inner_.run(std::move(writes)); !ran) return ran;
    if (!kept(keys)) return core::fail(core::Error::state("the store failed a write"));
    return {};
}

std::uint8_t MemberPlatform::replace(std::vector<ledger::Write> writes) {
    std::lock_guard lock(mutex_);
    std::vector<ledger::Write> keys;
    for (const auto& w : writes)
        if (const auto* k = std::get_if<ledger::Keys>(&w))
            keys.emplace_back(ledger::Keys{k->member_key, k->capsule, k->capsule_secret.clone(), k->generation,
                                           k->recovery_secret.clone()});
    const auto outcome = inner_.replace(std::move(writes));
    // Any outcome but kReplaced is passed on untouched, with no secret taken and no file written.
    // A save that fails after a good replace is reported as kReplaceFailed.
    if (outcome != host::kReplaced) return outcome;
    return kept(keys) ? outcome : host::kReplaceFailed;
}

// Absent{true} is the answer when nothing is held for the ask, Absent{false} when locked memory
// couldn't be had.
host::Secret MemberPlatform::secret(const ledger::Ask& ask) {
    std::lock_guard lock(mutex_);
    const auto locked = [](crypto::ByteView bytes) -> host::Secret {
        // At least one byte is asked for, and set_len then records the true size: an empty secret
        // gets a buffer of 1 and a length of 0.
        auto out = crypto::LockedSecret::create(std::max<std::size_t>(bytes.size(), 1));
        if (!out) return host::Absent{false};
        std::ranges::copy(bytes, out->buffer().begin());
        out->set_len(bytes.size());
        return std::move(*out);
    };
    switch (ask.kind) {
        case ledger::Ask::KeyShare:
        // Both kinds are answered with the key share filed for the generation the ask names.
        case ledger::Ask::ChangeCheckpoint: {
            const auto it = inner_.material().find(ask.generation);
            if (it == inner_.material().end()) return host::Absent{true};
            return locked(it->second.share.view());
        }
        case ledger::Ask::GroupPassword:
            return locked(password_.view());
        case ledger::Ask::RecoverySecret:
            if (!recovery_) return host::Absent{true};
            return locked(recovery_->view());
        default:
            return host::Absent{true};
    }
}

std::optional<crypto::Bytes> MemberPlatform::approval_key() {
    std::lock_guard lock(mutex_);
    const auto point = approval_->public_key().compressed();
    return crypto::Bytes(point.begin(), point.end());
}

core::Result<host::Stored> MemberPlatform::load() {
    std::lock_guard lock(mutex_);
    auto stored = inner_.load();
    // A joining phone takes its setup up with the keys it filed: an
    // approver, without a capsule key.
    if (stored && stored->state &&
        std::holds_alternative<core::saved::Joining>(stored->state->lifecycle) && identity_) {
        // The setup is rebuilt from the filed identity and the relay key, and the name stays at
        // its default. As open() restores both keys, this also works after a restart.
        core::device::setup::Own own;
        own.device_key = identity_->public_key();
        own.identity = identity_;
        own.agent_host = false;
        own.relay_key = relay_->public_key();
        stored->relay_key = own.relay_key;
        stored->setup = host::StoredSetup{std::move(own), std::nullopt};
    }
    return stored;
}

// Each call makes a new identity, while the relay key is the same for all setups. Nothing is saved
// here: an identity reaches the file only once a Keys write names it.
core::Result<core::device::setup::Own> MemberPlatform::newcomer(std::string name) {
    std::lock_guard lock(mutex_);
    auto identity = std::make_shared<const core::member::MemberSecret>(
        core::member::MemberSecret::random(crypto::os_random()));
    core::device::setup::Own own;
    own.name = std::move(name);
    own.device_key = identity->public_key();
    own.identity = identity;
    own.agent_host = false;
    own.relay_key = relay_->public_key();
    made_.push_back(std::move(identity));
    return own;
}

crypto::Bytes MemberPlatform::sign(crypto::ByteView message) const {
    // The main thread signs on this object directly while the group loop uses it through its own
    // handle, hence the lock.
    std::lock_guard lock(mutex_);
    return approval_->sign_der(message);
}

crypto::ByteArray<33> MemberPlatform::relay_key() const {
    std::lock_guard lock(mutex_);
    return relay_->public_key();
}

// Follows the saved state to its active generation, that generation's filed head record, and the
// certificate in it, from which the state id comes. A gap at any step gives nothing, which the
// program takes as not yet paired.
std::optional<core::history::HeadId> MemberPlatform::head() const {
    std::lock_guard lock(mutex_);
    if (!inner_.state_bytes()) return std::nullopt;
    auto state = core::saved::SavedState::from_bytes(*inner_.state_bytes());
    if (!state || state->membership() == nullptr) return std::nullopt;
    const auto it = inner_.material().find(state->membership()->active_generation);
    if (it == inner_.material().end()) return std::nullopt;
    auto record = core::saved::HeadRecord::from_bytes(it->second.head_record);
    if (!record || record->certified() == nullptr) return std::nullopt;
    auto head = core::head::PublicHead::create(record->certified()->certificate);
    if (!head) return std::nullopt;
    return head->state_id();
}

}  // namespace relvo_member
