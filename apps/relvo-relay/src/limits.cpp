#include "relvo_relay/limits.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace relvo_relay {

namespace {

constexpr std::size_t kRefusingAtOnce = 64;

}  // namespace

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

Address network_of(const Address& address, int level) noexcept {
    const bool v4 = std::all_of(address.begin(), address.begin() + 10, [](auto b) { return b == 0; }) &&
                    address[10] == 0xff && address[11] == 0xff;
    // Bytes kept at each level, of the 16: IPv4 (mapped) /32, /24, /16;
    // IPv6 /64, /48, /32.
    static constexpr std::array<std::size_t, kNetworkLevels> kV4 = {16, 15, 14}, kV6 = {8, 6, 4};
    const std::size_t keep = (v4 ? kV4 : kV6)[static_cast<std::size_t>(std::clamp(level, 0, kNetworkLevels - 1))];
    Address out = address;
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(keep), out.end(), 0);
    return out;
}

std::size_t network_share(std::size_t per_address, int level) noexcept {
    const std::size_t times = level <= 0 ? 1 : level == 1 ? kNetworkShares : kWideNetworkShares;
    return per_address > std::numeric_limits<std::size_t>::max() / times ? std::numeric_limits<std::size_t>::max()
                                                                        : per_address * times;
}

NetworkKey network_key(const Address& address, int level) noexcept {
    NetworkKey key{};
    key[0] = static_cast<std::uint8_t>(std::clamp(level, 0, kNetworkLevels - 1));
    const Address network = network_of(address, level);
    std::copy(network.begin(), network.end(), key.begin() + 1);
    return key;
}

std::size_t refusals_told_at_once(const Limits& limits) noexcept {
    return std::min(kRefusingAtOnce, limits.memory / 16 / kConnectionCost);
}

bool Refusals::tell(const Address& from, std::uint64_t now_ms) {
    std::lock_guard lock(mu_);
    while (!when_.empty() && now_ms - std::min(now_ms, when_.front().first) >= kEveryMs) {
        told_.erase(when_.front().second);
        when_.pop_front();
    }
    if (telling_ >= at_once_ || told_.size() >= kTracked) return false;
    const Address wide = network_of(from, kNetworkLevels - 1);
    if (!told_.insert(wide).second) return false;
    when_.emplace_back(now_ms, wide);
    ++telling_;
    return true;
}

void Refusals::done() {
    std::lock_guard lock(mu_);
    if (telling_ > 0) --telling_;
}

std::size_t connection_memory(const Limits& limits) noexcept {
    std::size_t kept = std::min(limits.room_memory, limits.memory);
    kept += std::min(limits.token_memory, limits.memory - kept);
    kept += std::min(refusals_told_at_once(limits) * kConnectionCost, limits.memory - kept);
    return limits.memory - kept;
}

std::size_t standing_memory(const Limits& limits, Standing standing) noexcept {
    const std::size_t all = connection_memory(limits);
    switch (standing) {
        case Standing::Unproven:
            return all / 2;
        case Standing::Joined:
            return all / 4;
        case Standing::Proven:
            break;
    }
    return all;
}

Ledger::Admitted Ledger::admit(const Address& from) {
    std::function<void()> cut;
    Admitted admitted;
    {
        std::lock_guard lock(mu_);
        admitted = admit_locked(from);
        if (admitted.spent == Spent::All) {
            if (Account* gone = make_way_for(from)) {
                gone->made_way_ = true;
                cut = std::exchange(gone->cut_, nullptr);
                gone->close_locked();
                admitted = admit_locked(from);
            }
        }
    }
    // Outside the lock: the connection's cut may let go of the last hold
    // on its account, whose end takes the lock.
    if (cut) cut();
    return admitted;
}

