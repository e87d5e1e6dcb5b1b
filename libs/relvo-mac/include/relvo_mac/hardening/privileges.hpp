// What the serve process may do to others and what others may do to it,
// settled at start-up before any thread or child exists.
#pragma once

#include "relvo_mac/io/error.hpp"

namespace relvo_mac::hardening {

// The service manager starts the helper with CAP_SYS_PTRACE (to read other
// users' /proc/<pid>/exe when it identifies a caller), CAP_DAC_READ_SEARCH
// (to look up the path a caller runs from through folders only their owner
// may enter, such as a home folder of mode 0700) and CAP_SETPCAP (for this
// call only), all in the ambient set, which every program the helper starts
// would otherwise inherit. After this call CAP_SYS_PTRACE is in the
// effective and permitted sets only when it was permitted before, and
// CAP_DAC_READ_SEARCH in the permitted set alone (a `FolderSearch` raises
// it for one lookup); nothing else is, the inheritable and ambient sets are
// empty, the bounding set is empty when CAP_SETPCAP allowed emptying it,
// and no program this process starts can gain a privilege (no_new_privs):
// `op` runs with no capability at all, however the helper was started.
io::Result<void> keep_only_what_identifies();

// While it lives, the calling thread may search every folder: it raises
// CAP_DAC_READ_SEARCH into this thread's effective set when the process
// holds it permitted and it isn't effective already, and lowers it again at
// the end of the scope. Only the lookup of a caller's path makes one; files
// are neither read nor written under it.
class FolderSearch {
public:
    FolderSearch();
    ~FolderSearch();
    FolderSearch(const FolderSearch&) = delete;
    FolderSearch& operator=(const FolderSearch&) = delete;

private:
    bool raised_ = false;
};

// Not dumpable: no process of the helper's own user (an `op` it started
// among them) may attach to it or read its memory, and no core file is
// written for it whatever the system's core pattern. Its /proc entries
// become root's; the helper itself still reads its own.
io::Result<void> stop_being_dumpable();

}  // namespace relvo_mac::hardening
