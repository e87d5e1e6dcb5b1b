// A library an attacker would preload into the app: its constructor writes
// the file named by BREVANT_MARKER, so a test sees whether it ever ran.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

[[gnu::constructor]] void mark() {
    const char* path = std::getenv("BREVANT_MARKER");
    if (path == nullptr) return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

}  // namespace
