// The 1Password accounts offered at the account step, read from `op`'s
// configuration over folders laid out as a person's would be.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "brevant_app/setup/op_accounts.hpp"
#include "processes.hpp"
#include "root_scratch.hpp"
#include "setup_as_person.hpp"

namespace brevant_app::setup {
namespace {

std::string account(std::string_view shorthand, std::string_view url, std::string_view email, std::string_view key) {
    return R"({"shorthand":")" + std::string(shorthand) + R"(","url":")" + std::string(url) + R"(","email":")" +
           std::string(email) + R"(","accountKey":")" + std::string(key) + R"(","userUUID":"U"})";
}

std::string config(std::vector<std::string> accounts, std::optional<std::string> latest = std::nullopt) {
    std::string text = R"({"latest_signin":)" + (latest ? "\"" + *latest + "\"" : std::string("null")) +
                       R"(,"device":"d","accounts":[)";
    for (std::size_t i = 0; i < accounts.size(); ++i) text += (i ? "," : "") + accounts[i];
    return text + "]}";
}

std::vector<std::string> ids(const std::vector<OPAccount>& accounts) {
    std::vector<std::string> out;
    for (const auto& a : accounts) out.push_back(a.id());
    return out;
}

std::vector<OPAccount> parse(std::string_view text) { return OPAccounts::parse(crypto::view(text)); }

const std::string kA = account("a", "a.1password.com", "a@example.com", "A3-AAAAAA-AAAAAA-AAAAA-AAAAA-AAAAA-AAAAA");
const std::string kB = account("b", "https://b.1password.eu", "b@example.com", "A3-BBBBBB-BBBBBB-BBBBB-BBBBB-BBBBB-BBBBB");
const std::string kC = account("c", "c.1password.ca", "c@example.com", "A3-CCCCCC-CCCCCC-CCCCC-CCCCC-CCCCC-CCCCC");

TEST(OPAccounts, ConfigFilesInOrder) {
    const std::map<std::string, std::string> all{{"OP_CONFIG_DIR", "/op"}, {"XDG_CONFIG_HOME", "/xdg"}};
    EXPECT_EQ(OPAccounts::config_files(all, "/home/p"),
              (std::vector<std::filesystem::path>{"/op/config", "/home/p/.op/config", "/xdg/.op/config",
                                                  "/home/p/.config/op/config", "/xdg/op/config"}));
    const std::map<std::string, std::string> empty{{"OP_CONFIG_DIR", ""}, {"XDG_CONFIG_HOME", ""}};
    EXPECT_EQ(OPAccounts::config_files(empty, "/home/p"),
              (std::vector<std::filesystem::path>{"/home/p/.op/config", "/home/p/.config/op/config"}));
    EXPECT_TRUE(OPAccounts::config_files(empty, "").empty());
    EXPECT_TRUE(OPAccounts::config_files({}, std::nullopt).empty());
}

struct Folders {
    relvo_mac::test::Folder scratch;
    std::string home = scratch / "home";
    std::string op_dir = scratch / "op-dir";
    std::vector<std::filesystem::path> candidates;
    Folders() {
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(op_dir);
        candidates = OPAccounts::config_files({{"OP_CONFIG_DIR", op_dir}}, home);
    }
    void write(const std::string& folder, std::string_view text) {
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/config") << text;
    }
};

TEST(OPAccounts, TheFirstReadableFileIsTheAnswer) {
    {
        // The variable's folder has no file: the next one that has is read.
        Folders f;
        f.write(f.home + "/.config/op", config({kA}));
        EXPECT_EQ(ids(OPAccounts::load(f.candidates)), (std::vector<std::string>{"a.1password.com a@example.com"}));
    }
    for (const std::string& first : std::vector<std::string>{"", "{not json", R"({"accounts":7})"}) {
        // A readable file that lists nothing hides a good one further on.
        Folders f;
        f.write(f.op_dir, first);
        f.write(f.home + "/.config/op", config({kA}));
        EXPECT_TRUE(OPAccounts::load(f.candidates).empty()) << first;
    }
    {
        // A folder in the file's place isn't readable.
        Folders f;
        std::filesystem::create_directories(f.op_dir + "/config");
        f.write(f.home + "/.op", config({kB}));
        EXPECT_EQ(ids(OPAccounts::load(f.candidates)), (std::vector<std::string>{"b.1password.eu b@example.com"}));
    }
    {
        // More than a configuration file holds.
        Folders f;
        f.write(f.op_dir, config({kA}) + std::string(OPAccounts::kMaxConfigBytes, ' '));
        f.write(f.home + "/.op", config({kB}));
        EXPECT_TRUE(OPAccounts::load(f.candidates).empty());
    }
    Folders none;
    EXPECT_TRUE(OPAccounts::load(none.candidates).empty());
}

