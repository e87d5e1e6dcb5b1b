// A stand-in for systemd's `systemctl`, for the tests and the demo on
// machines whose init isn't systemd. It runs the helper's service from the
// unit files the installer wrote, and nothing else:
//
//   daemon-reload            does nothing
//   enable --now UNITS       binds each socket unit's path with its mode and
//                            owner (SocketUser=, a name or a uid), and
//                            starts, in a session of its own, a supervisor
//                            that holds the listening sockets and runs the
//                            service (again 100 ms after it ends when
//                            Restart=always)
//   disable --now UNITS      stops the service and its supervisor and
//                            removes the socket paths
//   is-active [--quiet] UNIT 0 while the supervisor and the service run,
//                            else 3 ("active" / "inactive" unless quiet)
//   is-enabled UNIT          prints "enabled" (0) or "disabled" (1)
//
// Units are read from /etc/systemd/system and its bookkeeping (the pids,
// what is enabled) lives in /run/systemd/fake-systemctl; the variables
// FAKE_SYSTEMCTL_UNITS and FAKE_SYSTEMCTL_STATE move both for tests. A unit
// with a setting this program doesn't know is refused whole, so that a new
// setting in the installer's templates can't be silently dropped.
//
// The service runs as the unit's user through setpriv(1) (its groups, its
// ambient, inheritable and bounding capabilities, no new privileges when
// asked), with RLIMIT_MEMLOCK, the unit's environment and umask, the
// sockets from descriptor 3 on with LISTEN_FDS, LISTEN_FDNAMES (in the
// service's Sockets= order) and LISTEN_PID, and standard error appended to
// the unit's file. ProtectSystem= and the other sandboxing settings are
// accepted and not enforced: this program stands in for systemd in tests
// and the demo only.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "unit_text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kServicePath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Every key the installer's templates write. The ones after the first
// group are sandboxing settings, accepted and recorded but not enforced.
const std::set<std::string, std::less<>> kKnownKeys = {
    "Description", "Requires", "After", "User", "Group", "ExecStart", "Environment", "Restart",
    "StandardError", "Sockets", "AmbientCapabilities", "CapabilityBoundingSet", "LimitMEMLOCK", "WantedBy",
    "ListenStream", "SocketUser", "SocketMode", "FileDescriptorName", "Service", "NoNewPrivileges", "UMask",
    // Accepted, not enforced.
    "ProtectSystem", "ReadWritePaths", "ProtectHome", "PrivateTmp", "ProtectKernelTunables",
    "ProtectKernelModules", "ProtectControlGroups", "RestrictAddressFamilies", "RestrictNamespaces",
    "LockPersonality", "SystemCallArchitectures"};

