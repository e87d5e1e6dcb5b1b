// What the serve process may do to others and what others may do to it,
// settled at start-up before any thread or child exists.
#pragma once

#include "relvo_mac/io/error.hpp"

namespace relvo_mac::hardening {

// The service manager starts the helper with CAP_SYS_PTRACE (to read other
// users' /proc/<pid>/exe when it identifies a caller) and CAP_SETPCAP (for
// this call only), both in the ambient set, which every program the helper
// starts would otherwise inherit. After this call CAP_SYS_PTRACE is in the
// effective and permitted sets only when it was permitted before, nothing
// else is, the inheritable and ambient sets are empty, the bounding set is
// empty when CAP_SETPCAP allowed emptying it, and no program this process
// starts can gain a privilege (no_new_privs): `op` runs with no capability
// at all, however the helper was started.
io::Result<void> keep_only_ptrace();

// Not dumpable: no process of the helper's own user (an `op` it started
// among them) may attach to it or read its memory, and no core file is
// written for it whatever the system's core pattern. Its /proc entries
// become root's; the helper itself still reads its own.
io::Result<void> stop_being_dumpable();

}  // namespace relvo_mac::hardening
