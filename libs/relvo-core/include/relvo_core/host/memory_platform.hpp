// A Platform kept in memory, for tests: secrets by kind and generation
// behind an arming switch, an approval key to set, a scripted outcome for
// the next replacement, and a hook that fails the next run part-way to show
// that a failed run leaves nothing behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/bytes.hpp"
#include "relvo_core/host/platform.hpp"

namespace relvo_core::host {

class InMemoryPlatform final : public Platform {
public:
    // Keeps what the helper's state file keeps. Fails, with nothing landed,
    // with State "the store failed a write" when a Save's state doesn't
    // write or when the hook below is armed; "a save that isn't one past
    // the stored revision" (an empty store is seeded at any revision);
    // "material that isn't a
    // head record" (certified or staged); "a barrier for a generation that
    // holds no material". Material filed again for a generation keeps its
    // barrier; Forget drops both.
    Result<void> run(std::vector<device::ledger::Write> writes) override;
    // The secret set for the ask's kind and generation, else for a share or
    // a checkpoint the share filed for that generation, and for the
    // recovery secret the one the last keys write carried. Absent (not
    // held) when the not-held switch is on or none of these is there;
    // Absent (not now) while unarmed.
    Secret secret(const device::ledger::Ask& ask) override;
    // Unarms: the secrets stay in the store but none is given until
    // set_armed(true).
    void wipe() override;
    std::optional<crypto::Bytes> approval_key() override { return approval_key_; }
    // The stored bytes read back with SavedState::from_bytes (its error).
    // For a joining device's state, once its keys are held (written for a
    // device made here, or set), the setup's form with its relay key.
    // For a member's state, once an identity is set, the member's form too:
    // the active generation's head record and packages (State "the state
    // file has no material" when none is stored), the pending generation's
    // and the change's staged generation's forms with their barriers,
    // without shares.
    Result<Stored> load() override;
    // The scripted outcome (kReplaced unless set); only kReplaced changes
    // the store. The writes apply to an empty store holding a placeholder
    // at revision 0 (so the new state carries 1); writes that don't apply
    // make it kReplaceFailed.
    std::uint8_t replace(std::vector<device::ledger::Write> writes) override;
    // A fresh member secret and relay key under the name; State "no keys
    // for a new device" when that is scripted. The device is an agent host
    // unless set otherwise.
    Result<device::setup::Own> newcomer(std::string name) override;

    void set_secret(std::uint8_t kind, std::uint32_t generation, crypto::ByteView secret) {
        secrets_.insert_or_assign(std::pair{kind, generation}, crypto::SecretBytes(secret));
    }
    void set_armed(bool armed) noexcept { armed_ = armed; }
    // The member identity load hands a member's device.
    void set_identity(std::shared_ptr<const member::Identity> identity) {
        identity_ = std::move(identity);
    }
    // The keys a joining device's store holds, as a restarted device's host
    // has them: who it is (also the identity load hands it once it is a
    // member) and its capsule public key.
    void set_own(device::setup::Own own, std::optional<ve_capsule::capsule::PublicKey> capsule) {
        identity_ = own.identity;
        own_ = std::move(own);
        capsule_ = std::move(capsule);
    }
    void set_not_held(bool not_held) noexcept { not_held_ = not_held; }
    void set_newcomer_agent_host(bool agent_host) noexcept { newcomer_agent_host_ = agent_host; }
    void set_newcomer_fails(bool fails) noexcept { newcomer_fails_ = fails; }
    // The identities handed out for new devices, in order.
    const std::vector<std::shared_ptr<const member::Identity>>& newcomers() const noexcept {
        return newcomers_;
    }
    void set_approval_key(std::optional<crypto::Bytes> key) { approval_key_ = std::move(key); }
    void script_replace(std::uint8_t outcome) noexcept { replace_outcome_ = outcome; }
    // The next run fails once it has applied `applied` of its writes.
    void fail_next_run_after(std::size_t applied) noexcept { fail_after_ = applied; }

    // The stored state's bytes, as a state file would hold them.
    const std::optional<crypto::Bytes>& state_bytes() const noexcept { return state_; }
    const std::map<std::uint32_t, device::ledger::Filed>& material() const noexcept {
        return material_;
    }
    const std::map<std::uint32_t, crypto::Bytes>& barriers() const noexcept { return barriers_; }
    std::size_t wipes() const noexcept { return wipes_; }

private:
    // A keys write for a device made here makes it the device load hands
    // out: its identity, and its keys for a joining state.
    void take_keys(const std::optional<member::KeyBytes>& key,
                   std::optional<ve_capsule::capsule::PublicKey> capsule);

    std::optional<crypto::Bytes> state_;
    std::map<std::uint32_t, device::ledger::Filed> material_;
    std::map<std::uint32_t, crypto::Bytes> barriers_;
    std::optional<std::size_t> fail_after_;
    std::map<std::pair<std::uint8_t, std::uint32_t>, crypto::SecretBytes> secrets_;
    bool armed_ = true;
    bool not_held_ = false;
    std::optional<crypto::SecretBytes> recovery_;
    std::optional<crypto::Bytes> approval_key_;
    std::uint8_t replace_outcome_ = kReplaced;
    std::size_t wipes_ = 0;
    std::shared_ptr<const member::Identity> identity_;
    bool newcomer_agent_host_ = true;
    bool newcomer_fails_ = false;
    std::vector<std::shared_ptr<const member::Identity>> newcomers_;
    // The keys handed out for new devices, in the same order.
    std::vector<device::setup::Own> made_;
    std::optional<device::setup::Own> own_;
    std::optional<ve_capsule::capsule::PublicKey> capsule_;
};

}  // namespace relvo_core::host
