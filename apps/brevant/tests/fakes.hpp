// Fakes of the platform services the pages use, for widget tests.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "brevant_app/pages/services.hpp"
#include "page_fakes.hpp"

namespace brevant::test {

class FakeMotion final : public brevant_app::pages::Motion {
public:
    bool reduce_motion() const override { return reduce_; }
    void set(bool reduce) {
        reduce_ = reduce;
        notify();
    }

private:
    bool reduce_ = true;
};

using brevant_app::pages::test::FakeBrowser;
using brevant_app::pages::test::FakeClipboard;

// The one every test's widgets follow; reduce motion is on unless a test
// turns it off, so that nothing breathes under a pixel check.
FakeMotion& motion();

// The windows' input gates read this clock; it stands still unless a test
// moves it, so a window takes keys and clicks only once the test has the
// person pause.
std::chrono::milliseconds& gate_time();
// The person pauses: every gate shut until now opens.
void pause();

}  // namespace brevant::test
