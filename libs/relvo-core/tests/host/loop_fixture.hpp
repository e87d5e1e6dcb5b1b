// A member device's group loop for the loop's tests: a Platform in memory
// holding device d's state, material and share, a network that records the
// joins it is asked for, an approval key made by OpenSSL, and the request
// frames of the requester (device 0).
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "member_device.hpp"
#include "read_room.hpp"
#include "relvo_core/device/setup/stage.hpp"
#include "relvo_core/host/inbox.hpp"
#include "relvo_core/host/loop.hpp"
#include "relvo_core/host/memory_platform.hpp"
#include "relvo_core/host/presence.hpp"

namespace relvo_core::test::loop {

namespace host = relvo_core::host;
namespace runtime = relvo_core::device::runtime;
namespace ledger = relvo_core::device::ledger;

// A P-256 key of the app's, made and used by OpenSSL.
class ApprovalKey {
public:
    ApprovalKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {
        if (key_ == nullptr) throw std::runtime_error("no P-256 key");
    }
    ApprovalKey(const ApprovalKey&) = delete;
    ApprovalKey& operator=(const ApprovalKey&) = delete;
    ~ApprovalKey() { EVP_PKEY_free(key_); }

    // The SEC1 encoding of its public key.
    crypto::Bytes public_key() const {
        crypto::Bytes out(65);
        std::size_t n = 0;
        if (EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(),
                                            out.size(), &n) != 1)
            throw std::runtime_error("no public key");
        out.resize(n);
        return out;
    }

    // A DER ECDSA signature over SHA-256 of the message.
    crypto::Bytes sign(crypto::ByteView message) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        crypto::Bytes out(80);
        std::size_t n = out.size();
        const bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
                        EVP_DigestSign(ctx, out.data(), &n, message.data(), message.size()) == 1;
        EVP_MD_CTX_free(ctx);
        if (!ok) throw std::runtime_error("no signature");
        out.resize(n);
        return out;
    }

private:
    EVP_PKEY* key_;
};

// A clock in milliseconds that the test sets and moves; shared with the
// loop's thread.
struct TestClock {
    std::shared_ptr<std::atomic<std::uint64_t>> ms =
        std::make_shared<std::atomic<std::uint64_t>>(1'700'000'000'000);

    host::Clock clock() const {
        return [ms = ms] { return ms->load(); };
    }
    std::uint64_t now_s() const { return ms->load() / 1000; }
    void advance_ms(std::uint64_t by) { ms->fetch_add(by); }
};

// Records the joins it is asked for; refuses pushes as this host does.
class RecordingNetwork final : public host::Network {
public:
    Result<void> join(const host::Stamp& stamp, const rooms::Connect&,
                      std::uint64_t join_number) override {
        std::lock_guard lock(mutex);
        joins.emplace_back(stamp, join_number);
        return {};
    }
    Result<void> sideband(const host::Stamp&, std::uint64_t, const rooms::Op&) override {
        return {};
    }
    Result<void> push(const host::Stamp&, std::uint64_t, const runtime::PushRequest&) override {
        return fail(Error::state("an agent host stays connected"));
    }
    Result<void> setup(const host::Stamp& stamp, std::uint64_t number,
                       const crypto::ByteArray<16>& room) override {
        std::lock_guard lock(mutex);
        setups.push_back({stamp, number, room});
        return {};
    }

    std::mutex mutex;
    std::vector<std::pair<host::Stamp, std::uint64_t>> joins;
    struct Setup {
        host::Stamp stamp;
        std::uint64_t number = 0;
        crypto::ByteArray<16> room{};
    };
    std::vector<Setup> setups;
};

inline runtime::Config config_of(std::size_t d) {
    runtime::Config config{runtime::push::AtOnce{}, {}};
    config.relay_key[0] = 0x02;
    config.relay_key[1] = static_cast<std::uint8_t>(0x40 + d);
    return config;
}

// Device d's store: its member state at head 0 with the head's material,
// its share as the secret of the active generation, its identity.
inline std::unique_ptr<host::InMemoryPlatform> platform_of(std::size_t d) {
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

using read::request_frame;

inline host::View view_of(const host::SharedView& shared) {
    auto& s = const_cast<host::SharedView&>(shared);
    std::lock_guard lock(s.mutex);
    return s.view;
}

// A step that must go through; a failure ends the test.
inline void ok(const Result<void>& r) {
    ASSERT_TRUE(r) << r.error().debug_string();
}

// The setup stage's name as the tests compare it.
inline std::string stage_name(const std::optional<relvo_core::device::setup::Stage>& stage) {
    namespace ds = relvo_core::device::setup;
    if (!stage) return "none";
    static const char* names[] = {"Connecting", "Showing", "Working", "Emoji",  "Unlock", "Newcomer",
                                  "Adding",     "Added",   "Waiting", "Paired", "Joined"};
    if (const auto* ended = std::get_if<ds::stage::Ended>(&*stage)) {
        if (std::holds_alternative<ds::end::Failed>(ended->end)) return "Ended(Failed)";
        if (std::holds_alternative<ds::end::Cancelled>(ended->end)) return "Ended(Cancelled)";
        return "Ended(Refused)";
    }
    return names[stage->index()];
}

}  // namespace relvo_core::test::loop
