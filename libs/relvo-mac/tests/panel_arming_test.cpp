// The panel's handler on the helper's own arming, over a state folder that
// holds device 0 of the core's test group sealed to an arming key: the app
// hands its key, opens what it is handed with the key's private half,
// sends the secrets back, re-keys and disarms; arming's events reach the
// group loop's inbox. Then the panel on the real panel socket beside the
// group loop over that folder, where a disarm ends in the loop's wipe.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "arming_fixture.hpp"
#include "local_fixture.hpp"
#include "processes.hpp"
#include "panel_app.hpp"
#include "root_scratch.hpp"
#include "relvo_mac/frames/frames.hpp"
#include "relvo_mac/panel/panel.hpp"
#include "relvo_mac/presence/presence.hpp"

namespace relvo_mac::panel {
namespace {

using namespace relvo_mac::arming::test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
namespace host = relvo_core::host;
using crypto::Bytes;
using namespace std::chrono_literals;

Bytes panel_frame(std::uint8_t kind, const std::vector<Bytes>& fields = {}) {
    std::vector<crypto::ByteView> views(fields.begin(), fields.end());
    return frames::body(kind, views).value();
}

Bytes x963(const ArmingKey& k) {
    const auto& point = k.secret.public_key().uncompressed();
    return Bytes(point.begin(), point.end());
}

std::string hex_id(const ArmingKey& k) {
    return crypto::to_hex(k.key.id());
}

class PanelArming : public ::testing::Test {
protected:
    PanelArming() {
        auto [in, rx] = host::inbox();
        receiver.emplace(std::move(rx));
        panel = Panel::create(0, ::getegid(), f.dir.path(), in, view, local, f.armed,
                              arming_over(f.saved, f.armed, presence::arming_inbox(in)));
        panel->serving().handle(app.connection, crypto::ByteView(Bytes{kHello}));
    }

    // The handler's log lines for one message from the app.
    std::string send(const Bytes& body) {
        CaptureStderr();
        panel->serving().handle(app.connection, crypto::ByteView(body));
        return GetCapturedStderr();
    }
    // The sealed frame the app gets for an unseal, read back as arming's.
    std::optional<arming::Sealed> unseal() {
        EXPECT_EQ(send({kUnseal}), "");
        const auto reply = app.reply();
        if (!reply) return std::nullopt;
        EXPECT_EQ(reply->front(), kSealed);
        const auto fields = frames::fields(*reply).value();
        EXPECT_EQ(fields.size() % 2, 1u);
        arming::Sealed out;
        std::copy_n(fields[0].begin(), 16, out.ticket.begin());
        for (std::size_t i = 1; i + 1 < fields.size(); i += 2)
            out.envelopes.push_back({std::string(fields[i].begin(), fields[i].end()),
                                     Bytes(fields[i + 1].begin(), fields[i + 1].end())});
        return out;
    }
    Bytes arming_frame(const arming::Sealed& sealed, const std::vector<Bytes>& secrets) {
        std::vector<Bytes> fields{Bytes(sealed.ticket.begin(), sealed.ticket.end())};
        fields.insert(fields.end(), secrets.begin(), secrets.end());
        return panel_frame(kArming, fields);
    }
    // The event number of what reached the group loop, or -1.
    int queued() {
        auto got = receiver->receive_for(50);
        if (auto* e = std::get_if<host::Event>(&got)) return static_cast<int>(e->index());
        return -1;
    }
    nlohmann::json status() { return panel->serving().arming.status(); }
    bool current() {
        std::lock_guard lock(panel->serving().peers_mutex);
        return panel->serving().peers.current.has_value();
    }

    Folder f{member_parts()};
    std::optional<host::Receiver> receiver;
    std::shared_ptr<host::SharedView> view = std::make_shared<host::SharedView>();
    std::shared_ptr<local::Local> local = local::Local::create([] {});
    relvo_mac::test::DirectReader app;
    std::shared_ptr<Panel> panel;
};

TEST_F(PanelArming, TheAppArmsTheHelperAndReKeysItsFile) {
    EXPECT_EQ(status(), nlohmann::json::parse(R"({"key":null,"sealedTo":")" + hex_id(arming_a()) +
                                              R"(","open":false,"whole":false,"disarming":false})"));
    // Without the key the file is sealed to, nothing is handed out.
    EXPECT_EQ(send({kUnseal}), "");
    EXPECT_FALSE(app.reply());

    EXPECT_EQ(send(panel_frame(kArm, {x963(arming_a())})), "");
    const auto sealed = unseal();
    ASSERT_TRUE(sealed);
    ASSERT_EQ(sealed->envelopes.size(), 3u);
    const auto secrets = open_all(*sealed, arming_a());
    ASSERT_EQ(secrets.size(), 3u);

    // A frame that doesn't parse is only logged; the offer and the session
    // stand.
    EXPECT_EQ(send(panel_frame(kArming, {Bytes(15, 1)})),
              "relvo-helper: an arming wasn't taken: Malformed\n");
    EXPECT_TRUE(current());
    EXPECT_EQ(send(arming_frame(*sealed, secrets)), "relvo-helper: armed with 3 secrets\n");
    EXPECT_EQ(queued(), 30);
    EXPECT_EQ(armed_secret(*f.armed, K::Share, 5), plain({K::Share, 5}));
    EXPECT_EQ(status(), nlohmann::json::parse(R"({"key":")" + hex_id(arming_a()) + R"(","sealedTo":")" +
                                              hex_id(arming_a()) +
                                              R"(","open":true,"whole":true,"disarming":false})"));
    // The offer was used up.
    EXPECT_EQ(send(arming_frame(*sealed, secrets)), "relvo-helper: an arming wasn't taken: Late\n");

