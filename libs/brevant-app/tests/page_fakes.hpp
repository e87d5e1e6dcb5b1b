// Fakes of the platform services the pages use: a clipboard and a browser
// that record what they were given.
#pragma once

#include <string>
#include <vector>

#include "brevant_app/pages/services.hpp"

namespace brevant_app::pages::test {

class FakeClipboard final : public Clipboard {
public:
    void put(std::string_view text) override { puts.emplace_back(text); }
    std::vector<std::string> puts;
};

class FakeBrowser final : public Browser {
public:
    relvo_mac::io::Result<void> open(std::string_view address) override {
        opened.emplace_back(address);
        return {};
    }
    std::vector<std::string> opened;
};

}  // namespace brevant_app::pages::test
