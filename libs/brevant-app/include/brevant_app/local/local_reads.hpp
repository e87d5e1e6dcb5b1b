// The driver of reads settled at this Mac: it follows the view's "local"
// object, registers a one-time token with the helper for each reader it
// starts, watches the reader, stops it when it must and tells the helper
// when the app is done, and offers the request window the read to show.
//
// Everything runs on the loop's thread. Every later piece of work (a launch
// completing, a reader ending, a wait running out) checks again what it
// depends on, so that a reset or a newer read makes it do nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "brevant_app/helper/panel_connection.hpp"
#include "brevant_app/local/local_read_machine.hpp"
#include "brevant_app/local/reader_launcher.hpp"
#include "brevant_app/loop/loop.hpp"
#include "brevant_app/view/group_view.hpp"
#include "crypto/bytes.hpp"

namespace brevant_app::local {

inline constexpr std::chrono::milliseconds kStopDelay{1000};
inline constexpr std::chrono::milliseconds kBindLimit{10'000};
inline constexpr std::chrono::milliseconds kShownLifetime{60'000};
inline constexpr std::chrono::milliseconds kPromptPoll{1000};

class LocalReads : public std::enable_shared_from_this<LocalReads> {
public:
    // What the request window shows: the read, and whether it has settled.
    struct Shown {
        view::LocalReadView read;
        bool over = false;
        bool operator==(const Shown&) const = default;
    };
    using Kind = helper::PanelConnection::Kind;
    // Hands a frame (launch or done) to the panel connection; the parts
    // live for the call, and the launch's last part is the token.
    using Send = std::function<void(Kind kind, std::span<const crypto::ByteView> parts)>;
    using Showing = std::function<void(const std::optional<Shown>&)>;
    // A fresh token, or none when no random bytes could be had.
    using Draw = std::function<std::optional<Token>()>;

    // Nothing shown, an empty machine, no tokens, no reader, generation 0.
    static std::shared_ptr<LocalReads> create(loop::Loop& loop, ReaderLauncher& launcher, Send send,
                                              Draw draw = os_draw());
    static Draw os_draw();

    // Called for every view (none when the view is lost).
    void take_view(const view::GroupView* view);
    // A new connection, or the view lost: every read and reader of the old
    // one ends.
    void reset();

    void perform(const LocalReadMachine::Actions& actions);

    // Set by the panel model; every change of `shown` is passed on.
    Showing showing = [](const std::optional<Shown>&) {};

    const std::optional<Shown>& shown() const noexcept { return shown_; }
    const LocalReadMachine& machine() const noexcept { return machine_; }
    std::uint64_t generation() const noexcept { return generation_; }
    bool has_reader() const noexcept { return reader_ != nullptr; }
    // The tokens registered and not yet used, by launch number. Each is
    // wiped when it goes.
    const std::vector<std::pair<std::uint32_t, Token>>& secrets() const noexcept { return secrets_; }

private:
    LocalReads(loop::Loop& loop, ReaderLauncher& launcher, Send send, Draw draw);

    void launch_reader(std::uint32_t number, Token token);
    void reader_started(std::uint64_t generation, std::uint32_t number, std::shared_ptr<RunningReader> reader);
    void refresh_shown();
    void set_shown(std::optional<Shown> shown);
    void watch_prompt(const std::string& receipt);
    void prompt_tick(const std::string& receipt);
    void force_quit();
    void drop_secrets();

    loop::Loop& loop_;
    ReaderLauncher& launcher_;
    Send send_;
    Draw draw_;
    std::optional<Shown> shown_;
    LocalReadMachine machine_;
    std::vector<std::pair<std::uint32_t, Token>> secrets_;
    std::shared_ptr<RunningReader> reader_;
    std::uint64_t generation_ = 0;
    std::optional<view::LocalReadView> latest_;
    std::optional<std::string> watching_prompt_;
};

}  // namespace brevant_app::local
