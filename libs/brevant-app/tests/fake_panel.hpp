// A panel transport driven by the test: it records every connection tried
// and every frame posted, and the test delivers the helper's side (views,
// sealed frames, interruptions, ends) by hand. With FakeLoop as the queue
// everything runs on the test's thread.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "brevant_app/helper/frames.hpp"
#include "brevant_app/helper/panel_connection.hpp"

namespace brevant_app::test {

struct FakePanel {
    struct Link final : helper::PanelLink {
        helper::PanelTransport::Events events;
        std::vector<crypto::Bytes> posted;
        bool cancelled = false;
        void post(crypto::ByteView frame) override {
            if (!cancelled) posted.emplace_back(frame.begin(), frame.end());
        }
        void cancel() override { cancelled = true; }
    };

    // What the next connection attempts give, in order; once they run out,
    // a connection is made.
    std::deque<helper::ConnectionFailure> failures;
    // Called as each attempt begins, before it is made or fails: what the
    // app does while a connection is being made.
    std::function<void()> opening;
    // Every connection made, in order.
    std::vector<std::shared_ptr<Link>> links;
    int attempts = 0;

    std::shared_ptr<Link> current() const { return links.empty() ? nullptr : links.back(); }

    // Delivers an event on the latest connection.
    void deliver(helper::PanelEvent::Kind kind, std::optional<crypto::ByteView> frame = std::nullopt) {
        if (const auto link = current()) link->events(helper::PanelEvent{kind, frame});
    }
    void message(crypto::ByteView frame) { deliver(helper::PanelEvent::Kind::message, frame); }
    // A frame of `kind` and `parts` from the helper.
    void frame(std::uint8_t kind, std::vector<crypto::Bytes> parts) {
        const std::vector<crypto::ByteView> views(parts.begin(), parts.end());
        message(*helper::frames::frame(kind, views));
    }
    // The helper's view frame with the JSON text `json`.
    void view(std::string_view json) { frame(relvo_mac::panel::kView, {crypto::Bytes(json.begin(), json.end())}); }

    // The transport to hand to PanelConnection; this object outlives it.
    std::unique_ptr<helper::PanelTransport> transport() {
        struct Transport final : helper::PanelTransport {
            FakePanel& fake;
            explicit Transport(FakePanel& f) : fake(f) {}
            std::expected<std::shared_ptr<helper::PanelLink>, helper::ConnectionFailure> open(loop::Loop&,
                                                                                              Events events) override {
                ++fake.attempts;
                if (fake.opening) fake.opening();
                if (!fake.failures.empty()) {
                    auto failure = fake.failures.front();
                    fake.failures.pop_front();
                    return std::unexpected(failure);
                }
                auto link = std::make_shared<Link>();
                link->events = std::move(events);
                fake.links.push_back(link);
                return link;
            }
        };
        return std::make_unique<Transport>(*this);
    }
};

// The smallest view the helper sends: a fresh helper's.
inline constexpr std::string_view kFreshView =
    R"({"approvalKey":false,"arming":{"disarming":false,"key":null,"open":true,"sealedTo":null,"whole":true},)"
    R"("asks":[],"confirm":null,"local":null,"notice":null,"progress":null,"screen":null,"stage":null})";

}  // namespace brevant_app::test
