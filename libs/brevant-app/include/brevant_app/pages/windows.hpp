// The app's windows, opened and closed by name, and bringing the app to
// the front. Nothing comes forward that the person didn't press for: a
// window opens without taking the keyboard, and only a press (on the tray
// icon or a menu row) activates the app. The scenes give the real one;
// tests record what is asked.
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
    // open, without bringing it forward or taking the keyboard; an unknown
    // name does nothing.
    virtual void open(std::string_view id) = 0;
    // Closes the window `id` if it is open.
    virtual void close(std::string_view id) = 0;
    // Brings the app in front of the others, after a press of the
    // person's.
    virtual void activate() = 0;
    // Marks the open window `id` as wanting the person's attention, as a
    // desktop notification does, without bringing it forward.
    virtual void attention(std::string_view id) = 0;
};

}  // namespace brevant_app::pages
