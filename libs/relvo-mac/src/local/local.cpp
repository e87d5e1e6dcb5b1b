/*
 * Keeps a queue of reads waiting to be answered on this machine, and a table of results keyed by
 * receipt. offer queues a read and returns a LocalRead. The panel sees the front entry through
 * view, and launch arms that entry with a secret. A reader process that presents the secret over
 * its connection gets the path and arguments to run and hands back a value or gives up, while
 * decline, done and app_gone record the other endings. The asking side collects the outcome with
 * take or claim_decline and ends with void_. One mutex guards it all, and a changed version wakes
 * the panel.
 */
#include "relvo_mac/local/local.hpp"

#include <algorithm>
#include <limits>

#include "pelu_types/cbor/io.hpp"
#include "relvo_core/host/panel_messages.hpp"
#include "relvo_mac/frames/frames.hpp"
#include "relvo_mac/helper/connection.hpp"

namespace relvo_mac::local {

namespace {

std::string hex_of(crypto::ByteView bytes) { return crypto::to_hex(bytes); }

nlohmann::json read_json(const relvo_core::action::Read& read) {
    using relvo_core::action::Read;
    if (const auto* reference = std::get_if<Read::Reference>(&read.form))
        return {{"reference", reference->reference}};
    const auto& item = std::get<Read::Item>(read.form);
    return {{"item", item.item},
            {"fields", item.fields},
            {"vault", item.vault ? nlohmann::json(*item.vault) : nlohmann::json(nullptr)},
            {"reveal", item.reveal}};
}

// Ends the reader's connection and lets go of it.
void cut(Entry& entry) {
    if (entry.reader) entry.reader->cancel();
    entry.reader.reset();
}

// The entry settled for good: nothing more is claimed or handed for it.
void settle(Entry& entry) {
    // `bound` and `launched` are left alone, because app_gone, prune and view still read them
    // after the entry is settled.
    entry.open = false;
    entry.secret.reset();
    cut(entry);
}

}  // namespace

// The first result for a receipt wins, as try_emplace leaves an existing one in place: a decline
// that comes after a value changes nothing. A caller that must override has to erase the old
// result first, as app_gone does.
void Inner::result(const Receipt& receipt, Handed handed) {
    // A result that loses goes out of scope here, its value wiped with it.
    results.try_emplace(receipt, std::move(handed));
}

// Tells whether entries were removed and leaves the version to the caller, which has to raise it.
bool Inner::prune(std::uint64_t now) {
    const std::size_t before = queue.size();
    std::size_t position = 0;
    std::erase_if(queue, [&](const Entry& e) {
        const bool first = position++ == 0;
        // An open entry stays even past its expiry; it has to be settled or taken out by another
        // method.
        if (e.open) return false;
        // A settled first entry stays on screen: one the app went away from
        // while a reader held it, until it expires; a launched one, until
        // the app dismisses it.
        if (first) return e.kept_for_expiry ? now >= e.expiry : e.launched == 0;
        return true;
    });
    return queue.size() != before;
}

// The pointer goes into the queue, so it holds only under the lock and until the queue next
// changes.
Entry* Inner::find(const Receipt& receipt) {
    const auto it = std::ranges::find(queue, receipt, &Entry::receipt);
    return it == queue.end() ? nullptr : &*it;
}

// Each item is hashed after its length as four big-endian bytes, so that moving a byte between
// neighbours changes the digest: "ab","c" goes in as 2,"ab",1,"c" and "a","bc" as 1,"a",2,"bc".
// The expiry is an item of eight bytes. The order and the prefixes are part of what a decline's
// signature covers.
crypto::Digest32 decline_digest(const Details& details, std::uint64_t expiry) {
    crypto::Sha256 hash;
    const auto item = [&](crypto::ByteView bytes) {
        const auto n = bytes.size() > std::numeric_limits<std::uint32_t>::max()
                           ? std::numeric_limits<std::uint32_t>::max()
                           : static_cast<std::uint32_t>(bytes.size());
        crypto::Bytes length;
        crypto::append_u32_be(length, n);
        hash.update(length).update(bytes);
    };
    item(crypto::view(details.program));
    item(crypto::view(details.folder));
    crypto::Bytes when;
    crypto::append_u64_be(when, expiry);
    item(when);
    for (const auto& arg : details.read.op_args()) item(crypto::view(arg));
    return hash.finalize();
}

bool same(const crypto::SecretArray<32>& secret, crypto::ByteView bytes) {
    // The length is the message's, not the secret's, and may be branched on.
    return bytes.size() == 32 && crypto::ct_equal(secret.view(), bytes);
}

// The object must be owned by a shared_ptr, since offer and serve_readers call shared_from_this.
std::shared_ptr<Local> Local::create(Wake wake, Clock clock, crypto::RandomSource& random) {
    return std::shared_ptr<Local>(new Local(std::move(wake), std::move(clock), random));
}

Local::Locked::Locked(Local& local) : local_(local), lock_(local.mutex_), version_(local.inner_.version) {}

// The versions are compared under the lock, but the wake-up runs after it is released, so that a
// callback going straight to view can take the mutex. However many times the version rose, there
// is one wake-up.
Local::Locked::~Locked() {
    const bool changed = local_.inner_.version != version_;
    lock_.unlock();
    if (changed && local_.wake_) local_.wake_();
}

std::optional<LocalRead> Local::offer(Details details, std::string op_path, std::vector<std::string> op_args,
                                      std::uint64_t expiry) {
    const Receipt receipt = random_.array<16>();
    // Made before `details` is moved into the entry below, and with the same expiry the entry
    // keeps.
    auto message = relvo_core::host::local_decline_message(receipt, decline_digest(details, expiry));

    const Locked inner(*this);
    // With no app present nothing is queued, and the caller gets no LocalRead.
    if (!inner->present) return std::nullopt;
    inner->queue.push_back(Entry{
        .reader = std::nullopt,
        .details = std::move(details),
        .op_path = std::move(op_path),
        .op_args = std::move(op_args),
        .decline_message = std::move(message),
        .receipt = receipt,
        .expiry = expiry,
        .launched = 0,
        .open = true,
        .secret = std::nullopt,
        .bound = false,
        .kept_for_expiry = false,
    });
    ++inner->version;
    return LocalRead(shared_from_this(), receipt);
}

std::pair<std::uint64_t, nlohmann::json> Local::view() {
    // The wake-up is not called from here: the panel asks for the view
    // because it was woken.
    std::lock_guard lock(mutex_);
    // Time alone wakes nobody here: an entry kept for its expiry goes when view or void_ next
    // prunes at or after that moment.
    if (inner_.prune(clock_())) ++inner_.version;
    if (inner_.queue.empty()) return {inner_.version, nullptr};
    const Entry& e = inner_.queue.front();
    return {inner_.version,
            {{"receipt", hex_of(e.receipt)},
             {"program", e.details.program},
             {"folder", e.details.folder},
             {"read", read_json(e.details.read)},
             {"launched", e.launched},
             {"bound", e.bound},
             {"settled", !e.open},
             {"decline", hex_of(e.decline_message)}}};
}

void Local::launch(std::uint64_t session, const Receipt& receipt, std::uint32_t launch,
                   crypto::SecretArray<32> secret) {
    const Locked inner(*this);
    if (session != inner->session || inner->queue.empty()) return;
    Entry& e = inner->queue.front();
    // Launch numbers must rise: after launch 2, a repeated 2 or a late 1 is ignored and 3 replaces
    // the secret. Entries start at 0, so a launch numbered 0 never counts. Once a reader has
    // claimed the entry, no new secret is accepted.
    if (e.receipt != receipt || !e.open || e.bound || e.launched >= launch) return;
    e.secret = std::move(secret);  // the earlier launch's secret is wiped as it goes
    e.launched = launch;
    ++inner->version;
}

void Local::decline(std::uint64_t session, const Receipt& receipt, crypto::ByteView signature,
                    const std::optional<crypto::ByteArray<33>>& approval_key) {
    const Locked inner(*this);
    if (session != inner->session || inner->queue.empty() || !approval_key) return;
    Entry& e = inner->queue.front();
    if (e.receipt != receipt || !e.open) return;
    if (!relvo_core::host::signed_by(*approval_key, e.decline_message, signature)) return;
    // Once cut off, the reader no longer matches an entry, so a value it still sends is refused. A
    // value stored before this decline stays, as the first result wins.
    cut(e);
    // The entry stays open until its request voids it.
    inner->result(receipt, Decline{});
    ++inner->version;
}

void Local::done(std::uint64_t session, const Receipt& receipt) {
    const Locked inner(*this);
    if (session != inner->session || inner->queue.empty()) return;
    Entry& e = inner->queue.front();
    if (e.receipt != receipt || e.kept_for_expiry) return;
    cut(e);
    // Read before the erase, which leaves `e` dangling. Only an open entry still has a request
    // waiting for a result.
    const bool was_open = e.open;
    inner->queue.erase(inner->queue.begin());
    if (was_open) inner->result(receipt, NoValue{});
    ++inner->version;
}

void Local::present(std::uint64_t session, bool present) {
    const Locked inner(*this);
    if (session != inner->session || inner->present == present) return;
    inner->present = present;
    ++inner->version;
}

void Local::app_gone(std::uint64_t session) {
    const Locked inner(*this);
    // Sessions only go up. After this, messages carrying the old session fail the equality check
    // in launch, decline, done and present.
    if (session <= inner->session) return;
    inner->session = session;
    std::vector<Receipt> open;
    for (Entry& e : inner->queue) {
        // Noted before settle, which clears `open`.
        if (e.open) open.push_back(e.receipt);
        settle(e);
        // A reader that holds the read may be running `op` right now: the
        // person still sees it, settled, until it expires.
        e.kept_for_expiry = e.bound;
    }
    // The erase is what lets NoValue in: a value or decline not yet collected would otherwise win.
    for (const Receipt& r : open) {
        inner->results.erase(r);
        inner->result(r, NoValue{});
    }
    std::erase_if(inner->queue, [](const Entry& e) { return !e.kept_for_expiry; });
    inner->present = false;
    ++inner->version;
}

io::Result<void> Local::serve_readers(const xpc::Connection& listener, std::uint32_t allowed_uid,
                                      std::uint32_t app_gid) {
    // The callback holds a shared_ptr, so the Local lives as long as the listener keeps the
    // callback.
    return listener.listen(allowed_uid, app_gid,
                           [self = shared_from_this()](const xpc::Connection& peer,
                                                       std::optional<crypto::ByteView> body) {
                               self->reader_message(peer, body);
                           });
}

// Returns true when the caller should cancel the connection, which is when the entry is already
// settled. The reader is let go first, so a second value on the same connection finds no entry and
// is refused.
bool Local::handed(Inner& inner, std::size_t position, const xpc::Connection& connection,
                   crypto::ByteView value) {
    Entry& e = inner.queue[position];
    e.reader.reset();
    if (!e.open) return true;
    // The value goes into locked memory at once; when it cannot, the read
    // counts as handed back without one and the group path goes on.
    auto bytes = hardening::LockedSecret::create(std::max<std::size_t>(value.size(), 1));
    if (bytes) {
        std::ranges::copy(value, bytes->buffer().begin());
        // An empty value has a buffer of one byte, so its length of 0 has to be set here.
        bytes->set_len(value.size());
        inner.result(e.receipt, Value{std::move(*bytes)});
    } else {
        inner.result(e.receipt, NoValue{});
    }
    ++inner.version;
    // Sent whichever result was stored, and also when an earlier one won.
    connection.send(*frames::body(kReceived, {}));
    return false;
}

void Local::reader_message(const xpc::Connection& peer, std::optional<crypto::ByteView> body) {
    const Locked inner(*this);
    // No body means the connection is over. Its handle is dropped but no result is stored, and the
    // entry stays bound, so another reader can't claim it.
    if (!body) {
        for (Entry& e : inner->queue)
            if (e.reader == peer) e.reader.reset();
        return;
    }
    // An empty message has no kind to read.
    const auto fields = body->empty() ? std::nullopt : std::optional(frames::fields(*body));
    // The outer optional is empty for an empty message, the inner one for a message that didn't
    // split into fields.
    if (!fields || !*fields) {
        peer.cancel();
        return;
    }
    const auto& parts = **fields;
    const std::uint8_t kind = (*body)[0];
    const auto bound = std::ranges::find(inner->queue, std::optional(peer), &Entry::reader);
    const bool is_bound = bound != inner->queue.end();

    if (kind == kClaim && parts.size() == 1 && !is_bound) {
        Entry* first = inner->queue.empty() ? nullptr : &inner->queue.front();
        if (first == nullptr || !first->open || !first->secret || !same(*first->secret, parts.front())) {
            peer.cancel();
            return;
        }
        // The secret works once: a second claim with the same bytes finds none and is cancelled.
        first->secret.reset();
        first->reader = peer;
        first->bound = true;
        crypto::Bytes expiry;
        crypto::append_u64_be(expiry, first->expiry);
        // `path` and `expiry` must outlive `reply`, which only holds views of them. The reply is
        // the path, the expiry in eight big-endian bytes, then the arguments, so two arguments
        // make four parts.
        const std::string path = pelu_types::cbor::text::lossy_utf8(crypto::view(first->op_path));
        std::vector<crypto::ByteView> reply{crypto::view(path), expiry};
        for (const auto& arg : first->op_args) reply.push_back(crypto::view(arg));
        ++inner->version;
        if (auto accepted = frames::body(kAccepted, reply))
            peer.send(*accepted);
        else
            peer.cancel();  // arguments past a whole frame cannot reach the reader
        return;
    }
    if (kind == kValue && parts.size() == 1 && is_bound) {
        // The size is checked first, so a value over kMaxValue never reaches handed and leaves no
        // result.
        if (parts.front().size() > kMaxValue ||
            handed(*inner, static_cast<std::size_t>(bound - inner->queue.begin()), peer, parts.front()))
            peer.cancel();
        return;
    }
    if (kind == kGiveUp && parts.empty() && is_bound) {
        bound->reader.reset();
        if (!bound->open) {
            peer.cancel();
            return;
        }
        // Unlike a dropped connection, giving up leaves a NoValue that take can collect.
        inner->result(bound->receipt, NoValue{});
        ++inner->version;
        peer.send(*frames::body(kReceived, {}));
        return;
    }
    // Everything else ends here: an unknown kind, a wrong number of parts, a second claim on a
    // bound connection, or a value from an unbound one.
    peer.cancel();
}

// Hands over a result once and removes it. A decline is left in place for claim_decline.
std::optional<Handed> LocalRead::take() {
    if (!local_) return std::nullopt;
    const Local::Locked inner(*local_);
    const auto it = inner->results.find(receipt_);
    if (it == inner->results.end() || std::holds_alternative<Decline>(it->second)) return std::nullopt;
    Handed handed = std::move(it->second);
    inner->results.erase(it);
    return handed;
}

bool LocalRead::claim_decline(int agent_connection, helper::Outcome& outcome, std::uint64_t expiry,
                              const helper::Lines& lines) {
    if (!local_) return false;
    const Local::Locked inner(*local_);
    const auto it = inner->results.find(receipt_);
    if (it == inner->results.end() || !std::holds_alternative<Decline>(it->second)) return false;
    // The decline is used up even when a check below turns it down, so a second call doesn't find
    // it.
    inner->results.erase(it);
    // A decline the asking program never hears of is no answer: the
    // request ends for its own reason instead.
    if (lines.failed() || helper::hung_up(agent_connection) || local_->clock_() >= expiry) return false;
    std::lock_guard settle(outcome.mutex);  // after the registry's lock, never before
    outcome.settled = helper::Settled::declined_at_the_mac;
    return true;
}

void LocalRead::void_() {
    if (!local_) return;
    // Emptying `local_` makes later calls on this LocalRead do nothing. `local` is declared before
    // the lock so that it is destroyed after it, keeping the mutex and the wake-up callback alive
    // until the lock is done.
    const auto local = std::move(local_);
    const Local::Locked inner(*local);
    // Done even when the entry is gone, since done may have erased it and left a result behind.
    inner->results.erase(receipt_);
    Entry* e = inner->find(receipt_);
    if (e == nullptr || !e->open) return;
    settle(*e);
    ++inner->version;
    // An entry never launched leaves the queue now; a launched one at the front stays, shown as
    // settled, until done removes it.
    if (inner->prune(local->clock_())) ++inner->version;
}

}  // namespace relvo_mac::local
