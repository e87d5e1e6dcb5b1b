/*
 * Keeps the strict-fingers flag in a small JSON file under the person's configuration folder, and
 * supplies the host name, pairing name and log line. Reading treats any failure as the flag being
 * off. Saving makes the folder if needed, then replaces the file through a temporary one, and
 * reports no failure to the caller.
 */
#include "brevant_app/panel/platform.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "brevant_app/process/process.hpp"
#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "relvo_mac/store/disk.hpp"

namespace brevant_app::panel {

namespace {

constexpr std::string_view kFolder = "brevant";
constexpr std::string_view kFileName = "settings.json";
constexpr std::string_view kStrict = "strictFingers";
// The file holds one flag; anything larger isn't ours.
constexpr std::size_t kLimit = 4096;

std::string variable(const char* name) { return process::person_variable(name).value_or(std::string()); }

// The folder, and any missing folder above it, private to the user.
bool make_folder(const std::filesystem::path& folder) {
    // Also ends the recursion for a relative path, whose topmost parent is empty.
    if (folder.empty()) return false;
    struct stat st{};
    if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (folder.has_parent_path() && folder.parent_path() != folder && !make_folder(folder.parent_path()))
        return false;
    // EEXIST counts as success because another process may have made the folder since the stat
    // above.
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

// With HOME as /home/a and no XDG_CONFIG_HOME this gives /home/a/.config/brevant/settings.json.
// With neither set the path is empty, which reads as not strict and saves nothing.
std::filesystem::path FileSettings::default_file() {
    auto config = variable("XDG_CONFIG_HOME");
    if (config.empty()) {
        const auto home = variable("HOME");
        if (home.empty()) return {};
        config = home + "/.config";
    }
    return std::filesystem::path(config) / kFolder / kFileName;
}

bool FileSettings::strict_fingers() {
    if (file_.empty()) return false;
    // Wherever the environment points, the file is the person's: read
    // with their ids, never the app group's, and only when it is a file.
    const auto bytes = process::read_person_file(file_, kLimit);
    if (!bytes) return false;
    const auto view = bytes->view();
    // The last argument turns exceptions off: malformed text gives a discarded value, which the
    // object test refuses.
    const auto json = nlohmann::json::parse(view.begin(), view.end(), nullptr, false);
    if (!json.is_object()) return false;
    const auto it = json.find(kStrict);
    return it != json.end() && it->is_boolean() && it->get<bool>();
}

void FileSettings::set_strict_fingers(bool on) {
    if (file_.empty()) return;
    const auto folder = file_.parent_path();
    if (!make_folder(folder)) return;
    const nlohmann::json json = {{kStrict, on}};
    const auto text = json.dump();
    crypto::ByteArray<8> tag{};
    crypto::os_random().fill(tag);
    std::string name = ".";
    name.append(kFileName);
    name.push_back('.');
    name.append(crypto::to_hex(tag));
    const auto temporary = folder / name;
    auto& disk = relvo_mac::store::real_disk();
    // The order matters: the contents reach the disk before the rename puts them in place, so a
    // crash leaves the old file or the new one, not half of one.
    const bool written = disk.write_new(temporary, crypto::view(text)) && disk.sync_file(temporary) &&
                         disk.rename(temporary, file_) && disk.sync_folder(folder);
    if (!written) ::unlink(temporary.c_str());
}

std::string host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    // One byte less than the buffer, so a name cut short still ends in a zero.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return std::string(name);
}

std::string pairing_name(std::string_view host) { return host.empty() ? std::string("Mac") : std::string(host); }

void log_line(std::string_view message) {
    std::string line = "brevant: ";
    line.append(message);
    line.push_back('\n');
    // One write, so that threads never tear each other's lines.
    [[maybe_unused]] const auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace brevant_app::panel