// The newcomer's own limits (its address's and networks') are checked
// before the relay's in all, so that nobody makes way for a newcomer that
// would be refused anyway.
Ledger::Admitted Ledger::admit_locked(const Address& from) {
    const auto mine = by_address_.find(from);
    if (mine != by_address_.end() && mine->second.connections >= limits_.connections_per_address) {
        return {Spent::Address, false};
    }
    for (int level = 0; level < kNetworkLevels; ++level) {
        const auto& counts = unproven_[static_cast<std::size_t>(level)];
        if (auto it = counts.find(network_of(from, level));
            it != counts.end() && it->second >= network_share(limits_.unproven_per_address, level)) {
            return {Spent::Address, false, true, level > 0};
        }
    }
    const std::size_t held = mine == by_address_.end() ? 0 : mine->second.held;
    if (kConnectionAdmission > limits_.memory_per_address - std::min(held, limits_.memory_per_address)) {
        return {Spent::Address, true};
    }
    if (connections_ >= limits_.connections) return {Spent::All, false};
    if (const Spent spent = take_locked(from, kConnectionAdmission, Standing::Unproven); spent != Spent::Nothing) {
        return {spent, true};
    }
    ++by_address_[from].connections;
    count_unproven(from, true);
    ++connections_;
    return {};
}

// The heaviest wide network's oldest unproven connection, if that network
// holds more than the newcomer's would with the newcomer: so a network
// makes way only for one that ends up holding less than it held. Networks
// that hold as much never trade places: were they to, a connection still
// proving itself (the oldest, under a flood that comes back at once)
// would be cut for a network that ends up holding just what its network
// held, and a device of a network holding one connection would lose it to
// each newcomer of another.
Account* Ledger::make_way_for(const Address& from) {
    if (heaviest_.empty()) return nullptr;
    const auto& [held, age, wide] = *heaviest_.rbegin();
    const auto mine = wide_.find(network_of(from, kNetworkLevels - 1));
    const std::size_t would = (mine == wide_.end() ? 0 : mine->second.held) + kConnectionAdmission;
    if (held <= would) return nullptr;
    const auto it = wide_.find(wide);
    if (it == wide_.end() || it->second.accounts.empty()) return nullptr;
    return it->second.accounts.begin()->second;
}

void Ledger::count_unproven(const Address& from, bool more) {
    for (int level = 0; level < kNetworkLevels; ++level) {
        auto& counts = unproven_[static_cast<std::size_t>(level)];
        const Address network = network_of(from, level);
        if (more) {
            ++counts[network];
        } else if (auto it = counts.find(network); it != counts.end() && --it->second == 0) {
            counts.erase(it);
        }
    }
}

namespace {

// The order of the heaviest: what a network holds, then the age of its
// oldest unproven connection (the older the greater).
std::uint64_t age_of(const std::map<std::uint64_t, Account*>& accounts) {
    return accounts.empty() ? 0 : std::numeric_limits<std::uint64_t>::max() - accounts.begin()->first;
}

}  // namespace

void Ledger::change_wide(const Address& from, const std::function<void(Wide&)>& change) {
    const Address network = network_of(from, kNetworkLevels - 1);
    auto it = wide_.try_emplace(network).first;
    Wide& w = it->second;
    heaviest_.erase({w.held, age_of(w.accounts), network});
    change(w);
    if (w.held == 0 && w.accounts.empty()) {
        wide_.erase(it);
        return;
    }
    heaviest_.emplace(w.held, age_of(w.accounts), network);
}

void Ledger::enlist(Account* account) {
    account->serial_ = ++serial_;
    change_wide(account->from_, [&](Wide& w) { w.accounts.emplace(account->serial_, account); });
}

void Ledger::unlist(Account* account) {
    change_wide(account->from_, [&](Wide& w) { w.accounts.erase(account->serial_); });
}

void Ledger::leave(const Address& from, Standing standing) {
    std::lock_guard lock(mu_);
    leave_locked(from, standing);
}

void Ledger::leave_locked(const Address& from, Standing standing) {
    auto it = by_address_.find(from);
    if (it == by_address_.end() || it->second.connections == 0) return;
    --it->second.connections;
    if (standing == Standing::Unproven) count_unproven(from, false);
    --connections_;
    give_locked(from, kConnectionAdmission, standing);
}

