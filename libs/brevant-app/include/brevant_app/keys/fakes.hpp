// Stand-ins for the key store and the person, for the tests of the app's
// models: items kept in memory, and confirmations answered as the test
// says, counted.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brevant_app/keys/authenticator.hpp"
#include "brevant_app/keys/key_store.hpp"

namespace brevant_app::keys {

// Items by name in memory, matched as the folder store matches them.
// `fail_with`, when set, is every call's status.
class FakeKeyStore final : public KeyStore {
public:
    std::expected<std::vector<Item>, Status> copy_matching(const Query& query) override;
    Status add(const Item& item, bool replace = false) override;
    Status remove(const Query& query) override;
    std::string path_of(std::string_view name) const override;

    void fail_with(std::optional<Status> status);
    // The stored items' names, in order.
    std::vector<std::string> names() const;
    // A stored item, copied; nothing when there is none.
    std::optional<Item> item(const std::string& name) const;
    // Puts an item in place as it is, whatever it holds.
    void put(Item item);

private:
    mutable std::mutex mutex_;
    std::map<std::string, Item> items_;
    std::optional<Status> fail_;
};

// The person as the test plays them. Each confirmation takes the next
// queued answer (success when none is queued) and is counted.
class FakeAuthenticator final : public Authenticator {
public:
    bool can_evaluate_biometrics() override;
    bool biometry_is_touch_id() override;
    std::optional<crypto::Bytes> domain_state() override;
    std::expected<void, AuthError> authenticate(std::string_view reason) override;
    void withdraw(std::string_view reason) override;

    // Biometrics can be evaluated, and are Touch ID, with this state of
    // the enrolled fingers.
    void set_touch_id(crypto::Bytes state);
    // No biometrics (the default).
    void set_no_biometrics();
    void answer_next(std::expected<void, AuthError> answer);

    std::size_t prompts() const;
    std::vector<std::string> reasons() const;
    // The reasons withdraw() was called with, in order.
    std::vector<std::string> withdrawn() const;

private:
    mutable std::mutex mutex_;
    bool biometrics_ = false;
    std::optional<crypto::Bytes> state_;
    std::deque<std::expected<void, AuthError>> answers_;
    std::vector<std::string> reasons_;
    std::vector<std::string> withdrawn_;
};

}  // namespace brevant_app::keys
