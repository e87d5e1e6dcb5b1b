// What the fuzzers of the app's lines to the helper check, shared with the
// tests that replay their corpora.
//
// The panel stream: bytes as the helper's side of the panel socket, cut into
// messages and handed to the connection's receive path over a transport of
// our own on FakeLoop. Only views that decode and well-formed sealed
// frames after a view are reported, each as the helper's own reader of the
// frame sees it; a length too large ends the connection once.
//
// The socket replies: bytes as a reply stream through a socket pair into
// HelperSocket::receive, SetupSession::read and the status: each message
// taken is one the stream holds, in order, and what isn't one fails.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brevant_app/helper/panel_connection.hpp"
#include "brevant_app/helper/panel_stream.hpp"
#include "brevant_app/helper/sockets.hpp"
#include "brevant_app/loop/fake_loop.hpp"
#include "crypto/cursor.hpp"
#include "pelu_types/cbor/io.hpp"
#include "relvo_mac/frames/frames.hpp"

namespace brevant_fuzz {

namespace app_panel_detail {

using brevant_app::helper::PanelConnection;
using Heard = PanelConnection::Heard;

struct Link final : brevant_app::helper::PanelLink {
    brevant_app::helper::PanelTransport::Events events;
    void post(crypto::ByteView) override {}
    void cancel() override {}
};

struct Transport final : brevant_app::helper::PanelTransport {
    std::shared_ptr<Link>& link;
    explicit Transport(std::shared_ptr<Link>& l) : link(l) {}
    std::expected<std::shared_ptr<brevant_app::helper::PanelLink>, brevant_app::helper::ConnectionFailure> open(
        brevant_app::loop::Loop&, Events events) override {
        link = std::make_shared<Link>();
        link->events = std::move(events);
        return link;
    }
};

// The messages of the stream up to a length that is too large; whether
// there was one.
inline std::pair<std::vector<std::optional<crypto::ByteView>>, bool> messages(crypto::ByteView stream,
                                                                              std::size_t max) {
    std::vector<std::optional<crypto::ByteView>> out;
    crypto::ByteReader in(stream);
    while (true) {
        const auto length = in.u32_be();
        if (!length) return {out, false};
        if (*length > max) return {out, true};
        const auto body = in.take(*length);
        if (!body) return {out, false};
        out.push_back(*length == 0 ? std::nullopt : std::optional(*body));
    }
}

}  // namespace app_panel_detail

// Input: one byte giving the size of the pieces the stream arrives in,
// then the stream.
inline std::optional<std::string> check_app_panel_stream(const std::uint8_t* data, std::size_t size) {
    using namespace app_panel_detail;
    if (size == 0) return std::nullopt;
    const std::size_t piece = std::max<std::size_t>(1, data[0]);
    const crypto::ByteView stream(data + 1, size - 1);

    // What the helper's own reader makes of each message.
    std::vector<Heard> expected;
    const auto [bodies, too_large] = messages(stream, brevant_app::helper::PanelStream::kMaxMessage);
    bool ready = false;
    for (const auto& body : bodies) {
        if (!body) continue;
        const auto fields = relvo_mac::frames::fields(*body);
        if (!fields) continue;
        const auto kind = (*body)[0];
        if (kind == relvo_mac::panel::kView && !fields->empty()) {
            auto view = brevant_app::view::GroupView::decode((*fields)[0]);
            if (!view) continue;
            ready = true;
            expected.push_back(Heard{Heard::View{std::move(*view)}});
        } else if (kind == relvo_mac::panel::kSealed && ready && fields->size() % 2 == 1) {
            Heard::Sealed sealed{crypto::Bytes((*fields)[0].begin(), (*fields)[0].end()), {}};
            bool names = true;
            for (std::size_t i = 1; i < fields->size(); i += 2) {
                names = names && pelu_types::cbor::text::valid_utf8((*fields)[i]);
                sealed.pairs.emplace_back(std::string((*fields)[i].begin(), (*fields)[i].end()),
                                          crypto::Bytes((*fields)[i + 1].begin(), (*fields)[i + 1].end()));
            }
            if (names) expected.push_back(Heard{std::move(sealed)});
        }
    }
    if (too_large) expected.push_back(Heard{Heard::Unreachable{}});

    brevant_app::loop::FakeLoop loop;
    std::shared_ptr<Link> link;
    std::vector<std::pair<Heard, std::int64_t>> heard;
    {
        auto connection = PanelConnection::create(std::make_unique<Transport>(link), loop);
        connection->connect([&](Heard h, std::int64_t n) { heard.emplace_back(std::move(h), n); });
        loop.run_posted();
        if (!link) return "no connection was made";
        brevant_app::helper::PanelStream cut;
        for (std::size_t at = 0; at < stream.size(); at += piece)
            cut.feed(stream.subspan(at, std::min(piece, stream.size() - at)), link->events);
        loop.run_posted();
        if (connection->ready() != (ready && !too_large)) return "ready is not what the views say";
    }
    if (heard.size() != expected.size()) return "reported " + std::to_string(heard.size()) + ", not " +
                                                std::to_string(expected.size());
    for (std::size_t i = 0; i < heard.size(); ++i) {
        if (heard[i].second != 1) return "a report on another connection";
        if (!(heard[i].first == expected[i])) return "report " + std::to_string(i) + " differs";
    }
    return std::nullopt;
}

namespace app_panel_detail {

// A socket whose peer wrote `bytes` and closed.
inline std::optional<brevant_app::helper::HelperSocket> replying(crypto::ByteView bytes) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
    relvo_mac::io::OwnedFd ours(pair[0]), theirs(pair[1]);
    const int big = 1 << 20;
    ::setsockopt(theirs.get(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(ours.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (!relvo_mac::io::write_all(theirs.get(), bytes)) return std::nullopt;
    return brevant_app::helper::HelperSocket::adopt(std::move(ours));
}

}  // namespace app_panel_detail

inline std::optional<std::string> check_app_socket_replies(const std::uint8_t* data, std::size_t size) {
    using namespace app_panel_detail;
    using brevant_app::helper::HelperSocket;
    using brevant_app::helper::HelperStatus;
    using brevant_app::helper::SetupSession;
    // The socket pair holds what the fuzzer gives; more is no reply stream.
    if (size > 256 * 1024) return std::nullopt;
    const crypto::ByteView stream(data, size);

    // Agent replies: every whole message of 1 to 65536 bytes, then a failure.
    {
        auto [bodies, too_large] = messages(stream, HelperStatus::kMaxReply);
        auto socket = replying(stream);
        if (!socket) return std::nullopt;
        std::size_t taken = 0;
        for (;; ++taken) {
            const auto body = socket->receive(HelperStatus::kMaxReply);
            if (!body) {
                const bool bad_next = taken < bodies.size() ? !bodies[taken] : too_large;
                const auto want = bad_next ? HelperSocket::Failure::badFrame() : HelperSocket::Failure::closed();
                if (body.error() != want) return "an agent reply failed as " + body.error().to_string();
                break;
            }
            if (taken >= bodies.size() || !bodies[taken] || !crypto::ct_equal(*body, *bodies[taken]))
                return "an agent reply the stream doesn't hold";
            const auto status = HelperStatus::classify(*body).kind;
            if (status == HelperStatus::Kind::notInstalled || status == HelperStatus::Kind::unknown)
                return "an answer classified as no answer";
        }
    }

    // Setup replies: frames of at most 8192 bytes that the helper's reader
    // takes, with their kinds.
    {
        auto [bodies, too_large] = messages(stream, SetupSession::kMaxReply);
        auto socket = replying(stream);
        if (!socket) return std::nullopt;
        auto session = SetupSession::adopt(std::move(*socket));
        for (std::size_t taken = 0;; ++taken) {
            const auto reply = session.read();
            const bool whole = taken < bodies.size() && bodies[taken];
            std::optional<std::vector<crypto::ByteView>> fields;
            if (whole)
                if (auto read = relvo_mac::frames::fields(*bodies[taken])) fields = std::move(*read);
            if (!reply) {
                if (whole && fields) return "a setup reply that reads failed";
                break;
            }
            if (!whole || !fields) return "a setup reply the stream doesn't hold";
            const auto kind = (*bodies[taken])[0];
            if (reply->kind != SetupSession::kind_of(kind)) return "a setup reply's kind differs";
            if (reply->parts.size() != fields->size()) return "a setup reply's parts differ";
            for (std::size_t i = 0; i < fields->size(); ++i)
                if (!crypto::ct_equal(reply->parts[i], (*fields)[i])) return "a setup reply's part differs";
            (void)SetupSession::part_text(reply->parts, 0);
        }
    }
    return std::nullopt;
}

}  // namespace brevant_fuzz
