#include "relvo_mac/install/install.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "crypto/bytes.hpp"
#include "relvo_mac/onepassword/checks.hpp"
#include "relvo_mac/relay/socket.hpp"

namespace relvo_mac::install {

namespace {

namespace op = onepassword;

constexpr std::uint32_t kFirstId = 300;
constexpr std::uint32_t kLastId = 399;

// What the file holds now; nothing when it can't be opened.
std::optional<std::string> current_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string{std::istreambuf_iterator<char>(in), {}};
}

// The file's SHA-256 in hexadecimal; a file that cannot be read is the
// error.
io::Result<std::string> digest_hex(const std::filesystem::path& path) {
    io::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return io::fail_errno();
    auto d = op::digest_of(fd.get());
    if (!d) return io::fail(d.error());
    return crypto::to_hex(*d);
}

// Root's, and writable by nobody else: there is no vendor signature to
// check on this system, so the `op` that root put there is trusted as it
// stands when root installs it.
bool trusted_op(const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The signatures file's lines: each signer's word and the digest of the
// executable it made.
Result<std::string> signatures_text(const std::filesystem::path& helpers, const std::filesystem::path& found_op) {
    std::string text;
    for (const auto& [word, path] : {std::pair{op::kHelperSigner, helpers / "relvo-helper"},
                                     std::pair{op::kLookAlikeSigner, helpers / "op"},
                                     std::pair{op::kOpSigner, found_op}}) {
        auto d = digest_hex(path);
        if (!d) return failed(d.error());
        text += std::string(word) + " " + *d + "\n";
    }
    // The app and its reader are listed when they came along.
    for (const auto& [word, name] : {std::pair{op::kAppSigner, kAppExecutable},
                                     std::pair{op::kReaderSigner, kReaderExecutable}}) {
        struct stat st{};
        if (::stat((helpers / name).c_str(), &st) != 0) continue;
        auto d = digest_hex(helpers / name);
        if (!d) return failed(d.error());
        text += std::string(word) + " " + *d + "\n";
    }
    return text;
}

Result<void> plain_file(const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return failed(io::Error::other(path.string() + " isn't a plain file"));
    return tag(Reason::Other, op::check_root_only(path.string()));
}

constexpr std::size_t kMostCaBytes = 256 * 1024;

// The relay the last install named, from the install folder: its URL, and
// whether the copy of its authority is there.
Result<RelayArgs> kept_relay(const Paths& paths) {
    RelayArgs kept;
    struct stat st{};
    if (::lstat(paths.relay().c_str(), &st) == 0) {
        if (auto r = plain_file(paths.relay()); !r) return std::unexpected(r.error());
        auto text = current_text(paths.relay());
        if (!text || !text->ends_with('\n'))
            return failed(io::Error::other("couldn't read the relay's URL in " + paths.relay().string()));
        text->pop_back();
        if (auto r = check_relay(*text); !r) return std::unexpected(r.error());
        kept.url = std::move(*text);
    } else if (errno != ENOENT) {
        return failed(io::Error::os(errno));
    }
    if (::lstat(paths.relay_ca().c_str(), &st) == 0) {
        if (auto r = plain_file(paths.relay_ca()); !r) return std::unexpected(r.error());
        kept.ca = true;
    } else if (errno != ENOENT) {
        return failed(io::Error::os(errno));
    }
    return kept;
}

// What the last install named and this one doesn't goes once the service
// no longer names it.
Result<void> remove_unnamed(const std::filesystem::path& path, bool named) {
    if (named || ::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return failed(io::Error::os(errno));
}

}  // namespace

std::optional<setup::Owner> Useradd::user_ids() {
    const passwd* pw = ::getpwnam(std::string(kHiddenUser).c_str());
    if (pw == nullptr) return std::nullopt;
    return setup::Owner{pw->pw_uid, pw->pw_gid};
}

std::optional<std::uint32_t> Useradd::group_id() { return group_named(std::string(kHiddenUser)); }

bool Useradd::uid_taken(std::uint32_t id) { return ::getpwuid(id) != nullptr; }

bool Useradd::gid_taken(std::uint32_t id) { return ::getgrgid(id) != nullptr; }

io::Result<void> Useradd::create(std::uint32_t id, const std::filesystem::path& home) {
    const std::string n = std::to_string(id);
    const std::string name(kHiddenUser);
    const std::vector<std::string> group{"--system", "--gid", n, name};
    if (group_id() != id)
        if (auto r = run("/usr/sbin/groupadd", group); !r) return io::fail(r.error());
    const std::vector<std::string> user{"--system",         "--uid",   n,          "--gid",     n,
                                        "--home-dir",       home.string(), "--no-create-home", "--shell",
                                        "/usr/bin/false",   "--comment", "Brevant helper", name};
    if (auto r = run("/usr/sbin/useradd", user); !r) return io::fail(r.error());
    return {};
}

Result<void> root_only_dir(const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return failed(io::Error::other(path.string() + " is a link; remove it and try again"));
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return failed(io::Error::os(ec));
    // Only what differs is changed: an install over a right one leaves it
    // as it was.
    if (::lstat(path.c_str(), &st) != 0) return failed(io::Error::os(errno));
    if ((st.st_uid != 0 || st.st_gid != 0) && ::chown(path.c_str(), 0, 0) != 0) return failed(io::Error::os(errno));
    if ((st.st_mode & 07777) != 0755 && ::chmod(path.c_str(), 0755) != 0) return failed(io::Error::os(errno));
    if (auto r = strip_acl(path); !r) return failed(r.error());
    return tag(Reason::UnsafeFolder, op::check_root_only(path.string()));
}

io::Result<void> exclude_from_backups(const std::filesystem::path&) { return {}; }

Result<void> check_relay(std::string_view url) {
    auto where = relay::endpoint(url);
    if (!where) return failed(io::Error::other("the relay URL doesn't parse: " + where.error().to_string()));
    if (where->scheme != "wss") return failed(io::Error::other("the relay URL must use wss"));
    return {};
}

Result<std::string> read_relay_ca(const std::filesystem::path& file) {
    // Not blocking: a pipe or device named here must not hold the installer.
    io::OwnedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st{};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0)
        return failed(io::Error::other("couldn't read the relay's authority " + file.string() + ": " +
                                       std::system_category().message(errno)));
    if (!S_ISREG(st.st_mode)) return failed(io::Error::other(file.string() + " isn't a plain file"));
    if (static_cast<std::uint64_t>(st.st_size) > kMostCaBytes)
        return failed(io::Error::other(file.string() + " is larger than 256 KiB: it isn't a relay's authority"));
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    if (auto r = io::read_exact(fd.get(), {reinterpret_cast<std::uint8_t*>(text.data()), text.size()}); !r)
        return failed(io::Error::other("couldn't read the relay's authority " + file.string() + ": " +
                                       r.error().to_string()));
    // The copy is the certificates alone, written again: anything else in
    // the file (a key kept beside them) never reaches the copy, which every
    // user may read.
    BIO* in = ::BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    BIO* out = ::BIO_new(::BIO_s_mem());
    std::size_t certificates = 0;
    bool written = in != nullptr && out != nullptr;
    while (written) {
        X509* one = ::PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
        if (one == nullptr) break;
        written = ::PEM_write_bio_X509(out, one) == 1;
        ::X509_free(one);
        ++certificates;
    }
    ::ERR_clear_error();
    std::string copy;
    if (written) {
        char* data = nullptr;
        const long length = ::BIO_get_mem_data(out, &data);
        if (length > 0) copy.assign(data, static_cast<std::size_t>(length));
    }
    ::BIO_free(in);
    ::BIO_free(out);
    if (!written) return failed(io::Error::other("couldn't copy the relay's authority " + file.string()));
    if (certificates == 0) return failed(io::Error::other(file.string() + " holds no certificate in PEM"));
    return copy;
}

Result<Installed> Installer::install(std::uint32_t owner_uid) const {
    // 1. Nothing is touched without root.
    if (::geteuid() != 0) return failed(io::Error::other("install needs administrator authorization"));

    // 2, 3. 1Password's `op`.
    std::optional<std::filesystem::path> found;
    for (const auto& place : paths.op_places) {
        struct stat st{};
        if (::stat(place.c_str(), &st) == 0) {
            found = place;
            break;
        }
    }
    if (!found)
        return failed(Reason::NoOp, io::Error::other("Install 1Password's command line tool first: 1Password's CLI for "
                                                     "Linux, from 1Password (its Debian package or its download)"));
    if (!trusted_op(*found))
        return failed(Reason::OpNotSigned, io::Error::other(found->string() + " isn't 1Password's signed op"));

    // Without its service manager nothing would start the helper: that is
    // said now, before anything is made.
    if (auto r = jobs.present(); !r) return failed(r.error());

    // The relay named on the command line, checked before anything is
    // made.
    if (relay)
        if (auto r = check_relay(*relay); !r) return std::unexpected(r.error());
    std::optional<std::string> ca_text;
    if (relay_ca) {
        auto text = read_relay_ca(*relay_ca);
        if (!text) return std::unexpected(text.error());
        ca_text = std::move(*text);
    }

    // The app's group, before anything is made: an owner in it is refused.
    auto app_gid = app_group(directory, paths.app_group, owner_uid);
    if (!app_gid) return std::unexpected(app_gid.error());

    // 4. The hidden user.
    auto ids = directory.user_ids();
    if (!ids) {
        // A group of ours that an install stopped half-way left behind is
        // taken up again, or that install could never be finished.
        std::optional<std::uint32_t> free = directory.group_id();
        if (free && (*free < kFirstId || *free > kLastId || directory.uid_taken(*free))) free.reset();
        for (std::uint32_t n = kFirstId; n <= kLastId && !free; ++n)
            if (!directory.uid_taken(n) && !directory.gid_taken(n)) free = n;
        if (!free) return failed(io::Error::other("no free user id in 300-399"));
        if (auto r = directory.create(*free, paths.state); !r) return failed(r.error());
        ids = directory.user_ids();
        if (!ids) return failed(io::Error::other("the hidden user wasn't created"));
    }

    // 5. The state folder, the hidden user's alone.
    {
        std::error_code ec;
        std::filesystem::create_directories(paths.state, ec);
        if (ec) return failed(io::Error::os(ec));
        if (::chown(paths.state.c_str(), ids->uid, ids->gid) != 0 || ::chmod(paths.state.c_str(), 0700) != 0)
            return failed(io::Error::os(errno));
        if (auto r = exclude_from_backups(paths.state); !r) return failed(r.error());
    }

    // 6, 7. The folders above and of the install.
    if (auto r = tag(Reason::UnsafeFolder, op::check_root_only(paths.usr_local.string())); !r)
        return std::unexpected(r.error());
    for (const auto& dir : {paths.libexec, paths.install, paths.bin(), paths.staging()})
        if (auto r = root_only_dir(dir); !r) return std::unexpected(r.error());
    if (::chmod(paths.staging().c_str(), 0700) != 0) return failed(io::Error::os(errno));

    // 8. Where the app's copies lie.
    if (helpers.empty()) return failed(io::Error::other("can't find the app's helpers"));

    // The app's programs run in its group, its keys are kept where only
    // that group can enter, and it asks for its owner through PAM.
    if (auto r = setgid_app(helpers, *app_gid); !r) return std::unexpected(r.error());
    if (auto r = key_folder(paths, owner_uid, *app_gid); !r) return std::unexpected(r.error());
    if (auto r = pam_service(paths); !r) return std::unexpected(r.error());

    // 9. The signatures of what is installed, then the files and the
    // service.
    auto text = signatures_text(helpers, *found);
    if (!text) return std::unexpected(text.error());
    const auto signatures = paths.signatures();
    if (current_text(signatures) != *text)
        if (auto r = write_durably(signatures, crypto::view(*text), 0644); !r) return failed(r.error());

    const std::string listed = signatures.string();
    const std::vector<Item> items = {
        {helpers / "relvo-helper", paths.install / "relvo-helper", {listed, std::string(op::kHelperSigner)}},
        {helpers / "op", paths.bin() / "op", {listed, std::string(op::kLookAlikeSigner)}},
        {*found, paths.install / "op", {listed, std::string(op::kOpSigner)}},
    };
    // The relay: named afresh, or as the last install left it. Its
    // authority is copied into the install folder, where only root can
    // change it and the service can read it.
    RelayArgs relay_args;
    if (relay || relay_ca) {
        if (relay) {
            relay_args.url = *relay;
        } else {
            auto kept = kept_relay(paths);
            if (!kept) return std::unexpected(kept.error());
            relay_args.url = std::move(kept->url);
        }
        relay_args.ca = ca_text.has_value();
    } else {
        auto kept = kept_relay(paths);
        if (!kept) return std::unexpected(kept.error());
        relay_args = std::move(*kept);
        if (relay_args.ca) {
            auto text = read_relay_ca(paths.relay_ca());
            if (!text) return std::unexpected(text.error());
            ca_text = std::move(*text);
        }
    }
    auto unit_files = units(paths, owner_uid, relay_args);
    if (relay_args.url) unit_files.push_back({paths.relay(), *relay_args.url + "\n"});
    if (ca_text) unit_files.push_back({paths.relay_ca(), std::move(*ca_text)});
    const Converge c{
        items,
        unit_files,
        paths.staging(),
        jobs,
        [](const std::filesystem::path& p, const op::Requirement& req) {
            return tag(Reason::DamagedApp, op::check_signed(p.string(), req));
        },
        plain_file,
        socket_wait,
        staged,
    };
    auto converged = converge(c);
    if (!converged) return std::unexpected(converged.error());
    if (auto r = remove_unnamed(paths.relay(), relay_args.url.has_value()); !r) return std::unexpected(r.error());
    if (auto r = remove_unnamed(paths.relay_ca(), relay_args.ca); !r) return std::unexpected(r.error());

    // 10. What the helper will run is what it will trust.
    if (auto r = op::check_installed((paths.install / "op").string(), listed); !r) return failed(r.error());

    // 11. The token the app finishes setup with.
    auto token = setup::mint_token(paths.state, *ids);
    if (!token) return failed(token.error());
    return Installed{crypto::to_hex(token->view()), std::move(*converged)};
}

Report report(const Result<Installed>& result) {
    if (!result)
        return {"",
                "brevant-reason: " + std::string(Reason::of(result.error()).code()) + "\nrelvo-helper: " +
                    result.error().to_string() + "\n",
                1};
    std::string out = result->token + "\n";
    if (result->not_running) out += "helper-not-running " + *result->not_running + "\n";
    return {std::move(out), "", 0};
}

}  // namespace relvo_mac::install
