// Preloaded into a relay under test: while the file named by
// RELVO_TEST_HOLD_SYNC exists, every fsync and fdatasync waits (and says so
// by making that name with ".held" after it), as a disk that takes its time
// would. The test then shows what else the relay does meanwhile.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

void wait_while_held() {
    const char* hold = std::getenv("RELVO_TEST_HOLD_SYNC");
    if (hold == nullptr || access(hold, F_OK) != 0) return;
    const std::string held = std::string(hold) + ".held";
    const int fd = open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    while (access(hold, F_OK) == 0) usleep(10'000);
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
    wait_while_held();
    static const auto next = real<int (*)(int)>("fsync");
    return next(fd);
}

extern "C" int fdatasync(int fd) {
    wait_while_held();
    static const auto next = real<int (*)(int)>("fdatasync");
    return next(fd);
}
