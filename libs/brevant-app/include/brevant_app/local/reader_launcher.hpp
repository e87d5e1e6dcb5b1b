// Starting the reader program for a read settled at this Mac. The token
// that lets the reader claim the read goes to it privately (never in its
// arguments or environment, which other programs of the person's can read),
// each launch is a new process, and the app learns when it ends.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "brevant_app/loop/loop.hpp"
#include "crypto/bytes.hpp"

namespace brevant_app::local {

inline constexpr std::size_t kTokenSize = 32;
using Token = crypto::SecretArray<kTokenSize>;

// A reader that was started.
class RunningReader {
public:
    virtual ~RunningReader() = default;
    // `ended` runs on the loop's thread once the reader has ended (at once,
    // on the next turn, when it already has). Once only; dropping the
    // reader stops the watch.
    virtual void watch(std::function<void()> ended) = 0;
    // Ends the reader at once, with every program it started (its `op`);
    // it cannot refuse.
    virtual void force_terminate() = 0;
};

class ReaderLauncher {
public:
    using Completion = std::move_only_function<void(std::shared_ptr<RunningReader>)>;
    virtual ~ReaderLauncher() = default;
    // Starts a reader with `token`; `completion` runs on the loop's thread
    // with the reader, or with none when it couldn't be started.
    virtual void launch(Token token, Completion completion) = 0;
    // Whether 1Password's own prompt is on screen.
    virtual bool prompt_showing() = 0;
};

// The reader program beside the running app, started through
// process::spawn (so it takes the app's group back by its own setgid mode)
// with only its name as argument and the token written into a pipe on its
// standard input, leading a process group of its own. The spawn runs in
// background work; the reader's end is seen through a pidfd on the loop,
// and it is reaped there, once what is left of its group has been ended.
class SpawnReaderLauncher final : public ReaderLauncher {
public:
    // `program`: the reader's path; by default kReaderExecutable beside the
    // running executable.
    explicit SpawnReaderLauncher(loop::Loop& loop, std::string program = default_program());

    void launch(Token token, Completion completion) override;
    // This system gives the app no reliable list of another program's
    // windows, so a settled read is shown until the next poll.
    bool prompt_showing() override { return false; }

    static std::string default_program();

private:
    loop::Loop& loop_;
    std::string program_;
};

}  // namespace brevant_app::local