Spent Ledger::take(const Address& from, std::size_t n, Standing standing) {
    std::lock_guard lock(mu_);
    return take_locked(from, n, standing);
}

void Ledger::give(const Address& from, std::size_t n, Standing standing) {
    std::lock_guard lock(mu_);
    give_locked(from, n, standing);
}

Spent Ledger::take_locked(const Address& from, std::size_t n, Standing standing) {
    auto it = by_address_.find(from);
    const std::size_t mine = it == by_address_.end() ? 0 : it->second.held;
    if (n > limits_.memory_per_address - std::min(mine, limits_.memory_per_address)) return Spent::Address;
    if (n > connection_memory_ - std::min(held_, connection_memory_)) return Spent::All;
    const std::size_t part = standing_memory_[index(standing)];
    const std::size_t in_part = held_by_standing_[index(standing)];
    if (n > part - std::min(in_part, part)) return Spent::All;
    by_address_[from].held += n;
    held_ += n;
    held_by_standing_[index(standing)] += n;
    if (standing == Standing::Unproven) change_wide(from, [n](Wide& w) { w.held += n; });
    return Spent::Nothing;
}

void Ledger::give_locked(const Address& from, std::size_t n, Standing standing) {
    auto it = by_address_.find(from);
    if (it == by_address_.end()) return;
    const std::size_t back = std::min(n, it->second.held);
    it->second.held -= back;
    held_ -= back;
    std::size_t& in_part = held_by_standing_[index(standing)];
    in_part -= std::min(back, in_part);
    if (standing == Standing::Unproven) change_wide(from, [back](Wide& w) { w.held -= std::min(back, w.held); });
    drop_if_empty(it);
}

Spent Ledger::keep(Kept what, const Address& from, std::size_t n) {
    const bool rooms = what == Kept::Rooms;
    const std::size_t in_all = rooms ? limits_.room_memory : limits_.token_memory;
    const std::size_t per_address = rooms ? limits_.room_memory : limits_.token_memory_per_address;
    std::lock_guard lock(mu_);
    Share& s = share(what);
    auto it = s.by_address.find(from);
    const std::size_t mine = it == s.by_address.end() ? 0 : it->second;
    if (n > per_address - std::min(mine, per_address)) return Spent::Address;
    if (n > in_all - std::min(s.held, in_all)) return Spent::All;
    s.by_address[from] += n;
    s.held += n;
    return Spent::Nothing;
}

void Ledger::let_go(Kept what, const Address& from, std::size_t n) {
    std::lock_guard lock(mu_);
    Share& s = share(what);
    auto it = s.by_address.find(from);
    if (it == s.by_address.end()) return;
    const std::size_t back = std::min(n, it->second);
    it->second -= back;
    s.held -= back;
    if (it->second == 0) s.by_address.erase(it);
}

std::size_t Ledger::kept(Kept what) const {
    std::lock_guard lock(mu_);
    return share(what).held;
}

std::size_t Ledger::kept_by(Kept what, const Address& from) const {
    std::lock_guard lock(mu_);
    const Share& s = share(what);
    auto it = s.by_address.find(from);
    return it == s.by_address.end() ? 0 : it->second;
}

