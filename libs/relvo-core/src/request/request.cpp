/*
 * Turns a Request into bytes and back, hashes it, derives a taproot-tweaked key from a key
 * package, and remembers which requests were answered. encode and decode walk the same fields in
 * the same order, so a change to one needs the same change in the other. digest hashes what encode
 * writes, so two members get the same digest only if they encode alike. decode also refuses a read
 * that doesn't survive a trip through the agent-side parser.
 */
#include "relvo_core/request/request.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "quorix_core/error.hpp"
#include "quorix_secp256k1_tr/signing.hpp"
#include "relvo_core/request/tagged.hpp"

namespace relvo_core::request {

namespace {

using action::Read;
using crypto::secp256k1::Point;

// The form byte in front of a read. It is hashed into the digest, so renumbering the forms changes
// the digest of a request.
constexpr std::uint8_t kReference = 1;
constexpr std::uint8_t kItem = 2;
// The agent-side parser never sees more arguments or longer ones than the
// helper takes from an agent.
constexpr std::size_t kMaxOpArgs = 32;

// The form byte picks the layout. An item is its name, its fields, a vault flag with a text after
// it only when the flag is 1, and a reveal flag. Other flag values are refused because digest()
// hashes a fresh encoding: a reveal of 2 taken as true would be hashed as 1, a byte the sender
// never wrote.
Result<Read> read_read(wire::Reader& r) {
    auto form = r.u8();
    if (!form) return fail(std::move(form.error()));
    if (*form == kReference) {
        auto reference = r.text(kMaxText);
        if (!reference) return fail(std::move(reference.error()));
        return Read{Read::Reference{std::move(*reference)}};
    }
    if (*form != kItem) return fail(Error::malformed("unknown read"));
    Read::Item item;
    auto name = r.text(kMaxText);
    if (!name) return fail(std::move(name.error()));
    item.item = std::move(*name);
    auto fields = r.list(kMaxFields, kMaxText);
    if (!fields) return fail(std::move(fields.error()));
    item.fields = std::move(*fields);
    auto vault = r.u8();
    if (!vault) return fail(std::move(vault.error()));
    if (*vault == 1) {
        auto text = r.text(kMaxText);
        if (!text) return fail(std::move(text.error()));
        item.vault = std::move(*text);
    } else if (*vault != 0) {
        return fail(Error::malformed("bad vault flag"));
    }
    auto reveal = r.u8();
    if (!reveal) return fail(std::move(reveal.error()));
    if (*reveal > 1) return fail(Error::malformed("bad reveal flag"));
    item.reveal = *reveal == 1;
    return Read{std::move(item)};
}

// A read is only ever approved in the form the agent-side parser gives it:
// anything it would refuse, or would read differently, is refused here.
bool op_would_allow(const Read& read) {
    const auto args = read.op_args();
    if (args.size() > kMaxOpArgs) return false;
    if (std::ranges::any_of(args, [](const auto& a) { return a.size() > kMaxText; })) return false;
    // The read was rendered as arguments and is parsed back; a failed parse and a parse into a
    // different read both refuse it.
    const auto parsed = action::parse(args);
    return parsed && parsed->read == read;
}

Result<Caller> read_caller(wire::Reader& r) {
    Caller caller;
    auto program = r.text(kMaxText);
    if (!program) return fail(std::move(program.error()));
    caller.program = std::move(*program);
    auto folder = r.text(kMaxText);
    if (!folder) return fail(std::move(folder.error()));
    caller.folder = std::move(*folder);
    auto chain = r.list(kMaxChain, kMaxText);
    if (!chain) return fail(std::move(chain.error()));
    caller.chain = std::move(*chain);
    return caller;
}

}  // namespace

crypto::Bytes Request::encode() const {
    wire::Writer w;
    w.u8(kVersion).fixed(id).u64(made).u64(expires).u8(kAction);
    if (const auto* r = std::get_if<Read::Reference>(&read.form)) {
        w.u8(kReference).bytes(crypto::view(r->reference));
    } else {
        const auto& item = std::get<Read::Item>(read.form);
        w.u8(kItem).bytes(crypto::view(item.item)).list(item.fields);
        // The flag keeps a missing vault apart from an empty one: missing is a lone 0, empty is a
        // 1 followed by an empty text.
        if (item.vault)
            w.u8(1).bytes(crypto::view(*item.vault));
        else
            w.u8(0);
        w.u8(item.reveal ? 1 : 0);
    }
    w.bytes(crypto::view(caller.program)).bytes(crypto::view(caller.folder)).list(caller.chain);
    w.fixed(requester).fixed(head);
    // Without an opening nothing is written, not even a flag, while decode reads both fields and
    // fails without them. A request meant for decode must carry one.
    if (opening) w.fixed(opening->sealed).fixed(opening->piece_key);
    return std::move(w).take();
}

// Stops at the first field that fails. The reader is left just past the piece key, and bytes that
// follow are for the caller to judge.
Result<Request> Request::decode(wire::Reader& r) {
    Request request;
    auto version = r.u8();
    if (!version) return fail(std::move(version.error()));
    if (*version != kVersion) return fail(Error::malformed("unknown request version"));
    auto id = r.fixed<32>();
    if (!id) return fail(std::move(id.error()));
    request.id = *id;
    auto made = r.u64();
    if (!made) return fail(std::move(made.error()));
    request.made = *made;
    auto expires = r.u64();
    if (!expires) return fail(std::move(expires.error()));
    request.expires = *expires;
    auto act = r.u8();
    if (!act) return fail(std::move(act.error()));
    if (*act != kAction) return fail(Error::malformed("unknown action"));
    auto read = read_read(r);
    if (!read) return fail(std::move(read.error()));
    if (!op_would_allow(*read)) return fail(Error::malformed("a read our op would refuse"));
    request.read = std::move(*read);
    auto caller = read_caller(r);
    if (!caller) return fail(std::move(caller.error()));
    request.caller = std::move(*caller);
    auto requester = r.fixed<33>();
    if (!requester) return fail(std::move(requester.error()));
    request.requester = *requester;
    auto head = r.fixed<32>();
    if (!head) return fail(std::move(head.error()));
    request.head = *head;
    auto sealed = r.fixed<32>();
    if (!sealed) return fail(std::move(sealed.error()));
    auto piece_key = r.fixed<33>();
    if (!piece_key) return fail(std::move(piece_key.error()));
    request.opening = Opening{*sealed, *piece_key};
    return request;
}

crypto::ByteArray<32> Request::digest() const {
    return tagged(kDigestTag, encode());
}

// Computes P + t*G, where P is the package key's x lifted to a point and t is the tweak of P
// without a script root. The serialized key is a parity byte followed by 32 bytes of x, so the
// copy starts at the second byte. The sum must use P as well: adding t*G to a package key with odd
// y would give a different point.
Result<Point> record_key(const quorix_core::keys::PublicKeyPackage& package) {
    auto key = package.verifying_key().serialize();
    if (!key) return fail(Error::frost(std::move(key.error())));
    crypto::ByteArray<32> x;
    std::copy(key->begin() + 1, key->end(), x.begin());
    // P is the key with even y whatever the package's own parity: the
    // taproot rule, which every other member and the relay apply too.
    auto p = Point::lift_x(x);
    if (!p) {
        return fail(Error::frost(
            quorix_core::Error::group(quorix_core::error::GroupError::MalformedElement)));
    }
    auto t = quorix_secp256k1_tr::tweak(*p, std::nullopt);
    if (!t) return fail(Error::frost(std::move(t.error())));
    return *p + crypto::secp256k1::mul_base(*t);
}

Result<void> Answered::insert(const Request& request, std::uint64_t now) {
    // Expired entries go first, so they neither count as replays nor fill the table. An id that
    // expires at 100 is refused at 99 and forgotten at 100.
    std::erase_if(entries_, [now](const auto& e) { return e.second <= now; });
    if (entries_.contains(request.id)) return fail(Error::replayed());
    // A full table turns new requests away instead of evicting an entry, because an evicted id
    // that hasn't expired could be answered again.
    if (entries_.size() >= kCapacity) return fail(Error::busy());
    entries_.emplace(request.id, request.expires);
    return {};
}

}  // namespace relvo_core::request
