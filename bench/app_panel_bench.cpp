// The app's panel connection to the built relvo-helper over its real
// socket: the round trip from sending an arming key (arm 0x1F) to the view
// that names it, through the connection's own queue and the app's decoding
// of the view; beside it, the same round trip written and read by hand on
// a plain socket, with the view only cut out of its frame. Two keys take
// turns so that every arm changes the view. And the panel model's start:
// from start() to the first view applied on the main loop; and how often a
// started model with nothing changing wakes its main loop and the
// connection's queue over 30 s. Needs root (the
// helper runs only from a folder owned by root); skips otherwise.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <string>

#include "bench_util.hpp"
#include "brevant_app/helper/frames.hpp"
#include "brevant_app/helper/panel_connection.hpp"
#include "brevant_app/keys/fakes.hpp"
#include "brevant_app/loop/poll_loop.hpp"
#include "brevant_app/panel/panel_model.hpp"
#include "crypto/p256.hpp"
#include "crypto/sha256.hpp"
#include "panel_fakes.hpp"
#include "real_helper.hpp"
#include "relvo_mac/frames/frames.hpp"

namespace {

using brevant_app::helper::PanelConnection;
using Heard = PanelConnection::Heard;
using namespace std::chrono_literals;

struct Key {
    crypto::Bytes x963;
    std::string id;
};

Key fresh_key() {
    const auto key = crypto::p256::PrivateKey::generate();
    const auto& x963 = key.public_key().uncompressed();
    return {crypto::Bytes(x963.begin(), x963.end()), crypto::to_hex(crypto::sha256(x963))};
}

// The built helper serving root as its app, and the requirement that
// names it.
struct Helper {
    relvo_mac::test::RootScratch scratch;
    brevant_app::test::RealHelper helper{scratch, 0, ""};
    std::optional<brevant_app::helper::HelperRequirement> requirement =
        brevant_app::helper::requirement_from(helper.requirement({helper.digest}), {0}, helper.helper);
};

// The arming key the latest view names.
class LatestKey {
public:
    PanelConnection::Handler handler() {
        return [this](Heard heard, std::int64_t) {
            const auto* view = std::get_if<Heard::View>(&heard.value);
            if (view == nullptr) return;
            std::lock_guard lock(mutex_);
            key_ = view->view.arming ? view->view.arming->key.value_or("") : "";
            ++views_;
            changed_.notify_all();
        };
    }
    bool wait_for(const std::string& id) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return key_ == id; });
    }
    bool wait_for_a_view() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return views_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string key_;
    std::size_t views_ = 0;
};

void BM_ArmToView(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root: the helper runs only from a folder owned by root");
        return;
    }
    Helper h;
    brevant_bench::require(h.requirement.has_value(), "the helper's requirement");
    LatestKey latest;
    auto connection =
        PanelConnection::create(brevant_app::helper::socket_panel_transport(h.helper.panel, h.requirement));
    connection->connect(latest.handler());
    brevant_bench::require(latest.wait_for_a_view(), "the first view");
    const Key keys[2] = {fresh_key(), fresh_key()};
    std::size_t turn = 0;
    for (auto _ : state) {
        const auto& key = keys[turn++ % 2];
        connection->send(PanelConnection::Kind::arm, {key.x963});
        brevant_bench::require(latest.wait_for(key.id), "a view naming the key");
    }
}
BENCHMARK(BM_ArmToView)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: one message out, views read until the key is named, on a
// socket of our own with no queue, no decoding and no report.
void BM_ArmToViewByHand(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root: the helper runs only from a folder owned by root");
        return;
    }
    Helper h;
    auto fd = brevant_app::helper::helper_connection(h.helper.panel, h.requirement);
    brevant_bench::require(fd.has_value(), "a connection");
    const auto send = [&](std::uint8_t kind, std::span<const crypto::ByteView> parts) {
        return relvo_mac::frames::write_frame(fd->get(), kind, parts).has_value();
    };
    const auto view_names = [&](const std::string& id) {
        for (;;) {
            auto body = relvo_mac::frames::read_frame(fd->get(), relvo_mac::frames::kMaxBody);
            if (!body) return false;
            const auto text = body->as_bytes();
            if (std::string_view(reinterpret_cast<const char*>(text.data()), text.size()).find(id) !=
                std::string_view::npos)
                return true;
        }
    };
    brevant_bench::require(send(relvo_mac::panel::kHello, {}), "the hello");
    const Key keys[2] = {fresh_key(), fresh_key()};
    std::size_t turn = 0;
    for (auto _ : state) {
        const auto& key = keys[turn++ % 2];
        const crypto::ByteView parts[] = {key.x963};
        brevant_bench::require(send(relvo_mac::panel::kArm, parts), "the arm");
        brevant_bench::require(view_names(key.id), "a view naming the key");
    }
}
BENCHMARK(BM_ArmToViewByHand)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fresh model each time (keys and the person faked, the helper real):
// from start() on its main loop to the helper's first view applied there.
void BM_StartToFirstView(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root: the helper runs only from a folder owned by root");
        return;
    }
    Helper h;
    brevant_bench::require(h.requirement.has_value(), "the helper's requirement");
    brevant_app::loop::PollLoop loop;
    std::jthread thread([&] { loop.run(); });
    brevant_app::keys::FakeKeyStore keys;
    brevant_app::keys::FakeAuthenticator person;
    brevant_app::panel::test::FakeSession session;
    brevant_app::panel::test::NoLauncher launcher;
    brevant_app::panel::MemorySettings settings;
    for (auto _ : state) {
        brevant_app::panel::Termination termination;
        brevant_app::panel::Services services{loop, keys, person, session, launcher, settings, termination};
        auto model = brevant_app::panel::PanelModel::create(
            services,
            PanelConnection::create(brevant_app::helper::socket_panel_transport(h.helper.panel, h.requirement)));
        std::mutex mutex;
        std::condition_variable applied;
        bool viewed = false;
        model->observe([&](brevant_app::panel::PanelModel::Field f) {
            if (f != brevant_app::panel::PanelModel::Field::view) return;
            std::lock_guard lock(mutex);
            viewed = true;
            applied.notify_all();
        });
        const auto start = std::chrono::steady_clock::now();
        loop.post([&] { model->start(); });
        {
            std::unique_lock lock(mutex);
            brevant_bench::require(applied.wait_for(lock, 5s, [&] { return viewed; }), "the first view");
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // The model goes on its own loop, as it lived there.
        std::promise<void> gone;
        loop.post([&] {
            model.reset();
            gone.set_value();
        });
        gone.get_future().wait();
    }
    loop.quit();
}
BENCHMARK(BM_StartToFirstView)->Unit(benchmark::kMillisecond)->UseManualTime();

