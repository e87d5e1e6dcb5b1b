// What the panel model needs of the system around it besides the helper:
// the one preference the app keeps, this machine's name, the one line the
// app logs, and the hook that runs as the app quits.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brevant_app::panel {

// The app's preferences: only whether new arming keys take just the
// fingers enrolled when they are made.
class Settings {
public:
    virtual ~Settings() = default;
    // False when never set, or when the stored value can't be read.
    virtual bool strict_fingers() = 0;
    // Kept for the next run when it can be written.
    virtual void set_strict_fingers(bool on) = 0;
};

// The preferences as the file {"strictFingers":true} (or false), replaced
// whole through a synced temporary file each time it changes. A missing,
// unreadable or malformed file reads as false.
class FileSettings final : public Settings {
public:
    explicit FileSettings(std::filesystem::path file) : file_(std::move(file)) {}

    // $XDG_CONFIG_HOME/brevant/settings.json, or $HOME/.config/... when the
    // variable is unset or empty; empty when neither is set.
    static std::filesystem::path default_file();

    bool strict_fingers() override;
    void set_strict_fingers(bool on) override;

    const std::filesystem::path& file() const noexcept { return file_; }

private:
    std::filesystem::path file_;
};

// For previews and tests: the value lives in memory only.
class MemorySettings final : public Settings {
public:
    bool strict_fingers() override { return strict_; }
    void set_strict_fingers(bool on) override { strict_ = on; }

private:
    bool strict_ = false;
};

// This machine's name as the system gives it; empty when it has none.
std::string host_name();

// The name the Mac pairs under: the machine's name, or "Mac" without one.
std::string pairing_name(std::string_view host);

// Writes one line of the app's log: "brevant: ", the message and a newline,
// on standard error, which the session's journal keeps.
void log_line(std::string_view message);

// What runs as the app quits, in the order added. The shell calls `run`
// once from its quitting path (signals included).
class Termination {
public:
    void add(std::function<void()> hook) { hooks_.push_back(std::move(hook)); }
    void run() {
        auto hooks = std::move(hooks_);
        hooks_.clear();
        for (auto& hook : hooks) hook();
    }

private:
    std::vector<std::function<void()>> hooks_;
};

}  // namespace brevant_app::panel
