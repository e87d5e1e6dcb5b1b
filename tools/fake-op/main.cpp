// A stand-in for 1Password's `op`. It speaks what the helper relies on and
// nothing more:
//
//   signin --raw --account A        prompt on the terminal, read the password
//                                   from it, print a session token
//   --account A read [--no-newline] op://vault/item/field
//   --account A item get I --fields f[,g] [--vault V] [--reveal]
//   signout --account A
//   account list --format json
//   account add                     ask the four sign-in questions on the
//                                   terminal, add the account when the
//                                   answers match "accepted"
//
// Flags may stand anywhere, as "--flag=value" or "--flag value"; a value
// flag takes the next argument whatever it looks like, as `op` does.
//
// Its data is "fake-op.json" in $XDG_CONFIG_HOME/op, else in
// $HOME/.config/op (the helper passes both through its cleared environment);
// without the file there is no account and nothing to accept, as with a
// fresh `op`. The folder (and any missing folder above it) is made, 0700,
// when the first run writes there.
//
//   {"accounts": [{"url", "email", "account_uuid", "user_uuid",
//                  "secret_key", "password",
//                  "vaults": {vault: {item: {field: value}}}}],
//    "accepted": {"url", "email", "secret_key", "password",
//                 "account_uuid", "user_uuid", ["vaults"]},
//    "knobs": {"signin" | "read" | "item" | "signout" | "account" |
//              "account add": {...}}}
//
// Knobs, per command: "status" (exit status), "delay_ms" (before the work),
// "token" (the token a sign-in prints), "output_bytes" (print that many
// bytes of a fixed pattern in place of the answer), "before_prompt" and
// "before_prompt_bytes" (text before the prompt), "prompt" (false: never
// ask), "prompt_pieces" (write the prompt in that many pieces), "stderr"
// (text on standard error first), "leave_child" (leave a process behind that
// holds the output open for a minute; its process id goes to
// op/left-behind).
// For "account add": "split" (write each question in two pieces, cut
// inside the words the helper looks for), "two_factor_at" (ask for a
// two-factor code in place of that question, counted from 0),
// "fifth_question" (ask for a two-factor code after the fourth answer),
// "stop_after" (exit after that many answers, with "status" or 0).
// Each dialogue appends one line to op/dialogues.jsonl: its process id, the
// questions it asked and how many were answered.
//
// Sessions are files under op/sessions/, named by their token. Every run
// appends one JSON line to op/runs.jsonl: its process id, arguments, whole
// environment, open descriptors, whether descriptor 0 is a terminal, whether
// it leads its own session, the account it used, its user id and its
// capability sets as the kernel shows them ("CapEff" and the others of
// /proc/self/status, in hexadecimal). What it reads on its
// terminal is never logged.
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::string_view kTokenAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";

const std::set<std::string, std::less<>> kValueFlags = {"account", "fields", "vault", "format"};
const std::set<std::string, std::less<>> kSwitches = {"raw", "no-newline", "reveal"};

struct Line {
    std::vector<std::string> words;
    std::map<std::string, std::string, std::less<>> values;
    std::set<std::string, std::less<>> switches;
    std::string error;
};

Line parse(int argc, char** argv) {
    Line line;
    bool flags_over = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (flags_over || a.size() < 3 || !a.starts_with("--")) {
            if (!flags_over && a == "--") {
                flags_over = true;
                continue;
            }
            if (!flags_over && a.size() > 1 && a[0] == '-') {
                line.error = "unknown shorthand flag: " + std::string(a);
                return line;
            }
            line.words.emplace_back(a);
            continue;
        }
        const auto eq = a.find('=');
        const std::string name(a.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2));
        if (kValueFlags.contains(name)) {
            if (eq != std::string_view::npos)
                line.values[name] = std::string(a.substr(eq + 1));
            else if (i + 1 < argc)
                line.values[name] = argv[++i];
            else {
                line.error = "flag needs an argument: --" + name;
                return line;
            }
        } else if (kSwitches.contains(name) && eq == std::string_view::npos) {
            line.switches.insert(name);
        } else {
            line.error = "unknown flag: --" + name;
            return line;
        }
    }
    return line;
}

fs::path data_folder() {
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x != 0) return fs::path(x) / "op";
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != 0) return fs::path(h) / ".config" / "op";
    return {};
}

// Descriptors open at start, less the one that lists them.
std::vector<int> open_descriptors() {
    std::vector<int> fds;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return fds;
    const int own = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd != own) fds.push_back(fd);
    }
    ::closedir(d);
    std::sort(fds.begin(), fds.end());
    return fds;
}

