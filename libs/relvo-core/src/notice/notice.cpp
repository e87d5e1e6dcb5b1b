/*
 * Keeps the notices that members sign over a head's state id, one per signer, and moves them
 * between devices in sealed messages. A set starts with the device's own notice. Receiving checks
 * and opens a message, verifies the notice inside and files it under its signer; sending seals
 * each held notice to the other members. The sealed bytes are kept per signer for reuse, and
 * hearing a new sender clears the last send time that sending records.
 */
#include "relvo_core/notice/notice.hpp"

#include <algorithm>

#include "relvo_core/protocol/frame.hpp"
#include "relvo_core/wire/wire.hpp"

namespace relvo_core::notice {

namespace {

constexpr std::size_t kBodySize = 32;

}  // namespace

Result<void> Notice::verify(const head::PublicHead& head) const {
    if (item.body.size() != kBodySize) return fail(Error::malformed("a notice's head"));
    if (!std::ranges::equal(item.body, head.state_id())) return fail(Error::stale_state());
    // A good signature proves only who signed, so membership of this head is a check of its own,
    // made before the signature is verified.
    if (!head.is_member(item.signer)) return fail(Error::state("a notice from outside the head"));
    return item.verify(kLabel);
}

Result<Notice> Notice::read(wire::Reader& reader) {
    auto item = signed_::SignedItem::read(reader, kBodySize);
    if (!item) return fail(std::move(item.error()));
    return Notice{std::move(*item)};
}

Result<Notices> Notices::create(head::PublicHead head, const member::Identity& identity) {
    const auto& id = head.state_id();
    auto item = signed_::SignedItem::sign(kLabel, crypto::Bytes(id.begin(), id.end()), identity);
    if (!item) return fail(std::move(item.error()));
    // The head is moved only now, because id may refer to bytes inside it and was still needed for
    // signing.
    Notices notices(std::move(head));
    // Copied out first: the map key and the moved notice come from the same item.
    const auto signer = item->signer;
    notices.notices_.emplace(signer, Notice{std::move(*item)});
    return notices;
}

std::vector<Notice> Notices::held() const {
    std::vector<Notice> out;
    out.reserve(notices_.size());
    for (const auto& [signer, notice] : notices_) out.push_back(notice);
    return out;
}

bool Notices::complete() const {
    // Goes by the members' keys, not by a count: with members A and B, a notice from A alone isn't
    // complete.
    return std::ranges::all_of(head_.members(),
                               [&](const member::KeyBytes& m) { return notices_.contains(m); });
}

Result<Received> Notices::receive(crypto::ByteView message,
                                  std::span<const head::PublicHead* const> heads,
                                  const member::Identity& identity) {
    auto checked = protocol::Checked::read_within(message, heads, kMessageCap);
    if (!checked) {
        if (checked.error().kind() != Error::Kind::StaleState)
            return fail(std::move(checked.error()));
        // Another head's message: told apart by its kind, never opened.
        auto unchecked = protocol::Unchecked::read(message);
        if (!unchecked) return fail(std::move(unchecked.error()));
        return unchecked->kind() == protocol::MessageKind::Notice ? Received::OtherHead
                                                                  : Received::Nothing;
    }
    // The message may have passed the check against another of the given heads, so its head is
    // compared with ours before it is opened.
    if (checked->kind() != protocol::MessageKind::Notice || checked->head() != head_.state_id())
        return Received::Nothing;

    auto plain = checked->open(identity);
    if (!plain) return fail(std::move(plain.error()));
    // The plaintext wipes itself when this call returns, whatever it read.
    wire::Reader r(crypto::ByteView(plain->data(), plain->size()));
    auto read = Notice::read(r);
    if (!read) return fail(std::move(read.error()));
    if (auto end = r.finish(); !end) return fail(std::move(end.error()));
    Notice notice = std::move(*read);
    if (auto ok = notice.verify(head_); !ok) return fail(std::move(ok.error()));

    // The sender and the signer can differ: B may pass on A's notice, which marks B as heard and
    // files the notice under A. The send time is cleared even if that notice is already held.
    if (heard_.insert(checked->sender()).second) sent_.reset();
    const auto signer = notice.item.signer;
    // The first notice of a signer stays; a second one changes nothing and returns Nothing.
    return notices_.emplace(signer, std::move(notice)).second ? Received::Stored
                                                              : Received::Nothing;
}

Result<std::vector<Outgoing>> Notices::outgoing(const member::Identity& identity, std::uint64_t now,
                                                crypto::RandomSource& rng) {
    const auto own = identity.public_key();
    std::vector<member::KeyBytes> readers;
    std::ranges::copy_if(head_.members(), std::back_inserter(readers),
                         [&](const member::KeyBytes& m) { return m != own; });
    const auto context =
        protocol::make_context(protocol::MessageKind::Notice, head_.state_id(), {});

    std::vector<Outgoing> out;
    out.reserve(notices_.size());
    for (const auto& [signer, notice] : notices_) {
        auto sealed = sealed_.find(signer);
        // A notice is sealed once per signer, so a later call returns the same bytes without
        // drawing on rng.
        if (sealed == sealed_.end()) {
            auto bytes = protocol::seal_within(context, readers, notice.to_bytes(), identity,
                                               kMessageCap, rng);
            if (!bytes) return fail(std::move(bytes.error()));
            sealed = sealed_.emplace(signer, std::move(*bytes)).first;
        }
        out.push_back(Outgoing{head_.state_id(), sealed->second});
    }
    // Set only once all notices are sealed. After an earlier failure the old time stands, while
    // messages already sealed stay cached for the next call.
    sent_ = now;
    return out;
}

}  // namespace relvo_core::notice
