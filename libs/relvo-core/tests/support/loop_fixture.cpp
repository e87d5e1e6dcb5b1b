/*
 * Supplies the surroundings a host loop needs: a P-256 approval key, a network that records what
 * it is asked to do, and an in-memory platform already holding a saved member. The platform is
 * filled by running ledger writes, then given an identity and a key share to answer with. The
 * remaining helpers copy a shared view under its lock and turn results and stages into something a
 * test can check.
 */
#include "host/loop_fixture.hpp"

namespace relvo_core::test::loop {

// Throwing here means that the other methods can rely on key_ being non-null.
ApprovalKey::ApprovalKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {
    if (key_ == nullptr) throw std::runtime_error("no P-256 key");
}

ApprovalKey::~ApprovalKey() {
    EVP_PKEY_free(key_);
}

crypto::Bytes ApprovalKey::public_key() const {
    // An uncompressed P-256 point takes 65 bytes: one leading byte and two coordinates of 32. The
    // call reports the real length in n.
    crypto::Bytes out(65);
    std::size_t n = 0;
    if (EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(),
                                        out.size(), &n) != 1)
        throw std::runtime_error("no public key");
    out.resize(n);
    return out;
}

crypto::Bytes ApprovalKey::sign(crypto::ByteView message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // A DER-encoded P-256 signature is at most 72 bytes, so 80 is enough. The length n goes in as
    // the room available and comes out as the size used.
    crypto::Bytes out(80);
    std::size_t n = out.size();
    const bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
                    EVP_DigestSign(ctx, out.data(), &n, message.data(), message.size()) == 1;
    // The context is freed before the result is looked at, so the throw below doesn't leak it.
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("no signature");
    out.resize(n);
    return out;
}

Result<void> RecordingNetwork::join(const host::Stamp& stamp, const rooms::Connect&,
                                    std::uint64_t join_number) {
    // The mutex guards the recorded lists, so a reader on another thread must hold it too.
    std::lock_guard lock(mutex);
    joins.emplace_back(stamp, join_number);
    return {};
}

Result<void> RecordingNetwork::sideband(const host::Stamp&, std::uint64_t, const rooms::Op&) {
    return {};
}

Result<void> RecordingNetwork::push(const host::Stamp&, std::uint64_t,
                                    const runtime::PushRequest&) {
    return fail(Error::state("an agent host stays connected"));
}

Result<void> RecordingNetwork::setup(const host::Stamp& stamp, std::uint64_t number,
                                     const crypto::ByteArray<16>& room) {
    std::lock_guard lock(mutex);
    setups.push_back({stamp, number, room});
    return {};
}

runtime::Config config_of(std::size_t d) {
    runtime::Config config{runtime::push::AtOnce{}, {}};
    config.relay_key[0] = 0x02;
    // The second byte sets devices apart: device 0 gets 0x40 and device 3 gets 0x43.
    config.relay_key[1] = static_cast<std::uint8_t>(0x40 + d);
    return config;
}

// The same key share is stored twice under the active generation: in the filed record, and as the
// answer to a KeyShare request. The two must agree on both share and generation.
std::unique_ptr<host::InMemoryPlatform> platform_of(std::size_t d) {
    auto platform = std::make_unique<host::InMemoryPlatform>();
    auto state = device::member_state(1);
    const auto generation = state.membership()->active_generation;
    const auto share = fixture::group().stored(0, d);
    std::vector<ledger::Write> writes;
    writes.emplace_back(ledger::Save{state});
    writes.emplace_back(ledger::File{
        generation, ledger::Filed{crypto::SecretBytes(share), device::certified_record(0),
                                  fixture::stored_packages(0)}});
    if (auto ran = platform->run(std::move(writes)); !ran)
        throw std::runtime_error(ran.error().debug_string());
    platform->set_identity(device::identity_of(d));
    platform->set_secret(ledger::Ask::KeyShare, generation, share);
    return platform;
}

host::View view_of(const host::SharedView& shared) {
    // Locking changes the mutex, which a const reference doesn't allow. The view is copied while
    // the lock is held, so the caller's copy doesn't change later.
    auto& s = const_cast<host::SharedView&>(shared);
    std::lock_guard lock(s.mutex);
    return s.view;
}

void ok(const Result<void>& r) {
    // A failed ASSERT_TRUE returns from this helper alone. The calling test is marked as failed
    // but carries on.
    ASSERT_TRUE(r) << r.error().debug_string();
}

std::string stage_name(const std::optional<relvo_core::device::setup::Stage>& stage) {
    namespace ds = relvo_core::device::setup;
    if (!stage) return "none";
    // The names are looked up by variant index, so their order must match the order of the stages.
    // Ended is handled before the lookup because it has no entry here.
    static const char* names[] = {"Connecting", "Showing",  "Working", "Emoji",
                                  "Unlock",     "Newcomer", "Adding",  "Added",
                                  "Waiting",    "Paired",   "Joined"};
    if (const auto* ended = std::get_if<ds::stage::Ended>(&*stage)) {
        if (std::holds_alternative<ds::end::Failed>(ended->end)) return "Ended(Failed)";
        if (std::holds_alternative<ds::end::Cancelled>(ended->end)) return "Ended(Cancelled)";
        return "Ended(Refused)";
    }
    return names[stage->index()];
}

}  // namespace relvo_core::test::loop
