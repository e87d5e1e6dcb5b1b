// What the fuzzer of the piece readers checks (manifests, piece requests and
// piece frames), shared with the test that replays its corpus. The first
// byte picks the reader (and, for manifests, the piece size); the rest is
// its input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "crypto/bytes.hpp"
#include "relvo_core/pieces/pieces.hpp"
#include "relvo_core/signed/signed.hpp"

namespace brevant_fuzz {

inline std::optional<std::string> check_manifest(crypto::ByteView in, bool small) {
    auto m = relvo_core::pieces::Manifest::from_payload(in, small);
    if (!m) return std::nullopt;
    // The ranges are compared by length as well as content, so leftover bytes after a manifest
    // that was read would be reported.
    if (!std::ranges::equal(m->to_payload(), in)) return "manifest: read then written differs";
    // The limit depends on the same small flag the manifest was read with, so a count allowed for
    // one piece size may be over the limit for the other.
    if (m->hashes.size() != m->count || m->count > relvo_core::pieces::max_pieces(small))
        return "manifest: a count over the limit read";
    return std::nullopt;
}

inline std::optional<std::string> check_request(crypto::ByteView in) {
    auto read = relvo_core::pieces::read_request(in);
    if (!read) return std::nullopt;
    // The signed item starts after the request's first byte. Parsing it separately gives a body
    // and signer to hold the request reader's result against.
    const auto item = relvo_core::signed_::SignedItem::from_bytes(in.subspan(1), 256);
    if (!item) return "request: read, but its signed item doesn't";
    const auto& r = read->request;
    // Rebuilds the body from the parsed fields: sender, transfer id, a one-byte count, then each
    // index as two big-endian bytes, so index 258 is written as 01 02.
    crypto::Bytes body(r.sender.begin(), r.sender.end());
    body.insert(body.end(), r.transfer_id.begin(), r.transfer_id.end());
    body.push_back(static_cast<std::uint8_t>(r.indexes.size()));
    for (auto i : r.indexes) {
        body.push_back(static_cast<std::uint8_t>(i >> 8));
        body.push_back(static_cast<std::uint8_t>(i & 0xff));
    }
    if (body != item->body) return "request: read then written differs";
    if (read->signer != item->signer) return "request: signer isn't the item's";
    return std::nullopt;
}

// Accepts every manifest, so a read one opens a transfer.
struct AcceptAll final : relvo_core::pieces::Check {
    relvo_core::pieces::Acceptance accept(const relvo_core::member::KeyBytes&,
                                          const relvo_core::pieces::Manifest&) override {
        return relvo_core::pieces::Acceptance::Member;
    }
};

inline std::optional<std::string> check_frame(crypto::ByteView in) {
    // A new object for each input means no transfer is left over from an earlier one, which the
    // checks on a single frame below depend on.
    relvo_core::pieces::Transfers transfers(false);
    AcceptAll accept;
    auto got = transfers.receive(in, accept);
    if (!got) return std::nullopt;
    // The outer result tells whether the frame was taken, the inner one whether it completed a
    // message.
    if (*got) return "frame: one frame made a whole message";
    // The header reads back as piece_frame writes it.
    relvo_core::member::KeyBytes sender{};
    relvo_core::pieces::TransferId id{};
    // An accepted frame is read by fixed offsets: sender in bytes 1 to 33, transfer id in 34 to
    // 49, big-endian index in 50 and 51, piece data from 52. Acceptance has to imply at least 52
    // bytes, since nothing here checks the size.
    std::copy_n(in.begin() + 1, 33, sender.begin());
    std::copy_n(in.begin() + 34, 16, id.begin());
    const auto index = static_cast<std::uint16_t>((in[50] << 8) | in[51]);
    if (!std::ranges::equal(relvo_core::pieces::piece_frame(sender, id, index, in.subspan(52)), in))
        return "frame: read then written differs";
    // A manifest frame may be taken without opening a transfer, so the size test comes first. With
    // one open, it can only be this frame's, and it must be found under the same sender and id.
    if (index == relvo_core::pieces::kManifestIndex && transfers.open().size() == 1 &&
        !transfers.arriving(sender, id))
        return "frame: an opened transfer isn't arriving";
    return std::nullopt;
}

inline std::optional<std::string> check_pieces(const std::uint8_t* data, std::size_t size) {
    // Must come before the selector byte is read; size - 1 would also wrap around at zero.
    if (size == 0) return std::nullopt;
    const crypto::ByteView in(data + 1, size - 1);
    // Each byte value reaches a reader: 6 leaves 2 and goes to requests, 7 leaves 3 and goes to
    // frames.
    switch (data[0] % 4) {
        case 0:
            return check_manifest(in, false);
        case 1:
            return check_manifest(in, true);
        case 2:
            return check_request(in);
        default:
            return check_frame(in);
    }
}

}  // namespace brevant_fuzz
