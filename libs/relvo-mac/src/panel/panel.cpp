/*
 * Serves the app over XPC: messages come in through `Serving::handle`, and view documents go out
 * from `push_loop`. `handle` keeps one connection current, the latest to say hello, and passes its
 * messages to the arming functions, the local part or the host's inbox. The push loop sends a new
 * document when a version it watches or the current connection changes, while a second thread
 * disarms once no app has been connected for the idle time. `peers_mutex` guards the current
 * connection and the session number; it is released before the view's mutex is taken, because the
 * push loop takes them the other way round.
 */
#include "relvo_mac/panel/panel.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "pelu_types/cbor/io.hpp"
#include "relvo_mac/frames/frames.hpp"
#include "relvo_mac/log.hpp"
#include "relvo_mac/panel/document.hpp"
#include "relvo_mac/setup/setup.hpp"
#include "relvo_mac/threads/start.hpp"

namespace relvo_mac::panel {

namespace host = relvo_core::host;
namespace event = relvo_core::host::event;

namespace {

// Copies N bytes with no check of its own, so the caller must have tested the length first, as
// `local_input` does with 16 before `array_of<16>`.
template <std::size_t N>
crypto::ByteArray<N> array_of(crypto::ByteView bytes) {
    crypto::ByteArray<N> out{};
    std::copy_n(bytes.begin(), N, out.begin());
    return out;
}

// Most significant byte first: 00 00 01 02 gives 258. Each byte is widened before its shift,
// because promotion to int alone could overflow for a high byte moved by 24. Needs four bytes.
std::uint32_t u32_be(crypto::ByteView b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// An arming offer belongs to the app session it was made in.
void drop_offer(armed::Store& store) {
    auto armed = armed::lock(store);
    armed->offer.reset();
    ++armed->key_generation;
}

bool is(const std::optional<xpc::Connection>& current, const xpc::Connection& peer) {
    return current && *current == peer;
}

}  // namespace

Arming arming_over(std::shared_ptr<state::Shared> saved, std::shared_ptr<armed::Store> armed,
                   arming::Inbox inbox) {
    return Arming{
        .take_key = [saved, armed](const armed::SealingKey& key) { return arming::take_key(*saved, *armed, key); },
        .sealed =
            [saved, armed]() -> std::optional<Sealed> {
                auto handed = arming::sealed(*saved, *armed);
                if (!handed) return std::nullopt;
                Sealed out{handed->ticket, {}};
                for (auto& e : handed->envelopes) out.envelopes.emplace_back(std::move(e.account), std::move(e.envelope));
                return out;
            },
        // The outcome is logged there; the app learns of it from the view.
        .arm = [saved, armed, inbox](const crypto::ByteArray<16>& ticket,
                                     std::vector<hardening::LockedSecret> opened) {
            (void)arming::arm(*saved, *armed, inbox, ticket, std::move(opened));
        },
        .rekey = [saved, armed](const store::Store& file, const crypto::ByteArray<32>& from,
                                const armed::SealingKey& to) -> io::Result<void> {
            auto rekeyed = arming::rekey(*saved, *armed, file, from, to);
            if (!rekeyed) return io::fail(std::move(rekeyed.error()));
            return {};
        },
        .disarm = [armed, inbox] { arming::disarm(*armed, inbox); },
        .status = [saved, armed] { return arming_json(arming::status(*saved, *armed)); },
    };
}

nlohmann::json arming_json(const arming::Status& status) {
    const auto text_or_null = [](const std::optional<std::string>& s) {
        return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
    };
    return nlohmann::json::object({{"key", text_or_null(status.key)},
                                   {"sealedTo", text_or_null(status.sealed_to)},
                                   {"open", status.open},
                                   {"whole", status.whole},
                                   {"disarming", status.disarming}});
}

// Called with `peers_mutex` held. Ending the current connection also moves the session number on.
// The connection is remembered in `ended`, at most once, because messages already on their way may
// still arrive after the cancel, and `handle` drops them.
void Peers::end(const xpc::Connection& connection) {
    if (is(current, connection)) {
        current.reset();
        ++session;
    }
    if (std::find(ended.begin(), ended.end(), connection) == ended.end()) ended.push_back(connection);
    connection.cancel();
}

// Leaves the lock released. The new session number is copied while the lock is still held, and the
// local part is called only after the unlock.
void end_app(std::unique_lock<std::mutex>& locked, Peers& peers, const xpc::Connection& connection,
             local::Local& local) {
    peers.end(connection);
    const auto session = peers.session;
    locked.unlock();
    local.app_gone(session);
}

// Takes the mutex before notifying so that the signal can't fall between the push loop's last
// check and its wait, where it would be lost. The caller must hold neither `view.mutex` nor
// `peers_mutex`.
void wake(host::SharedView& view) {
    std::lock_guard lock(view.mutex);
    view.changed.notify_all();
}

std::optional<LocalInput> local_input(crypto::ByteView body) {
    if (body.empty()) return std::nullopt;
    auto fields = frames::fields(body);
    if (!fields) return std::nullopt;
    const auto& f = *fields;
    switch (body[0]) {
        case kPresent:
            if (f.size() != 1 || f[0].size() != 1 || f[0][0] > 1) return std::nullopt;
            return Present{f[0][0] == 1};
        case kLaunch: {
            if (f.size() != 3 || f[0].size() != 16 || f[1].size() != 4 || f[2].size() != 32) return std::nullopt;
            Launch launch{array_of<16>(f[0]), u32_be(f[1]), {}};
            // Copied straight into the launch's own holder and not by way of `array_of`, which
            // would make a plain array of the secret on the way.
            std::copy_n(f[2].begin(), 32, launch.secret.data());
            return launch;
        }
        case kDone:
            if (f.size() != 1 || f[0].size() != 16) return std::nullopt;
            return Done{array_of<16>(f[0])};
        default:
            return std::nullopt;
    }
}

std::optional<crypto::ByteArray<33>> filed_approval_key(const std::filesystem::path& state) {
    return setup::filed_approval_key(store::Store(state, std::string(kApprovalKeyFile)));
}

std::optional<std::pair<crypto::ByteArray<32>, armed::SealingKey>> heard(std::span<const crypto::ByteView> fields) {
    if (fields.size() != 2 || fields[0].size() != 32) return std::nullopt;
    auto key = armed::SealingKey::from_x963(fields[1]);
    if (!key) return std::nullopt;
    return std::pair{array_of<32>(fields[0]), std::move(*key)};
}

// The first field is the 16-byte ticket and each later one becomes a secret, in order. A ticket
// alone gives an empty list. One failed allocation gives up the whole message, and the secrets
// copied so far are released with the vector.
std::optional<std::pair<crypto::ByteArray<16>, std::vector<hardening::LockedSecret>>> opened(crypto::ByteView body) {
    if (body.empty() || body.size() > kMaxArming) return std::nullopt;
    auto fields = frames::fields(body);
    if (!fields || fields->empty() || (*fields)[0].size() != 16) return std::nullopt;
    std::vector<hardening::LockedSecret> secrets;
    secrets.reserve(fields->size() - 1);
    for (std::size_t i = 1; i < fields->size(); ++i) {
        const auto field = (*fields)[i];
        // An empty field still gets a one-byte buffer, so that `create` is not asked for zero
        // bytes; `set_len` then records the true length, 0.
        auto buffer = hardening::LockedSecret::create(std::max<std::size_t>(field.size(), 1));
        if (!buffer) return std::nullopt;
        std::copy(field.begin(), field.end(), buffer->buffer().begin());
        buffer->set_len(field.size());
        secrets.push_back(std::move(*buffer));
    }
    return std::pair{array_of<16>((*fields)[0]), std::move(secrets)};
}

// The first byte picks the kind, and the fields must fit what that kind takes. A wrong count, a
// key that isn't 33 bytes or an unreadable reference gives nullopt, on which `handle` ends the
// connection.
std::optional<host::Event> input(crypto::ByteView body) {
    if (body.empty()) return std::nullopt;
    auto split = frames::fields(body);
    if (!split) return std::nullopt;
    const auto& f = *split;
    const auto none = [&] { return f.empty(); };
    const auto key = [](crypto::ByteView b) { return b.size() == 33; };
    switch (body[0]) {
        case kApprove:
        case kConfirm: {
            if (f.size() != 2) return std::nullopt;
            auto reference = host::AskReference::from_bytes(f[0]);
            if (!reference) return std::nullopt;
            crypto::Bytes signature(f[1].begin(), f[1].end());
            if (body[0] == kApprove) return event::Approve{*reference, std::move(signature)};
            return event::Confirm{*reference, std::move(signature)};
        }
        case kDecline: {
            if (f.size() != 1) return std::nullopt;
            auto reference = host::AskReference::from_bytes(f[0]);
            if (!reference) return std::nullopt;
            return event::Decline{*reference};
        }
        case kAdd:
            if (!none()) return std::nullopt;
            return event::Add{};
        case kChoose: {
            event::Choose choose;
            for (const auto& k : f) {
                if (!key(k)) return std::nullopt;
                choose.keys.emplace_back(k.begin(), k.end());
            }
            return choose;
        }
        case kCancel:
            if (!none()) return std::nullopt;
            return event::Cancel{};
        case kRename:
            if (f.size() != 2 || !key(f[0]) || !pelu_types::cbor::text::valid_utf8(f[1])) return std::nullopt;
            return event::Rename{array_of<33>(f[0]), std::string(f[1].begin(), f[1].end())};
        case kReplace:
            if (f.size() != 1 || !key(f[0])) return std::nullopt;
            return event::Replace{array_of<33>(f[0])};
        case kClose:
            if (!none()) return std::nullopt;
            return event::Close{};
        case kPair:
            // The name goes on as the app sent it; the setup cleans it.
            if (f.size() != 1) return std::nullopt;
            return event::Pair{std::string(f[0].begin(), f[0].end())};
        case kShowAgain:
            if (!none()) return std::nullopt;
            return event::ShowAgain{};
        default:
            return std::nullopt;
    }
}

// A missing body means the connection is gone. The order of the checks matters: a hello has to be
// looked at before the test for the current peer, since a hello is how a peer becomes current.
void Serving::handle(const xpc::Connection& peer, std::optional<crypto::ByteView> body) {
    std::unique_lock locked(peers_mutex);

    if (std::find(peers.ended.begin(), peers.ended.end(), peer) != peers.ended.end()) {
        // Once the loss of an ended connection is reported its entry can go; until then its
        // messages are dropped here.
        if (!body) std::erase(peers.ended, peer);
        return;
    }

    if (!body) {
        if (!is(peers.current, peer)) return;
        peers.current.reset();
        ++peers.session;
        drop_offer(*armed);
        const auto session = peers.session;
        locked.unlock();
        local->app_gone(session);
        return;
    }

    const crypto::ByteView message = *body;
    if (message.size() == 1 && message[0] == kHello) {
        // `current` is emptied before `end` is called, so ending the previous connection doesn't
        // move the session number as well: from session 4, a hello from a new app leads to 5, not
        // 6. A repeated hello on the same connection also starts a new session but cancels
        // nothing.
        auto previous = std::exchange(peers.current, std::nullopt);
        if (previous && !(*previous == peer)) peers.end(*previous);
        peers.current = peer;
        ++peers.session;
        drop_offer(*armed);
        const auto session = peers.session;
        locked.unlock();
        local->app_gone(session);
        wake(*view);
        return;
    }

    if (!is(peers.current, peer)) {
        peers.end(peer);
        return;
    }
    if (message.empty()) return end_app(locked, peers, peer, *local);

    switch (message[0]) {
        case kArm: {
            auto fields = frames::fields(message);
            if (!fields || fields->size() != 1) return end_app(locked, peers, peer, *local);
            auto key = armed::SealingKey::from_x963((*fields)[0]);
            if (!key) return end_app(locked, peers, peer, *local);
            // Done before the unlock so that this key can't be stored after a later hello has
            // dropped the session's offer; `handle` calls `drop_offer` under the same mutex.
            arming.take_key(*key);
            locked.unlock();
            wake(*view);
            return;
        }
        case kUnseal: {
            if (message.size() != 1) return end_app(locked, peers, peer, *local);
            auto offer = arming.sealed();
            locked.unlock();
            if (!offer) return;
            // These fields only view the ticket, accounts and envelopes, so `offer` has to stay
            // alive until the frame is built. Framing and sending happen with the lock already
            // released.
            std::vector<crypto::ByteView> fields{crypto::ByteView(offer->ticket)};
            for (const auto& [account, envelope] : offer->envelopes) {
                fields.emplace_back(reinterpret_cast<const std::uint8_t*>(account.data()), account.size());
                fields.emplace_back(envelope);
            }
            // More than a message can carry is not sent.
            if (auto frame = frames::body(kSealed, fields)) peer.send(*frame);
            return;
        }
        case kArming: {
            locked.unlock();
            auto taken = opened(message);
            if (!taken) {
                log("an arming wasn't taken: Malformed");
                return;
            }
            arming.arm(taken->first, std::move(taken->second));
            wake(*view);
            return;
        }
        case kDisarm:
            if (message.size() != 1) return end_app(locked, peers, peer, *local);
            arming.disarm();
            locked.unlock();
            wake(*view);
            return;
        case kLocalDecline: {
            // Taken under the lock so that the decline carries the session it arrived in, even if
            // another app says hello right after the unlock.
            const auto session = peers.session;
            locked.unlock();
            auto fields = frames::fields(message);
            // A decline that can't be read is only ignored: it settles nothing.
            if (!fields || fields->size() != 2 || (*fields)[0].size() != 16) return;
            local->decline(session, array_of<16>((*fields)[0]), (*fields)[1], filed_approval_key(state));
            return;
        }
        case kRekey: {
            auto fields = frames::fields(message);
            if (!fields) return end_app(locked, peers, peer, *local);
            auto rekey = heard(*fields);
            if (!rekey) return end_app(locked, peers, peer, *local);
            const store::Store file(state, std::string(kStateFile));
            // The lock is held until the write is settled, so other messages wait for it. On
            // failure `_exit` ends the process at once, without destructors or exit handlers, so
            // none of them acts on memory that may no longer match the file.
            if (auto written = arming.rekey(file, rekey->first, rekey->second); !written) {
                // What the file now holds is unknown: start again from it.
                log("a re-key's write couldn't be read back: " + written.error().to_string() + "; restarting");
                ::_exit(1);
            }
            locked.unlock();
            wake(*view);
            return;
        }
        case kPresent:
        case kLaunch:
        case kDone: {
            auto command = local_input(message);
            if (!command) return end_app(locked, peers, peer, *local);
            const auto session = peers.session;
            locked.unlock();
            if (auto* present = std::get_if<Present>(&*command)) {
                local->present(session, present->present);
            } else if (auto* launch = std::get_if<Launch>(&*command)) {
                local->launch(session, launch->receipt, launch->number, std::move(launch->secret));
            } else {
                local->done(session, std::get<Done>(*command).receipt);
            }
            return;
        }
        default: {
            // A kind outside this range or a message over the limit is turned away before its
            // fields are split; a number inside it that `input` doesn't know ends the connection
            // too.
            if (message[0] < kApprove || message[0] > kShowAgain || message.size() > kMaxInput)
                return end_app(locked, peers, peer, *local);
            auto event = input(message);
            if (!event) return end_app(locked, peers, peer, *local);
            inbox.send(std::move(*event));
            return;
        }
    }
}

std::shared_ptr<Panel> Panel::create(std::uint32_t owner, std::uint32_t app_gid, std::filesystem::path state,
                                     host::Inbox inbox, std::shared_ptr<host::SharedView> view,
                                     std::shared_ptr<local::Local> local, std::shared_ptr<armed::Store> armed,
                                     Arming arming, Timing timing) {
    auto serving = std::make_shared<Serving>(std::move(inbox), std::move(state), std::move(view), std::move(local),
                                             std::move(armed), std::move(arming));
    return std::shared_ptr<Panel>(new Panel(owner, app_gid, std::move(serving), timing));
}

Panel::~Panel() {
    stop();
}

// Can be called twice, as the destructor does after an explicit stop: a joined thread is no longer
// joinable. The flag is set before both notifies, and each notify follows taking its waiter's
// mutex, so neither loop misses it. The push loop is woken but not waited for.
void Panel::stop() {
    stopping_ = true;
    {
        std::lock_guard lock(idle_mutex_);
        idle_wake_.notify_all();
    }
    wake(*serving_->view);
    if (idle_.joinable() && idle_.get_id() != std::this_thread::get_id()) idle_.join();
}

io::Result<void> Panel::listen(const xpc::Connection& listener) {
    // The callback holds `Serving` and not the panel, so a message that arrives while the panel is
    // being destroyed still finds its state alive.
    auto listening = listener.listen(
        owner_, app_gid_,
        [serving = serving_](const xpc::Connection& peer, std::optional<crypto::ByteView> body) {
            serving->handle(peer, body);
        });
    if (!listening) return listening;
    // This thread reaches the panel through `this`, so `stop` has to join it before the panel's
    // members go away.
    auto idle = threads::start_joinable([this] { idle_disarm(); });
    if (!idle) {
        // The listener accepts no more: no app is served without the idle
        // disarm behind it.
        listener.cancel();
        return io::fail(
            io::Error::other(threads::not_started("disarm when the app is gone", idle.error())));
    }
    idle_ = std::move(*idle);
    return {};
}

io::Result<void> Panel::serve(const xpc::Connection& listener) {
    if (auto r = listen(listener); !r) return r;
    push_loop();
    return {};
}

void Panel::push_loop() {
    auto& s = *serving_;
    bool pushed = false;
    std::uint64_t last_count = 0;
    std::uint64_t last_local = 0;
    std::uint64_t last_armed = 0;
    std::optional<xpc::Connection> last;

    std::unique_lock view_lock(s.view->mutex);
    while (!stopping_) {
        std::optional<xpc::Connection> current;
        {
            std::lock_guard peers(s.peers_mutex);
            current = s.peers.current;
        }
        auto [local_version, local_view] = s.local->view();
        const auto armed_version = armed::lock(*s.armed)->version;
        // The last comparison gives a newly connected app a full document even when none of the
        // versions has moved.
        const bool changed = !pushed || armed_version != last_armed || local_version != last_local ||
                             s.view->view.count != last_count || current != last;
        if (!current || !changed) {
            // The wait has a time limit because not every change comes with a wake: a lost
            // connection, for one, only resets `current`. With no app connected the loop keeps
            // coming back here.
            s.view->changed.wait_for(view_lock, timing_.push_wait);
            continue;
        }

        // Copied so that the mutex can be released for the encoding and the send. If the count
        // moves meanwhile it differs from `last_count`, and the next round pushes again without
        // waiting.
        const host::View copy = s.view->view;
        last_count = copy.count;
        last_local = local_version;
        last = current;
        pushed = true;
        view_lock.unlock();

        // Has to be read before `status()`: an arming change between the two is then at worst sent
        // twice. Read afterwards, the change would count as sent though the document lacked it.
        last_armed = armed::lock(*s.armed)->version;
        auto document = encode(copy, filed_approval_key(s.state).has_value());
        document["local"] = std::move(local_view);
        document["arming"] = s.arming.status();
        const auto text = write(document);
        const crypto::ByteView field(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        // A view over the limit is not sent.
        if (auto frame = frames::body(kView, std::span(&field, 1))) current->send(*frame);

        view_lock.lock();
    }
}

// Checks once a tick whether an app is connected. With a tick of 5 s and an idle time of 60 s, the
// first tick without an app sets `since`, and the twelfth after it disarms. An app seen at a tick
// in between clears the count.
void Panel::idle_disarm() {
    auto& s = *serving_;
    std::optional<std::chrono::steady_clock::time_point> since;
    std::unique_lock lock(idle_mutex_);
    while (!stopping_) {
        idle_wake_.wait_for(lock, timing_.tick, [this] { return stopping_.load(); });
        if (stopping_) return;
        bool app;
        {
            std::lock_guard peers(s.peers_mutex);
            app = s.peers.current.has_value();
        }
        if (app) {
            since.reset();
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!since) since = now;
        if (now - *since >= timing_.idle) {
            s.arming.disarm();
            // Counting starts afresh, so while no app comes back the disarm is repeated about once
            // per idle period.
            since.reset();
        }
    }
}

}  // namespace relvo_mac::panel