void put(int fd, std::string_view s) {
    while (!s.empty()) {
        const ssize_t n = ::write(fd, s.data(), s.size());
        if (n <= 0) return;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

[[noreturn]] void fail(std::string_view text, int status = 1) {
    put(2, "[ERROR] " + std::string(text) + "\n");
    std::exit(status);
}

// The data folder, made 0700 with any missing folder above it the first
// time a run writes there; an existing folder keeps its mode.
void make_folder(const fs::path& folder) {
    fs::path at;
    for (const auto& part : folder) {
        at /= part;
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

void append_log(const fs::path& folder, const json& record) {
    make_folder(folder);
    const std::string line = record.dump() + "\n";
    const int fd = ::open((folder / "runs.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    put(fd, line);
    ::close(fd);
}

std::string pattern(std::size_t n) {
    std::string s(n, 'a');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

std::string fresh_token() {
    unsigned char raw[43];
    if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) fail("no randomness");
    std::string token;
    for (unsigned char b : raw) token += kTokenAlphabet[b & 63];
    return token;
}

bool token_shaped(std::string_view t) {
    return !t.empty() && t.find_first_not_of(kTokenAlphabet) == std::string_view::npos;
}

struct Context {
    fs::path folder;
    json data;
    const json* account = nullptr;
    json knobs = json::object();
};

fs::path session_file(const Context& c, std::string_view token) { return c.folder / "sessions" / std::string(token); }

// The session token of the account's variable when it names a live session
// of that account.
std::optional<std::string> live_session(const Context& c) {
    const std::string var = "OP_SESSION_" + (*c.account)["user_uuid"].get<std::string>();
    const char* token = std::getenv(var.c_str());
    if (token == nullptr || !token_shaped(token)) return std::nullopt;
    std::ifstream in(session_file(c, token));
    std::string owner;
    if (!in || !std::getline(in, owner) || owner != (*c.account)["account_uuid"].get<std::string>())
        return std::nullopt;
    return std::string(token);
}

void require_session(const Context& c) {
    if (!live_session(c))
        fail("You are not currently signed in. Please run `op signin --help` for instructions");
}

int status_knob(const Context& c, int otherwise) { return c.knobs.value("status", otherwise); }

// One line from the terminal, without its line end.
std::string read_line() {
    std::string line;
    char ch;
    while (::read(0, &ch, 1) == 1 && ch != '\n') line += ch;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

int signin(const Context& c) {
    if (c.account == nullptr) fail("no account found for the given filter");
    const auto& a = *c.account;
    if (c.knobs.contains("before_prompt")) put(1, c.knobs["before_prompt"].get<std::string>());
    if (c.knobs.contains("before_prompt_bytes")) put(1, std::string(c.knobs["before_prompt_bytes"].get<std::size_t>(), 'x'));
    if (!c.knobs.value("prompt", true)) return status_knob(c, 1);

    const std::string prompt = "Enter the password for " + a.value("email", std::string()) + " at " +
                               a.value("url", std::string()) + ": ";
    // In pieces, the cuts fall inside "Enter the password" itself, so that
    // no single piece holds the words the helper looks for.
    const std::size_t pieces = std::clamp<std::size_t>(c.knobs.value("prompt_pieces", std::size_t{1}), 1, 18);
    const std::size_t step = 18 / pieces;
    for (std::size_t k = 0, at = 0; k < pieces; ++k) {
        const std::size_t next = k + 1 == pieces ? prompt.size() : at + step;
        if (k > 0) ::usleep(40'000);  // so that each piece arrives on its own
        put(1, std::string_view(prompt).substr(at, next - at));
        at = next;
    }

    std::string typed = read_line();
    const bool right = typed == a.value("password", std::string());
    std::fill(typed.begin(), typed.end(), '\0');
    put(1, "\n");
    if (!right) {
        put(1, "[ERROR] 2024/01/01 00:00:00 You have entered an incorrect password. Please try again.\n");
        return 1;
    }
    if (c.knobs.contains("output_bytes")) {
        put(1, pattern(c.knobs["output_bytes"].get<std::size_t>()));
        return status_knob(c, 0);
    }
    const std::string token = c.knobs.value("token", fresh_token());
    if (token_shaped(token)) {
        fs::create_directories(c.folder / "sessions");
        ::chmod((c.folder / "sessions").c_str(), 0700);
        const int fd = ::open(session_file(c, token).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) fail("couldn't record the session");
        put(fd, a["account_uuid"].get<std::string>() + "\n");
        ::close(fd);
    }
    put(1, token + "\n");
    return status_knob(c, 0);
}

void answer(const Context& c, const std::string& value, bool newline) {
    if (c.knobs.contains("output_bytes"))
        put(1, pattern(c.knobs["output_bytes"].get<std::size_t>()));
    else
        put(1, newline ? value + "\n" : value);
}

int read_reference(const Context& c, const Line& line) {
    if (c.account == nullptr) fail("no account found for the given filter");
    require_session(c);
    if (line.words.size() != 2) fail("expected exactly one secret reference");
    const std::string& ref = line.words[1];
    if (!ref.starts_with("op://")) fail("invalid secret reference '" + ref + "'");
    std::vector<std::string> parts;
    for (std::size_t at = 5;;) {
        const auto slash = ref.find('/', at);
        parts.push_back(ref.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    if (parts.size() != 3) fail("invalid secret reference '" + ref + "'");
    const json& vaults = (*c.account)["vaults"];
    if (!vaults.contains(parts[0])) fail("could not find vault \"" + parts[0] + "\"");
    if (!vaults[parts[0]].contains(parts[1]))
        fail("could not find item " + parts[1] + " in vault " + parts[0]);
    const json& item = vaults[parts[0]][parts[1]];
    if (!item.contains(parts[2])) fail("item " + parts[0] + "/" + parts[1] + " has no field " + parts[2]);
    answer(c, item[parts[2]].get<std::string>(), !line.switches.contains("no-newline"));
    return status_knob(c, 0);
}

int item_get(const Context& c, const Line& line) {
    if (c.account == nullptr) fail("no account found for the given filter");
    require_session(c);
    if (line.words.size() != 3) fail("expected exactly one item");
    const std::string& name = line.words[2];
    const json& vaults = (*c.account)["vaults"];
    const json* item = nullptr;
    if (auto v = line.values.find("vault"); v != line.values.end()) {
        if (!vaults.contains(v->second)) fail("\"" + v->second + "\" isn't a vault in this account");
        if (vaults[v->second].contains(name)) item = &vaults[v->second][name];
    } else {
        for (const auto& [_, items] : vaults.items())
            if (items.contains(name)) {
                item = &items[name];
                break;
            }
    }
    if (item == nullptr) fail("\"" + name + "\" isn't an item. Specify the item with its UUID, name, or domain.");
    const auto fields = line.values.find("fields");
    if (fields == line.values.end()) fail("this fake only answers item get with --fields");
    std::string out;
    for (std::size_t at = 0;;) {
        const auto comma = fields->second.find(',', at);
        const std::string f = fields->second.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (!item->contains(f)) fail("\"" + f + "\" isn't a field of " + name);
        if (!out.empty() || at > 0) out += ',';
        out += (*item)[f].get<std::string>();
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    answer(c, out, true);
    return status_knob(c, 0);
}

int signout(const Context& c) {
    if (c.account == nullptr) fail("no account found for the given filter");
    if (auto token = live_session(c)) fs::remove(session_file(c, *token));
    return status_knob(c, 0);
}

int account_list(const Context& c, const Line& line) {
    if (line.values.contains("format") && line.values.at("format") != "json") fail("unsupported format");
    json out = json::array();
    for (const auto& a : c.data["accounts"])
        out.push_back({{"url", a["url"]}, {"email", a["email"]}, {"user_uuid", a["user_uuid"]},
                       {"account_uuid", a["account_uuid"]}});
    put(1, out.dump(2) + "\n");
    return status_knob(c, 0);
}

void save_data(const Context& c) {
    const fs::path path = c.folder / "fake-op.json";
    const fs::path temporary = c.folder / ".fake-op.json.new";
    std::ofstream(temporary) << c.data.dump();
    fs::rename(temporary, path);
}

int account_add(Context& c) {
    json dialogue = {{"pid", ::getpid()}, {"questions", json::array()}, {"answered", 0}};
    const auto log = [&] {
        const std::string line = dialogue.dump() + "\n";
        const int fd = ::open((c.folder / "dialogues.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            put(fd, line);
            ::close(fd);
        }
    };
    const auto ask = [&](const std::string& question) {
        dialogue["questions"].push_back(question);
        if (c.knobs.value("split", false)) {
            // Cut inside "Enter ...", so that neither piece holds the words.
            const std::size_t cut = std::min<std::size_t>(9, question.size());
            put(1, question.substr(0, cut));
            ::usleep(40'000);
            put(1, question.substr(cut));
        } else {
            put(1, question);
        }
        std::string answer = read_line();
        put(1, "\n");
        dialogue["answered"] = dialogue["answered"].get<int>() + 1;
        return answer;
    };
    const std::string kTwoFactor = "Enter your six-digit authentication code: ";
    const int two_factor_at = c.knobs.value("two_factor_at", -1);
    const int stop_after = c.knobs.value("stop_after", -1);
    std::vector<std::string> answers;
    for (int k = 0; k < 4; ++k) {
        if (k == stop_after) {
            log();
            return status_knob(c, 0);
        }
        std::string question;
        if (k == two_factor_at) {
            question = kTwoFactor;
        } else if (k == 0) {
            question = "Enter your sign-in address (example.1password.com): ";
        } else if (k == 1) {
            question = "Enter the email address for your account on " + answers[0] + ": ";
        } else if (k == 2) {
            question = "Enter the Secret Key for " + answers[1] + " on " + answers[0] + ": ";
        } else {
            question = "Enter the password for " + answers[1] + " at " + answers[0] + ": ";
        }
        answers.push_back(ask(question));
    }
    if (c.knobs.value("fifth_question", false)) answers.push_back(ask(kTwoFactor));
    log();
    const json accepted = c.data.value("accepted", json::object());
    const bool right = answers.size() == 4 && answers[0] == accepted.value("url", "") &&
                       answers[1] == accepted.value("email", "") &&
                       answers[2] == accepted.value("secret_key", "") &&
                       answers[3] == accepted.value("password", "");
    for (auto& a : answers) std::fill(a.begin(), a.end(), '\0');
    if (!right) {
        put(1, "[ERROR] 2024/01/01 00:00:00 Couldn't sign in: the details you entered are not correct.\n");
        return 1;
    }
    // The account comes with the vaults the data gives it, if any.
    json account = accepted;
    if (!account.contains("vaults")) account["vaults"] = json::object();
    c.data["accounts"].push_back(account);
    save_data(c);
    return status_knob(c, 0);
}

std::string command_of(const Line& line) {
    const auto& w = line.words;
    if (w.size() >= 1 && (w[0] == "signin" || w[0] == "signout" || w[0] == "read")) return w[0];
    if (w.size() >= 2 && w[0] == "item" && w[1] == "get") return "item";
    if (w.size() >= 2 && w[0] == "account" && w[1] == "list") return "account";
    if (w.size() >= 2 && w[0] == "account" && w[1] == "add") return "account add";
    return {};
}

// The "Cap..." lines of /proc/self/status: each set by its name.
json capabilities() {
    json out = json::object();
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Cap")) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const auto value = line.find_first_not_of(" \t", colon + 1);
        out[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const auto fds = open_descriptors();
    const bool tty = ::isatty(0) == 1;
    const bool leader = ::getsid(0) == ::getpid();

    Context c;
    c.folder = data_folder();
    if (c.folder.empty()) fail("no HOME or XDG_CONFIG_HOME");
    {
        const fs::path file = c.folder / "fake-op.json";
        std::error_code ec;
        const bool there = fs::exists(file, ec);
        if (ec) fail("couldn't read " + file.string() + ": " + ec.message());
        c.data = json::object();
        if (there) {
            std::ifstream in(file);
            if (!in) fail("couldn't read " + file.string());
            c.data = json::parse(in, nullptr, false);
            if (c.data.is_discarded() || !c.data.is_object()) fail("fake-op.json isn't JSON");
        }
        if (!c.data.contains("accounts")) c.data["accounts"] = json::array();
    }

    const Line line = parse(argc, argv);
    if (auto a = line.values.find("account"); a != line.values.end())
        for (const auto& acc : c.data["accounts"])
            if (acc.value("account_uuid", "") == a->second || acc.value("url", "") == a->second ||
                acc.value("email", "") == a->second) {
                c.account = &acc;
                break;
            }

    json record = {{"pid", ::getpid()},
                   {"args", std::vector<std::string>(argv + 1, argv + argc)},
                   {"env", json::array()},
                   {"fds", fds},
                   {"tty", tty},
                   {"session_leader", leader},
                   {"account", c.account ? (*c.account)["account_uuid"] : json(nullptr)},
                   {"uid", ::getuid()},
                   {"caps", capabilities()}};
    for (char** e = environ; *e != nullptr; ++e) record["env"].push_back(*e);
    append_log(c.folder, record);

    if (!line.error.empty()) fail(line.error);
    const std::string command = command_of(line);
    if (command.empty()) fail("unknown command");
    if (c.data.contains("knobs") && c.data["knobs"].contains(command) && c.data["knobs"][command].is_object())
        c.knobs = c.data["knobs"][command];

    if (c.knobs.contains("stderr")) put(2, c.knobs["stderr"].get<std::string>());
    if (c.knobs.value("leave_child", false)) {
        const pid_t child = ::fork();
        if (child == 0) {
            // Holds standard output and error open, as a helper `op` started
            // would, until the run is killed.
            ::sleep(60);
            ::_exit(0);
        }
        // Named, so that a test can see that it went too.
        const int fd = ::open((c.folder / "left-behind").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            put(fd, std::to_string(child) + "\n");
            ::close(fd);
        }
    }
    if (const int ms = c.knobs.value("delay_ms", 0); ms > 0) ::usleep(static_cast<useconds_t>(ms) * 1000);

    if (command == "signin") return signin(c);
    if (command == "read") return read_reference(c, line);
    if (command == "item") return item_get(c, line);
    if (command == "signout") return signout(c);
    if (command == "account add") return account_add(c);
    return account_list(c, line);
}
