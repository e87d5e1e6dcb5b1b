// Built into the programs that use Qt's D-Bus module, in AddressSanitizer
// builds. At exit LeakSanitizer finds a buffer of libdbus's own (1,032
// bytes, grown as Qt's D-Bus thread read a connection) that nothing points
// at any more. libdbus is built without frame pointers, so the report's
// stack ends in it and can't be matched more closely: leaks allocated in
// libdbus are let pass. Our code never calls libdbus itself, and every
// other leak, ours or another library's, is still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }
