#include "relvo_relay/hub.hpp"

#include <algorithm>
#include <limits>

namespace relvo_relay {

using frames::Key33;
using frames::RoomId;

namespace {

constexpr std::string_view kRoomPath = "/v3/room/";
constexpr std::string_view kSetupPath = "/setup/";

std::optional<RoomId> lowercase_hex_id(std::string_view text) {
    if (text.size() != 32) return std::nullopt;
    RoomId id{};
    for (std::size_t i = 0; i < 32; ++i) {
        const char ch = text[i];
        int v = 0;
        if (ch >= '0' && ch <= '9') v = ch - '0';
        else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
        else return std::nullopt;
        id[i / 2] = static_cast<std::uint8_t>(id[i / 2] | (i % 2 == 0 ? v << 4 : v));
    }
    return id;
}

// The rooms' share of the ledger holds the cache, which is the relay's own.
const Address kCacheHolder{};
// Groups forgotten at most in one sweep, and how often the use of a group
// that stays connected is noted, in seconds.
constexpr std::size_t kForgetAtOnce = 256;
constexpr std::uint64_t kNoteUseEvery = 3600;

Message text_message(std::string_view t) {
    return std::make_shared<const crypto::Bytes>(t.begin(), t.end());
}

}  // namespace

std::string_view memory_reason(Spent spent) noexcept {
    return spent == Spent::Address ? kMemoryFromAddress : kMemoryInAll;
}

std::string_view room_answer(Put refused) noexcept {
    switch (refused) {
        case Put::RoomsFromAddress: return kRoomsFromAddress;
        case Put::RoomsInAll: return kRoomsInAll;
        case Put::Address: return kStoreFromAddress;
        case Put::All: return kStoreInAll;
        case Put::Done:
        case Put::Failed: break;
    }
    return kStoreFailed;
}

std::string_view token_reason(Spent spent) noexcept {
    return spent == Spent::Address ? kTokenMemoryFromAddress : kTokenMemoryInAll;
}

std::expected<Target, TargetError> parse_target(std::string_view target) {
    const auto mark = target.find('?');
    const std::string_view path = target.substr(0, mark);
    const std::string_view query =
        mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
    Target t;
    std::optional<RoomId> id;
    if (path.starts_with(kRoomPath)) {
        id = lowercase_hex_id(path.substr(kRoomPath.size()));
        if (!id) return std::unexpected(TargetError::NotFound);
        if (query == "role=signer") t.kind = Target::Kind::Signer;
        else if (query == "role=requester") t.kind = Target::Kind::Requester;
        else return std::unexpected(TargetError::BadRequest);
    } else if (path.starts_with(kSetupPath)) {
        id = lowercase_hex_id(path.substr(kSetupPath.size()));
        if (!id) return std::unexpected(TargetError::NotFound);
        if (query != "single=true") return std::unexpected(TargetError::BadRequest);
        t.kind = Target::Kind::Setup;
    } else {
        return std::unexpected(TargetError::NotFound);
    }
    t.id = *id;
    return t;
}

Hub::Hub(const Limits& limits, std::shared_ptr<Ledger> ledger, bool wake_refusals, std::shared_ptr<Store> store)
    : limits_(limits),
      ledger_(ledger ? std::move(ledger) : std::make_shared<Ledger>(limits)),
      wake_refusals_(wake_refusals),
      store_(store ? std::move(store) : std::shared_ptr<Store>(Store::in_memory(limits))) {}

namespace {

std::uint64_t after(std::uint64_t at, std::uint64_t seconds) {
    const std::uint64_t ms = seconds > std::numeric_limits<std::uint64_t>::max() / 1000
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : seconds * 1000;
    return at > std::numeric_limits<std::uint64_t>::max() - ms ? std::numeric_limits<std::uint64_t>::max()
                                                                : at + ms;
}

}  // namespace

void Hub::text(ConnId id, std::string_view t, Out& out) {
    out.push_back({id, Outgoing::Kind::Text, text_message(t), 0, {}});
}

void Hub::refuse(ConnId id, Conn& c, std::string_view reason, Out& out) {
    // A setup end alone that is refused ends its channel: what it held goes
    // now rather than when its close is done.
    if (holding(id)) {
        Channel& ch = channels_.at(c.target.id);
        ledger_->give(ch.owner, ch.held_bytes);
        ch.held.clear();
        ch.held_bytes = 0;
    }
    if (auto m = members_.find(c.target.id); m != members_.end()) m->second.erase(id);
    if (auto p = pending_.find(c.target.id); p != pending_.end()) p->second.erase(id);
    c.state = State::Refused;
    out.push_back({id, Outgoing::Kind::Close, nullptr, kClosePolicy, std::string(reason)});
}

std::vector<Outgoing> Hub::open(ConnId id, const Target& target, const Address& from,
                                std::uint64_t accepted) {
    Out out;
    Conn& c = conns_[id];
    c.target = target;
    c.from = from;
    if (target.kind != Target::Kind::Setup) {
        ++room_conns_[target.id];
        c.deadline = deadlines_.emplace(after(accepted, limits_.auth_seconds), id);
        return out;
    }

    c.state = State::Setup;
    if (!channels_.contains(target.id)) {
        if (const Spent spent = ledger_->take(from, kChannelCost); spent != Spent::Nothing) {
            refuse(id, c, memory_reason(spent), out);
            return out;
        }
    }
    auto [it, made] = channels_.try_emplace(target.id);
    Channel& ch = it->second;
    if (made) {
        ch.owner = from;
        ch.first = id;
        c.deadline = deadlines_.emplace(after(accepted, limits_.setup_wait_seconds), id);
    } else if (!ch.second) {
        ch.second = id;
        for (const Message& m : ch.held) out.push_back({id, Outgoing::Kind::Binary, m, 0, {}});
        // Held no more: each message now waits in the second end's queue,
        // where the server counts it.
        ledger_->give(ch.owner, ch.held_bytes);
        ch.held.clear();
        ch.held_bytes = 0;
    } else {
        refuse(id, c, kSetupFull, out);
    }
    return out;
}

std::vector<Outgoing> Hub::binary(ConnId id, const Message& m, std::uint64_t now) {
    Out out;
    auto it = conns_.find(id);
    if (it == conns_.end() || !m) return out;
    Conn& c = it->second;
    const bool for_relay = !m->empty() && (*m)[0] == 0xFF;
    switch (c.state) {
        case State::Refused:
            break;
        case State::Fresh:
            first_message(id, c, m, now, out);
            break;
        case State::Setup:
            setup_message(id, m, out);
            break;
        case State::Pending:
            // Nobody is in a room the relay doesn't know: only its own
            // frames make sense there.
            if (for_relay) relay_frame(id, c, m, now, out);
            else refuse(id, c, kNoSuchRoom, out);
            break;
        case State::Signer:
        case State::Requester:
            if (for_relay) relay_frame(id, c, m, now, out);
            else forward(id, c, m, out);
            break;
    }
    return out;
}

void Hub::drop_channel(std::map<RoomId, Channel>::iterator it) {
    ledger_->give(it->second.owner, it->second.held_bytes + kChannelCost);
    channels_.erase(it);
}

std::vector<Outgoing> Hub::closed(ConnId id, std::uint64_t at) {
    Out out;
    auto it = conns_.find(id);
    if (it == conns_.end()) return out;
    const Target target = it->second.target;
    if (it->second.deadline) deadlines_.erase(*it->second.deadline);

    if (target.kind == Target::Kind::Setup) {
        auto ch = channels_.find(target.id);
        std::optional<ConnId> other;
        if (ch == channels_.end()) {
            conns_.erase(it);
            return out;
        }
        if (ch->second.first == id) {
            other = ch->second.second;
        } else if (ch->second.second == id) {
            other = ch->second.first;
        } else {
            conns_.erase(it);
            return out;  // a refused third end
        }
        drop_channel(ch);
        conns_.erase(it);
        if (other) {
            if (auto o = conns_.find(*other); o != conns_.end()) o->second.state = State::Refused;
            out.push_back({*other, Outgoing::Kind::Close, nullptr, kCloseNormal,
                           std::string(kOtherEndLeft)});
        }
        return out;
    }
    unseat(it->second, at);
    conns_.erase(it);
    if (auto m = members_.find(target.id); m != members_.end()) {
        m->second.erase(id);
        if (m->second.empty()) members_.erase(m);
    }
    if (auto p = pending_.find(target.id); p != pending_.end()) {
        p->second.erase(id);
        if (p->second.empty()) pending_.erase(p);
    }
    if (auto n = room_conns_.find(target.id); n != room_conns_.end() && --n->second == 0) {
        room_conns_.erase(n);
    }
    return out;
}

std::vector<Outgoing> Hub::sweep(std::uint64_t at, std::uint64_t now) {
    Out out;
    forget_tokens(now);
    while (!deadlines_.empty() && deadlines_.begin()->first <= at) {
        const ConnId id = deadlines_.begin()->second;
        deadlines_.erase(deadlines_.begin());
        auto it = conns_.find(id);
        if (it == conns_.end()) continue;
        Conn& c = it->second;
        c.deadline.reset();
        if (c.state == State::Fresh) {
            refuse(id, c, kNoAuthInTime, out);
        } else if (holding(id)) {
            refuse(id, c, kOtherEndLate, out);
        }
    }
    note_use(at, now);
    // Groups unused for the idle time, a batch a sweep; one with a seated
    // connection is in use, whatever the store last noted.
    const std::uint64_t unused_since = now > limits_.room_idle_seconds ? now - limits_.room_idle_seconds : 0;
    if (now > limits_.room_idle_seconds) {
        std::vector<std::pair<crypto::ByteArray<32>, std::uint64_t>> in_use;
        for (const auto& key : store_->unused_since(unused_since, kForgetAtOnce)) {
            if (auto g = groups_.find(key); g != groups_.end() && g->second.connections > 0) {
                in_use.emplace_back(key, now);
                g->second.noted = now;
                continue;
            }
            for (const RoomId& r : store_->forget_group(key)) uncache(r);
        }
        store_->used(in_use);
    }
    return out;
}

// Writes down when each group was last used: a group with a seated
// connection now (once an hour while it stays), one whose last connection
// left when it left. A crash loses no more than a sweep's worth.
void Hub::note_use(std::uint64_t at, std::uint64_t now) {
    std::vector<std::pair<crypto::ByteArray<32>, std::uint64_t>> uses;
    for (auto g = groups_.begin(); g != groups_.end();) {
        Group& group = g->second;
        if (group.connections > 0) {
            if (group.note || group.noted + kNoteUseEvery <= now) {
                uses.emplace_back(g->first, now);
                group.noted = now;
                group.note = false;
            }
            ++g;
            continue;
        }
        const std::uint64_t ago = at > group.last_left ? (at - group.last_left) / 1000 : 0;
        uses.emplace_back(g->first, now > ago ? now - ago : 0);
        g = groups_.erase(g);
    }
    store_->used(uses);
}

std::optional<StoredRoom> Hub::find_room(const RoomId& id) {
    if (auto it = cache_.find(id); it != cache_.end()) {
        cache_order_.splice(cache_order_.begin(), cache_order_, it->second.used);
        return it->second.room;
    }
    auto room = store_->room(id);
    if (room) cache(*room);
    return room;
}

// The cache takes what the rooms' share of the ledger holds, making way by
// letting go of the rooms used longest ago (they stay in the store).
void Hub::cache(const StoredRoom& room) {
    if (auto it = cache_.find(room.id); it != cache_.end()) {
        it->second.room = room;
        return;
    }
    while (ledger_->keep(Kept::Rooms, kCacheHolder, kRoomCost) != Spent::Nothing) {
        if (cache_order_.empty()) return;
        uncache(cache_order_.back());
    }
    cache_order_.push_front(room.id);
    cache_.emplace(room.id, Cached{room, cache_order_.begin()});
}

void Hub::uncache(const RoomId& id) {
    auto it = cache_.find(id);
    if (it == cache_.end()) return;
    cache_order_.erase(it->second.used);
    cache_.erase(it);
    ledger_->let_go(Kept::Rooms, kCacheHolder, kRoomCost);
}

void Hub::seat(ConnId id, Conn& c, const crypto::ByteArray<32>& output_key) {
    members_[c.target.id].insert(id);
    c.group = output_key;
    Group& group = groups_[output_key];
    if (group.connections++ == 0) group.note = true;
}

void Hub::unseat(Conn& c, std::uint64_t at) {
    if (!c.group) return;
    if (auto g = groups_.find(*c.group); g != groups_.end() && g->second.connections > 0) {
        if (--g->second.connections == 0) g->second.last_left = at;
    }
    c.group.reset();
}

bool Hub::holding(ConnId id) const {
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second.state != State::Setup) return false;
    auto ch = channels_.find(it->second.target.id);
    return ch != channels_.end() && ch->second.first == id && !ch->second.second;
}

std::vector<Outgoing> Hub::refuse_held(ConnId id) {
    Out out;
    if (holding(id)) refuse(id, conns_.at(id), kSetupHeld, out);
    return out;
}

void Hub::first_message(ConnId id, Conn& c, const Message& m, std::uint64_t now, Out& out) {
    const RoomId& room = c.target.id;
    if (c.target.kind == Target::Kind::Requester) {
        auto token = frames::read_token(*m);
        if (!token) return refuse(id, c, kNotToken, out);
        if (auto no = check_token(*token, room, c.from, now); !no.empty()) return refuse(id, c, no, out);
        const auto known = find_room(room);
        if (!known) return refuse(id, c, kNoSuchRoom, out);
        c.state = State::Requester;
        seat(id, c, known->output_key);
        return;
    }

    auto auth = frames::read_signer_auth(*m);
    if (!auth) return refuse(id, c, kNotSignerAuth, out);
    if (!frames::within_window(auth->time, now)) return refuse(id, c, kOutOfWindow, out);
    if (!frames::signer_auth_verifies(*auth, room)) return refuse(id, c, kSignerAuthFails, out);
    if (auto known = find_room(room)) {
        if (auth->room_key != known->room_key) return refuse(id, c, kNotRoomKey, out);
        c.state = State::Signer;
        seat(id, c, known->output_key);
    } else {
        c.state = State::Pending;
        c.room_key = auth->room_key;
        pending_[room].insert(id);
    }
}

