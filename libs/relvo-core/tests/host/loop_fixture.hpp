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
    ApprovalKey();
    ApprovalKey(const ApprovalKey&) = delete;
    ApprovalKey& operator=(const ApprovalKey&) = delete;
    ~ApprovalKey();

    // The SEC1 encoding of its public key.
    crypto::Bytes public_key() const;

    // A DER ECDSA signature over SHA-256 of the message.
    crypto::Bytes sign(crypto::ByteView message) const;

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
                      std::uint64_t join_number) override;
    Result<void> sideband(const host::Stamp&, std::uint64_t, const rooms::Op&) override;
    Result<void> push(const host::Stamp&, std::uint64_t, const runtime::PushRequest&) override;
    Result<void> setup(const host::Stamp& stamp, std::uint64_t number,
                       const crypto::ByteArray<16>& room) override;

    std::mutex mutex;
    std::vector<std::pair<host::Stamp, std::uint64_t>> joins;
    struct Setup {
        host::Stamp stamp;
        std::uint64_t number = 0;
        crypto::ByteArray<16> room{};
    };
    std::vector<Setup> setups;
};

runtime::Config config_of(std::size_t d);

// Device d's store: its member state at head 0 with the head's material,
// its share as the secret of the active generation, its identity.
std::unique_ptr<host::InMemoryPlatform> platform_of(std::size_t d);

using read::request_frame;

host::View view_of(const host::SharedView& shared);

// A step that must go through; a failure ends the test.
void ok(const Result<void>& r);

// The setup stage's name as the tests compare it.
std::string stage_name(const std::optional<relvo_core::device::setup::Stage>& stage);

}  // namespace relvo_core::test::loop
