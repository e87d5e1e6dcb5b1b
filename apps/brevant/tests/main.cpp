// The tests' main: one QApplication for the whole run, made only once tests
// run (listing them needs none), with the app's fonts from the build's
// folder, the fake reduce-motion setting and the input gates' still clock.
#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

#include "fakes.hpp"
#include "frame/input_gate.hpp"
#include "theme/fonts.hpp"
#include "theme/pulse.hpp"

namespace brevant::test {

FakeMotion& motion() {
    static FakeMotion fake;
    return fake;
}

std::chrono::milliseconds& gate_time() {
    static std::chrono::milliseconds now{0};
    return now;
}

void pause() { gate_time() += brevant_app::pages::frame::InputGate::kWait; }

}  // namespace brevant::test

namespace {

class QtApplication : public ::testing::Environment {
public:
    QtApplication(int argc, char** argv) : argc_(argc), argv_(argv) {}
    void SetUp() override {
        app_ = std::make_unique<QApplication>(argc_, argv_);
        // As the app's own: a menu-bar app goes on with no window open, and
        // a window closed as it quits leaves no second quit behind for the
        // next test's loop.
        QApplication::setQuitOnLastWindowClosed(false);
        brevant::theme::use_fonts(
            std::make_unique<brevant::theme::Fonts>(BREVANT_BUNDLE_DIR "/fonts"));
        brevant::theme::use_motion(&brevant::test::motion());
        brevant::frame::use_gate_clock([] { return brevant::test::gate_time(); });
    }
    void TearDown() override {
        brevant::frame::use_gate_clock({});
        brevant::theme::use_motion(nullptr);
        brevant::theme::use_fonts(nullptr);
        app_.reset();
    }

private:
    int argc_;
    char** argv_;
    std::unique_ptr<QApplication> app_;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new QtApplication(1, argv));
    return RUN_ALL_TESTS();
}
