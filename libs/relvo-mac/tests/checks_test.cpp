/*
 * Exercises the checks that decide whether an executable may be used: who could change its path,
 * which ACL entries count, how a signatures file is parsed, and whether a file's digest is listed
 * for the expected signer. The pure parsers run on byte strings built in memory, while the path
 * and signature checks run on real files in a RootScratch and are skipped without root. Errors are
 * compared as whole strings, so the wording and the path they name are part of what is tested.
 */
#include "relvo_mac/onepassword/checks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "processes.hpp"
#include "root_scratch.hpp"

namespace relvo_mac::onepassword {
namespace {

using test::Child;
using test::RootScratch;

// Starts with a blank because it is appended to a path, which is that of the component at fault
// and not always the path that was checked.
constexpr std::string_view kNotRootOnly = " must be owned by root, writable only by root, not a link, and without ACLs";
// SHA-256 of "abc" (FIPS 180-2, appendix B.1).
constexpr std::string_view kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Runs setfacl; false when the filesystem (or the machine) has no ACLs.
bool setfacl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/setfacl"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (::access(argv[0].c_str(), X_OK) != 0) return false;
    Child child(argv, false);
    return child.wait() == 0;
}

// Builds one tree holding a fault of each sort, then runs a table over it. The walk stops at the
// first bad component from the root down: "open/fine" has nothing wrong itself, yet the error
// names "open", whose 0777 lets others replace what is inside.
TEST(CheckRootOnly, NamesTheFirstComponentThatAnyoneButRootCouldChange) {
    SKIP_UNLESS_ROOT();
    const RootScratch s;
    const auto fine = s.file("fine", "x");
    const auto group_writable = s.file("group-writable", "x", 0775);
    const auto open = s.folder("open", 0777);
    const auto in_open = s.file("open/fine", "x");
    s.folder("real");
    s.file("real/fine", "x");
    ASSERT_EQ(::symlink("real", (s / "link").c_str()), 0);
    const auto someone_elses = s.file("someone-elses", "x");
    ASSERT_EQ(::chown(someone_elses.c_str(), 1, 0), 0);
    const auto named_user = s.file("named-user", "x");
    const auto base_entries = s.file("base-entries", "x");
    const auto inherits = s.folder("inherits");
    // Created before the folder gets its default ACL. A file made afterwards would inherit entries
    // of its own, and the row could no longer show that the folder alone causes the refusal.
    s.file("inherits/fine", "x");

    struct Case {
        const char* name;
        std::string path;
        std::optional<std::string> error;  // none: it passes
        bool needs_acls = false;
    };
    std::vector<Case> cases = {
        {"fine", fine, std::nullopt},
        {"relative", "var/lib/x", "path must be absolute"},
        // Cut at the NUL, the path would name a file that passes.
        {"NUL byte", fine + std::string(1, '\0') + "/../group-writable", "path has a NUL byte"},
        {"0775 file", group_writable, group_writable + std::string(kNotRootOnly)},
        {"in a 0777 folder", in_open, open + std::string(kNotRootOnly)},
        {"through a linked folder", s / "link/fine", s / "link" + std::string(kNotRootOnly)},
        // A trailing slash must not make the check follow the link.
        {"a link with a trailing slash", s / "link/", s / "link" + std::string(kNotRootOnly)},
        {"owned by uid 1", someone_elses, someone_elses + std::string(kNotRootOnly)},
        // Named, as a link unlinked since and run through /proc/self/fd is.
        {"missing", s / "missing", s / "missing" + ": No such file or directory"},
        {"missing, deleted", s / "gone (deleted)", s / "gone (deleted)" + ": No such file or directory"},
        {"ACL naming a user", named_user, named_user + std::string(kNotRootOnly), true},
        {"ACL of the three base entries", base_entries, std::nullopt, true},
        {"folder with a default ACL", s / "inherits/fine", inherits + std::string(kNotRootOnly), true},
    };
    // Entries for owner, group and others say no more than the mode bits do, so that file must
    // pass, while an entry for uid 1 must not. The chain stops at the first failure, and then all
    // three ACL rows are skipped.
    const bool acls = setfacl({"-m", "u:1:r", named_user}) && setfacl({"-m", "u::rwx,g::rx,o::rx", base_entries}) &&
                      setfacl({"-d", "-m", "u:1:r", inherits});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_acls && !acls) {
            std::printf("skipped \"%s\": setfacl failed, this filesystem keeps no ACLs\n", c.name);
            continue;
        }
        const auto got = check_root_only(c.path);
        if (!c.error) {
            // The message is only evaluated when the expectation fails, so error() is not called
            // on a result that holds a value.
            EXPECT_TRUE(got.has_value()) << got.error().to_string();
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().to_string(), *c.error);
        }
    }
}