// Whoever starts the installed app chooses where it looks: a file only the
// app's group may read is passed over as unreadable.
TEST(OPAccounts, ReadsOnlyWhatThePersonCould) {
    SKIP_UNLESS_ROOT();
    Folders f;
    ::chmod(f.scratch.path().c_str(), 0755);
    f.write(f.op_dir, config({kA}));
    ASSERT_EQ(::chown(f.op_dir.c_str(), 0, test::kAppGid), 0);
    ASSERT_EQ(::chmod(f.op_dir.c_str(), 0750), 0);
    f.write(f.home + "/.op", config({kB}));
    ::chmod(f.home.c_str(), 0755);
    EXPECT_TRUE(test::as_person_with_app_group([&] {
        const auto accounts = OPAccounts::load(f.candidates);
        return accounts.size() == 1 && accounts[0].address == "b.1password.eu";
    }));
}

TEST(OPAccounts, OrderAndWhatIsKept) {
    EXPECT_EQ(ids(parse(config({kB, kA, kC}, "a"))),
              (std::vector<std::string>{"a.1password.com a@example.com", "b.1password.eu b@example.com",
                                        "c.1password.ca c@example.com"}));
    EXPECT_EQ(ids(parse(config({kB, kA, kC}))),
              (std::vector<std::string>{"b.1password.eu b@example.com", "a.1password.com a@example.com",
                                        "c.1password.ca c@example.com"}));
    const auto kept = parse(config({kA}));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].address, "a.1password.com");
    EXPECT_EQ(kept[0].email, "a@example.com");
    EXPECT_TRUE(kept[0].secret_key.equals(crypto::view("A3-AAAAAA-AAAAAA-AAAAA-AAAAA-AAAAA-AAAAA")));

    // Each of these accounts lacks something it needs; the good one stays.
    for (const std::string& dropped :
         std::vector<std::string>{R"({"url":"x.1password.com","accountKey":"K"})", R"({"url":"x.1password.com","email":"","accountKey":"K"})",
          R"({"url":"x.1password.com","email":"e"})", R"({"url":"x.1password.com","email":"e","accountKey":""})",
          R"({"email":"e","accountKey":"K"})", R"({"url":"https://my 1password.com","email":"e","accountKey":"K"})",
          R"({"url":null,"email":"e","accountKey":"K"})"}) {
        EXPECT_EQ(ids(parse(config({dropped, kC}))), (std::vector<std::string>{"c.1password.ca c@example.com"}))
            << dropped;
    }
    // A key of another type, or a file of another shape, lists nothing.
    for (const std::string& broken : std::vector<std::string>{config({R"({"url":"x.1password.com","email":5,"accountKey":"K"})", kC}), R"({"latest_signin":1,"accounts":[]})",
          R"({"accounts":[7]})", R"({"accounts":{}})", "[" + kC + "]", R"({"accounts":[)" + kC + "]", ""}) {
        EXPECT_TRUE(parse(broken).empty()) << broken;
    }
    EXPECT_TRUE(parse("{}").empty());
}

