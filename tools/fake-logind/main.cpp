// fake-logind --user UID --display :N: logind for the desktop world, on the
// system bus, where no systemd runs: the user UID has one session, local,
// active and unlocked, an x11 session serving display :N, which is the
// user's Display session. Runs until SIGTERM.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <cstring>
#include <string>

#include "fake_logind.hpp"

int main(int argc, char** argv) {
    unsigned uid = 0;
    QString display;
    bool have_uid = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--user") {
            uid = static_cast<unsigned>(std::stoul(argv[i + 1]));
            have_uid = true;
        } else if (flag == "--display") {
            display = QString::fromLocal8Bit(argv[i + 1]);
        }
    }
    if (!have_uid || display.isEmpty() || argc != 5) {
        std::fputs("usage: fake-logind --user UID --display :N\n", stderr);
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    ::sigprocmask(SIG_BLOCK, &stop, nullptr);
    const int stop_fd = ::signalfd(-1, &stop, SFD_CLOEXEC);

    QCoreApplication app(argc, argv);
    QSocketNotifier stopped(stop_fd, QSocketNotifier::Read);
    QObject::connect(&stopped, &QSocketNotifier::activated, [] { QCoreApplication::quit(); });

    fake_logind::Logind logind;
    const auto path = fake_logind::Logind::session_path(QStringLiteral("c1"));
    fake_logind::Session session;
    session.id = QStringLiteral("c1");
    session.display = display;
    logind.sessions.emplace(path, session);
    logind.displays.emplace(uid, path);
    if (!logind.serve(QDBusConnection::systemBus())) {
        std::fputs("fake-logind: couldn't take org.freedesktop.login1 on the system bus\n", stderr);
        return 1;
    }
    std::printf("fake-logind: serving user %u, session c1 on display %s\n", uid, display.toLocal8Bit().constData());
    std::fflush(stdout);
    return QCoreApplication::exec();
}
