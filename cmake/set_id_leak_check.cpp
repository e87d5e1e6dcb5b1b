// Built into the programs that run set-group-id (the app and its reader as
// installed, and the test programs that stand in the app's place) in
// AddressSanitizer builds. LeakSanitizer checks for leaks at exit by
// stopping every thread with ptrace, which the kernel refuses to a process
// started set-id (its real and effective groups differ): the check would end
// the program with "LeakSanitizer has encountered a fatal error". Nor can
// such a process read its own /proc/self/environ, where the sanitizers look
// for ASAN_OPTIONS, so no option can turn the check off; this hook does, for
// set-id starts only. AddressSanitizer and UndefinedBehaviorSanitizer stay
// on, and every other start still checks for leaks.
#include <sys/auxv.h>

extern "C" int __lsan_is_turned_off() { return ::getauxval(AT_SECURE) != 0 ? 1 : 0; }