std::string_view Hub::check_token(const frames::Token& t, const RoomId& room_id, const Address& from,
                                  std::uint64_t now) {
    const auto known = find_room(room_id);
    if (!known) return kNoSuchRoom;
    const StoredRoom& room = *known;
    if (t.room_key != room.room_key) return kNotRoomKey;
    if (!frames::within_window(t.time, now)) return kOutOfWindow;
    if (!frames::endorsement_verifies(room.output_key, room.room_key, t.relay_key, t.endorsement)) {
        return kNotEndorsed;
    }
    if (!frames::token_signature_verifies(t, room_id)) return kTokenFails;

    forget_tokens(now);
    if (nonces_.contains(t.nonce)) return kReplayed;
    auto count = tokens_.find(room_id);
    const std::size_t remembered = count == tokens_.end() ? 0 : count->second;
    if (remembered >= kTokensPerRoom) return kTooManyTokens;
    // The tokens' share full in all: the room with the most tokens gives up
    // its oldest, so that rooms keyed for a flood crowd out only each
    // other, and a room that is itself the heaviest only its own. (A token
    // let go early could be used again until its time is out, by whoever
    // holds it: it has crossed nothing but TLS to the relay.)
    Spent spent = ledger_->keep(Kept::Tokens, from, kTokenCost);
    while (spent == Spent::All && !token_weights_.empty()) {
        const auto [heaviest, heavy_room] = *token_weights_.rbegin();
        const auto mine = tokens_.find(room_id);
        const RoomId victim = mine != tokens_.end() && mine->second >= heaviest ? room_id : heavy_room;
        auto oldest = room_tokens_.lower_bound({victim, 0});
        if (oldest == room_tokens_.end() || oldest->first != victim) break;
        forget_token(token_order_.at(oldest->second));
        spent = ledger_->keep(Kept::Tokens, from, kTokenCost);
    }
    if (spent != Spent::Nothing) return token_reason(spent);
    const std::uint64_t forget = now > std::numeric_limits<std::uint64_t>::max() - kNonceMemory
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : now + kNonceMemory;
    const std::uint64_t serial = ++token_serial_;
    auto it = nonces_.emplace(t.nonce, RememberedToken{forget, serial, room_id, from}).first;
    token_order_.emplace(serial, it);
    room_tokens_.emplace(room_id, serial);
    std::size_t& n = tokens_[room_id];
    if (n > 0) token_weights_.erase({n, room_id});
    ++n;
    token_weights_.emplace(n, room_id);
    return {};
}

