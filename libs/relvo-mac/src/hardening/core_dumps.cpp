/*
 * Sets both core file size limits to zero; an unprivileged process can't raise the hard one again.
 */
#include "relvo_mac/hardening/core_dumps.hpp"

#include <sys/resource.h>

namespace relvo_mac::hardening {

io::Result<void> disable_core_dumps() {
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_CORE, &none) != 0) return io::fail_errno();
    return {};
}

}  // namespace relvo_mac::hardening