std::size_t Ledger::all() const {
    std::lock_guard lock(mu_);
    return held_ + kept_[0].held + kept_[1].held;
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

std::size_t Ledger::held(Standing standing) const {
    std::lock_guard lock(mu_);
    return held_by_standing_[index(standing)];
}

std::size_t Ledger::unproven_from(const Address& from, int level) const {
    std::lock_guard lock(mu_);
    const auto& counts = unproven_[static_cast<std::size_t>(std::clamp(level, 0, kNetworkLevels - 1))];
    auto it = counts.find(network_of(from, level));
    return it == counts.end() ? 0 : it->second;
}

std::size_t Ledger::unproven_held_by_network(const Address& from) const {
    std::lock_guard lock(mu_);
    auto it = wide_.find(network_of(from, kNetworkLevels - 1));
    return it == wide_.end() ? 0 : it->second.held;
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

Account::Account(std::shared_ptr<Ledger> ledger, const Address& from) : ledger_(std::move(ledger)), from_(from) {
    std::lock_guard lock(ledger_->mu_);
    ledger_->enlist(this);
}

namespace {

std::size_t over_allowance(std::size_t used) noexcept {
    return used > kConnectionAllowance ? used - kConnectionAllowance : 0;
}

}  // namespace

std::size_t Account::booked_locked() const noexcept {
    return kConnectionAdmission + over_allowance(used_.load() & ~kClosed);
}

// Within the allowance nothing more is booked; past it, each byte is.
Spent Account::take(std::size_t n) {
    std::size_t u = used_.load();
    while ((u & kClosed) == 0 && n <= kConnectionAllowance && u <= kConnectionAllowance - n) {
        if (used_.compare_exchange_weak(u, u + n)) return Spent::Nothing;
    }
    if ((u & kClosed) != 0) return Spent::All;
    std::lock_guard lock(ledger_->mu_);
    for (;;) {
        u = used_.load();
        if ((u & kClosed) != 0) return Spent::All;
        if (n >= kClosed - u) return Spent::Address;
        const std::size_t after = u + n;
        const std::size_t more = over_allowance(after) - over_allowance(u);
        if (more > 0) {
            if (const Spent spent = ledger_->take_locked(from_, more, standing_); spent != Spent::Nothing) {
                return spent;
            }
        }
        if (used_.compare_exchange_strong(u, after)) return Spent::Nothing;
        // Changed within the allowance meanwhile (by a take or give
        // without the lock): booked again from what it is now.
        if (more > 0) ledger_->give_locked(from_, more, standing_);
    }
}

void Account::give(std::size_t n) {
    std::size_t u = used_.load();
    while ((u & kClosed) == 0 && u <= kConnectionAllowance) {
        if (used_.compare_exchange_weak(u, u - std::min(n, u))) return;
    }
    if ((u & kClosed) != 0) return;
    std::lock_guard lock(ledger_->mu_);
    for (;;) {
        u = used_.load();
        if ((u & kClosed) != 0) return;
        const std::size_t after = u - std::min(n, u);
        if (!used_.compare_exchange_strong(u, after)) continue;
        if (const std::size_t back = over_allowance(u) - over_allowance(after); back > 0) {
            ledger_->give_locked(from_, back, standing_);
        }
        return;
    }
}

Spent Account::stand(Standing standing, Account* with) {
    std::lock_guard lock(ledger_->mu_);
    Ledger& l = *ledger_;
    const auto moving = [&](const Account* a) {
        return a && !a->closed() && a->standing_ != standing ? a->booked_locked() : 0;
    };
    const std::size_t n = moving(this) + moving(with);
    const std::size_t part = l.standing_memory_[Ledger::index(standing)];
    if (n > part - std::min(l.held_by_standing_[Ledger::index(standing)], part)) return Spent::All;
    for (Account* a : {this, with}) {
        if (!a || a->closed() || a->standing_ == standing) continue;
        const std::size_t booked = a->booked_locked();
        std::size_t& from_part = l.held_by_standing_[Ledger::index(a->standing_)];
        from_part -= std::min(booked, from_part);
        l.held_by_standing_[Ledger::index(standing)] += booked;
        if (a->standing_ == Standing::Unproven) {
            l.count_unproven(a->from_, false);
            l.unlist(a);
            l.change_wide(a->from_, [booked](Ledger::Wide& w) { w.held -= std::min(booked, w.held); });
        } else if (standing == Standing::Unproven) {
            l.count_unproven(a->from_, true);
            l.enlist(a);
            l.change_wide(a->from_, [booked](Ledger::Wide& w) { w.held += booked; });
        }
        a->standing_ = standing;
    }
    return Spent::Nothing;
}

void Account::close() {
    std::lock_guard lock(ledger_->mu_);
    close_locked();
}

void Account::close_locked() {
    const std::size_t u = used_.exchange(kClosed);
    if ((u & kClosed) != 0) return;
    if (const std::size_t over = over_allowance(u); over > 0) ledger_->give_locked(from_, over, standing_);
    if (standing_ == Standing::Unproven) ledger_->unlist(this);
    ledger_->leave_locked(from_, standing_);
    cut_ = nullptr;
}

void Account::on_made_way(std::function<void()> cut) {
    {
        std::lock_guard lock(ledger_->mu_);
        if (!made_way_) {
            if (!closed()) cut_ = std::move(cut);
            return;
        }
    }
    cut();
}

bool Account::made_way() const {
    std::lock_guard lock(ledger_->mu_);
    return made_way_;
}

std::size_t Account::used() const { return used_.load() & ~kClosed; }

Standing Account::standing() const {
    std::lock_guard lock(ledger_->mu_);
    return standing_;
}

namespace {

constexpr std::uint64_t kMinute = 60'000, kHour = 3'600'000;

std::uint64_t saturated_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturated_times(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                        : a * b;
}

}  // namespace

// A write's worth and a burst at `per` writes in `span_ms`, `at_once` of
// them at a time (each already multiplied for its level, saturating).
WriteRates::Rate WriteRates::rate(std::uint64_t span_ms, std::size_t per, std::size_t at_once) {
    if (per == 0 || at_once == 0) return {0, 0, true};
    const std::uint64_t every = std::max<std::uint64_t>(1, span_ms / per);
    return {every, saturated_times(every, at_once), false};
}

WriteRates::WriteRates(const Limits& limits) {
    // The address, its /24 (/48) and /16 (/32): the store's shares'.
    for (int level = 0; level < kNetworkLevels; ++level) {
        rates_[static_cast<std::size_t>(level)] = rate(kMinute, network_share(limits.writes_per_minute, level),
                                                       network_share(limits.writes_at_once, level));
    }
    rates_[kNetworkLevels] = rate(kHour, limits.moves_per_hour, limits.moves_at_once);
}

std::array<WriteRates::Key, kNetworkLevels + 1> WriteRates::keys(const Address& from,
                                                                  const std::array<std::uint8_t, 32>* group) const {
    std::array<Key, kNetworkLevels + 1> out{};
    for (int level = 0; level < kNetworkLevels; ++level) {
        const NetworkKey n = network_key(from, level);
        std::copy(n.begin(), n.end(), out[static_cast<std::size_t>(level)].begin());
    }
    out[kNetworkLevels][0] = 0xFF;
    if (group) std::copy(group->begin(), group->end(), out[kNetworkLevels].begin() + 1);
    return out;
}

bool WriteRates::fits(const Key& key, const Rate& rate, std::uint64_t now_ms) const {
    if (rate.none) return false;
    auto it = paid_off_.find(key);
    if (it == paid_off_.end() || it->second <= now_ms) return true;
    return saturated_add(it->second - now_ms, rate.every_ms) <= rate.burst_ms;
}

bool WriteRates::allowed(const Address& from, std::uint64_t now_ms, const std::array<std::uint8_t, 32>* group) {
    const auto k = keys(from, group);
    for (std::size_t i = 0; i < kNetworkLevels; ++i)
        if (!fits(k[i], rates_[i], now_ms)) return false;
    if (group && !fits(k[kNetworkLevels], rates_[kNetworkLevels], now_ms)) return false;
    if (paid_off_.size() + k.size() > kTracked) prune(now_ms);
    return paid_off_.size() + k.size() <= kTracked || paid_off_.contains(k[kNetworkLevels - 1]);
}

void WriteRates::spend(const Address& from, std::uint64_t now_ms, const std::array<std::uint8_t, 32>* group) {
    const auto k = keys(from, group);
    for (std::size_t i = 0; i <= kNetworkLevels; ++i) {
        if (i == kNetworkLevels && !group) break;
        std::uint64_t& t = paid_off_[k[i]];
        t = saturated_add(std::max(t, now_ms), rates_[i].every_ms);
    }
}

void WriteRates::prune(std::uint64_t now_ms) {
    std::erase_if(paid_off_, [now_ms](const auto& e) { return e.second <= now_ms; });
}

}  // namespace relvo_relay
