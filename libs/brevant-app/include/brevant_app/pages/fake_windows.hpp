// PROVISIONAL until the setup window's branch lands.
#pragma once

#include <string>
#include <vector>

#include "brevant_app/pages/windows.hpp"

namespace brevant_app::pages {

class FakeWindows final : public Windows {
public:
    void open(std::string_view id) override { calls.push_back("open(" + std::string(id) + ")"); }
    void close(std::string_view id) override { calls.push_back("close(" + std::string(id) + ")"); }
    void activate() override { calls.push_back("activate()"); }
    std::vector<std::string> calls;
};

}  // namespace brevant_app::pages
