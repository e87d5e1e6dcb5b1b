// The serve command: start-up in its fixed order, then the accept loop of
// the agent socket on the main thread for the rest of the process's life.
#pragma once

#include <cstdint>

#include <memory>
#include <optional>

#include "args.hpp"
#include "relvo_mac/armed/armed.hpp"
#include "relvo_mac/helper/helper.hpp"
#include "relvo_mac/io/fd.hpp"
#include "relvo_mac/log.hpp"
#include "relvo_mac/onepassword/op.hpp"
#include "relvo_mac/state/shared.hpp"

namespace relvo_helper {

// Where the stored state stands, as the accept loop sees it.
enum class Phase {
    not_set_up,  // nothing stored yet
    setup,       // a pairing or joining that has not made this Mac a member
    member,
};

// What the accept loop answers from.
struct Serving {
    std::uint32_t owner;
    // The runner of `op` for the account read at start-up; none while
    // 1Password has no account, and then every agent is told the helper
    // isn't set up.
    std::optional<relvo_mac::onepassword::Op> op;
    // The stored state, empty until the group loop loads the state file,
    // and the armed secrets; each behind its own mutex, shared with the
    // group loop, the panel and the request workers.
    std::shared_ptr<relvo_mac::state::Shared> saved = std::make_shared<relvo_mac::state::Shared>();
    std::shared_ptr<relvo_mac::armed::Store> armed = std::make_shared<relvo_mac::armed::Store>();
    // The request server: built only when 1Password has the account.
    std::shared_ptr<relvo_mac::helper::Helper> requests;

    // Where this Mac stands for an agent: not set up while 1Password has
    // no account, else the stored state's phase, read under its lock and
    // let go at once.
    Phase phase() const;
};

// Returns the exit status; the accept loop itself never returns.
int run_serve(const Args& args, std::uint32_t owner);

// One accepted agent connection: only the owner's programs are told
// anything, then the phase decides. Other users' connections are logged
// only once this Mac is a member, through `throttle`.
void answer(relvo_mac::io::OwnedFd connection, const Serving& serving, relvo_mac::caller::Moment accepted,
            relvo_mac::Throttle& throttle);

[[noreturn]] void accept_loop(int listener, const Serving& serving);

// One connection the accept loop took at `at`: another user's is answered
// at once; each of the owner's is answered on a thread of its own, or
// refused with the reason when there are too many or its thread can't
// start, each refusal logged through `throttle`.
void take(relvo_mac::io::OwnedFd connection, const Serving& serving, relvo_mac::caller::Moment at,
          relvo_mac::Throttle& throttle);

}  // namespace relvo_helper
