// The app's windows, opened and closed by name, and bringing the app to
// the front. The scenes give the real one; tests record what is asked.
#pragma once

#include <string_view>

namespace brevant_app::pages {

// The names of the app's windows.
namespace window {
inline constexpr std::string_view setup = "setup";
inline constexpr std::string_view group = "group";
inline constexpr std::string_view request = "request";
}  // namespace window

class Windows {
public:
    virtual ~Windows() = default;
    // Shows the window `id` (one of `window::…`), making it if it is not
    // open; an unknown name does nothing.
    virtual void open(std::string_view id) = 0;
    // Closes the window `id` if it is open.
    virtual void close(std::string_view id) = 0;
    // Brings the app in front of the others.
    virtual void activate() = 0;
};

}  // namespace brevant_app::pages
