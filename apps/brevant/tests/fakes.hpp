// Fakes of the platform services the pages use, for widget tests.
#pragma once

#include <string>
#include <vector>

#include "brevant_app/pages/services.hpp"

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

class FakeClipboard final : public brevant_app::pages::Clipboard {
public:
    void put(std::string_view text) override { puts.emplace_back(text); }
    std::vector<std::string> puts;
};

// The one every test's widgets follow; reduce motion is on unless a test
// turns it off, so that nothing breathes under a pixel check.
FakeMotion& motion();

}  // namespace brevant::test
