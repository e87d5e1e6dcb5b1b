#include "relvo_mac/hardening/privileges.hpp"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace relvo_mac::hardening {

namespace {

// The three sets of the whole process, as the kernel's version 3 interface
// gives them (two 32-bit words each).
struct Sets {
    std::uint64_t effective = 0;
    std::uint64_t permitted = 0;
    std::uint64_t inheritable = 0;
};

constexpr std::uint64_t bit(int cap) { return std::uint64_t{1} << cap; }

io::Result<Sets> get_sets() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return io::fail_errno();
    Sets s;
    s.effective = data[0].effective | std::uint64_t{data[1].effective} << 32;
    s.permitted = data[0].permitted | std::uint64_t{data[1].permitted} << 32;
    s.inheritable = data[0].inheritable | std::uint64_t{data[1].inheritable} << 32;
    return s;
}

io::Result<void> set_sets(const Sets& s) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    for (int i = 0; i < 2; ++i) {
        data[i].effective = static_cast<std::uint32_t>(s.effective >> (32 * i));
        data[i].permitted = static_cast<std::uint32_t>(s.permitted >> (32 * i));
        data[i].inheritable = static_cast<std::uint32_t>(s.inheritable >> (32 * i));
    }
    if (::syscall(SYS_capset, &header, data) != 0) return io::fail_errno();
    return {};
}

// Every capability the kernel knows leaves the bounding set; the first
// number it doesn't know ends the walk.
io::Result<void> empty_bounding_set() {
    for (int cap = 0; cap < 64; ++cap) {
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0) continue;
        if (errno == EINVAL) return {};
        return io::fail_errno();
    }
    return {};
}

}  // namespace

io::Result<void> keep_only_what_identifies() {
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return io::fail_errno();
    auto sets = get_sets();
    if (!sets) return io::fail(sets.error());
    if ((sets->permitted & bit(CAP_SETPCAP)) != 0) {
        if (auto r = set_sets({sets->effective | bit(CAP_SETPCAP), sets->permitted, sets->inheritable}); !r)
            return r;
        if (auto r = empty_bounding_set(); !r) return r;
    }
    const std::uint64_t traced = sets->permitted & bit(CAP_SYS_PTRACE);
    const std::uint64_t kept = sets->permitted & (bit(CAP_SYS_PTRACE) | bit(CAP_DAC_READ_SEARCH));
    if (auto r = set_sets({traced, kept, 0}); !r) return r;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return io::fail_errno();
    return {};
}

// capget and capset called directly (not through a library that keeps the
// whole process's threads alike) act on the calling thread alone.
FolderSearch::FolderSearch() {
    auto sets = get_sets();
    if (!sets) return;
    const std::uint64_t search = bit(CAP_DAC_READ_SEARCH);
    if ((sets->effective & search) != 0 || (sets->permitted & search) == 0) return;
    raised_ = set_sets({sets->effective | search, sets->permitted, sets->inheritable}).has_value();
}

FolderSearch::~FolderSearch() {
    if (!raised_) return;
    auto sets = get_sets();
    // Lowering an effective capability can't fail while the thread may
    // change its own sets at all; if it somehow did, the thread must not go
    // on searching every folder.
    if (!sets || !set_sets({sets->effective & ~bit(CAP_DAC_READ_SEARCH), sets->permitted, sets->inheritable}))
        std::abort();
}

io::Result<void> stop_being_dumpable() {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return io::fail_errno();
    return {};
}

}  // namespace relvo_mac::hardening
