/*
 * Brings the helper's programs and systemd units to the wanted state and waits for its sockets.
 * converge asks in_place whether everything already matches; if so it writes nothing and starts
 * the jobs only when they aren't loaded. Otherwise it stops them, stages, checks and renames the
 * programs, writes the units and starts the jobs again. Failing to install is an error of the
 * Result, while a failed start or missing sockets come back as text inside a successful one.
 */
#include "relvo_mac/install/converge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

#include "pelu_types/cbor/io.hpp"
#include "relvo_mac/io/fd.hpp"
#include "relvo_mac/onepassword/process.hpp"

namespace relvo_mac::install {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kOutputCap = 1 << 20;

// What every program the installer runs gets as its environment: a fixed
// search path and messages in English, nothing of the caller's.
const std::vector<onepassword::EnvPair> kRunEnv = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"LC_ALL", "C"}};

// No value means the file couldn't be opened or read, which in_place treats like a differing text.
std::optional<std::string> read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text{std::istreambuf_iterator<char>(in), {}};
    if (in.bad()) return std::nullopt;
    return text;
}

// Whether the two files hold the same bytes; not when either can't be
// read. Read a block at a time: the app's programs can be large.
bool same_content(const std::filesystem::path& a, const std::filesystem::path& b) {
    io::OwnedFd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
    io::OwnedFd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fa.valid() || !fb.valid()) return false;
    struct stat sa{}, sb{};
    // Sizes are compared first, so files of different length are told apart without reading them,
    // and the loop can ask both for the same count.
    if (::fstat(fa.get(), &sa) != 0 || ::fstat(fb.get(), &sb) != 0 || sa.st_size != sb.st_size) return false;
    std::vector<std::uint8_t> ba(65536), bb(65536);
    // A size of 150000 is read as 65536, 65536 and 18928 bytes; two empty files are equal without
    // a read.
    for (auto left = static_cast<std::size_t>(sa.st_size); left > 0;) {
        const std::size_t n = std::min(left, ba.size());
        if (!io::read_exact(fa.get(), {ba.data(), n}) || !io::read_exact(fb.get(), {bb.data(), n}) ||
            std::memcmp(ba.data(), bb.data(), n) != 0)
            return false;
        left -= n;
    }
    return true;
}

std::string trimmed(std::string s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(first, last - first + 1);
}

// The source copied to a new file at `staged` with mode 0600, synced.
io::Result<void> copy_new(const std::filesystem::path& source, const std::filesystem::path& staged) {
    io::OwnedFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return io::fail_errno();
    // O_EXCL fails if the name exists, so the caller has to remove an old staged file first. Mode
    // 0600 keeps the copy from being run before it is checked.
    io::OwnedFd out(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return io::fail_errno();
    std::uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return io::fail_errno();
        if (n == 0) break;
        if (auto r = io::write_all(out.get(), {buf, static_cast<std::size_t>(n)}); !r) return r;
    }
    if (::fsync(out.get()) != 0) return io::fail_errno();
    // Released first so that the OwnedFd doesn't close the number a second time. On Linux the
    // descriptor is gone even after EINTR, so that isn't a failure and mustn't be retried.
    if (::close(out.release()) != 0 && errno != EINTR) return io::fail_errno();
    return {};
}

io::Result<void> remove_attribute(const std::filesystem::path& path, const char* name) {
    // Having no such attribute, or a file system without them, is as good as having removed it.
    if (::lremovexattr(path.c_str(), name) != 0 && errno != ENODATA && errno != ENOTSUP) return io::fail_errno();
    return {};
}

// Replaces every occurrence of each name, one name after another. The search goes on after the
// inserted value, so a value that holds its own name can't loop forever. Names later in the list
// are also looked for in values already put in, so their order matters.
std::string fill(std::string_view templ, std::initializer_list<std::pair<std::string_view, std::string>> values) {
    std::string out(templ);
    for (const auto& [name, value] : values)
        for (auto at = out.find(name); at != std::string::npos; at = out.find(name, at + value.size()))
            out.replace(at, name.size(), value);
    return out;
}

