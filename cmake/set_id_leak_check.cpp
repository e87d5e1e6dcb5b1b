// Built into the programs that run with mixed ids (the app and its reader as
// installed set-group-id, the test programs that stand in the app's place,
// and the test peer that takes a group as they do) in AddressSanitizer
// builds. LeakSanitizer checks for leaks at exit by stopping every thread
// with ptrace from a helper process of the same credentials; the kernel
// refuses that to a process whose real ids differ from its effective or
// saved ones unless the helper holds CAP_SYS_PTRACE, and the check would end
// the program with "LeakSanitizer has encountered a fatal error". Nor can a
// set-id process read its own /proc/self/environ, where the sanitizers look
// for ASAN_OPTIONS, so no option can turn the check off; this hook does, for
// such processes only. AddressSanitizer and UndefinedBehaviorSanitizer stay
// on, and every other process still checks for leaks.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

bool ids_are_mixed() {
    uid_t ru = 0, eu = 0, su = 0;
    gid_t rg = 0, eg = 0, sg = 0;
    if (::getresuid(&ru, &eu, &su) != 0 || ::getresgid(&rg, &eg, &sg) != 0) return true;
    return ru != eu || ru != su || rg != eg || rg != sg;
}

bool may_trace_anyone() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_TO_INDEX(CAP_SYS_PTRACE)].effective & CAP_TO_MASK(CAP_SYS_PTRACE)) != 0;
}

}  // namespace

extern "C" int __lsan_is_turned_off() { return ids_are_mixed() && !may_trace_anyone() ? 1 : 0; }