TEST(OPAccounts, Address) {
    const struct {
        std::string url;
        std::optional<std::string> address;
    } cases[] = {
        {"my.1password.com", "my.1password.com"},
        {"  https://my.1password.com/signin  ", "my.1password.com"},
        {"https://person@team.1password.eu:443/x?y#z", "team.1password.eu"},
        // A host holds no ":": an IPv6 literal is no sign-in address.
        {"https://[::1]:8443", std::nullopt},
        {"my 1password.com", std::nullopt},
        {"https://my%201password.com", std::nullopt},
        {"https://my%2", std::nullopt},
        {"", std::nullopt},
        {"https://", std::nullopt},
        {"https:///path", std::nullopt},
        {"my.1password.com:port", std::nullopt},
        {"://my.1password.com", std::nullopt},
        {"1x://my.1password.com", std::nullopt},
        // Decoded, the host must be one the helper signs in with, and the
        // address the person is shown.
        {"https://%C3%A9quipe.1password.eu", "xn--quipe-9ra.1password.eu"},
        {"https://my%00.1password.com", std::nullopt},
        {"https://my%1F.1password.com", std::nullopt},
        {"https://my%09.1password.com", std::nullopt},
        {"https://my%7F.1password.com", std::nullopt},
        {"https://my%C2%85.1password.com", std::nullopt},
        {"https://my%C2%9F.1password.com", std::nullopt},
        {"https://my%FF.1password.com", std::nullopt},
        {"https://my%C3.1password.com", std::nullopt},
        {"https://my%ED%A0%80.1password.com", std::nullopt},
        {"https://evil.example%2Fmy.1password.com", std::nullopt},
        {"https://evil.example%5Cmy.1password.com", std::nullopt},
        {"https://evil.example%40my.1password.com", std::nullopt},
        {"https://" + std::string(257, 'a'), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(OPAccounts::address(c.url), c.address) << c.url;
}

// The host shown for an account and signed in with is the one IDNA gives
// (UTS #46, in its ASCII form), and only a host of letters, digits and
// hyphens once mapped: nothing that reads as another address, or draws
// nothing, gets through.
TEST(OPAccounts, AddressHosts) {
    const std::string label63(63, 'a');
    const struct {
        std::string url;
        std::optional<std::string> address;
    } cases[] = {
        // Accepted, in their ASCII form.
        {"my.1password.com", "my.1password.com"},
        {"https://My.1Password.COM", "my.1password.com"},
        {"team-a.1password.eu", "team-a.1password.eu"},
        {"127.0.0.1", "127.0.0.1"},
        {"m\xC3\xBCnchen.example", "xn--mnchen-3ya.example"},
        // The swapped account: a Cyrillic o shows as the other host it is.
        {"my.1passw\xD0\xBErd.com", "my.xn--1passwrd-sbh.com"},
        {"https://my.1passw%D0%BErd.com", "my.xn--1passwrd-sbh.com"},
        // Fullwidth letters and the ideographic full stop are those letters
        // and a dot to IDNA: shown as the host they name.
        {"\xEF\xBD\x8D\xEF\xBD\x99.1password.com", "my.1password.com"},
        {"my\xE3\x80\x82" "1password.com", "my.1password.com"},
        {label63 + ".com", label63 + ".com"},
        {label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b'),
         label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b')},
        // Refused: what a host can't hold, as it stands or percent-encoded.
        {"https://my.1password.com%3Fx", std::nullopt},
        {"https://my.1password.com%3fx.evil", std::nullopt},
        {"https://my.1password.com%23x", std::nullopt},
        {"https://my.1password.com%3A443", std::nullopt},
        {"https://my.1password.com%25", std::nullopt},
        {"https://my_1password.com", std::nullopt},
        {"https://my.1password.com%2Fx", std::nullopt},
        {"https://evil%40my.1password.com", std::nullopt},
        // Spaces, separators, invisible and bidirectional characters.
        {"my\xC2\xA0" "1password.com", std::nullopt},
        {"my.1password.com\xE2\x80\xA8" "evil", std::nullopt},
        {"my.1pass\xE2\x80\x8Bword.com", std::nullopt},
        {"my.1pass\xC2\xADword.com", std::nullopt},
        {"my.1pass%E2%80%8Bword.com", std::nullopt},
        {"moc.drowssap1\xE2\x80\xAE.my", std::nullopt},
        {"my\xE3\x80\x80" "1password.com", std::nullopt},
        // Fullwidth solidus, commercial at, question mark, number sign and
        // colon: each maps to the ASCII character it looks like.
        {"evil.example\xEF\xBC\x8Fmy.1password.com", std::nullopt},
        {"evil.example\xEF\xBC\xA0my.1password.com", std::nullopt},
        {"my.1password.com\xEF\xBC\x9Fx", std::nullopt},
        {"my.1password.com\xEF\xBC\x83x", std::nullopt},
        {"my.1password.com\xEF\xBC\x9A" "443", std::nullopt},
        // Labels: empty, hyphens at an end, too long; a host too long; a
        // character IDNA disallows; Punycode that doesn't decode.
        {"my..1password.com", std::nullopt},
        {"my.1password.com.", std::nullopt},
        {".my.1password.com", std::nullopt},
        {"-my.1password.com", std::nullopt},
        {"my-.1password.com", std::nullopt},
        {std::string(64, 'a') + ".com", std::nullopt},
        {label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b'), std::nullopt},
        {"a\xE2\x88\x95" "b.com", std::nullopt},
        {"xn--zz.com", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(OPAccounts::address(c.url), c.address) << c.url;
}

TEST(OPAccounts, Identity) {
    const auto one = parse(config({kA, account("x", "https://a.1password.com/", "a@example.com", "A3-OTHER")}));
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one[0].id(), one[1].id());
    EXPECT_FALSE(one[0] == one[1]);
    EXPECT_TRUE(one[0] == one[0].clone());
}

// Where each dropped Secret Key's buffer went back, and whether it was
// zero by then.
struct Released {
    const void* data;
    std::size_t size;
    bool zero;
};
thread_local std::vector<Released>* released = nullptr;

void observe(const void* data, std::size_t size) {
    if (released == nullptr) return;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    bool zero = true;
    for (std::size_t i = 0; i < size; ++i) zero = zero && bytes[i] == 0;
    released->push_back({data, size, zero});
}

TEST(OPAccounts, DroppedSecretKeysAreZeroed) {
    auto accounts = parse(config({kA, kB, kC}));
    ASSERT_EQ(accounts.size(), 3u);
    std::vector<const void*> keys;
    for (const auto& a : accounts) keys.push_back(a.secret_key.view().data());

    std::vector<Released> seen;
    released = &seen;
    crypto::detail::free_observer = &observe;
    accounts.clear();
    crypto::detail::free_observer = nullptr;
    released = nullptr;

    for (const void* key : keys) {
        const auto it = std::find_if(seen.begin(), seen.end(), [&](const Released& r) { return r.data == key; });
        ASSERT_NE(it, seen.end()) << "a Secret Key's buffer went back without being wiped";
        EXPECT_TRUE(it->zero);
    }
}

}  // namespace
}  // namespace brevant_app::setup
