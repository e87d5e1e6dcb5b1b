// The whole setup as the installed app runs it: the setup model and the
// panel model in the installed copy, its keys in the owner's real key
// folder, against the real helper on its own sockets and a real relay on
// loopback TLS, with relvo-member pairing as the person's phone from the
// code the app draws. Only the administrator prompt is played: the
// installer's run hands back the token the helper minted. The case named
// DISABLED_InsideApp.* runs inside InstalledApp.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>

#include "processes.hpp"
#include "brevant_app/keys/approval_key.hpp"
#include "brevant_app/keys/fakes.hpp"
#include "brevant_app/secure_envelope/secure_envelope.hpp"
#include "brevant_app/setup/setup_model.hpp"
#include "inside_model.hpp"
#include "qr_reading.hpp"
#include "relvo_mac/panel/panel.hpp"
#include "relvo_mac/setup/setup.hpp"
#include "relvo_relay_testing/relay_process.hpp"
#include "setup_real_helper.hpp"

namespace brevant_app::setup {
namespace {

using namespace std::chrono_literals;
using brevant_app::test::inside;
using panel::test::InsideModel;
using panel::test::on_loop;
using Flow = SetupFlow;
using Field = panel::PanelModel::Field;

constexpr std::string_view kAccountAdded = "brevant-test: the account was added\n";
constexpr std::string_view kLink = "brevant-test: link ";
constexpr std::string_view kEmoji = "brevant-test: emoji ";
constexpr std::string_view kApprovalKey = "brevant-test: approval key ";

// What a line the inside case printed says after `prefix`, if it begins so.
std::optional<std::string> said(const std::string& line, std::string_view prefix) {
    if (!line.starts_with(prefix) || !line.ends_with('\n')) return std::nullopt;
    return line.substr(prefix.size(), line.size() - prefix.size() - 1);
}

// relvo-member pairing from a link, its output in a file; ended by its pid.
class Phone {
public:
    Phone(const std::vector<std::string>& argv, std::string log) : log_(std::move(log)) {
        const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        pid_ = relvo_mac::test::spawn(argv, -1, fd, fd);
        ::close(fd);
    }
    Phone(const Phone&) = delete;
    Phone& operator=(const Phone&) = delete;
    ~Phone() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string text() const { return relvo_mac::test::read_file(log_); }

private:
    std::string log_;
    pid_t pid_ = -1;
};

TEST(InstalledApp, SetsUpThroughARealPairing) {
    SKIP_UNLESS_APP_INSTALLS();
    brevant_app::test::InstalledApp app;
    const relvo_relay_testing::TestCa ca;
    relvo_relay_testing::RelayProcess relay(ca);
    // 1Password with no account yet, taking exactly one set of details.
    brevant_app::test::RealHelper helper(
        app.scratch, app.owner_uid, app.group,
        std::string(R"({"accounts":[],"accepted":)") + test::kAccepted + R"(,"knobs":{}})", "helper",
        brevant_app::test::RelayPlace{relay.url(), ca.ca().string()});
    const auto req = app.scratch.file("app/helper.req", "helper " + helper.digest + "\n", 0644);

    // The owner's own folder: op's configuration naming the account, where
    // the app's autostart entry goes, and the pairing code's picture.
    const auto home = app.scratch.folder("home", 0700);
    ::mkdir((home + "/op").c_str(), 0700);
    std::ofstream(home + "/op/config")
        << R"({"latest_signin":"my","accounts":[{"shorthand":"my","url":"https://my.1password.com",)"
        << R"("email":"person@example.com","accountKey":"A3-SECRET","userUUID":"U"}]})";
    for (const auto& path : {home, home + "/op", home + "/op/config"})
        ASSERT_EQ(::chown(path.c_str(), app.owner_uid, app.owner_gid), 0) << path;
    const auto picture = home + "/pair.pgm";
    const auto password = app.scratch.file("phone-password", "right", 0600);

    // As the installer's last step does.
    const auto token = relvo_mac::setup::mint_token(helper.state, std::nullopt);
    ASSERT_TRUE(token);

    std::optional<Phone> phone;
    std::string link, emoji, approval_key;
    int restarts = 0;
    const auto ran = app.run(
        "SetsUpThroughAPairing",
        {"BREVANT_INSIDE_PANEL=" + helper.panel, "BREVANT_INSIDE_HELPER=" + helper.helper,
         "BREVANT_INSIDE_REQ=" + req, "BREVANT_INSIDE_SETUP=" + helper.setup, "BREVANT_INSIDE_AGENT=" + helper.agent,
         "BREVANT_INSIDE_TOKEN=" + crypto::to_hex(token->view()), "BREVANT_INSIDE_QR=" + picture,
         "HOME=" + home, "XDG_CONFIG_HOME=" + home},
        true, [&](const std::string& line) {
            // The helper ends itself after the added account; its service
            // starts it again.
            if (line == kAccountAdded) restarts += helper.start_again() ? 1 : 0;
            if (const auto text = said(line, kLink)) {
                link = *text;
                // The code on the page is the link, as a phone reads it.
                EXPECT_EQ(test::zbarimg(picture), link + "\n");
                phone.emplace(std::vector<std::string>{RELVO_MEMBER_PROGRAM, "pair", link, "--relay", relay.url(),
                                                       "--relay-ca", ca.ca().string(), "--name", "Test iPhone",
                                                       "--password-file", password},
                              app.scratch / "phone.log");
            }
            if (const auto text = said(line, kEmoji)) emoji = *text;
            if (const auto text = said(line, kApprovalKey)) approval_key = *text;
        });
    EXPECT_TRUE(brevant_app::test::passed_inside(ran))
        << helper.log_text() << (phone ? "\nphone:\n" + phone->text() : "");

    // The helper added the account, said so, ended and served again.
    EXPECT_EQ(restarts, 1);
    const auto log = helper.log_text();
    EXPECT_EQ(brevant_app::test::occurrences(log, "relvo-helper: the account was added; restarting\n"), 1u) << log;
    EXPECT_EQ(brevant_app::test::occurrences(log, "relvo-helper: serving\n"), 2u) << log;
    // The key it filed is the public key of the key folder's item.
    const auto filed = relvo_mac::panel::filed_approval_key(helper.state);
    ASSERT_TRUE(filed);
    EXPECT_EQ(crypto::to_hex(*filed), approval_key);
    // The phone scanned that link and showed the emoji the Mac showed. It
    // says it is paired once it sees the founded head itself, which may be
    // after the Mac is done.
    ASSERT_TRUE(phone);
    EXPECT_TRUE(brevant_app::test::eventually(
        [&] { return phone->text().find("\npaired ") != std::string::npos; }, relvo_mac::test::kHang))
        << phone->text();
    const auto phone_said = phone->text();
    EXPECT_NE(phone_said.find("emoji: " + emoji + "\n"), std::string::npos) << phone_said;
}

// A Secret Key or a password as a page holds it, in a buffer of its own on
// the heap, so that the buffer can be looked at after the call.
struct CallerSecret {
    explicit CallerSecret(std::string_view value) {
        text.reserve(64);
        text = value;
        before = text.size();
    }
    // Emptied, its buffer kept and every byte of it zero.
    bool emptied_and_zeroed() const {
        const char* bytes = text.data();
        return text.empty() && std::all_of(bytes, bytes + before, [](char c) { return c == 0; });
    }
    std::string text;
    std::size_t before = 0;
};

struct NoHandover final : AppHandover {
    int calls = 0;
    Flow::Failed hand_over(bool, const crypto::SecretArray<32>&) override {
        ++calls;
        return {SetupFailure::of(SetupFailure::Kind::other, "handed over"), Flow::installStep};
    }
};

const char* flow_name(const SetupFlow& flow) {
    static constexpr const char* kNames[] = {"installing", "background", "opening", "connecting",
                                             "account",    "addingAccount", "failed", "welcome",
                                             "needsOP",    "pairing",    "done",    "approvalsOn"};
    static_assert(std::size(kNames) == std::variant_size_v<decltype(SetupFlow::value)>);
    return kNames[flow.value.index()];
}

// Where the flow stands, with a failure's details and step.
std::string where(const SetupModel& setup) {
    std::string out = flow_name(setup.flow());
    if (const auto* failed = std::get_if<SetupFlow::Failed>(&setup.flow().value))
        out += " at step " + std::to_string(failed->step) + ": " + failed->failure.details;
    return out;
}

void say(std::string_view prefix, const std::string& text) {
    std::fputs((std::string(prefix) + text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

TEST(DISABLED_InsideApp, SetsUpThroughAPairing) {
    keys::FakeAuthenticator person;
    InsideModel app(person);
    SystemLoginItems login_items;
    NoHandover handover;
    SetupServices services{app.loop, login_items, handover,
                           approval_key_source(app.store, person),
                           [] {
                               return std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                   .count();
                           }};
    services.install = [token = inside("BREVANT_INSIDE_TOKEN")] { return parse_installer_output(token + "\n"); };
    services.connect = [](crypto::ByteView token) {
        return helper::SetupSession::create(token, inside("BREVANT_INSIDE_SETUP"), InsideModel::requirement());
    };
    services.is_installed_app = [] { return process::is_installed_app(inside("BREVANT_INSIDE_GROUP")); };
    services.status = [] { return helper::HelperStatus::query(inside("BREVANT_INSIDE_AGENT")); };

    // What the test watches, all on the loop: the flow's states as they
    // change, the stages the helper published, the connection each pair
    // frame went on and whether the view named the arming key then, and
    // how many frames had gone when setup was done.
    std::shared_ptr<SetupModel> setup;
    std::vector<std::string> flows, stages;
    std::vector<std::pair<std::int64_t, bool>> pairs;
    std::optional<std::size_t> sent_when_done;
    const auto sent_count = [&] {
        std::size_t n = 0;
        for (const auto& link : app.sent->all()) n += link.size();
        return n;
    };
    app.start();
    on_loop(app.loop, [&] {
        setup = SetupModel::create(services, app.model);
        flows.push_back(flow_name(setup->flow()));
        setup->observe([&] {
            if (flows.back() == flow_name(setup->flow())) return;
            flows.push_back(flow_name(setup->flow()));
            if (std::holds_alternative<Flow::Done>(setup->flow().value)) sent_when_done = sent_count();
        });
        // As the setup window does: every stage goes to follow.
        const auto follow = [&] {
            if (!setup) return;
            const auto& view = app.model->view();
            const auto stage = view ? view->stage : std::nullopt;
            if (stage && (stages.empty() || stages.back() != view::wire_name(*stage)))
                stages.emplace_back(view::wire_name(*stage));
            setup->follow(stage);
        };
        app.model->observe([&, follow](Field field) {
            if (field == Field::view) follow();
            const auto* asking = std::get_if<panel::PairRequest::Asking>(&app.model->pairing().value);
            if (field != Field::pairing || asking == nullptr || !asking->sent) return;
            const auto& view = app.model->view();
            const auto* target = view ? app.model->arming_machine().target_key(view->arming) : nullptr;
            pairs.emplace_back(*asking->sent, target && view->arming && view->arming->key == target->id);
        });
        follow();
        return 0;
    });
    using relvo_mac::test::kHang;
    const auto until = [&](const std::function<bool()>& holds, std::chrono::milliseconds limit) {
        return brevant_app::test::eventually([&] { return on_loop(app.loop, holds); }, limit);
    };
    const auto now_at = [&] { return on_loop(app.loop, [&] { return where(*setup); }); };
    const auto flow_is = [&](const char* name) { return [&, name] { return flow_name(setup->flow()) == std::string(name); }; };

    // Installed as the installed app: no handover, straight to the socket,
    // where the helper asks for an account.
    on_loop(app.loop, [&] {
        setup->begin(false);
        return 0;
    });
    ASSERT_TRUE(until(flow_is("account"), kHang)) << now_at();
    SetupLink link;
    on_loop(app.loop, [&] {
        EXPECT_EQ(flows, (std::vector<std::string>{"welcome", "installing", "opening", "connecting", "account"}));
        EXPECT_EQ(handover.calls, 0);
        link = setup->flow().link();
        return 0;
    });
    // op's accounts are offered while the account page shows.
    ASSERT_TRUE(until([&] { return setup->op_accounts().size() == 1; }, kHang));
    EXPECT_EQ(on_loop(app.loop, [&] { return setup->op_accounts()[0].id(); }),
              "my.1password.com person@example.com");

    // A wrong password: asked again on the same link, the caller's copies
    // emptied and zeroed.
    CallerSecret secret_key("A3-SECRET"), wrong("wrong");
    on_loop(app.loop, [&] {
        setup->add_account("my.1password.com", "person@example.com", secret_key.text, wrong.text);
        return 0;
    });
    EXPECT_TRUE(secret_key.emptied_and_zeroed());
    EXPECT_TRUE(wrong.emptied_and_zeroed());
    ASSERT_TRUE(until([&] {
        const auto* account = std::get_if<Flow::Account>(&setup->flow().value);
        return account != nullptr && account->rejected;
    }, kHang)) << now_at();
    EXPECT_EQ(on_loop(app.loop, [&] { return setup->flow().link(); }), link);

    // The accepted details: the account is added, the key filed, and
    // pairing is handed to the panel model for a later connection.
    CallerSecret again("A3-SECRET"), right("right");
    std::int64_t pair_after = -1;
    std::size_t links_before = 0;
    on_loop(app.loop, [&] {
        links_before = app.sent->links();
        setup->add_account("my.1password.com", "person@example.com", again.text, right.text);
        pair_after = std::get<Flow::AddingAccount>(setup->flow().value).pair_after;
        return 0;
    });
    ASSERT_TRUE(until(flow_is("pairing"), kHang)) << now_at();
    on_loop(app.loop, [&] {
        EXPECT_EQ(flows[flows.size() - 2], "addingAccount");
        EXPECT_TRUE(setup->op_accounts().empty());
        return 0;
    });
    {
        // The key folder's approval key, as the helper should have filed it.
        const auto item = app.store.copy_matching({std::string(keys::ApprovalKey::kItem), false, {}});
        ASSERT_TRUE(item && item->size() == 1 && item->front().data);
        const auto key = secure_envelope::WrappingKey::create(item->front().data->view(),
                                                              secure_envelope::KeyPolicy::softwareForTesting);
        ASSERT_TRUE(key);
        say(kApprovalKey, crypto::to_hex(key->public_key().compressed()));
    }
    std::fputs(std::string(kAccountAdded).c_str(), stdout);
    std::fflush(stdout);

    // The helper comes back; the pair frame goes out on a later connection
    // once its view names this machine's arming key, and the code shows.
    ASSERT_TRUE(until([&] {
        const auto& view = app.model->view();
        return view && view->stage && std::holds_alternative<view::stage::Showing>(*view->stage);
    }, kHang)) << app.model->connection_number();
    const auto shown = on_loop(app.loop, [&] {
        EXPECT_EQ(pairs.size(), 1u);
        for (const auto& [number, named] : pairs) {
            EXPECT_GT(number, pair_after);
            EXPECT_TRUE(named);
        }
        return std::get<view::stage::Showing>(*app.model->view()->stage).link;
    });
    // Never on the connections open before the account was added.
    const auto sent = app.sent->all();
    std::ptrdiff_t pair_frames = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto here = std::count(sent[i].begin(), sent[i].end(), std::uint8_t{0x1a});
        if (i < links_before) {
            EXPECT_EQ(here, 0) << "connection " << i;
        }
        pair_frames += here;
    }
    EXPECT_EQ(pair_frames, 1);
    EXPECT_TRUE(std::regex_match(shown, std::regex("brevant://pair\\?room=[0-9a-f]{32}"))) << shown;
    const auto image = qr_code_image(shown);
    ASSERT_TRUE(image);
    std::ofstream(inside("BREVANT_INSIDE_QR"), std::ios::binary) << test::pgm(*image, 32);
    say(kLink, shown);

    // The phone scans it: the emoji show, and the person says they match.
    ASSERT_TRUE(until([&] {
        const auto& view = app.model->view();
        return view && view->stage && std::holds_alternative<view::stage::Emoji>(*view->stage) && view->confirm;
    }, kHang)) << (stages.empty() ? "" : stages.back());
    on_loop(app.loop, [&] {
        std::string shown_emoji;
        for (const auto& e : std::get<view::stage::Emoji>(*app.model->view()->stage).emoji)
            shown_emoji += (shown_emoji.empty() ? "" : " ") + e;
        say(kEmoji, shown_emoji);
        EXPECT_EQ(setup->page().kind, SetupModel::Page::Kind::pairing);
        setup->confirm_emoji();
        return 0;
    });

    // The helper takes the confirmation: paired, and setup is done.
    ASSERT_TRUE(until(flow_is("done"), kHang)) << now_at();
    on_loop(app.loop, [&] {
        EXPECT_NE(std::find(stages.begin(), stages.end(), "paired"), stages.end());
        EXPECT_FALSE(app.model->problem());
        return 0;
    });
    const auto reasons = person.reasons();
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), SetupModel::kConfirmReason), reasons.end());
    const auto flat = [&] {
        std::vector<std::uint8_t> all;
        for (const auto& l : app.sent->all()) all.insert(all.end(), l.begin(), l.end());
        return all;
    };
    const auto confirmed = flat();
    EXPECT_NE(std::count(confirmed.begin(), confirmed.end(), std::uint8_t{0x13}), 0);
    // Close goes to the helper after done.
    ASSERT_TRUE(brevant_app::test::eventually([&] {
        const auto all = flat();
        return sent_when_done && std::find(all.begin() + static_cast<std::ptrdiff_t>(*sent_when_done), all.end(),
                                           std::uint8_t{0x19}) != all.end();
    }, kHang));
    // The app starts at login, and the status says paired.
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(relvo_mac::test::read_file(inside("XDG_CONFIG_HOME") + "/autostart/brevant.desktop"),
              autostart_entry(self).value_or("none"));
    EXPECT_TRUE(until([&] { return setup->status().kind == helper::HelperStatus::Kind::paired; }, kHang));
    on_loop(app.loop, [&] {
        setup.reset();
        return 0;
    });
    app.stop();
}

}  // namespace
}  // namespace brevant_app::setup
