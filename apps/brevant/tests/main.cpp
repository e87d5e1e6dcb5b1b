// The tests' main: one QApplication for the whole run, made only once tests
// run (listing them needs none), with the app's fonts from the build's
// folder and the fake reduce-motion setting.
#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

#include "fakes.hpp"
#include "theme/fonts.hpp"
#include "theme/pulse.hpp"

namespace brevant::test {

FakeMotion& motion() {
    static FakeMotion fake;
    return fake;
}

}  // namespace brevant::test

namespace {

class QtApplication : public ::testing::Environment {
public:
    QtApplication(int argc, char** argv) : argc_(argc), argv_(argv) {}
    void SetUp() override {
        app_ = std::make_unique<QApplication>(argc_, argv_);
        brevant::theme::use_fonts(
            std::make_unique<brevant::theme::Fonts>(BREVANT_BUNDLE_DIR "/fonts"));
        brevant::theme::use_motion(&brevant::test::motion());
    }
    void TearDown() override {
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