// The service runs as an ordinary user: the ambient set gives it the three capabilities it starts
// with, and the bounding set keeps it from gaining others. ProtectSystem=strict makes the file
// system read-only to it, so the state folder must be named in ReadWritePaths for the helper to
// write there.
constexpr std::string_view kServiceTemplate =
    "[Unit]\n"
    "Description=Brevant helper\n"
    "Requires={sockets}\n"
    "After={sockets}\n"
    "\n"
    "[Service]\n"
    "User={user}\n"
    "Group={user}\n"
    "ExecStart={exec}\n"
    "Environment=HOME={state}\n"
    "Restart=always\n"
    "StandardError=append:{state}/helper.log\n"
    "Sockets={sockets}\n"
    "AmbientCapabilities=CAP_SYS_PTRACE CAP_DAC_READ_SEARCH CAP_SETPCAP\n"
    "CapabilityBoundingSet=CAP_SYS_PTRACE CAP_DAC_READ_SEARCH CAP_SETPCAP\n"
    "NoNewPrivileges=yes\n"
    "ProtectSystem=strict\n"
    "ReadWritePaths={state}\n"
    "ProtectHome=read-only\n"
    "PrivateTmp=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectControlGroups=yes\n"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
    "RestrictNamespaces=yes\n"
    "LockPersonality=yes\n"
    "SystemCallArchitectures=native\n"
    "UMask=0077\n"
    "LimitMEMLOCK=16M\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// Mode 0600 with the owner's uid lets only that user, and root, connect. The descriptor's name
// lets a service that is handed several sockets tell them apart.
constexpr std::string_view kSocketTemplate =
    "[Unit]\n"
    "Description=Brevant helper's {name} socket\n"
    "\n"
    "[Socket]\n"
    "ListenStream={path}\n"
    "SocketUser={uid}\n"
    "SocketMode=0600\n"
    "FileDescriptorName={name}\n"
    "Service={service}\n"
    "\n"
    "[Install]\n"
    "WantedBy=sockets.target\n";

}  // namespace

// Writes one word of an ExecStart line so that systemd reads back exactly the text given. For
// example, 50% a becomes "50%% a" in quotes, and a newline becomes \x0a in quotes.
std::string unit_word(std::string_view text) {
    static constexpr std::string_view kPlain =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+:,@=";
    std::string out;
    // Without quotes an empty argument would vanish from the command and shift the ones after it.
    bool quote = text.empty();
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Doubled because systemd expands % specifiers and $ variables even inside quotes.
        if (c == '%' || c == '$') {
            out += {c, c};
        } else if (c == '\\' || c == '"') {
            out += {'\\', c};
        } else if (u < 0x20 || u == 0x7f) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += {'\\', 'x', kHex[u >> 4], kHex[u & 15]};
        } else {
            out.push_back(c);
        }
        // Tests the original character, so whatever was escaped above is quoted as well. Bytes
        // above 0x7f go through unchanged, but in quotes.
        if (kPlain.find(c) == std::string_view::npos) quote = true;
    }
    return quote ? "\"" + out + "\"" : out;
}

std::vector<TextFile> units(const Paths& paths, std::uint32_t owner_uid, const RelayArgs& relay) {
    std::string sockets;
    for (const auto& s : paths.sockets) sockets += (sockets.empty() ? "" : " ") + std::string(s.unit);
    std::vector<std::string> exec{(paths.install / "relvo-helper").string(), "serve", "--launchd", "--allow-uid",
                                  std::to_string(owner_uid), "--state", paths.state.string()};
    if (relay.url) exec.insert(exec.end(), {"--relay", *relay.url});
    // The command names the installed copy of the certificate, not the path the caller gave;
    // relay.ca only decides whether the option is there.
    if (relay.ca) exec.insert(exec.end(), {"--relay-ca", paths.relay_ca().string()});
    std::string command;
    // Each word is quoted by itself, so a path with a space stays one argument.
    for (const auto& word : exec) command += (command.empty() ? "" : " ") + unit_word(word);
    std::vector<TextFile> out;
    out.push_back({paths.units / kService, fill(kServiceTemplate, {{"{sockets}", sockets},
                                                                   {"{user}", std::string(kHiddenUser)},
                                                                   {"{exec}", command},
                                                                   {"{state}", paths.state.string()}})});
    for (const auto& s : paths.sockets)
        out.push_back({paths.units / s.unit, fill(kSocketTemplate, {{"{name}", std::string(s.name)},
                                                                    {"{path}", s.path.string()},
                                                                    {"{uid}", std::to_string(owner_uid)},
                                                                    {"{service}", std::string(kService)}})});
    return out;
}