void put(int fd, std::string_view s) {
    while (!s.empty()) {
        const ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

[[noreturn]] void fail(const std::string& text, int status = 1) {
    put(2, "fake-systemctl: " + text + "\n");
    std::exit(status);
}

fs::path env_path(const char* name, const char* otherwise) {
    const char* v = std::getenv(name);
    return fs::path(v != nullptr && *v != 0 ? v : otherwise);
}

fs::path units_folder() { return env_path("FAKE_SYSTEMCTL_UNITS", "/etc/systemd/system"); }
fs::path state_folder() { return env_path("FAKE_SYSTEMCTL_STATE", "/run/systemd/fake-systemctl"); }

std::vector<std::string> words(std::string_view s) {
    std::vector<std::string> out;
    std::istringstream in{std::string(s)};
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The unit's command line, or the end of this command with the reason.
std::vector<std::string> command_words(const std::string& unit, std::string_view line) {
    auto words = fake_systemctl::command_words(line);
    if (!words) fail(unit + ": ExecStart " + words.error());
    return std::move(*words);
}

// A mode such as SocketMode= and UMask= take: octal digits up to 07777.
mode_t mode_of(const std::string& unit, std::string_view key, const std::string& text) {
    const auto n = fake_systemctl::number(text, 8, 07777);
    if (!n) fail(unit + ": " + std::string(key) + " isn't a mode: " + text);
    return static_cast<mode_t>(*n);
}

struct Unit {
    std::string name;
    std::map<std::string, std::string, std::less<>> settings;

    bool is_socket() const { return name.ends_with(".socket"); }
    std::string get(std::string_view key, std::string otherwise = {}) const {
        const auto it = settings.find(key);
        return it == settings.end() ? otherwise : it->second;
    }
};

// LimitMEMLOCK's size.
std::uint64_t parse_size(const std::string& unit, const std::string& text) {
    const auto n = fake_systemctl::limit_size(text);
    if (!n) fail(unit + ": LimitMEMLOCK isn't a size: " + text);
    return *n;
}

// The user SocketUser= names: a name, or a uid in decimal that no user
// need have; nothing when it names none.
std::optional<uid_t> socket_user(const Unit& socket) {
    const auto user = socket.get("SocketUser");
    if (user.empty()) return std::nullopt;
    if (const passwd* pw = ::getpwnam(user.c_str())) return pw->pw_uid;
    const auto uid = fake_systemctl::number(user, 10, 0xfffffffe);
    if (!uid) fail(socket.name + ": SocketUser names no user: " + user);
    return static_cast<uid_t>(*uid);
}

// The service's Environment= assignments.
std::vector<std::string> environment(const Unit& service) {
    auto read = fake_systemctl::assignments(service.get("Environment"));
    if (!read) fail(service.name + ": Environment " + read.error());
    return std::move(*read);
}

Unit load(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos || name.starts_with("."))
        fail("\"" + name + "\" isn't a unit name");
    if (!name.ends_with(".service") && !name.ends_with(".socket")) fail(name + " is neither a service nor a socket");
    std::ifstream in(units_folder() / name);
    if (!in) fail("Unit " + name + " not found.");
    Unit u{name, {}};
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) fail(name + " has a line it can't read: " + line);
        const std::string key = line.substr(0, eq);
        if (!kKnownKeys.contains(key)) fail(name + " has a setting it doesn't know: " + key);
        std::string value = line.substr(eq + 1);
        // Settings that may be given more than once add up.
        if (key == "Environment" && u.settings.contains(key))
            u.settings[key] += " " + value;
        else
            u.settings[key] = value;
    }
    // Every value is read here, so that one it can't read stops the
    // command before anything is bound or started.
    if (u.is_socket()) {
        if (!u.get("ListenStream").starts_with("/")) fail(name + ": ListenStream must be a path");
        if (u.get("Service").empty()) fail(name + ": it names no Service");
        (void)mode_of(name, "SocketMode", u.get("SocketMode", "0666"));
        (void)socket_user(u);
    } else {
        if (const auto mask = u.get("UMask"); !mask.empty()) (void)mode_of(name, "UMask", mask);
        if (const auto limit = u.get("LimitMEMLOCK"); !limit.empty()) (void)parse_size(name, limit);
        (void)environment(u);
        const auto exec = command_words(name, u.get("ExecStart"));
        if (exec.empty() || !exec[0].starts_with("/")) fail(name + ": ExecStart must start with an absolute path");
        if (u.get("User").empty()) fail(name + ": it names no User");
        const std::string err = u.get("StandardError");
        if (!err.empty() && !err.starts_with("append:/")) fail(name + ": StandardError must be append: and a path");
    }
    return u;
}

// A service and its sockets, in its Sockets= order.
struct Job {
    Unit service;
    std::vector<Unit> sockets;
};

Job job_of(const std::string& service) {
    Job j{load(service), {}};
    for (const auto& s : words(j.service.get("Sockets"))) {
        Unit socket = load(s);
        if (socket.get("Service") != service) fail(s + " belongs to " + socket.get("Service") + ", not " + service);
        j.sockets.push_back(std::move(socket));
    }
    return j;
}

std::string service_of(const std::string& unit) { return unit.ends_with(".socket") ? load(unit).get("Service") : unit; }

fs::path supervisor_file(const std::string& service) { return state_folder() / (service + ".supervisor"); }
fs::path main_file(const std::string& service) { return state_folder() / (service + ".main"); }
fs::path enabled_file(const std::string& unit) { return state_folder() / (unit + ".enabled"); }

std::optional<pid_t> read_pid(const fs::path& file) {
    std::ifstream in(file);
    long pid = 0;
    if (!(in >> pid) || pid <= 1) return std::nullopt;
    return static_cast<pid_t>(pid);
}