TEST(HasAcl, ReadsTheKernelsListOfEntries) {
    // Tag words: 0x01 owner, 0x02 named user, 0x04 group, 0x10 mask, 0x20 other.
    const auto acl = [](std::vector<std::uint16_t> tags, std::uint16_t version = 2) {
        // The header is the version in four little-endian bytes. Each entry adds eight: the tag
        // and the permissions (6, read and write) in two bytes each, then an id of all ones,
        // meaning no particular id. Three tags thus give 4 + 3 * 8 = 28 bytes.
        crypto::Bytes out{static_cast<std::uint8_t>(version), static_cast<std::uint8_t>(version >> 8), 0, 0};
        for (auto t : tags) {
            const std::uint8_t entry[8] = {static_cast<std::uint8_t>(t), 0, 6, 0, 0xff, 0xff, 0xff, 0xff};
            out.insert(out.end(), entry, entry + 8);
        }
        return out;
    };
    // In an access ACL the owner, group and other entries don't count, but in a default ACL any
    // entry does. A value that can't be read counts as having entries, so doubt leads to refusal:
    // "cut entry" has the 4-byte header and then 3 bytes of an 8-byte entry.
    struct Case {
        const char* name;
        crypto::Bytes value;
        bool default_acl;
        bool has;
    } cases[] = {
        {"base entries", acl({0x01, 0x04, 0x20}), false, false},
        {"named user", acl({0x01, 0x02, 0x04, 0x10, 0x20}), false, true},
        {"mask alone", acl({0x01, 0x04, 0x10, 0x20}), false, true},
        {"any default entry", acl({0x01, 0x04, 0x20}), true, true},
        {"empty default list", acl({}), true, false},
        {"unknown version", acl({0x01, 0x04, 0x20}, 3), false, true},
        {"cut entry", crypto::Bytes{2, 0, 0, 0, 1, 0, 6}, false, true},
        {"too short", crypto::Bytes{2, 0}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(acl_has_entries(c.value, c.default_acl), c.has);
    }
    // A path that doesn't exist is reported as having no ACL, not as an error.
    EXPECT_EQ(has_acl("/nonexistent-relvo-path").value(), false);
    // The explicit length of 6 keeps the NUL and the "x" after it; without it the string would end
    // at "/tmp".
    EXPECT_EQ(has_acl(std::string("/tmp\0x", 6)).error().to_string(), "path has a NUL byte");
}

// A line is a known signer, one blank and 64 lower-case hex digits. Only the last newline may be
// left out, and one bad line refuses the whole file.
TEST(Signatures, FileFormat) {
    const std::string d(kAbcDigest);
    struct Case {
        const char* name;
        std::string text;
        bool good;
    } cases[] = {
        {"empty", "", true},
        {"every signer", "op " + d + "\nhelper " + d + "\nlook-alike " + d + "\napp " + d + "\nreader " + d + "\n", true},
        {"no final newline", "op " + d, true},
        {"unknown word", "ops " + d + "\n", false},
        {"upper-case digits", "op " + std::string(d).replace(0, 2, "BA") + "\n", false},
        {"63 digits", "op " + d.substr(1) + "\n", false},
        {"65 digits", "op " + d + "0\n", false},
        {"two blanks", "op  " + d + "\n", false},
        {"carriage return", "op " + d + "\r\n", false},
        {"blank line", "op " + d + "\n\nhelper " + d + "\n", false},
        {"word alone", "op\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = Signatures::parse(c.text);
        if (c.good) {
            EXPECT_TRUE(got.has_value());
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().to_string(), "bad signatures file");
        }
    }
    // A digest counts only for the signer it is listed under.
    const auto all = Signatures::parse("helper " + d + "\n").value();
    const auto abc = *crypto::array_from_hex<32>(d);
    EXPECT_TRUE(all.lists("helper", abc));
    EXPECT_FALSE(all.lists("op", abc));
}

// The file's content is "abc", so its SHA-256 is the listed digest. Later steps change one thing
// at a time, a mode or the signatures file, and put it back, so that each error has a single
// cause. Keep that order when adding steps.
TEST(CheckSigned, ListedDigestsOnly) {
    SKIP_UNLESS_ROOT();
    const RootScratch s;
    const auto op = s.file("op", "abc");
    const auto signatures = s.file("signatures", "op " + std::string(kAbcDigest) + "\n", 0644);
    // Holds the path of the signatures file, not its entries. The file is read at each check,
    // which is why rewriting it below changes the answers.
    const Requirement as_op{signatures, std::string(kOpSigner)};

    EXPECT_TRUE(check_signed(op, as_op).has_value());
    EXPECT_TRUE(check_installed(op, signatures).has_value());
    EXPECT_EQ(check_signed(op, {signatures, "helper"}).error().to_string(), op + " isn't signed as expected");
    EXPECT_EQ(check_signed(s / "missing", as_op).error().to_string(), s / "missing" + " isn't signed as expected");
    // Nothing but a plain file is signed, and nothing in its place holds the
    // check up.
    ASSERT_EQ(::mkfifo((s / "fifo").c_str(), 0644), 0);
    // A plain blocking open of a FIFO waits for a writer, and none ever comes here, so a check
    // that did this would hang the test.
    EXPECT_EQ(check_signed(s / "fifo", as_op).error().to_string(), s / "fifo" + " isn't signed as expected");

    const auto changed = s.file("changed", "abd");
    EXPECT_EQ(check_signed(changed, as_op).error().to_string(), changed + " isn't signed as expected");
    // The text carries no system error, but callers can still tell a refusal by its code.
    const auto denied = check_signed(changed, as_op).error();
    EXPECT_EQ(denied.os_code(), EACCES);

    // The helper's own digest does not make a file 1Password's op.
    s.file("signatures", "helper " + std::string(kAbcDigest) + "\n", 0644);
    EXPECT_EQ(check_installed(op, signatures).error().to_string(), op + " isn't 1Password's signed op");
    s.file("signatures", "op " + std::string(kAbcDigest) + "\n", 0644);

    // Root-only comes first, and the inner error is not dropped.
    ::chmod(op.c_str(), 0775);
    EXPECT_EQ(check_installed(op, signatures).error().to_string(), op + std::string(kNotRootOnly));
    ::chmod(op.c_str(), 0755);

    // A signatures file anyone but root could have written vouches for
    // nothing, and says why rather than blaming the executable.
    ::chmod(signatures.c_str(), 0664);
    EXPECT_EQ(check_signed(op, as_op).error().to_string(), signatures + std::string(kNotRootOnly));
    EXPECT_EQ(check_installed(op, signatures).error().to_string(), signatures + std::string(kNotRootOnly));
    ::chmod(signatures.c_str(), 0644);
    // The first line alone would vouch for op; the malformed second line must still void the file.
    s.file("signatures", "op " + std::string(kAbcDigest) + "\nop nonsense\n", 0644);
    EXPECT_EQ(check_installed(op, signatures).error().to_string(), "bad signatures file");
}

}  // namespace
}  // namespace relvo_mac::onepassword
