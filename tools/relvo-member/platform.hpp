// The phone's store: the group core's in-memory platform, with the secrets
// a phone keeps in its keychain answered from what the setup filed (its key
// share of each generation, its recovery secret) and the group password it
// seals for the Mac it pairs with. With a folder, everything is also kept
// there (one file, mode 0600), so the member can be started again.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/p256.hpp"
#include "pelu_ssh_auth/cc_key.hpp"
#include "relvo_core/history/history.hpp"
#include "relvo_core/host/memory_platform.hpp"
#include "relvo_core/host/platform.hpp"
#include "relvo_core/member/member.hpp"

namespace relvo_member {

class MemberPlatform final : public relvo_core::host::Platform {
public:
    // Fresh keys, or those kept in the folder (when one is given and holds
    // them). The error names what couldn't be read or written.
    static std::expected<std::shared_ptr<MemberPlatform>, std::string> open(
        std::optional<std::filesystem::path> folder, crypto::SecretBytes password);

    relvo_core::Result<void> run(std::vector<relvo_core::device::ledger::Write> writes) override;
    relvo_core::host::Secret secret(const relvo_core::device::ledger::Ask& ask) override;
    void wipe() override {}
    std::optional<crypto::Bytes> approval_key() override;
    relvo_core::Result<relvo_core::host::Stored> load() override;
    std::uint8_t replace(std::vector<relvo_core::device::ledger::Write> writes) override;
    relvo_core::Result<relvo_core::device::setup::Own> newcomer(std::string name) override;

    // The approval key's DER signature over the message.
    crypto::Bytes sign(crypto::ByteView message) const;
    // The relay key this device registers with its rooms.
    crypto::ByteArray<33> relay_key() const;
    // The state id of the head this device is a member at, once it is one.
    std::optional<relvo_core::history::HeadId> head() const;

private:
    MemberPlatform() = default;
    // Takes the writes' keys for this store's own secrets; saves to the
    // folder.
    bool kept(const std::vector<relvo_core::device::ledger::Write>& writes);
    std::string save() const;

    mutable std::mutex mutex_;
    relvo_core::host::InMemoryPlatform inner_;
    std::optional<std::filesystem::path> folder_;
    crypto::SecretBytes password_;
    std::optional<crypto::p256::PrivateKey> approval_;
    std::optional<pelu_ssh_auth::cc_key::RelayKey> relay_;
    crypto::SecretArray<32> relay_secret_;
    // The identities made for setups, by member key, and the one filed.
    std::vector<std::shared_ptr<const relvo_core::member::MemberSecret>> made_;
    std::shared_ptr<const relvo_core::member::MemberSecret> identity_;
    std::optional<crypto::SecretBytes> recovery_;
};

}  // namespace relvo_member