void write_file(const fs::path& file, const std::string& text) {
    const fs::path temporary = file.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text;
    }
    ::rename(temporary.c_str(), file.c_str());
}

std::string self_exe() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).string();
}

// Whether the pid is a live process (a zombie isn't).
bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) return false;
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// The live supervisor of the service: the pid its file names, still
// running this very program (a stale file's pid may have been reused).
std::optional<pid_t> supervisor(const std::string& service) {
    const auto pid = read_pid(supervisor_file(service));
    if (!pid || !alive(*pid)) return std::nullopt;
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe", ec).string() != self_exe()) return std::nullopt;
    return pid;
}

bool active(const std::string& service) {
    if (!supervisor(service)) return false;
    const auto main = read_pid(main_file(service));
    return main && alive(*main);
}

// "CAP_SYS_PTRACE CAP_SETPCAP" as setpriv's "+sys_ptrace,+setpcap".
std::string capability_list(const std::string& text) {
    std::string out;
    for (auto w : words(text)) {
        std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
        if (w.starts_with("cap_")) w.erase(0, 4);
        out += (out.empty() ? "+" : ",+") + w;
    }
    return out;
}

int bind_socket(const Unit& socket) {
    const fs::path path = socket.get("ListenStream");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof addr.sun_path) fail(socket.name + ": the path is too long");
    std::memcpy(addr.sun_path, path.c_str(), path.string().size());
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail(socket.name + ": socket: " + std::strerror(errno));
    // Made with no access for anyone, then given to its user, then opened
    // to its mode: nobody the unit doesn't name can connect at any point.
    const mode_t mask = ::umask(0777);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int code = errno;
    ::umask(mask);
    if (bound != 0) fail(socket.name + ": couldn't bind " + path.string() + ": " + std::strerror(code));
    if (const auto uid = socket_user(socket);
        uid && ::lchown(path.c_str(), *uid, static_cast<gid_t>(-1)) != 0)
        fail(socket.name + ": chown: " + std::strerror(errno));
    const mode_t mode = mode_of(socket.name, "SocketMode", socket.get("SocketMode", "0666"));
    if (::chmod(path.c_str(), mode) != 0) fail(socket.name + ": chmod: " + std::strerror(errno));
    if (::listen(fd, SOMAXCONN) != 0) fail(socket.name + ": listen: " + std::strerror(errno));
    return fd;
}

// What the service's process runs: setpriv with the unit's identity and
// capabilities, then the unit's ExecStart.
std::vector<std::string> command_of(const Unit& service) {
    const std::string user = service.get("User");
    const std::string group = service.get("Group", user);
    std::vector<std::string> argv{kSetpriv, "--reuid=" + user, "--regid=" + group, "--init-groups"};
    const std::string ambient = capability_list(service.get("AmbientCapabilities"));
    argv.push_back("--inh-caps=-all" + (ambient.empty() ? "" : "," + ambient));
    argv.push_back("--ambient-caps=-all" + (ambient.empty() ? "" : "," + ambient));
    if (service.settings.contains("CapabilityBoundingSet")) {
        const std::string bounding = capability_list(service.get("CapabilityBoundingSet"));
        argv.push_back("--bounding-set=-all" + (bounding.empty() ? "" : "," + bounding));
    }
    if (service.get("NoNewPrivileges") == "yes") argv.push_back("--no-new-privs");
    argv.push_back("--");
    for (auto& w : command_words(service.name, service.get("ExecStart"))) argv.push_back(std::move(w));
    return argv;
}