// Fails both when the program can't be run and when it ends without success; in the second case
// the message carries what it wrote to its error output. Callers therefore need only test the
// result.
io::Result<std::string> run(const std::filesystem::path& program, std::span<const std::string> args) {
    auto env = onepassword::CEnv::create(kRunEnv);
    if (!env) return io::fail(env.error());
    auto ran = onepassword::run_collecting(program, args, env->get(), kOutputCap);
    if (!ran) return io::fail(ran.error());
    if (!ran->success)
        return io::fail(io::Error::other(program.string() + " failed: " +
                                         trimmed(pelu_types::cbor::text::lossy_utf8(ran->err))));
    return pelu_types::cbor::text::lossy_utf8(ran->out);
}

io::Result<void> strip_acl(const std::filesystem::path& path) {
    if (auto r = remove_attribute(path, "system.posix_acl_access"); !r) return r;
    if (auto r = remove_attribute(path, "system.posix_acl_default"); !r) return r;
    // Asked afterwards because remove_attribute lets some errors pass; only a file seen to have no
    // ACL counts as done.
    auto acl = onepassword::has_acl(path.string());
    if (!acl) return io::fail(acl.error());
    if (*acl) return io::fail(io::Error::other("couldn't remove the ACL on " + path.string()));
    return {};
}

// Replaces the file as a whole: the bytes are written beside it and synced, then renamed over the
// old file, and the folder is synced so that the rename survives a power loss. A reader sees the
// old text or the new, and a failure before the rename leaves the old file in place.
io::Result<void> write_durably(const std::filesystem::path& path, crypto::ByteView bytes, mode_t mode) {
    auto temporary = path;
    // Replaces the extension instead of adding one: a.service and a.socket both use a.new, so two
    // such writes mustn't run at once.
    temporary.replace_extension(".new");
    ::unlink(temporary.c_str());
    io::OwnedFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return io::fail_errno();
    if (auto r = io::write_all(fd.get(), bytes); !r) return r;
    if (::fsync(fd.get()) != 0) return io::fail_errno();
    if (::fchmod(fd.get(), mode) != 0) return io::fail_errno();
    if (::close(fd.release()) != 0 && errno != EINTR) return io::fail_errno();
    if (::rename(temporary.c_str(), path.c_str()) != 0) return io::fail_errno();
    return io::sync_folder(path.parent_path());
}

