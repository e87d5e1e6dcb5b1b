// What the pages ask of the platform: the clipboard, a browser for links,
// and the person's reduce-motion setting. The program gives the real ones,
// tests their fakes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "brevant_app/loop/loop.hpp"
#include "relvo_mac/io/error.hpp"

namespace brevant_app::pages {

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Clears the clipboard, then puts `text` (UTF-8) on it as plain text.
    virtual void put(std::string_view text) = 0;
};

class Browser {
public:
    virtual ~Browser() = default;
    // Shows `address` in the person's browser.
    virtual relvo_mac::io::Result<void> open(std::string_view address) = 0;
};

// The person's reduce-motion setting, and who to tell when it changes.
class Motion {
public:
    virtual ~Motion() = default;
    virtual bool reduce_motion() const = 0;

    // `changed` runs on the main thread after each change, until unwatched.
    std::uint64_t watch(std::function<void()> changed);
    void unwatch(std::uint64_t id);

protected:
    // Tells every watcher; a watcher may unwatch itself or others.
    void notify();

private:
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, std::function<void()>> watchers_;
};

// Opens addresses with the desktop's xdg-open. The app runs setgid to its
// own group, so the opener is started as the person alone (see
// process::spawn), never through a toolkit call that would hand it the
// app's group. Each opener is reaped on `loop` when it ends.
class XdgBrowser final : public Browser {
public:
    explicit XdgBrowser(loop::Loop& loop, std::string program = "/usr/bin/xdg-open");
    ~XdgBrowser() override;
    XdgBrowser(const XdgBrowser&) = delete;
    XdgBrowser& operator=(const XdgBrowser&) = delete;

    // The address is the opener's one argument. An empty one, or one that
    // would read as an option, is refused.
    relvo_mac::io::Result<void> open(std::string_view address) override;
    // Openers started and not yet reaped.
    std::size_t running() const noexcept { return children_.size(); }

private:
    struct Child {
        int pidfd = -1;
        loop::Watch watch;
    };
    void reap(pid_t pid);

    loop::Loop& loop_;
    std::string program_;
    std::map<pid_t, Child> children_;
};

}  // namespace brevant_app::pages
