// What the helper takes from `op`'s output: the line to show when a run
// fails, and the session token of a sign-in.
#pragma once

#include <string>

#include "crypto/bytes.hpp"
#include "relvo_mac/hardening/locked_secret.hpp"
#include "relvo_mac/onepassword/error.hpp"

namespace relvo_mac::onepassword {

// The last line that is not blank (lines end after a line feed), trimmed of
// white space and cut to 300 characters; "no message" when there is none.
// Bytes that are not UTF-8 show as replacement characters.
std::string last_line(crypto::ByteView bytes);

// The last line (ending at a carriage return or a line feed) that begins
// "[ERROR]", trimmed; "1Password refused the sign-in" when there is none.
std::string error_line(crypto::ByteView bytes);

// The last non-empty line (ending at a carriage return or a line feed) as a
// session token in locked memory: 20 to 128 ASCII letters, digits, "_" and
// "-". Anything else is SignIn with "no session token came back".
OpResult<hardening::LockedSecret> token_from(crypto::ByteView bytes);

}  // namespace relvo_mac::onepassword
