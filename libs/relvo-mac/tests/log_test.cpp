#include "relvo_mac/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "temp_folder.hpp"

namespace relvo_mac {
namespace {

using Lines = std::vector<std::string>;

Throttle::Kind refusals_of(const std::string& who) {
    return {who, "refused: " + who, [who](std::uint64_t n) { return who + ": " + std::to_string(n); }};
}
const Throttle::Kind kNobody = refusals_of("uid 65534");
const Throttle::Kind kDaemon = refusals_of("uid 1");
constexpr std::uint64_t kMinute = Throttle::kMinuteMs;
constexpr std::size_t kMost = Throttle::kMostKinds;

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

Throttle throttle() {
    return Throttle([](std::uint64_t n) { return "others: " + std::to_string(n); });
}

// A kind's first line in a minute goes out at once; the rest are counted
// and told once that minute ends, and the next minute counts afresh, so a
// steady flood writes one line a minute.
TEST(Throttle, OneLineAMinuteForEachKindWithTheCountFoldedIn) {
    auto t = throttle();
    EXPECT_EQ(t.note(kNobody, 1000), Lines{kNobody.line});
    for (std::uint64_t i = 1; i < 312; ++i) EXPECT_EQ(t.note(kNobody, 1000 + i), Lines{});
    // Another kind has minutes of its own.
    EXPECT_EQ(t.note(kDaemon, 5000), Lines{kDaemon.line});
    EXPECT_EQ(t.next_due(), 1000 + kMinute);
    EXPECT_EQ(t.due(1000 + kMinute - 1), Lines{});
    EXPECT_EQ(t.due(1000 + kMinute), Lines{"uid 65534: 312"});

    // Still flooding: counted, never logged on its own.
    EXPECT_EQ(t.note(kNobody, 2000 + kMinute), Lines{});
    EXPECT_EQ(t.note(kNobody, 3000 + kMinute), Lines{});
    // A minute that ended is told before the line that comes with a note.
    EXPECT_EQ(t.note(kNobody, 1000 + 2 * kMinute),
              Lines{"uid 65534: 2"});
    // uid 1 had one connection, already told: its minute ends in silence.
    EXPECT_EQ(t.due(5000 + kMinute), Lines{});
    EXPECT_EQ(t.due(1000 + 3 * kMinute), Lines{"uid 65534: 1"});
    // A quiet minute closes the kind; the next one starts with its line.
    EXPECT_EQ(t.due(1000 + 4 * kMinute), Lines{});
    EXPECT_EQ(t.next_due(), std::nullopt);
    EXPECT_EQ(t.note(kNobody, 1000 + 5 * kMinute), Lines{kNobody.line});
}

Throttle::Kind uid(std::uint32_t n) { return refusals_of("uid " + std::to_string(n)); }

// However many kinds come, only kMostKinds are followed at once: the rest
// are counted together and told in one line when their minute ends. Once
// the followed kinds' minutes end, new kinds have lines of their own again.
TEST(Throttle, AtMostAFewDozenLinesAMinuteWhateverTheNumberOfKinds) {
    auto t = throttle();
    Lines lines;
    for (std::uint32_t i = 0; i < 2000; ++i) {
        const auto got = t.note(uid(10000 + i), 1000 + i);
        lines.insert(lines.end(), got.begin(), got.end());
    }
    Lines first;
    for (std::uint32_t i = 0; i < kMost; ++i) first.push_back(uid(10000 + i).line);
    EXPECT_EQ(lines, first);
    // The followed kinds had one each, already told; the rest end with
    // their minute, which began with the first of them.
    EXPECT_EQ(t.due(1000 + kMost - 1 + kMinute), Lines{});
    EXPECT_EQ(t.next_due(), 1000 + kMost + kMinute);
    EXPECT_EQ(t.due(1000 + kMost + kMinute), Lines{"others: " + std::to_string(2000 - kMost)});
    // Like any kind's, their next minute counts afresh and a quiet one
    // closes them.
    EXPECT_EQ(t.due(1000 + kMost + 2 * kMinute), Lines{});
    EXPECT_EQ(t.next_due(), std::nullopt);
    EXPECT_EQ(t.note(uid(1), 2000 + 2 * kMinute), Lines{uid(1).line});

    // A range of 65,536 uids, each coming back again and again, for ten
    // minutes: every minute of the log holds a bounded number of lines.
    auto flood = throttle();
    std::vector<std::size_t> per_minute(11, 0);
    std::uint32_t next = 0;
    for (std::uint64_t now = 0; now < 10 * kMinute; now += 7) {
        per_minute[now / kMinute] += flood.note(uid(100000 + next), now).size();
        next = (next + 1) % 65536;
    }
    per_minute[10] += flood.due(11 * kMinute).size();
    for (std::size_t m = 0; m < per_minute.size(); ++m) {
        SCOPED_TRACE(m);
        // Each followed kind's first line and its count; the others' count.
        EXPECT_LE(per_minute[m], 2 * kMost + 1);
    }
    EXPECT_GE(*std::max_element(per_minute.begin(), per_minute.end()), kMost);
}

// A refused peer is known by why it was refused and by its uid and its gid:
// an agent of the owner's that comes back every fifty seconds keeps its
// kind open for good, yet another program of the owner's, under another
// group or refused for another reason, gets a line of its own.
TEST(Throttle, TheOwnersRefusedProgramsAreToldApart) {
    const auto agent = refused_peer("not the app", std::pair{501u, 20u}, "agent");
    EXPECT_EQ(agent.counted(1), "refused 1 connection of uid 501, gid 20 in the last minute (not the app)");
    EXPECT_EQ(agent.counted(312), "refused 312 connections of uid 501, gid 20 in the last minute (not the app)");
    EXPECT_EQ(refused_peer("unidentified", std::nullopt, "x").counted(2),
              "refused 2 connections of an unidentified caller in the last minute (unidentified)");

    const struct {
        const char* what;
        Throttle::Kind kind;
    } cases[] = {
        {"another group", refused_peer("not the app", std::pair{501u, 80u}, "another group")},
        {"another reason", refused_peer("not the owner", std::pair{501u, 20u}, "another reason")},
        {"another user", refused_peer("not the app", std::pair{502u, 20u}, "another user")},
        {"unidentified", refused_peer("unidentified", std::nullopt, "unidentified")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto t = throttle();
        EXPECT_EQ(t.note(agent, 0), Lines{"agent"});
        std::uint64_t now = 0;
        for (int i = 0; i < 5; ++i) (void)t.note(agent, now += 50'000);
        EXPECT_EQ(t.note(c.kind, now + 1), Lines{c.what});
        // The agent itself is still only counted.
        EXPECT_EQ(t.note(agent, now + 2), Lines{});
    }
}

// The helper's throttle keeps the owner's programs in pools of their own:
// sixteen other ids that keep connecting hold every place of theirs, and
// an agent of the owner's that floods the agent socket from a hundred
// programs holds every place of the owner's requests, yet the owner's
// programs posing as the app are named, each group of theirs, and each
// pool's overflow is told apart.
TEST(Throttle, OtherIdsAndTheOwnersRequestsCantCrowdOutTheOwnerPosingAsTheApp) {
    Throttle t(std::vector<std::function<std::string(std::uint64_t)>>{
        [](std::uint64_t n) { return "others: " + std::to_string(n); },
        [](std::uint64_t n) { return "owner as app: " + std::to_string(n); },
        [](std::uint64_t n) { return "owner requests: " + std::to_string(n); }});
    std::uint64_t now = 0;
    for (int round = 0; round < 3; ++round)
        for (std::uint32_t id = 0; id < 2 * kMost; ++id)
            (void)t.note(refused_peer("not the app", std::pair{60000 + id, 60000 + id}, "x"), ++now);
    for (int i = 0; i < 100; ++i)
        (void)t.note(refused_request(77, 501, 20, "/tmp/agent" + std::to_string(10 + i), "`op` isn't allowed."),
                     ++now);
    for (const std::uint32_t gid : {80u, 81u}) {
        const auto posing = refused_peer("not the app", std::pair{501u, gid}, "posing " + std::to_string(gid),
                                         kOwnerAsAppPool);
        EXPECT_EQ(t.note(posing, ++now), Lines{posing.line});
    }
    Lines counts = t.due(now + kMinute);
    std::sort(counts.begin(), counts.end());
    // The last sixteen programs past the places are named, the latest
    // first, the rest counted.
    std::string past = "owner requests: " + std::to_string(100 - kMost);
    for (std::size_t i = 109; i > 109 - kMost; --i)
        past += (i == 109 ? ": " : "; ") + std::string("uid 501, gid 20, \"/tmp/agent") + std::to_string(i) + "\" (1)";
    past += "; " + std::to_string(100 - 2 * kMost) + " of others";
    std::string others = "others: " + std::to_string(3 * kMost);
    for (std::uint32_t id = 2 * kMost - 1; id >= kMost; --id)
        others += (id == 2 * kMost - 1 ? ": uid " : "; uid ") + std::to_string(60000 + id) + ", gid " +
                  std::to_string(60000 + id) + " (not the app) (3)";
    EXPECT_EQ(counts, (Lines{others, past,
                             "refused 3 connections of uid 60000, gid 60000 in the last minute (not the app)",
                             "refused 3 connections of uid 60001, gid 60001 in the last minute (not the app)",
                             "refused 3 connections of uid 60002, gid 60002 in the last minute (not the app)",
                             "refused 3 connections of uid 60003, gid 60003 in the last minute (not the app)",
                             "refused 3 connections of uid 60004, gid 60004 in the last minute (not the app)",
                             "refused 3 connections of uid 60005, gid 60005 in the last minute (not the app)",
                             "refused 3 connections of uid 60006, gid 60006 in the last minute (not the app)",
                             "refused 3 connections of uid 60007, gid 60007 in the last minute (not the app)",
                             "refused 3 connections of uid 60008, gid 60008 in the last minute (not the app)",
                             "refused 3 connections of uid 60009, gid 60009 in the last minute (not the app)",
                             "refused 3 connections of uid 60010, gid 60010 in the last minute (not the app)",
                             "refused 3 connections of uid 60011, gid 60011 in the last minute (not the app)",
                             "refused 3 connections of uid 60012, gid 60012 in the last minute (not the app)",
                             "refused 3 connections of uid 60013, gid 60013 in the last minute (not the app)",
                             "refused 3 connections of uid 60014, gid 60014 in the last minute (not the app)",
                             "refused 3 connections of uid 60015, gid 60015 in the last minute (not the app)"}));
}

// A refused request is named by its caller, with what it asked quoted and
// no more of it than an excerpt, and its repeats are counted under the same
// names.
TEST(Throttle, ARefusedRequestNamesItsCallerAndQuotesOnlyAnExcerpt) {
    const auto fixed = refused_request(4242, 501, 20, "/usr/local/bin/op", "Nobody approved it in time.");
    EXPECT_EQ(fixed.line,
              "refused: uid 501, gid 20, pid 4242, \"/usr/local/bin/op\": \"Nobody approved it in time.\"");
    EXPECT_EQ(fixed.counted(3),
              "refused 3 requests of uid 501, gid 20, \"/usr/local/bin/op\" in the last minute: \"Nobody approved it "
              "in time.\"");
    EXPECT_EQ(fixed.pool, kOwnerRequestsPool);
    EXPECT_EQ(fixed.name, "uid 501, gid 20, \"/usr/local/bin/op\"");
    // Another pid of the same program is the same kind; another refusal of
    // it another kind of the same name.
    EXPECT_EQ(refused_request(4243, 501, 20, "/usr/local/bin/op", "Nobody approved it in time.").key, fixed.key);
    const auto asked = refused_request(4243, 501, 20, "/usr/local/bin/op", "`op x` isn't allowed.");
    EXPECT_NE(asked.key, fixed.key);
    EXPECT_EQ(asked.name, fixed.name);
    EXPECT_NE(refused_request(4243, 501, 80, "/usr/local/bin/op", "Nobody approved it in time.").name, fixed.name);
    EXPECT_EQ(refused_request(1, 501, 20, std::nullopt, "bad request: short").line,
              "refused: uid 501, gid 20, pid 1, an unknown program: \"bad request: short\"");
    // Words that would read otherwise than they are: a row of its own, a
    // path turned around, a word with an invisible break.
    EXPECT_EQ(refused_request(2, 501, 20, "/tmp/\xe2\x80\xaehs.xif",
                              "`op \xe2\x81\xa6x\xe2\x81\xa9 an\xe2\x80\x8bswered` isn't allowed.")
                  .line,
              "refused: uid 501, gid 20, pid 2, \"/tmp/\\u{202e}hs.xif\": \"`op \\u{2066}x\\u{2069} "
              "an\\u{200b}swered` isn't allowed.\"");

    // A program named to pass for something else, asking 64 KiB with lines
    // of its own in it.
    const std::string planted = "\nrelvo-helper: answered a request\n";
    std::string word = "x" + planted;
    while (word.size() < 65536) word += 'A';
    const auto forged = refused_request(9, 501, 20, "/tmp/a\n\"b", "`op " + word + "` isn't allowed.");
    for (const auto& line : {forged.line, forged.counted(2)}) {
        EXPECT_EQ(line.find('\n'), std::string::npos);
        EXPECT_LT(line.size(), 2 * kMostExcerpt);
        EXPECT_TRUE(line.starts_with(line == forged.line ? "refused: uid 501, gid 20, pid 9, \"/tmp/a\\n\\\"b\": "
                                                          : "refused 2 requests of uid 501, gid 20, \"/tmp/a\\n\\\"b\" "))
            << line;
        EXPECT_TRUE(line.ends_with("` isn't allowed.\" (65,556 bytes)")) << line;
        EXPECT_NE(line.find("\"`op x\\nrelvo-helper: answered a request\\nAAA"), std::string::npos) << line;
    }
}

// The owner's programs share the places, whatever paths they run under:
// forty made-up paths, each refused three times over, take every place and
// flood the count line with names; another program refused after them is
// counted and named, before every name that came earlier. A name noted
// again moves to the front with its count; the names pushed out are
// counted among the others.
TEST(Throttle, NoFloodOfTheOwnersProgramsHidesARefusalAfterIt) {
    Throttle t([](std::uint64_t n) { return "more: " + std::to_string(n); });
    const auto flood = [](int path, int i) {
        return refused_request(100 + path, 501, 20, "/tmp/flood" + std::to_string(path),
                               "`op " + std::to_string(i) + "` isn't allowed.");
    };
    Lines lines;
    std::uint64_t now = 0;
    for (int round = 0; round < 3; ++round)
        for (int path = 0; path < 40; ++path) {
            const auto got = t.note(flood(path, round), ++now);
            lines.insert(lines.end(), got.begin(), got.end());
        }
    (void)t.note(flood(30, 3), ++now);
    const auto other = refused_request(7, 501, 20, "/usr/bin/agent", "Declined at your Mac.");
    EXPECT_EQ(t.note(other, ++now), Lines{});
    ASSERT_EQ(lines.size(), kMost);
    EXPECT_EQ(lines.front(), flood(0, 0).line);
    EXPECT_EQ(lines.back(), flood(kMost - 1, 0).line);

    // Every refusal past the places: the flood's, flood30's again and the
    // other's; of them the sixteen programs named hold 17.
    const std::size_t past = 3 * 40 + 1 + 1 - kMost;
    std::string count = "more: " + std::to_string(past) +
                        ": uid 501, gid 20, \"/usr/bin/agent\" (1); uid 501, gid 20, \"/tmp/flood30\" (2)";
    for (int path = 39; path > 24; --path)
        if (path != 30) count += "; uid 501, gid 20, \"/tmp/flood" + std::to_string(path) + "\" (1)";
    count += "; " + std::to_string(past - 17) + " of others";
    EXPECT_EQ(t.due(now + kMinute), Lines{count});
}

// The count line is one the log writes whole, whatever the names in it:
// paths made of runs of blanks (each escaped, six bytes for one) around an
// honest program's are shortened, never cut, and every name is in it.
TEST(Throttle, TheCountLineNamesEveryoneWithoutBeingCut) {
    Throttle t([](std::uint64_t n) { return "more: " + std::to_string(n); });
    std::uint64_t now = 0;
    for (std::size_t i = 0; i < kMost; ++i)
        (void)t.note(refused_request(100, 501, 20, "/tmp/place" + std::to_string(i), "no"), ++now);
    const auto padded = [](char tag) { return "/tmp/" + std::string(1, tag) + std::string(4000, ' ') + "x"; };
    for (const auto& path : {padded('c'), padded('b'), std::string("/usr/bin/git"), padded('a')})
        EXPECT_EQ(t.note(refused_request(7, 501, 20, path, "`op` isn't allowed."), ++now), Lines{});
    const auto counts = t.due(now + kMinute);
    ASSERT_EQ(counts.size(), 1u);
    const std::string& line = counts[0];
    EXPECT_LE(line.size(), kMostLogText);
    EXPECT_TRUE(line.starts_with("more: 4: uid 501, gid 20, \"/tmp/a")) << line;
    EXPECT_NE(line.find("; uid 501, gid 20, \"/usr/bin/git\" (1); uid 501, gid 20, \"/tmp/b"), std::string::npos)
        << line;
    EXPECT_NE(line.find("; uid 501, gid 20, \"/tmp/c"), std::string::npos) << line;
    // Shortened between escapes, and each name keeps its end.
    EXPECT_EQ(occurrences(line, "\\u{20}\\u{20}\xe2\x80\xa6\\u{20}"), 3u) << line;
    EXPECT_EQ(occurrences(line, "x\" (4,007 bytes) (1)"), 3u) << line;
    // The log writes it as it stands.
    ::testing::internal::CaptureStderr();
    log(line);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "relvo-helper: " + line + "\n");
}

// Other users are named in the count line too: sixteen uids (one user's
// subordinate ids) hold the places, and a seventeenth user's refusal
// after them is named by its uid and gid.
TEST(Throttle, AnotherUsersRefusalPastTheFloodIsNamed) {
    Throttle t([](std::uint64_t n) { return "more: " + std::to_string(n); });
    std::uint64_t now = 0;
    for (int round = 0; round < 3; ++round)
        for (std::uint32_t id = 0; id < kMost; ++id)
            (void)t.note(refused_peer("not the owner", std::pair{100000 + id, 100000 + id}, "x"), ++now);
    EXPECT_EQ(t.note(refused_peer("not the owner", std::pair{1001u, 1002u}, "x"), ++now), Lines{});
    const auto counts = t.due(now + kMinute);
    EXPECT_NE(std::find(counts.begin(), counts.end(), "more: 1: uid 1001, gid 1002 (not the owner) (1)"),
              counts.end());
}

TEST(Excerpt, OneShortLineWhateverTheText) {
    const std::string long_path = "/" + std::string(300, 'p') + "/op";
    struct Case {
        std::string text;
        std::string excerpt;
        std::string quoted;
    } cases[] = {
        {"Declined.", "Declined.", "\"Declined.\""},
        {"a\nb\r", "\"a\\nb\\r\"", "\"a\\nb\\r\""},
        {"tab\there \x1b[2J", "\"tab\\there \\u{1b}[2J\"", "\"tab\\there \\u{1b}[2J\""},
        {"line\xe2\x80\xa8" "sep\xc2\x85", "\"line\\u{2028}sep\\u{85}\"", "\"line\\u{2028}sep\\u{85}\""},
        // Bidirectional controls and isolates, zero-width characters, a byte
        // that begins no character.
        {"/tmp/\xe2\x80\xaehs.xif", "\"/tmp/\\u{202e}hs.xif\"", "\"/tmp/\\u{202e}hs.xif\""},
        {"\xe2\x81\xa6x\xe2\x81\xa9y\xe2\x80\x8b", "\"\\u{2066}x\\u{2069}y\\u{200b}\"",
         "\"\\u{2066}x\\u{2069}y\\u{200b}\""},
        {"\x9b" "2J", "\"\\x9b2J\"", "\"\\x9b2J\""},
        // Padding, which would line a caller's words up as a row of the
        // log's own where a terminal wraps the line: every blank of a run,
        // spaces of other widths included; one blank alone stays.
        {"a  b\n", "\"a\\u{20}\\u{20}b\\n\"", "\"a\\u{20}\\u{20}b\\n\""},
        {"Visual Studio", "Visual Studio", "\"Visual Studio\""},
        {"x\xc2\xa0 \xe3\x80\x80y", "x\xc2\xa0 \xe3\x80\x80y", "\"x\\u{a0}\\u{20}\\u{3000}y\""},
        {std::string(16, 'a'), std::string(16, 'a'), "\"" + std::string(16, 'a') + "\""},
        // Cut: the first third and the last two thirds, and the length.
        {std::string(17, 'a') + "b", "\"aaaaa\"\xe2\x80\xa6\"aaaaaaaaaab\" (18 bytes)",
         "\"aaaaa\"\xe2\x80\xa6\"aaaaaaaaaab\" (18 bytes)"},
        // Never inside a character: "é" is two bytes.
        {"aaaa\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "\"aaaa\"\xe2\x80\xa6\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\" (18 bytes)",
         "\"aaaa\"\xe2\x80\xa6\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\" (18 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(excerpt(c.text, 16), c.excerpt);
        EXPECT_EQ(quoted_excerpt(c.text, 16), c.quoted);
    }
    // The worst case: control characters all through 1 MiB.
    const std::string worst(1 << 20, '\x01');
    EXPECT_LE(excerpt(worst, kMostExcerpt).size(), 6 * kMostExcerpt + 40);
    EXPECT_EQ(excerpt(worst, kMostExcerpt).find('\x01'), std::string::npos);
}

// The helper's standard error as the service manager opens the log file:
// appending to it, in a folder the helper may write.
class CappedLog : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = ::dup(STDERR_FILENO);
        ASSERT_GE(saved_, 0);
        file_ = folder_.path() / "helper.log";
        std::ofstream(file_) << old_;
        const int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::dup2(fd, STDERR_FILENO), STDERR_FILENO);
        ::close(fd);
    }
    void TearDown() override {
        // Caps nothing from here on: no file of that name is standard error.
        cap_log(folder_.path() / "gone");
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    const std::string old_ = "relvo-helper: from before\n";
    test::TempFolder folder_;
    std::filesystem::path file_;
    int saved_ = -1;
};

// Whatever is logged, the file stays under its cap and the one before it
// is kept, each holding whole lines only: the newest in the file, those
// just before them in "{file}.1".
TEST_F(CappedLog, TheFileStaysUnderItsCapAndTheOneBeforeItIsKept) {
    constexpr std::uint64_t kCap = 4096;
    cap_log(file_, kCap);
    for (int i = 0; i < 1000; ++i) log("line " + std::to_string(i) + (i % 7 == 0 ? std::string(300, '.') : ""));
    const auto now = read(file_);
    const auto before = read(folder_.path() / "helper.log.1");
    EXPECT_LE(now.size(), kCap);
    EXPECT_LE(before.size(), kCap);
    EXPECT_GT(before.size(), kCap - 400);
    EXPECT_TRUE(now.ends_with("relvo-helper: line 999\n")) << now;
    // The two files are one run of lines, cut between two of them.
    const auto both = before + now;
    ASSERT_TRUE(both.starts_with("relvo-helper: line ")) << both;
    int expected = -1;
    for (std::size_t at = 0; at < both.size();) {
        const auto end = both.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const auto line = both.substr(at, end - at);
        const auto number = std::stoi(line.substr(std::string("relvo-helper: line ").size()));
        if (expected >= 0) {
            EXPECT_EQ(number, expected) << line;
        }
        expected = number + 1;
        at = end + 1;
    }
    EXPECT_EQ(expected, 1000);
}

// Standard error that isn't the capped file is written as it is, and so is
// the file until it reaches the cap.
TEST_F(CappedLog, OnlyTheNamedFileIsCappedAndOnlyPastTheCap) {
    cap_log(folder_.path() / "other.log", 64);
    for (int i = 0; i < 10; ++i) log("not capped");
    EXPECT_EQ(read(file_).size(), old_.size() + 10 * std::string("relvo-helper: not capped\n").size());
    cap_log(file_, 1 << 20);
    log("a line\nof its own");
    EXPECT_EQ(read(file_).substr(old_.size() + 250), "relvo-helper: \"a line\\nof its own\"\n");
    EXPECT_FALSE(std::filesystem::exists(folder_.path() / "helper.log.1"));
}

// Whatever happens to the file's name while the helper writes, the file it
// writes stays under its cap, and a link put at the name is never
// followed: a file moved away (an administrator's `mv`, a rotation tool)
// or deleted makes way for a new one of that name; a link or another
// user's file or another file of the helper's (linked there, so that it
// has two names) leaves the name alone, and the open file is emptied each
// time it would pass the cap.
TEST_F(CappedLog, TheCapHoldsWhateverHappensToTheFilesName) {
    constexpr std::uint64_t kCap = 4096;
    const auto victim = folder_.path() / "victim";
    const auto moved = folder_.path() / "moved.log";
    const std::string untouched = "not the log's\n";
    struct Case {
        const char* what;
        std::function<void()> act;
        bool taken_up;  // a new file is written under the name
    } cases[] = {
        {"moved", [&] { std::filesystem::rename(file_, moved); }, true},
        {"deleted", [&] { std::filesystem::remove(file_); }, true},
        {"replaced by a link",
         [&] {
             std::filesystem::create_symlink(victim, folder_.path() / "link");
             std::filesystem::rename(folder_.path() / "link", file_);
         },
         false},
        {"replaced by a link to another file of the helper's",
         [&] {
             ASSERT_EQ(::link(victim.c_str(), (folder_.path() / "linked").c_str()), 0);
             std::filesystem::rename(folder_.path() / "linked", file_);
         },
         false},
        {"replaced by another user's file",
         [&] {
             std::ofstream(folder_.path() / "theirs") << untouched;
             ASSERT_EQ(::chown((folder_.path() / "theirs").c_str(), 65534, 65534), 0);
             std::filesystem::rename(folder_.path() / "theirs", file_);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& p : {file_, moved, victim, std::filesystem::path(file_.string() + ".1")})
            std::filesystem::remove(p);
        std::ofstream(victim) << untouched;
        {
            const int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::dup2(fd, STDERR_FILENO), STDERR_FILENO);
            ::close(fd);
        }
        cap_log(file_, kCap);
        log("before");
        c.act();
        for (int i = 0; i < 1000; ++i) log("line " + std::to_string(i) + std::string(100, '.'));
        struct stat open_file{};
        ASSERT_EQ(::fstat(STDERR_FILENO, &open_file), 0);
        EXPECT_LE(static_cast<std::uint64_t>(open_file.st_size), kCap);
        EXPECT_EQ(read(victim), untouched);
        if (c.taken_up) {
            const auto now = read(file_);
            EXPECT_LE(now.size(), kCap);
            EXPECT_LE(read(file_.string() + ".1").size(), kCap);
            EXPECT_TRUE(now.ends_with("relvo-helper: line 999" + std::string(100, '.') + "\n")) << now;
            if (std::filesystem::exists(moved)) EXPECT_EQ(read(moved), "relvo-helper: before\n");
        } else {
            EXPECT_FALSE(std::filesystem::exists(file_.string() + ".1"));
            EXPECT_EQ(std::filesystem::is_symlink(file_) ? read(victim) : read(file_), untouched);
        }
    }
}

// A line that can't be written (a full disk) is counted, and the count is
// the first line once writing works again.
TEST_F(CappedLog, LinesThatCouldntBeWrittenAreCountedWhenWritingWorksAgain) {
    cap_log(file_, 1 << 20);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const int kept = ::dup(STDERR_FILENO);
    ASSERT_EQ(::dup2(full, STDERR_FILENO), STDERR_FILENO);
    ::close(full);
    for (int i = 0; i < 3; ++i) log("lost " + std::to_string(i));
    ASSERT_EQ(::dup2(kept, STDERR_FILENO), STDERR_FILENO);
    ::close(kept);
    log("back");
    log("again");
    EXPECT_EQ(read(file_), old_ +
                               "relvo-helper: 3 lines were lost: the log couldn't be written\n"
                               "relvo-helper: back\n"
                               "relvo-helper: again\n");
}

}  // namespace
}  // namespace relvo_mac
