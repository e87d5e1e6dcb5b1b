// The screen's thread while presence looks, and the app's start-up check,
// when the system bus or logind keeps the app waiting: the app's logind
// presence source and display check over
//
//   0: a bus that takes the connection and never says a word;
//   1: a bus that authenticates and never answers Hello;
//   2: a bus answering every message 2 s late;
//   3: a logind of the benchmark's own (tools/fake-logind) on a private
//      bus, answering every call 900 ms late;
//   4 (ScreenStall only): no presence at all, the machine's own share of
//      the stall.
//
// ScreenStall: a 5 ms timer ticks on the thread, which also asks a bus of
// its own through Qt's D-Bus (as the screen's thread asks the desktop's
// session bus) at each look; the longest gap between two ticks is the
// thread's longest stall, over 10 s of a watcher looking every 250 ms
// besides its own poll, and the screen's calls left unanswered and the
// slowest answer show whether Qt's D-Bus thread stayed free.
// StartUpCheck: one display check from a new connection to its answer.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "brevant_app/presence/presence.hpp"
#include "fake_logind.hpp"
#include "loop/qt_loop.hpp"
#include "platform/logind.hpp"
#include "platform/logind_presence.hpp"
#include "private_bus.hpp"
#include "stalling_bus.hpp"

namespace {

using namespace std::chrono_literals;
using Stall = fake_logind::StallingBus::Stall;

const std::filesystem::path& bus_folder() {
    static const auto folder = [] {
        auto path = std::filesystem::temp_directory_path() / ("brevant-presence-bench." + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        return path;
    }();
    return folder;
}

// The system bus of case `which`, where DBUS_SYSTEM_BUS_ADDRESS names it,
// until it goes.
class SystemBus {
public:
    explicit SystemBus(int which) {
        const auto system = bus_folder() / "system_bus";
        if (which == 4) {
            up_ = true;
            return;
        }
        if (which == 3) {
            behind_.emplace(system);
            if (!behind_->up()) return;
            logind_ = new fake_logind::Logind;
            fake_logind::Session display;
            display.id = QStringLiteral("2");
            display.display = QStringLiteral(":5");
            const auto path = fake_logind::Logind::session_path(display.id);
            logind_->sessions.emplace(path, display);
            logind_->displays.emplace(::getuid(), path);
            logind_->delay_ms = 900;
            logind_->serve(QDBusConnection::connectToBus(QString::fromStdString(behind_->address),
                                                         QStringLiteral("logind")));
            served_.start();
            logind_->moveToThread(&served_);
            up_ = true;
            return;
        }
        const Stall stall = which == 0 ? Stall::silent : which == 1 ? Stall::hello : Stall::late;
        if (stall != Stall::silent) {
            behind_.emplace(bus_folder() / "behind_bus");
            if (!behind_->up()) return;
        }
        stalling_.emplace(system, stall, bus_folder() / "behind_bus");
        up_ = stalling_->up();
    }
    ~SystemBus() {
        if (logind_ != nullptr) {
            QDBusConnection::disconnectFromBus(QStringLiteral("logind"));
            served_.quit();
            served_.wait();
            delete logind_;
        }
        stalling_.reset();
        behind_.reset();
        std::error_code ignored;
        std::filesystem::remove(bus_folder() / "system_bus", ignored);
        std::filesystem::remove(bus_folder() / "behind_bus", ignored);
    }
    bool up() const { return up_; }

private:
    bool up_ = false;
    std::optional<fake_logind::PrivateBus> behind_;
    std::optional<fake_logind::StallingBus> stalling_;
    fake_logind::Logind* logind_ = nullptr;
    QThread served_;
};

// The screen's bus, one for every case, as the desktop's session bus is.
fake_logind::PrivateBus& screen_bus() {
    static fake_logind::PrivateBus bus(bus_folder() / "screen_bus");
    return bus;
}

void BM_ScreenStallWhilePresenceLooks(benchmark::State& state) {
    SystemBus system(static_cast<int>(state.range(0)));
    if (!system.up() || !screen_bus().up()) {
        state.SkipWithError("a bus didn't come up");
        return;
    }
    auto screen = QDBusConnection::connectToBus(QString::fromStdString(screen_bus().address), QStringLiteral("screen"));
    const auto ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                    QStringLiteral("/org/freedesktop/DBus"),
                                                    QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId"));
    // Once before the measure, so that it times no connection's first use.
    screen.call(ask);
    const bool watching = state.range(0) != 4;
    for (auto _ : state) {
        std::unique_ptr<brevant::LogindPresence> source;
        brevant::QtLoop loop;
        std::optional<brevant_app::presence::Presence> presence;
        if (watching) {
            source = std::make_unique<brevant::LogindPresence>();
            presence.emplace(loop, *source);
            presence->start();
        }
        QTimer tick, looks;
        tick.setTimerType(Qt::PreciseTimer);
        auto last = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration longest{};
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const auto now = std::chrono::steady_clock::now();
            longest = std::max(longest, now - last);
            last = now;
        });
        // The screen's calls are answered on Qt's D-Bus thread, which
        // presence must leave free: asked without waiting, as a screen
        // should, their answers counted and timed.
        int asked = 0, answered = 0;
        std::chrono::steady_clock::duration slowest{};
        // Holds the calls still on their way: they go before what they count.
        QObject calls;
        QObject::connect(&looks, &QTimer::timeout, [&] {
            if (presence) presence->check();
            ++asked;
            auto* call = new QDBusPendingCallWatcher(screen.asyncCall(ask), &calls);
            QObject::connect(call, &QDBusPendingCallWatcher::finished,
                             [&, call, sent = std::chrono::steady_clock::now()] {
                                 if (!call->isError()) ++answered;
                                 slowest = std::max(slowest, std::chrono::steady_clock::now() - sent);
                                 call->deleteLater();
                             });
        });
        tick.start(5);
        looks.start(250);
        QEventLoop turning;
        QTimer::singleShot(10s, &turning, &QEventLoop::quit);
        turning.exec();
        state.counters["longest_stall_ms"] = std::chrono::duration<double, std::milli>(longest).count();
        state.counters["here"] = presence && presence->here() ? 1 : 0;
        // Answered by the end (the last may still be on its way).
        state.counters["screen_calls_unanswered"] = asked - answered;
        state.counters["screen_call_slowest_ms"] = std::chrono::duration<double, std::milli>(slowest).count();
        // Let go outside the measure: its worker ends with the look under way.
        state.PauseTiming();
        source.reset();
        state.ResumeTiming();
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("screen"));
}
BENCHMARK(BM_ScreenStallWhilePresenceLooks)
    ->DenseRange(0, 4)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_StartUpCheck(benchmark::State& state) {
    SystemBus system(static_cast<int>(state.range(0)));
    if (!system.up()) {
        state.SkipWithError("a bus didn't come up");
        return;
    }
    std::chrono::steady_clock::duration longest{};
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        brevant::logind::Bus bus;
        const auto refused = brevant::logind::foreign_display(bus, ::getuid(), ":5");
        longest = std::max(longest, std::chrono::steady_clock::now() - began);
        benchmark::DoNotOptimize(refused);
    }
    state.counters["longest_ms"] = std::chrono::duration<double, std::milli>(longest).count();
}
BENCHMARK(BM_StartUpCheck)->DenseRange(0, 3)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Where the system bus is, before anything reads it.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (bus_folder() / "system_bus").string()).c_str(), 1);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(bus_folder(), ignored);
    return 0;
}
