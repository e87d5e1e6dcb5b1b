// A Qt platform plugin as a program of the person's would plant beside a
// copy of the app: loaded, it says so and ends the process at once, so a
// test sees whether the app took code from where it was started.
#include <unistd.h>

#include <QObject>

namespace {

[[gnu::constructor]] void planted() {
    static constexpr char kLine[] = "the planted plugin was loaded\n";
    [[maybe_unused]] const auto n = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
    ::_exit(42);
}

}  // namespace

class PlantedPlatform : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface.5.3" FILE "planted_plugin.json")
};

#include "planted_plugin.moc"
