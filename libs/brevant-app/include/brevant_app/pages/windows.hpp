// PROVISIONAL until the setup window's branch lands: the app's windows by
// identifier.
#pragma once

#include <string_view>

namespace brevant_app::pages {

inline constexpr std::string_view kSetupWindow = "setup";
inline constexpr std::string_view kGroupWindow = "group";
inline constexpr std::string_view kRequestWindow = "request";

class Windows {
public:
    virtual ~Windows() = default;
    virtual void open(std::string_view id) = 0;
    virtual void close(std::string_view id) = 0;
    virtual void activate() = 0;
};

}  // namespace brevant_app::pages