    // Re-keyed to B: every envelope handed out now opens under B.
    static const ArmingKey b;
    const auto a_id = arming_a().key.id();
    EXPECT_EQ(send(panel_frame(kRekey, {Bytes(a_id.begin(), a_id.end()), x963(b)})), "relvo-helper: re-keyed\n");
    EXPECT_EQ(status()["sealedTo"], hex_id(b));
    EXPECT_EQ(status()["key"], hex_id(b));
    const auto resealed = unseal();
    ASSERT_TRUE(resealed);
    EXPECT_EQ(open_all(*resealed, b), secrets);
    // Named by a key id it isn't sealed to, a re-key changes nothing.
    const auto before = f.bytes();
    EXPECT_EQ(send(panel_frame(kRekey, {Bytes(a_id.begin(), a_id.end()), x963(arming_a())})),
              "relvo-helper: a re-key wasn't taken: bad re-key: not sealed to that key file\n");
    EXPECT_EQ(f.bytes(), before);

    // A disarm tells the loop, which asks for the wipe.
    EXPECT_EQ(send({kDisarm}), "relvo-helper: disarming\n");
    EXPECT_EQ(queued(), 31);
    EXPECT_EQ(status(), nlohmann::json::parse(R"({"key":null,"sealedTo":")" + hex_id(b) +
                                              R"(","open":false,"whole":false,"disarming":true})"));
    EXPECT_TRUE(current());
}


// A relay that never answers: the loop holds its member device and waits.
class Offline final : public relvo_core::host::Network {
public:
    relvo_core::Result<void> join(const host::Stamp&, const relvo_core::rooms::Connect&, std::uint64_t) override {
        return {};
    }
    relvo_core::Result<void> sideband(const host::Stamp&, std::uint64_t, const relvo_core::rooms::Op&) override {
        return {};
    }
    relvo_core::Result<void> push(const host::Stamp&, std::uint64_t,
                                  const relvo_core::device::runtime::PushRequest&) override {
        return relvo_core::fail(relvo_core::Error::state("an agent host stays connected"));
    }
    relvo_core::Result<void> setup(const host::Stamp&, std::uint64_t, const crypto::ByteArray<16>&) override {
        return {};
    }
};

using relvo_mac::test::within;

class PanelOnTheLoop : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_UNLESS_ROOT();
        scratch.emplace();
        path = *scratch / "panel.sock";
        listener = relvo_mac::test::panel_listener(path);
        ASSERT_TRUE(listener);
        auto started = presence::start(f.saved, f.armed, f.dir.path(),
                                       [](host::Inbox) { return std::make_shared<Offline>(); });
        ASSERT_TRUE(started) << started.error().to_string();
        loop = std::move(*started);
        panel = Panel::create(0, ::getegid(), f.dir.path(), loop->inbox(), loop->view(), local, f.armed,
                              arming_over(f.saved, f.armed, presence::arming_inbox(loop->inbox())),
                              Timing{.idle = 300ms, .tick = 20ms, .push_wait = 100ms});
        server = std::thread([p = panel, l = *listener] { p->serve(l); });
    }
    void TearDown() override {
        if (!panel) return;
        panel->stop();
        server.join();
        listener->cancel();
        loop->stop();
    }

    std::size_t armed_count() { return armed::lock(*f.armed)->secrets.size(); }
    bool keyed() { return armed::lock(*f.armed)->key.has_value(); }

    Folder f{member_parts()};
    std::optional<relvo_mac::test::RootScratch> scratch;
    std::string path;
    std::optional<xpc::Connection> listener;
    std::unique_ptr<host::Presence> loop;
    std::shared_ptr<local::Local> local = local::Local::create([] {});
    std::shared_ptr<Panel> panel;
    std::thread server;
};

TEST_F(PanelOnTheLoop, WithNoAppLeftTheArmedSecretsAreWipedOnce) {
    CaptureStderr();
    {
        relvo_mac::test::App app(path);
        app.send({kHello});
        app.send(panel_frame(kArm, {x963(arming_a())}));
        app.send({kUnseal});
        const auto body = app.next_of(kSealed);
        ASSERT_TRUE(body);
        const auto fields = frames::fields(*body).value();
        ASSERT_EQ(fields.size(), 7u);
        arming::Sealed sealed;
        std::copy_n(fields[0].begin(), 16, sealed.ticket.begin());
        for (std::size_t i = 1; i + 1 < fields.size(); i += 2)
            sealed.envelopes.push_back({std::string(fields[i].begin(), fields[i].end()),
                                        Bytes(fields[i + 1].begin(), fields[i + 1].end())});
        std::vector<Bytes> answer{Bytes(sealed.ticket.begin(), sealed.ticket.end())};
        for (auto& secret : open_all(sealed, arming_a())) answer.push_back(std::move(secret));
        app.send(panel_frame(kArming, answer));
        ASSERT_TRUE(within(test::kHang, [&] { return armed_count() == 3; }));

        // While the app is connected nothing is disarmed, however long it
        // stays idle.
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(armed_count(), 3u);
        EXPECT_TRUE(keyed());
    }

    // The app is gone: the idle disarm reaches the loop, whose wipe empties
    // the store; later idle turns find nothing left to disarm.
    EXPECT_TRUE(within(test::kHang, [&] { return !keyed(); }));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(GetCapturedStderr(),
              "relvo-helper: armed with 3 secrets\nrelvo-helper: disarming\nrelvo-helper: disarmed\n");
    EXPECT_EQ(armed_count(), 0u);
    EXPECT_FALSE(armed::lock(*f.armed)->identity);
}

}  // namespace
}  // namespace relvo_mac::panel
