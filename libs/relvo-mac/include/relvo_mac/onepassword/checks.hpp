// Whether an executable or a folder can be trusted: nobody but root can
// have changed it or anything above it, and it is the build its signer
// made.
//
// Signers are words. The root-only "signatures" file of the install folder
// lists, one line each, "word digest": a signer's word, one blank and the
// SHA-256 (64 lowercase hexadecimal digits) of an executable it made. The
// installer writes it; an executable is signed as a signer when its digest
// is listed for that signer's word.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/sha256.hpp"
#include "relvo_mac/io/error.hpp"

namespace relvo_mac::onepassword {

// The signers.
inline constexpr std::string_view kOpSigner = "op";                // 1Password's `op`
inline constexpr std::string_view kHelperSigner = "helper";        // relvo-helper itself
inline constexpr std::string_view kLookAlikeSigner = "look-alike";  // the `op` that agents run
inline constexpr std::string_view kAppSigner = "app";              // the menu-bar app
inline constexpr std::string_view kReaderSigner = "reader";        // the reader app

inline constexpr std::string_view kSignaturesFile = "/usr/local/libexec/relvo/signatures";

// What an executable must be: made by `signer`, as the signatures file at
// `signatures` (an absolute path) lists.
struct Requirement {
    std::string signatures;
    std::string signer;
};

// The digests listed for each signer.
class Signatures {
public:
    // The file, once it has passed check_root_only; "bad signatures file"
    // for any line that is not one known word, one blank and 64 lowercase
    // hexadecimal digits.
    static io::Result<Signatures> load(std::string_view path);
    static io::Result<Signatures> parse(std::string_view text);

    bool lists(std::string_view signer, const crypto::Digest32& digest) const;
    // The words with at least one digest, in order.
    std::vector<std::string_view> signers() const;

private:
    std::map<std::string, std::set<crypto::Digest32>, std::less<>> digests_;
};

// The SHA-256 of everything readable from the descriptor, from its start.
io::Result<crypto::Digest32> digest_of(int fd);

// The file at `path` is signed as the requirement says: permission denied,
// the path and " isn't signed as expected", when its digest is not listed
// (or it cannot be read); the signatures file's own error when that file is
// not root-only or not well formed.
io::Result<void> check_signed(std::string_view path, const Requirement& requirement);

// The path is root-only and signed as 1Password's `op`: check_root_only's
// error as it is; a signatures file that cannot be trusted, its error; else
// permission denied, the path and " isn't 1Password's signed op".
io::Result<void> check_installed(std::string_view path, std::string_view signatures);

// The path and every folder above it, up to "/", are owned by root,
// writable only by root, not links, and without ACLs. "path must be
// absolute" or "path has a NUL byte" before anything is read; the first
// component that fails is named: its path, then " must be owned by root,
// writable only by root, not a link, and without ACLs".
io::Result<void> check_root_only(std::string_view path);

// Whether the path itself (a link is not followed) carries an access
// control list beyond its mode bits: a named user or group, a mask, or, on
// a folder, any default list. A missing path has none.
io::Result<bool> has_acl(std::string_view path);

// Whether a "system.posix_acl_access" or "system.posix_acl_default" value
// holds more than the owner, group and other entries that the mode bits
// already say. A value this code cannot read counts as an ACL.
bool acl_has_entries(crypto::ByteView value, bool default_acl);

}  // namespace relvo_mac::onepassword
