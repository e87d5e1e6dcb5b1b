// A stand-in for the app's windows that records each call in order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "brevant_app/pages/windows.hpp"

namespace brevant_app::pages {

class RecordingWindows final : public Windows {
public:
    enum class Call { Open, Close, Activate, Attention };
    struct Entry {
        Call call;
        std::string id;  // empty for activate
        bool operator==(const Entry&) const = default;
    };

    void open(std::string_view id) override { calls.push_back({Call::Open, std::string(id)}); }
    void close(std::string_view id) override { calls.push_back({Call::Close, std::string(id)}); }
    void activate() override { calls.push_back({Call::Activate, {}}); }
    void attention(std::string_view id) override { calls.push_back({Call::Attention, std::string(id)}); }

    std::vector<Entry> calls;
};

}  // namespace brevant_app::pages
