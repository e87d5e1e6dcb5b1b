/*
 * Writes a bus configuration, starts dbus-daemon on it as a child process and waits until the
 * daemon reports its address or dies. address is set only in the first case, and up() rests on
 * that; the destructor ends the child either way.
 */
#include "private_bus.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace fake_logind {

PrivateBus::PrivateBus(const std::filesystem::path& path, std::optional<int> per_user) {
    const auto config = path.parent_path() / "bus.conf";
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before the daemon reads it. The listen element is overridden by --address below.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><auth>EXTERNAL</auth>"
                             "<listen>unix:tmpdir=/tmp</listen>"
                             "<policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                             "<allow own=\"*\"/></policy>"
                          << (per_user ? "<limit name=\"max_connections_per_user\">" + std::to_string(*per_user) +
                                             "</limit>"
                                       : std::string())
                          << "</busconfig>\n";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string wanted = "unix:path=" + path.string();
    daemon_ = ::fork();
    if (daemon_ < 0) return;
    if (daemon_ == 0) {
        ::dup2(out[1], 1);
        // It says it can't raise its descriptor limit: not the caller's business.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        const std::string address_arg = "--address=" + wanted;
        const std::string config_file = "--config-file=" + config.string();
        ::execl("/usr/bin/dbus-daemon", "dbus-daemon", config_file.c_str(), "--nofork", "--nopidfile",
                address_arg.c_str(), "--print-address=1", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // It prints its address once it takes connections.
    std::string said;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') said.push_back(c);
    ::close(out[0]);
    // If the daemon can't start, the pipe closes with nothing read and address stays empty.
    if (!said.empty()) address = wanted;
}

PrivateBus::~PrivateBus() {
    // No child was started if the pipe or the fork failed. The check matters: kill with -1 would
    // signal every process it may.
    if (daemon_ <= 0) return;
    ::kill(daemon_, SIGTERM);
    ::waitpid(daemon_, nullptr, 0);
}

}  // namespace fake_logind
