/*
 * Turns the current errno into a failed result; call it before anything else can change errno.
 */
#include "relvo_mac/io/error.hpp"

#include <cerrno>

namespace relvo_mac::io {

std::unexpected<Error> fail_errno() { return fail(Error::os(errno)); }

}  // namespace relvo_mac::io