void Hub::forget_token(std::map<crypto::ByteArray<32>, RememberedToken>::iterator it) {
    const RememberedToken& old = it->second;
    token_order_.erase(old.serial);
    room_tokens_.erase({old.room, old.serial});
    if (auto n = tokens_.find(old.room); n != tokens_.end()) {
        token_weights_.erase({n->second, old.room});
        if (--n->second == 0) tokens_.erase(n);
        else token_weights_.emplace(n->second, old.room);
    }
    ledger_->let_go(Kept::Tokens, old.from, kTokenCost);
    nonces_.erase(it);
}

// Tokens are forgotten in the order they were taken, each kept for the same
// time: the oldest first.
void Hub::forget_tokens(std::uint64_t now) {
    while (!token_order_.empty() && token_order_.begin()->second->second.forget <= now) {
        forget_token(token_order_.begin()->second);
    }
}

void Hub::relay_frame(ConnId id, Conn& c, const Message& m, std::uint64_t now, Out& out) {
    const crypto::Bytes& b = *m;
    const RoomId& here = c.target.id;
    const int kind = b.size() >= 2 ? b[1] : -1;

    switch (kind) {
        case 0x01: {
            auto init = frames::read_room_init(b);
            const bool good = init && init->counter == 0 &&
                              frames::room_id(init->output_key, init->room_key) == here &&
                              (c.state != State::Pending || init->room_key == c.room_key) &&
                              frames::room_init_verifies(*init);
            if (!good) return text(id, kRoomInitFailed, out);
            if (auto no = know(here, init->output_key, init->room_key, m, c.from, now, out); !no.empty()) {
                return text(id, no, out);
            }
            return text(id, kRoomMade, out);
        }
        case 0x02:
        case 0x03: {
            const auto known = find_room(here);
            if (!known) return text(id, std::string(kCannotResolve) + frames::room_id_hex(here), out);
            const auto output_key = known->output_key;
            if (kind == 0x02) {
                auto reg = frames::read_registration(b);
                if (!reg) return text(id, kEndorsementFailed, out);
                const auto live_id = store_->live_room(output_key);
                const auto live = live_id ? find_room(*live_id) : std::nullopt;
                if (live && frames::endorsement_verifies(output_key, live->room_key, reg->relay_key,
                                                         reg->endorsement)) {
                    // The answer rests on the endorsement alone; a room that
                    // has kept its share of keys keeps no more.
                    if (live->registrations < kRegistrationsPerRoom &&
                        !store_->registered(live->id, reg->relay_key)) {
                        if (const Put put = store_->add_registration(live->id, reg->relay_key, b, c.from);
                            put != Put::Done) {
                            return text(id, room_answer(put), out);
                        }
                        StoredRoom counted = *live;
                        ++counted.registrations;
                        cache(counted);
                    }
                    return text(id, kRegistered, out);
                }
                if (frames::endorsement_verifies(output_key, known->room_key, reg->relay_key, reg->endorsement)) {
                    return text(id, kNotLiveRoom, out);
                }
                return text(id, kEndorsementFailed, out);
            }
            auto mv = frames::read_move(b);
            if (!mv || mv->to[0] != 0x02 || !frames::move_verifies(output_key, *mv)) {
                return text(id, kMoveFailed, out);
            }
            const auto from = find_room(frames::room_id(output_key, mv->from));
            if (!from || from->output_key != output_key || from->position >= mv->epoch) {
                return text(id, kMoveFailed, out);
            }
            const RoomId to = frames::room_id(output_key, mv->to);
            if (auto no = know(to, output_key, mv->to, m, c.from, now, out); !no.empty()) return text(id, no, out);
            return text(id, kMoved, out);
        }
        case 0x05: {
            if (c.state != State::Requester) return text(id, kUnknownFrame, out);
            auto token = frames::read_wake(b);
            if (!token) return refuse(id, c, kNotToken, out);
            if (auto no = check_token(*token, here, c.from, now); !no.empty()) return refuse(id, c, no, out);
            // This relay has no push service to wake anyone with.
            if (wake_refusals_) text(id, kWakeRefused, out);
            return;
        }
        default:
            return text(id, kUnknownFrame, out);
    }
}

