// What the fuzzer of the panel's messages checks, shared with the test that
// replays its corpus. Returns a description of the broken property, or
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "relvo_mac/frames/frames.hpp"
#include "relvo_mac/panel/panel.hpp"

namespace brevant_fuzz {

namespace panel_message_detail {

// The views borrow from `fields`, so the list must live until the frame is built. Fields that
// can't be framed give an empty result, which equals no non-empty message, so the comparisons
// below report a mismatch.
inline crypto::Bytes body(std::uint8_t kind, const std::vector<crypto::Bytes>& fields) {
    std::vector<crypto::ByteView> views(fields.begin(), fields.end());
    return relvo_mac::frames::body(kind, views).value_or(crypto::Bytes{});
}

inline crypto::Bytes bytes(std::string_view s) { return crypto::Bytes(s.begin(), s.end()); }

// N is deduced from the array, so the field is exactly N bytes long, zero bytes included.
template <std::size_t N>
crypto::Bytes bytes(const crypto::ByteArray<N>& a) {
    return crypto::Bytes(a.begin(), a.end());
}

// The body the app writes for an input.
inline crypto::Bytes written(const relvo_core::host::Event& event) {
    namespace event_ = relvo_core::host::event;
    namespace panel = relvo_mac::panel;
    // Approve and Confirm carry the same two fields and differ only in the kind passed here, so
    // one read as the other fails the comparison with the message.
    if (auto* e = std::get_if<event_::Approve>(&event))
        return body(panel::kApprove, {bytes(e->reference.to_bytes()), e->signature});
    if (auto* e = std::get_if<event_::Confirm>(&event))
        return body(panel::kConfirm, {bytes(e->reference.to_bytes()), e->signature});
    if (auto* e = std::get_if<event_::Decline>(&event)) return body(panel::kDecline, {bytes(e->reference.to_bytes())});
    if (std::holds_alternative<event_::Add>(event)) return body(panel::kAdd, {});
    // The keys are the field list itself: three keys give three fields, in the order they were
    // read.
    if (auto* e = std::get_if<event_::Choose>(&event)) return body(panel::kChoose, e->keys);
    if (std::holds_alternative<event_::Cancel>(event)) return body(panel::kCancel, {});
    if (auto* e = std::get_if<event_::Rename>(&event)) return body(panel::kRename, {bytes(e->key), bytes(e->name)});
    if (auto* e = std::get_if<event_::Replace>(&event)) return body(panel::kReplace, {bytes(e->key)});
    if (std::holds_alternative<event_::Close>(event)) return body(panel::kClose, {});
    if (auto* e = std::get_if<event_::Pair>(&event)) return body(panel::kPair, {bytes(e->name)});
    if (std::holds_alternative<event_::ShowAgain>(event)) return body(panel::kShowAgain, {});
    // An event with no case above writes as nothing, so a non-empty message that reads as one is
    // reported. A new event that the app can send needs a case here.
    return {};
}

inline crypto::Bytes written(const relvo_mac::panel::LocalInput& input) {
    namespace panel = relvo_mac::panel;
    // Only 1 and 0 are ever written, so a message whose field held 2 and read as present would
    // come back as 1 and be reported.
    if (auto* p = std::get_if<panel::Present>(&input))
        return body(panel::kPresent, {crypto::Bytes{static_cast<std::uint8_t>(p->present ? 1 : 0)}});
    // The order is receipt, number, secret, with the number at a fixed four bytes: 1 is written as
    // 00 00 00 01.
    if (auto* l = std::get_if<panel::Launch>(&input)) {
        crypto::Bytes number;
        crypto::append_u32_be(number, l->number);
        return body(panel::kLaunch, {bytes(l->receipt), number, bytes(l->secret.array())});
    }
    // Done is what remains after the two tests above; std::get throws if the variant holds
    // anything else.
    return body(panel::kDone, {bytes(std::get<panel::Done>(input).receipt)});
}

}  // namespace panel_message_detail

// One message from the app: every reader of it either refuses it or reads
// exactly what writing its result back gives, byte for byte.
inline std::optional<std::string> check_panel_message(const std::uint8_t* data, std::size_t size) {
    namespace panel = relvo_mac::panel;
    using panel_message_detail::body;
    using panel_message_detail::written;
    const crypto::ByteView message(data, size);

    // Each reader gets the same message independently, so one reader's refusal or success doesn't
    // skip the next.
    if (auto event = panel::input(message)) {
        // The size test comes first so that an empty message is never indexed.
        if (size > 0 && (message[0] < panel::kApprove || message[0] > panel::kShowAgain))
            return "an input was read from a body of another kind";
        if (!std::ranges::equal(written(*event), message)) return "an input does not write back to its body";
    }
    if (auto local = panel::local_input(message)) {
        if (!std::ranges::equal(written(*local), message)) return "a local command does not write back to its body";
    }
    if (auto arming = panel::opened(message)) {
        // The array comes first, then one field for each secret: two secrets make three fields.
        // The kind is copied from the message, so this comparison tests the fields and not the
        // kind.
        std::vector<crypto::Bytes> fields{panel_message_detail::bytes(arming->first)};
        for (const auto& s : arming->second) fields.emplace_back(s.as_bytes().begin(), s.as_bytes().end());
        if (!std::ranges::equal(body(message[0], fields), message)) return "an arming does not write back to its body";
    }
    // `heard` gets the fields without the kind, so the kind is again taken from the message, which
    // must not be empty for that.
    if (auto fields = relvo_mac::frames::fields(message); fields && !message.empty()) {
        if (auto rekey = panel::heard(*fields)) {
            // The point is written back uncompressed, so a message that gave it in another form
            // and was still read would be reported.
            const auto& point = rekey->second.point().uncompressed();
            const crypto::Bytes again = body(message[0], {panel_message_detail::bytes(rekey->first),
                                                          crypto::Bytes(point.begin(), point.end())});
            if (!std::ranges::equal(again, message)) return "a re-key does not write back to its body";
        }
    }
    // Refusal by every reader also ends here and counts as a pass.
    return std::nullopt;
}

}  // namespace brevant_fuzz
