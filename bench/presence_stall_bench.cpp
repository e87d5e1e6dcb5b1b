// The screen's thread while presence looks, with logind slow to answer:
// the app's logind presence source over a logind of the benchmark's own
// (tools/fake-logind) on a private bus, answering every call 900 ms late.
// A 5 ms timer ticks on the thread; the longest gap between two ticks is
// the thread's longest stall, over 10 s of a watcher looking every 250 ms
// besides its own poll.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "brevant_app/presence/presence.hpp"
#include "fake_logind.hpp"
#include "loop/qt_loop.hpp"
#include "platform/logind_presence.hpp"
#include "private_bus.hpp"

namespace {

using namespace std::chrono_literals;

const std::filesystem::path& bus_folder() {
    static const auto folder = [] {
        auto path = std::filesystem::temp_directory_path() / ("brevant-presence-bench." + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        return path;
    }();
    return folder;
}

void BM_ScreenStallWhilePresenceLooks(benchmark::State& state) {
    fake_logind::PrivateBus bus(bus_folder() / "system_bus");
    if (!bus.up()) {
        state.SkipWithError("dbus-daemon didn't come up");
        return;
    }
    auto* logind = new fake_logind::Logind;
    fake_logind::Session display;
    display.id = QStringLiteral("2");
    display.display = QStringLiteral(":5");
    const auto path = fake_logind::Logind::session_path(display.id);
    logind->sessions.emplace(path, display);
    logind->displays.emplace(::getuid(), path);
    logind->delay_ms = static_cast<int>(state.range(0));
    logind->serve(QDBusConnection::connectToBus(QString::fromStdString(bus.address), QStringLiteral("logind")));
    QThread served;
    served.start();
    logind->moveToThread(&served);

    for (auto _ : state) {
        brevant::LogindPresence source;
        brevant::QtLoop loop;
        brevant_app::presence::Presence presence(loop, source);
        presence.start();
        QTimer tick, looks;
        tick.setTimerType(Qt::PreciseTimer);
        auto last = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration longest{};
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const auto now = std::chrono::steady_clock::now();
            longest = std::max(longest, now - last);
            last = now;
        });
        QObject::connect(&looks, &QTimer::timeout, [&] { presence.check(); });
        tick.start(5);
        looks.start(250);
        QEventLoop turning;
        QTimer::singleShot(10s, &turning, &QEventLoop::quit);
        turning.exec();
        state.counters["longest_stall_ms"] = std::chrono::duration<double, std::milli>(longest).count();
        state.counters["here"] = presence.here() ? 1 : 0;
    }

    QDBusConnection::disconnectFromBus(QStringLiteral("logind"));
    served.quit();
    served.wait();
    delete logind;
}
BENCHMARK(BM_ScreenStallWhilePresenceLooks)->Arg(900)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