std::vector<std::string> environment_of(const Job& job, const struct passwd& pw) {
    std::vector<std::string> env{kServicePath, std::string("USER=") + pw.pw_name,
                                 std::string("LOGNAME=") + pw.pw_name, std::string("HOME=") + pw.pw_dir,
                                 std::string("SHELL=") + pw.pw_shell};
    for (const auto& assignment : environment(job.service)) {
        const std::string name = assignment.substr(0, assignment.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
        env.push_back(assignment);
    }
    std::string names;
    for (const auto& s : job.sockets) names += (names.empty() ? "" : ":") + s.get("FileDescriptorName", s.name);
    env.push_back("LISTEN_FDS=" + std::to_string(job.sockets.size()));
    env.push_back("LISTEN_FDNAMES=" + names);
    return env;
}

// In the forked child: becomes the service. Never returns.
[[noreturn]] void exec_service(const Job& job, const std::vector<int>& fds, const std::vector<std::string>& argv,
                               std::vector<std::string> env) {
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // The sockets from descriptor 3 on, in order: first out of the way,
    // then into place (dup2 clears close-on-exec).
    std::vector<int> high;
    for (int fd : fds) high.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 100));
    for (std::size_t i = 0; i < high.size(); ++i) ::dup2(high[i], 3 + static_cast<int>(i));
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    const std::string err = job.service.get("StandardError");
    const int err_fd = err.starts_with("append:")
                           ? ::open(err.substr(7).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)
                           : null;
    ::dup2(err_fd < 0 ? null : err_fd, 2);
    ::close_range(3 + static_cast<unsigned>(fds.size()), ~0U, 0);
    if (const auto limit = job.service.get("LimitMEMLOCK"); !limit.empty()) {
        const rlim_t n = parse_size(job.service.name, limit);
        rlimit r{n, n};
        // Without CAP_SYS_RESOURCE (some containers) the hard limit can't
        // be raised: the service gets as much of it as there is.
        if (::setrlimit(RLIMIT_MEMLOCK, &r) != 0 && ::getrlimit(RLIMIT_MEMLOCK, &r) == 0) {
            r.rlim_cur = std::min(n, r.rlim_max);
            ::setrlimit(RLIMIT_MEMLOCK, &r);
        }
    }
    if (const auto mask = job.service.get("UMask"); !mask.empty()) ::umask(mode_of(job.service.name, "UMask", mask));
    env.push_back("LISTEN_PID=" + std::to_string(::getpid()));
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    ::chdir("/");
    ::execve(cargv[0], cargv.data(), cenv.data());
    put(2, "fake-systemctl: couldn't run " + argv[0] + ": " + std::strerror(errno) + "\n");
    ::_exit(127);
}

