/*
 * Stands in for the key store and the authenticator, entirely in memory. The store keeps clones in
 * a map and picks items by the same matches() as the folder store; the authenticator replays
 * answers queued ahead and records what it was asked. Each object guards its state with its own
 * mutex, so a test can set it up or inspect it while other threads use it.
 */
#include "brevant_app/keys/fakes.hpp"

#include "keys/matching.hpp"

namespace brevant_app::keys {

std::expected<std::vector<Item>, Status> FakeKeyStore::copy_matching(const Query& query) {
    std::lock_guard lock(mutex_);
    if (fail_) return std::unexpected(*fail_);
    std::vector<Item> out;
    for (const auto& [name, item] : items_)
        if (matches(query, item)) out.push_back(item.clone());
    // No match is an error and not an empty list, the same answer the folder store gives.
    if (out.empty()) return std::unexpected(Status{kItemNotFound, {}});
    return out;
}

Status FakeKeyStore::add(const Item& item, bool replace) {
    std::lock_guard lock(mutex_);
    if (fail_) return *fail_;
    // The failure set by fail_with() comes first, so while it is set even a duplicate reports that
    // failure.
    if (!replace && items_.contains(item.name)) return {kDuplicateItem, {}};
    items_.insert_or_assign(item.name, item.clone());
    return {};
}

Status FakeKeyStore::remove(const Query& query) {
    std::lock_guard lock(mutex_);
    if (fail_) return *fail_;
    const auto removed = std::erase_if(items_, [&](const auto& entry) { return matches(query, entry.second); });
    return removed == 0 ? Status{kItemNotFound, {}} : Status{};
}

std::string FakeKeyStore::path_of(std::string_view name) const { return "memory:" + std::string(name); }

// The failure holds for every copy_matching, add and remove until it is cleared with nullopt.
// names(), item() and put() ignore it, so the contents can still be arranged and inspected.
void FakeKeyStore::fail_with(std::optional<Status> status) {
    std::lock_guard lock(mutex_);
    fail_ = std::move(status);
}

std::vector<std::string> FakeKeyStore::names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, item] : items_) out.push_back(name);
    return out;
}

std::optional<Item> FakeKeyStore::item(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto it = items_.find(name);
    if (it == items_.end()) return std::nullopt;
    return it->second.clone();
}

void FakeKeyStore::put(Item item) {
    std::lock_guard lock(mutex_);
    // The name is copied out first, because the item, name included, is moved from in the call
    // below.
    auto name = item.name;
    items_.insert_or_assign(std::move(name), std::move(item));
}

bool FakeAuthenticator::can_evaluate_biometrics() {
    std::lock_guard lock(mutex_);
    return biometrics_;
}

bool FakeAuthenticator::biometry_is_touch_id() {
    std::lock_guard lock(mutex_);
    return biometrics_;
}

std::optional<crypto::Bytes> FakeAuthenticator::domain_state() {
    std::lock_guard lock(mutex_);
    return biometrics_ ? state_ : std::nullopt;
}

std::expected<void, AuthError> FakeAuthenticator::authenticate(std::string_view reason) {
    std::lock_guard lock(mutex_);
    // Recorded before the answer is looked at, so prompts() counts refused prompts too.
    reasons_.emplace_back(reason);
    // With nothing queued the person is taken to confirm. Queued answers are used once each,
    // oldest first: after one queued refusal, the first call fails and the second succeeds.
    if (answers_.empty()) return {};
    auto answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
}

void FakeAuthenticator::set_touch_id(crypto::Bytes state) {
    std::lock_guard lock(mutex_);
    biometrics_ = true;
    state_ = std::move(state);
}

void FakeAuthenticator::set_no_biometrics() {
    std::lock_guard lock(mutex_);
    biometrics_ = false;
    state_.reset();
}

void FakeAuthenticator::answer_next(std::expected<void, AuthError> answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
}

std::size_t FakeAuthenticator::prompts() const {
    std::lock_guard lock(mutex_);
    return reasons_.size();
}

std::vector<std::string> FakeAuthenticator::reasons() const {
    std::lock_guard lock(mutex_);
    return reasons_;
}

void FakeAuthenticator::withdraw(std::string_view reason) {
    std::lock_guard lock(mutex_);
    withdrawn_.emplace_back(reason);
}

std::vector<std::string> FakeAuthenticator::withdrawn() const {
    std::lock_guard lock(mutex_);
    return withdrawn_;
}

}  // namespace brevant_app::keys