std::string_view Hub::know(const RoomId& id, const crypto::ByteArray<32>& output_key, const Key33& room_key,
                           const Message& frame, const Address& maker, std::uint64_t now, Out& out) {
    if (const Put put = store_->add_room(id, output_key, *frame, maker, now); put != Put::Done) {
        return room_answer(put);
    }
    // Read back as stored (a room already known keeps its higher position).
    uncache(id);
    if (!find_room(id)) return kStoreFailed;

    auto waiting = pending_.find(id);
    if (waiting == pending_.end()) return {};
    const std::set<ConnId> conns = std::move(waiting->second);
    pending_.erase(waiting);
    for (ConnId p : conns) {
        Conn& c = conns_.at(p);
        if (c.room_key == room_key) {
            c.state = State::Signer;
            seat(p, c, output_key);
        } else {
            refuse(p, c, kNotRoomKey, out);
        }
    }
    return {};
}

void Hub::forward(ConnId id, const Conn& c, const Message& m, Out& out) {
    auto room = members_.find(c.target.id);
    if (room == members_.end()) return;
    for (ConnId other : room->second) {
        if (other != id) out.push_back({other, Outgoing::Kind::Binary, m, 0, {}});
    }
}

void Hub::setup_message(ConnId id, const Message& m, Out& out) {
    Conn& c = conns_.at(id);
    auto it = channels_.find(c.target.id);
    if (it == channels_.end()) return;
    Channel& ch = it->second;
    if (ch.second) {
        const ConnId other = ch.first == id ? *ch.second : ch.first;
        out.push_back({other, Outgoing::Kind::Binary, m, 0, {}});
        return;
    }
    // Alone so far: hold the messages, in order, for the end that comes, as
    // far as this end's own queue and the relay's byte limits allow.
    const std::size_t cost = message_cost(m->capacity());
    if (ch.held.size() + 1 > kQueueMessages || ch.held_bytes + cost > kQueueBytes ||
        ledger_->take(ch.owner, cost) != Spent::Nothing) {
        return refuse(id, c, kSetupHeld, out);
    }
    ch.held.push_back(m);
    ch.held_bytes += cost;
}

}  // namespace relvo_relay
