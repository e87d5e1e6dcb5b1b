// The runner of 1Password's `op` for the one account of this Mac. An
// approved read signs in with the released password on a pseudo-terminal,
// runs the read and signs out, each run a fresh child with a cleared
// environment and its own time limit. The password, the session token and
// the value stay in locked memory throughout.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/bytes.hpp"
#include "relvo_core/action/action.hpp"
#include "relvo_mac/hardening/locked_secret.hpp"
#include "relvo_mac/onepassword/error.hpp"

namespace relvo_mac::onepassword {

// Buffer sizes, each fixed in advance so that no secret is ever copied into
// a grown buffer.
inline constexpr std::size_t kEnvBlockSize = 8192;
inline constexpr std::size_t kPromptCap = 4096;
inline constexpr std::size_t kSignInOutputSize = 4097;
// At most 65,535 bytes of a value are taken, one less than the buffer: the
// value frame that carries it back to the agent holds no more.
inline constexpr std::size_t kReadOutputSize = 65536;
inline constexpr std::size_t kSignOutOutputSize = 4097;
inline constexpr std::size_t kErrorOutputCap = 65536;

// How a run without a terminal ended: `op` exited with status 0, or
// otherwise with what it wrote on standard error.
struct RunExit {
    bool success = false;
    crypto::Bytes error_output;
};

// How the password reaches `op` only while the request is still allowed:
// the request server runs the action (typing the password at the prompt)
// with the password inside its authority gate, and gives Refused without
// running it when the gate no longer allows the request.
class Handoff {
public:
    using Action = std::function<OpResult<void>(const hardening::LockedSecret& password)>;

    virtual ~Handoff() = default;
    virtual OpResult<void> hand_off(const hardening::LockedSecret& password, const Action& action) = 0;
};

struct Op {
    // The `op` executable.
    std::filesystem::path path;
    // The account's account_uuid, passed as "--account".
    std::string account;
    // The account's user_uuid, which names the session variable.
    std::string user;
    // The limit of each single run.
    std::chrono::milliseconds timeout{30'000};

    // Signs in, runs the read and signs out. The value is exactly what the
    // read wrote on its standard output, in locked memory.
    OpResult<hardening::LockedSecret> read(const hardening::LockedSecret& password,
                                           const relvo_core::action::Read& read, Handoff& handoff) const;

    // What a read settled at the Mac runs: this path, and "--account", the
    // account, then the read's own arguments.
    std::pair<std::filesystem::path, std::vector<std::string>> local(const relvo_core::action::Read& read) const;

    // One run without a terminal, with the environment block's
    // NUL-terminated strings as its whole environment. Standard output goes
    // into `out` after what it holds; filling all of it is TooMuchOutput, so
    // at most out.size() - 1 bytes are taken. `what` names the step when the
    // run passes its deadline.
    OpResult<RunExit> run(std::span<const std::string> args, const hardening::LockedSecret& env,
                          hardening::LockedSecret& out, std::string_view what) const;
};

}  // namespace relvo_mac::onepassword