// Ends the service's process group: SIGTERM, then SIGKILL after 5 s.
void stop_group(pid_t main, const sigset_t& signals) {
    ::kill(-main, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    bool reaped = false;
    while (!reaped && std::chrono::steady_clock::now() < deadline) {
        const timespec tick{0, 50'000'000};
        ::sigtimedwait(&signals, nullptr, &tick);
        if (::waitpid(main, nullptr, WNOHANG) == main) reaped = true;
    }
    ::kill(-main, SIGKILL);
    if (!reaped) ::waitpid(main, nullptr, 0);
}

// The supervisor: holds the sockets, runs the service and starts it again
// when it ends, until SIGTERM.
[[noreturn]] void supervise(const Job& job, const std::vector<int>& fds) {
    const std::string& name = job.service.name;
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::chdir("/");

    const struct passwd* pw = ::getpwnam(job.service.get("User").c_str());
    if (pw == nullptr) ::_exit(1);
    const auto argv = command_of(job.service);
    const auto env = environment_of(job, *pw);
    const bool restart = job.service.get("Restart") == "always";

    write_file(supervisor_file(name), std::to_string(::getpid()) + "\n");
    const auto start = [&]() -> pid_t {
        const pid_t child = ::fork();
        if (child == 0) exec_service(job, fds, argv, env);
        if (child > 0) {
            ::setpgid(child, child);
            write_file(main_file(name), std::to_string(child) + "\n");
        }
        return child;
    };
    pid_t main = start();
    for (;;) {
        siginfo_t info{};
        if (::sigwaitinfo(&signals, &info) < 0) continue;
        if (info.si_signo == SIGTERM || info.si_signo == SIGINT) {
            if (main > 0) stop_group(main, signals);
            ::unlink(main_file(name).c_str());
            ::unlink(supervisor_file(name).c_str());
            ::_exit(0);
        }
        bool ended = false;
        for (pid_t p; (p = ::waitpid(-1, nullptr, WNOHANG)) > 0;)
            if (p == main) ended = true;
        if (!ended) continue;
        // What the service left behind goes with it.
        ::kill(-main, SIGKILL);
        main = -1;
        ::unlink(main_file(name).c_str());
        if (!restart) continue;
        // A SIGTERM arriving meanwhile stays pending and is taken next.
        std::this_thread::sleep_for(100ms);
        main = start();
    }
}

void start_job(const Job& job) {
    std::vector<int> fds;
    for (const auto& s : job.sockets) fds.push_back(bind_socket(s));
    if (::getpwnam(job.service.get("User").c_str()) == nullptr)
        fail(job.service.name + ": no user " + job.service.get("User"));
    // The supervisor is a grandchild in a session of its own, so that it
    // outlives this command and holds none of its caller's descriptors.
    const pid_t child = ::fork();
    if (child < 0) fail(std::string("fork: ") + std::strerror(errno));
    if (child == 0) {
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild == 0) supervise(job, fds);
        ::_exit(grandchild > 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : fds) ::close(fd);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(job.service.name + ": the supervisor didn't start");
    // Until the supervisor has recorded the service.
    for (int i = 0; i < 200 && !active(job.service.name); ++i) std::this_thread::sleep_for(10ms);
}

void stop_job(const std::string& service) {
    if (const auto pid = supervisor(service)) {
        ::kill(*pid, SIGTERM);
        for (int i = 0; i < 1000 && alive(*pid); ++i) std::this_thread::sleep_for(10ms);
    }
    ::unlink(supervisor_file(service).c_str());
    ::unlink(main_file(service).c_str());
}

// The services named and the services of the sockets named, each once, in
// the order first met.
std::vector<std::string> services_of(const std::vector<std::string>& units) {
    std::vector<std::string> out;
    for (const auto& u : units) {
        const std::string s = service_of(u);
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
    return out;
}

// The unit names after "--now" (which must be there).
std::vector<std::string> now_units(const std::string& command, int argc, char** argv) {
    std::vector<std::string> units;
    bool now = false;
    for (int i = 2; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--now")
            now = true;
        else if (a.starts_with("-"))
            fail(command + " doesn't take " + std::string(a));
        else
            units.emplace_back(a);
    }
    if (!now) fail(command + " needs --now");
    if (units.empty()) fail(command + " needs units");
    return units;
}

int enable(int argc, char** argv) {
    const auto units = now_units("enable", argc, argv);
    std::vector<Job> jobs;
    for (const auto& s : services_of(units)) jobs.push_back(job_of(s));
    std::error_code ec;
    fs::create_directories(state_folder(), ec);
    ::chmod(state_folder().c_str(), 0700);
    for (const auto& u : units) write_file(enabled_file(u), "");
    for (const auto& job : jobs)
        if (!supervisor(job.service.name)) start_job(job);
    return 0;
}

int disable(int argc, char** argv) {
    const auto units = now_units("disable", argc, argv);
    for (const auto& u : units) ::unlink(enabled_file(u).c_str());
    for (const auto& s : services_of(units)) {
        const Job job = job_of(s);
        stop_job(s);
        for (const auto& socket : job.sockets) ::unlink(socket.get("ListenStream").c_str());
    }
    return 0;
}

int is_active(int argc, char** argv) {
    bool quiet = false;
    std::vector<std::string> units;
    for (int i = 2; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--quiet" || std::string_view(argv[i]) == "-q")
            quiet = true;
        else
            units.emplace_back(argv[i]);
    }
    if (units.size() != 1) fail("is-active takes one unit");
    const bool yes = active(service_of(units[0]));
    if (!quiet) put(1, yes ? "active\n" : "inactive\n");
    return yes ? 0 : 3;
}

int is_enabled(int argc, char** argv) {
    if (argc != 3) fail("is-enabled takes one unit");
    (void)load(argv[2]);
    const bool yes = fs::exists(enabled_file(argv[2]));
    put(1, yes ? "enabled\n" : "disabled\n");
    return yes ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) fail("no command (it knows daemon-reload, enable --now, disable --now, is-active, is-enabled)");
    const std::string command = argv[1];
    if (command == "daemon-reload") return 0;
    if (command == "enable") return enable(argc, argv);
    if (command == "disable") return disable(argc, argv);
    if (command == "is-active") return is_active(argc, argv);
    if (command == "is-enabled") return is_enabled(argc, argv);
    fail("it doesn't do \"" + command + "\" (only daemon-reload, enable --now, disable --now, is-active, is-enabled)");
}
