// The menu panel's "Use Touch ID…" press, timed to its status line reading
// "Your iPhone says yes or no." on screen: the unseal request, the helper's
// sealed secrets, their opening with the arming key, the arming frame with
// the opened secrets, the helper's next view and the panel redrawn with it.
// The app is the real one put together (its models, its menu panel and
// windows, Qt offscreen), its keys and its person faked (the person answers
// at once); the helper is the built relvo-helper serving device 0 of the
// core's test group, its secrets sealed to the app's arming key. This
// program, installed as the app is (a test owner, the app's group,
// setgid) and run as that owner, plays the app; the outer program times
// each round it reports. Between rounds the app disarms the helper, which
// takes the key back and waits for the press again. Needs root (the test
// owner, the group, the helper's root-only folder); skips otherwise.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPoint>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_fixture.hpp"
#include "bench_util.hpp"
#include "brevant_app/helper/panel_connection.hpp"
#include "inside_model.hpp"
#include "member_helper.hpp"
#include "menu/menu_panel.hpp"
#include "programs.hpp"
#include "theme/components.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using State = brevant_app::arming::ArmingMachine::State;

// The argument that makes this program the app's part.
constexpr std::string_view kPagesInside = "--pages-inside";
const QString kReady = "Your iPhone says yes or no.";
const QString kUseTouchID = "Use Touch ID…";

// The outer side: the installed app's owner and group, the helper, and
// this program running inside as the app.
struct Rig {
    // Signed in to 1Password, so that the helper counts as set up.
    brevant_app::test::MemberHelper member{brevant_app::test::kOneAccount};
    std::unique_ptr<e2e::Program> app;
    std::size_t rounds = 0;
    std::string error;

    Rig() {
        // The app's faces, where the installed app finds them: beside it.
        std::error_code ec;
        std::filesystem::copy(BREVANT_BUNDLE_DIR "/fonts", member.app.app_folder + "/fonts",
                              std::filesystem::copy_options::recursive, ec);
        auto env = member.env();
        env.push_back("QT_QPA_PLATFORM=offscreen");
        app = std::make_unique<e2e::Program>(
            member.app.as_owner({member.app.program, std::string(kPagesInside)}), true, env);
        if (!app->line("armed", 30s)) error = "the app didn't arm the helper: " + app->text() + member.helper.log_text();
    }
    ~Rig() {
        if (app) app->stop();
    }

    // One press timed inside: its seconds, or nothing.
    std::optional<double> round() {
        app->write("round");
        if (!app->reaches("round ", ++rounds, 30s)) return std::nullopt;
        std::size_t seen = 0;
        for (const auto& line : app->lines())
            if (line.starts_with("round ") && ++seen == rounds) return std::stod(line.substr(6)) / 1e9;
        return std::nullopt;
    }
};

void BM_UseTouchIDToReadyOnScreen(benchmark::State& state) {
    if (const auto why = brevant_app::test::installed_app_unavailable()) {
        state.SkipWithError(why->c_str());
        return;
    }
    Rig rig;
    // Warm: the first unseals build what later ones reuse.
    if (!brevant_bench::warmed(state, rig.error, 2, [&] { return rig.round(); }, [&] { return rig.app->text(); }))
        return;
    for (auto _ : state) {
        const auto seconds = rig.round();
        if (!seconds) {
            state.SkipWithError(("a round failed: " + rig.app->text() + rig.member.helper.log_text()).c_str());
            return;
        }
        state.SetIterationTime(*seconds);
    }
}
BENCHMARK(BM_UseTouchIDToReadyOnScreen)->Iterations(40)->Unit(benchmark::kMillisecond)->UseManualTime();

// Inside: runs Qt's events until `done` holds, at most `limit`; whether it
// held. Waits on the event loop itself, so that the moment it holds is
// seen at once.
bool until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(limit);
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // The rows a refresh let go.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// Inside: whether the status line was painted while it read `text`, since
// the last reset.
class PaintedWith final : public QObject {
public:
    PaintedWith(QWidget& line, QString text) : line_(line), text_(std::move(text)) { line_.installEventFilter(this); }
    ~PaintedWith() override { line_.removeEventFilter(this); }
    void reset() { painted_ = false; }
    bool painted() const { return painted_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &line_ && event->type() == QEvent::Paint && line_.property("text").toString() == text_)
            painted_ = true;
        return false;
    }

private:
    QWidget& line_;
    QString text_;
    bool painted_ = false;
};

// The app's part, run by the installed copy as the owner: the app put
// together on fakes, following the real helper, its menu panel open. Each
// "round" line disarms the helper, waits for the panel to offer the press
// again, then presses and answers "round <nanoseconds>".
int pages_inside() {
    using brevant_app::test::inside;
    namespace helper = brevant_app::helper;
    // The offscreen platform says at every resize that it can't pass size
    // hints on; nothing else of Qt's is dropped.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
        if (!message.contains("propagateSizeHints")) std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    });
    QGuiApplication::setDesktopSettingsAware(false);
    char name[] = "brevant";
    char* qt_argv[] = {name, nullptr};
    int qt_argc = 1;
    QApplication qt(qt_argc, qt_argv);
    QApplication::setQuitOnLastWindowClosed(false);

    brevant::test::AppOnFakes parts;
    const auto scalar = crypto::from_hex(inside("BREVANT_INSIDE_ARMING"));
    const auto id = scalar ? brevant_app::panel::test::file_arming_key(parts.keys, *scalar) : std::nullopt;
    if (!id) {
        std::puts("no arming key");
        return 1;
    }
    const auto app = parts.make(
        inside("BREVANT_INSIDE_AGENT"),
        helper::PanelConnection::create(helper::socket_panel_transport(
            inside("BREVANT_INSIDE_PANEL"), brevant_app::panel::test::InsideModel::requirement())));
    auto& panel = app->panel();
    auto& menu = app->menu();
    const auto holds_key = [&](bool open) {
        const auto& v = panel.view();
        return v && v->arming && v->arming->key == *id && !v->arming->disarming && v->arming->open == open;
    };
    menu.pop_up({}, QPoint(100, 100));
    PaintedWith painted(*menu.status_line(), kReady);
    if (!until([&] { return holds_key(true) && painted.painted(); }, 20s)) {
        std::printf("not armed: %s\n", menu.status_line()->text().toStdString().c_str());
        return 1;
    }
    std::puts("armed");
    std::fflush(stdout);

    for (std::string line; std::getline(std::cin, line) && line == "round";) {
        panel.connection().send(helper::PanelConnection::Kind::disarm, {});
        // The helper holds the key again with its secrets sealed, and the
        // panel offers the press.
        if (!until([&] {
                const auto* row = menu.row(kUseTouchID);
                return holds_key(false) && panel.arming() == State::needsTouchID && row != nullptr &&
                       row->isVisible();
            }, 20s)) {
            std::puts("the press wasn't offered");
            return 1;
        }
        // Whatever the change set going ends before the clock runs.
        until([] { return false; }, 50ms);
        painted.reset();
        auto* row = menu.row(kUseTouchID);
        if (row == nullptr) {
            std::puts("the press went away");
            return 1;
        }
        const auto start = Clock::now();
        QTest::mouseClick(row, Qt::LeftButton);
        if (!until([&] { return painted.painted(); }, 20s)) {
            std::printf("not ready on screen: %s\n", menu.status_line()->text().toStdString().c_str());
            return 1;
        }
        const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        std::printf("round %lld\n", static_cast<long long>(took));
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return brevant_bench::main_with_part(argc, argv, kPagesInside, pages_inside); }
