// Inside InstalledApp: a panel model as the installed app runs it, on a
// loop of its own, following the real helper that the outer test named in
// the BREVANT_INSIDE_* variables, with its keys in the owner's real key
// folder. Every frame the app hands the helper is noted, connection by
// connection.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brevant_app/helper/panel_connection.hpp"
#include "brevant_app/keys/arming_key.hpp"
#include "brevant_app/keys/key_store.hpp"
#include "brevant_app/loop/poll_loop.hpp"
#include "brevant_app/panel/panel_model.hpp"
#include "brevant_app/secure_envelope/secure_envelope.hpp"
#include "crypto/p256.hpp"
#include "processes.hpp"
#include "installed_app.hpp"
#include "panel_fakes.hpp"
#include "real_helper.hpp"

namespace brevant_app::panel::test {

using namespace std::chrono_literals;

// Runs `work` on the loop's thread and waits for what it returns.
template <class F>
auto on_loop(loop::Loop& loop, F work) {
    std::promise<std::invoke_result_t<F&>> promise;
    auto future = promise.get_future();
    loop.post([&] { promise.set_value(work()); });
    return future.get();
}

// The frames handed to the helper: for each connection opened, the kind
// bytes in the order they went.
class SentFrames {
public:
    void opened() {
        std::lock_guard lock(mutex_);
        links_.emplace_back();
    }
    void sent(std::size_t link, std::uint8_t kind) {
        std::lock_guard lock(mutex_);
        links_[link].push_back(kind);
    }
    std::size_t links() const {
        std::lock_guard lock(mutex_);
        return links_.size();
    }
    std::vector<std::vector<std::uint8_t>> all() const {
        std::lock_guard lock(mutex_);
        return links_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> links_;
};

// The real transport, noting what goes out.
class NotingTransport final : public helper::PanelTransport {
public:
    NotingTransport(std::unique_ptr<helper::PanelTransport> real, std::shared_ptr<SentFrames> sent)
        : real_(std::move(real)), sent_(std::move(sent)) {}

    std::expected<std::shared_ptr<helper::PanelLink>, helper::ConnectionFailure> open(loop::Loop& queue,
                                                                             Events events) override {
        auto link = real_->open(queue, std::move(events));
        if (!link) return link;
        sent_->opened();
        return std::make_shared<NotingLink>(*link, sent_, sent_->links() - 1);
    }
    void stop() override { real_->stop(); }

private:
    struct NotingLink final : helper::PanelLink {
        NotingLink(std::shared_ptr<helper::PanelLink> real, std::shared_ptr<SentFrames> sent, std::size_t index)
            : real(std::move(real)), sent(std::move(sent)), index(index) {}
        void post(crypto::ByteView frame) override {
            if (!frame.empty()) sent->sent(index, frame[0]);
            real->post(frame);
        }
        void cancel() override { real->cancel(); }
        std::shared_ptr<helper::PanelLink> real;
        std::shared_ptr<SentFrames> sent;
        std::size_t index;
    };

    std::unique_ptr<helper::PanelTransport> real_;
    std::shared_ptr<SentFrames> sent_;
};

// The account name the arming key is filed under here.
inline constexpr std::string_view kArmingAccount = "0E0C6A6E-6F57-4B39-9E39-3C2D4F1B7A10";

// An arming key filed as the app files its own: the software key of
// `scalar`, opened with the person's password, under kArmingAccount. Its
// identity, or nothing when it couldn't be filed.
inline std::optional<std::string> file_arming_key(keys::KeyStore& store, crypto::ByteView scalar) {
    auto private_key = crypto::p256::PrivateKey::from_bytes(scalar);
    if (!private_key) return std::nullopt;
    const auto key = secure_envelope::WrappingKey::software(std::move(*private_key));
    const auto& public_key = key.recipient_key();
    const keys::ArmingKey::Meta meta{keys::ArmingMode::password, std::nullopt, std::nullopt,
                                     crypto::Bytes(public_key.begin(), public_key.end())};
    auto attributes = keys::ArmingKey::base_query();
    attributes.emplace("account", std::string(kArmingAccount));
    attributes.emplace("generic", meta.to_json());
    const keys::Item item{std::string(keys::ArmingKey::kItemPrefix) + std::string(kArmingAccount), attributes,
                          key.record()};
    if (!store.add(item).is_ok()) return std::nullopt;
    return keys::arming_key_id(public_key);
}

struct InsideModel {
    explicit InsideModel(keys::Authenticator& person)
        : store(std::filesystem::path(brevant_app::test::inside("BREVANT_INSIDE_KEYS")).parent_path().string(),
                brevant_app::test::inside("BREVANT_INSIDE_GROUP")) {
        Services services{loop, store, person, session, launcher, settings, termination};
        model = PanelModel::create(
            services, PanelConnection::create(std::make_unique<NotingTransport>(
                          helper::socket_panel_transport(brevant_app::test::inside("BREVANT_INSIDE_PANEL"),
                                                         requirement()),
                          sent)));
    }
    ~InsideModel() {
        if (thread.joinable()) stop();
    }

    // The requirement the helper is held to.
    static std::optional<helper::HelperRequirement> requirement() {
        return helper::requirement_from(brevant_app::test::inside("BREVANT_INSIDE_REQ"), {0},
                                        brevant_app::test::inside("BREVANT_INSIDE_HELPER"));
    }

    void start() {
        thread = std::jthread([this] { loop.run(); });
        loop.post([this] { model->start(); });
    }
    // Waits until `holds` is true of the model, asked on its loop.
    bool until(const std::function<bool(PanelModel&)>& holds, std::chrono::milliseconds limit = relvo_mac::test::kHang) {
        return brevant_app::test::eventually([&] { return on_loop(loop, [&] { return holds(*model); }); }, limit);
    }
    // Quits as the app does: the disarm frame leaves within the second.
    void stop() {
        const auto start = std::chrono::steady_clock::now();
        termination.run();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
        loop.quit();
        thread.join();
        model.reset();
    }

    keys::FolderKeyStore store;
    loop::PollLoop loop;
    FakeSession session;
    NoLauncher launcher;
    MemorySettings settings;
    Termination termination;
    std::shared_ptr<SentFrames> sent = std::make_shared<SentFrames>();
    std::shared_ptr<PanelModel> model;
    std::jthread thread;
};

}  // namespace brevant_app::panel::test
