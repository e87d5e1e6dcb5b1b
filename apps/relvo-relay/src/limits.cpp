#include "relvo_relay/limits.hpp"

#include <algorithm>

namespace relvo_relay {

Address ipv4_address(const std::array<std::uint8_t, 4>& bytes) noexcept {
    Address a{};
    a[10] = 0xff;
    a[11] = 0xff;
    std::copy(bytes.begin(), bytes.end(), a.begin() + 12);
    return a;
}

Address ipv6_address(const std::array<std::uint8_t, 16>& bytes) noexcept {
    Address a{};
    const bool mapped = std::all_of(bytes.begin(), bytes.begin() + 10, [](auto b) { return b == 0; }) &&
                        bytes[10] == 0xff && bytes[11] == 0xff;
    if (mapped) return bytes;
    std::copy(bytes.begin(), bytes.begin() + 8, a.begin());
    return a;
}

bool Ledger::admit(const Address& from) {
    std::lock_guard lock(mu_);
    if (connections_ >= limits_.connections) return false;
    Count& c = by_address_[from];
    if (c.connections >= limits_.connections_per_address) {
        drop_if_empty(by_address_.find(from));
        return false;
    }
    ++c.connections;
    ++connections_;
    return true;
}

void Ledger::leave(const Address& from) {
    std::lock_guard lock(mu_);
    auto it = by_address_.find(from);
    if (it == by_address_.end() || it->second.connections == 0) return;
    --it->second.connections;
    --connections_;
    drop_if_empty(it);
}

bool Ledger::take(const Address& from, std::size_t n) {
    std::lock_guard lock(mu_);
    Count& c = by_address_[from];
    if (held_ + n > limits_.held_bytes || c.held + n > limits_.held_bytes_per_address) {
        drop_if_empty(by_address_.find(from));
        return false;
    }
    c.held += n;
    held_ += n;
    return true;
}

void Ledger::force(const Address& from, std::size_t n) {
    std::lock_guard lock(mu_);
    by_address_[from].held += n;
    held_ += n;
}

void Ledger::give(const Address& from, std::size_t n) {
    std::lock_guard lock(mu_);
    auto it = by_address_.find(from);
    if (it == by_address_.end()) return;
    const std::size_t back = std::min(n, it->second.held);
    it->second.held -= back;
    held_ -= back;
    drop_if_empty(it);
}

std::size_t Ledger::held() const {
    std::lock_guard lock(mu_);
    return held_;
}

std::size_t Ledger::held_by(const Address& from) const {
    std::lock_guard lock(mu_);
    auto it = by_address_.find(from);
    return it == by_address_.end() ? 0 : it->second.held;
}

std::size_t Ledger::connections() const {
    std::lock_guard lock(mu_);
    return connections_;
}

std::size_t Ledger::connections_from(const Address& from) const {
    std::lock_guard lock(mu_);
    auto it = by_address_.find(from);
    return it == by_address_.end() ? 0 : it->second.connections;
}

void Ledger::drop_if_empty(std::map<Address, Count>::iterator it) {
    if (it != by_address_.end() && it->second.connections == 0 && it->second.held == 0) {
        by_address_.erase(it);
    }
}

}  // namespace relvo_relay