io::Result<void> Systemctl::present() {
    struct stat st{};
    // The folder is tested as well as the program, since systemctl can be installed on a machine
    // that systemd didn't start.
    if (::stat(paths_.systemd_running.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return io::fail(io::Error::other("systemd isn't running this machine (there is no " +
                                         paths_.systemd_running.string() +
                                         "), and the helper runs as its service; start the machine with systemd"));
    if (::access(paths_.systemctl.c_str(), X_OK) != 0)
        return io::fail(io::Error::other("there is no " + paths_.systemctl.string() +
                                         " to start the helper's service with: " +
                                         std::system_category().message(errno)));
    return {};
}

bool Systemctl::loaded() {
    for (const auto& s : paths_.sockets) {
        // Asked one unit at a time, because is-active given several succeeds as soon as one of
        // them is active. An inactive unit makes systemctl exit with failure, which run reports as
        // an error.
        const std::vector<std::string> args{"is-active", "--quiet", std::string(s.unit)};
        if (!run(paths_.systemctl, args)) return false;
    }
    return true;
}

io::Result<void> Systemctl::bootstrap() {
    // systemd has to read the unit files again first, or it would start the jobs from the old
    // ones.
    if (auto r = run(paths_.systemctl, std::vector<std::string>{"daemon-reload"}); !r) return io::fail(r.error());
    // enable makes the units start at boot, and --now starts them at once as well.
    std::vector<std::string> args{"enable", "--now"};
    for (const auto& s : paths_.sockets) args.emplace_back(s.unit);
    args.emplace_back(kService);
    if (auto r = run(paths_.systemctl, args); !r) return io::fail(r.error());
    return {};
}

// Stops the units and keeps them from starting at boot. The result is dropped because on a first
// install there are no units yet, and that failure mustn't stop converge.
void Systemctl::bootout() {
    std::vector<std::string> args{"disable", "--now"};
    for (const auto& s : paths_.sockets) args.emplace_back(s.unit);
    args.emplace_back(kService);
    (void)run(paths_.systemctl, args);
}

// Tests only that each path exists; it doesn't connect, so it says nothing of whether the helper
// answers.
bool Systemctl::sockets_ready() {
    for (const auto& s : paths_.sockets) {
        struct stat st{};
        if (::stat(s.path.c_str(), &st) != 0) return false;
    }
    return true;
}

namespace {

// One difference in any program or unit is enough for converge to install all of them again.
bool in_place(const Converge& c) {
    for (const auto& item : c.items) {
        if (!same_content(item.source, item.destination)) return false;
        if (!c.plain_file_check(item.destination) || !c.signature_check(item.destination, item.requirement))
            return false;
    }
    for (const auto& unit : c.units) {
        const auto text = read_all(unit.path);
        if (!text || *text != unit.text || !c.plain_file_check(unit.path)) return false;
    }
    return true;
}

// Puts a program in place only after its staged copy has passed the checks, so a bad copy never
// takes the destination's name.
Result<void> install_item(const Converge& c, const Item& item) {
    if (!item.destination.has_filename()) return failed(io::Error::other("no file name"));
    // The staging folder has to be on the destination's file system, as rename can't cross from
    // one to another.
    const auto staged = c.staging / item.destination.filename();
    ::unlink(staged.c_str());
    if (auto r = copy_new(item.source, staged); !r) return failed(r.error());
    // Called before the checks, so whatever it does to the staged file is checked too.
    if (c.staged) c.staged(staged);
    Result<void> checked = tag(Reason::Other, strip_acl(staged));
    if (checked) checked = c.signature_check(staged, item.requirement);
    if (!checked) {
        ::unlink(staged.c_str());
        return checked;
    }
    // The copy becomes executable only now, after the signature check.
    if (::chmod(staged.c_str(), 0755) != 0) return failed(io::Error::os(errno));
    // The rename swaps the name in one step, and a process still running the old program keeps its
    // old file.
    if (::rename(staged.c_str(), item.destination.c_str()) != 0) return failed(io::Error::os(errno));
    // The new executable under its name survives a power loss too.
    return tag(Reason::Other, io::sync_folder(item.destination.parent_path()));
}

}  // namespace

// An empty optional means the jobs are up and the sockets are there. The caller has to look at the
// text inside as well as at the Result.
Result<std::optional<std::string>> converge(const Converge& c) {
    bool start = true;
    if (in_place(c)) {
        start = !c.jobs.loaded();
    } else {
        // Stopped before the first file changes, so the helper isn't started from a mix of old and
        // new files.
        c.jobs.bootout();
        for (const auto& item : c.items)
            if (auto r = install_item(c, item); !r) return std::unexpected(r.error());
        for (const auto& unit : c.units)
            if (auto r = write_durably(unit.path, crypto::view(unit.text), 0644); !r) return failed(r.error());
    }
    if (start) {
        if (auto r = c.jobs.bootstrap(); !r) return std::optional<std::string>("systemctl enable: " + r.error().to_string());
    }
    // Measured on the steady clock, so setting the system's time neither shortens nor stretches
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + c.socket_wait;
    for (;;) {
        // Tested before the deadline, so even a wait of zero looks once. With a wait of 250 ms the
        // looks come at about 0, 100, 200 and 300 ms, and the last one gives up.
        if (c.jobs.sockets_ready()) return std::optional<std::string>();
        if (std::chrono::steady_clock::now() >= deadline)
            return std::optional<std::string>("the helper's sockets didn't appear in 10 seconds");
        std::this_thread::sleep_for(100ms);
    }
}

}  // namespace relvo_mac::install