// A loop that counts every piece of work it runs: posted tasks, timers
// and readable descriptors.
class CountingLoop final : public brevant_app::loop::Loop {
public:
    void post(brevant_app::loop::Task task) override {
        inner_.post([this, task = std::move(task)]() mutable {
            ++wakes;
            task();
        });
    }
    brevant_app::loop::Timer after(std::chrono::milliseconds delay, brevant_app::loop::Task task) override {
        return inner_.after(delay, [this, task = std::move(task)]() mutable {
            ++wakes;
            task();
        });
    }
    void cancel(brevant_app::loop::Timer timer) override { inner_.cancel(timer); }
    brevant_app::loop::Watch watch(int fd, std::function<void()> readable) override {
        return inner_.watch(fd, [this, readable = std::move(readable)] {
            ++wakes;
            readable();
        });
    }
    void unwatch(brevant_app::loop::Watch watch) override { inner_.unwatch(watch); }
    void run() { inner_.run(); }
    void quit() { inner_.quit(); }

    std::atomic<int> wakes{0};

protected:
    void start_background(brevant_app::loop::Task work) override {
        inner_.background([work = std::move(work)]() mutable { work(); }, [] {});
    }

private:
    brevant_app::loop::PollLoop inner_;
};

// A model whose helper holds its key and has nothing to change: the main
// loop should wake only for the presence poll, the connection's queue not
// at all.
void BM_IdleWakes(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root: the helper runs only from a folder owned by root");
        return;
    }
    Helper h;
    brevant_bench::require(h.requirement.has_value(), "the helper's requirement");
    CountingLoop main, queue;
    std::jthread main_thread([&] { main.run(); });
    std::jthread queue_thread([&] { queue.run(); });
    brevant_app::keys::FakeKeyStore keys;
    brevant_app::keys::FakeAuthenticator person;
    brevant_app::panel::test::FakeSession session;
    brevant_app::panel::test::NoLauncher launcher;
    brevant_app::panel::MemorySettings settings;
    brevant_app::panel::Termination termination;
    brevant_app::panel::Services services{main, keys, person, session, launcher, settings, termination};
    auto model = brevant_app::panel::PanelModel::create(
        services,
        PanelConnection::create(brevant_app::helper::socket_panel_transport(h.helper.panel, h.requirement), queue));
    const auto holds_key = [&] {
        std::promise<bool> held;
        main.post([&] {
            const auto& v = model->view();
            held.set_value(v && v->arming && v->arming->key && model->records() &&
                           *v->arming->key == model->records()->front().info.id);
        });
        return held.get_future().get();
    };
    main.post([&] { model->start(); });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!holds_key()) {
        brevant_bench::require(std::chrono::steady_clock::now() < until, "the helper holds the key");
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(500ms);
    for (auto _ : state) {
        main.wakes = 0;
        queue.wakes = 0;
        std::this_thread::sleep_for(30s);
        state.counters["main_wakes_30s"] = main.wakes.load();
        state.counters["connection_wakes_30s"] = queue.wakes.load();
    }
    std::promise<void> gone;
    main.post([&] {
        model.reset();
        gone.set_value();
    });
    gone.get_future().wait();
    main.quit();
    queue.quit();
    main_thread.join();
    queue_thread.join();
}
BENCHMARK(BM_IdleWakes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
