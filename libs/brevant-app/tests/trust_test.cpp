// The requirement file, the peer check and the connection, against
// listeners of ours and the real helper; the cases that need the app as it
// is installed run inside InstalledApp.
#include "brevant_app/helper/trust.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "brevant_app/helper/frames.hpp"
#include "brevant_app/view/group_view.hpp"
#include "brevant_app/process/process.hpp"
#include "installed_app.hpp"
#include "real_helper.hpp"
#include "relvo_mac/frames/frames.hpp"
#include "relvo_mac/panel/panel.hpp"

namespace brevant_app::helper {
namespace {

using relvo_mac::test::RootScratch;
using test::RealHelper;

constexpr std::string_view kFreshView =
    R"({"approvalKey":false,"arming":{"disarming":false,"key":null,"open":true,"sealedTo":null,"whole":true},)"
    R"("asks":[],"confirm":null,"local":null,"notice":null,"progress":null,"screen":null,"stage":null})";

const std::string kDigest(64, 'a');

// A bound, not yet listening, Unix socket at `path`.
relvo_mac::io::OwnedFd bound(const std::string& path) {
    relvo_mac::io::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
    return fd;
}

TEST(HelperRequirement, OnlyARootOnlyFileOfHelperLines) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: files owned by root under /var/lib";
    RootScratch scratch;
    const auto good = scratch.file("good.req", "helper " + kDigest + "\nhelper " + std::string(64, 'b') + "\n", 0644);
    const auto made = requirement_from(good, {0}, "/usr/local/libexec/relvo/relvo-helper");
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, (HelperRequirement{good, {0}, "/usr/local/libexec/relvo/relvo-helper"}));

    struct Case {
        const char* name;
        std::string text;
        mode_t mode;
    } cases[] = {
        {"group-writable", "helper " + kDigest + "\n", 0664},
        {"another signer", "helper " + kDigest + "\nop " + kDigest + "\n", 0644},
        {"upper-case digest", "helper " + std::string(64, 'A') + "\n", 0644},
        {"short digest", "helper " + std::string(63, 'a') + "\n", 0644},
        {"two blanks", "helper  " + kDigest + "\n", 0644},
        {"no line", "", 0644},
    };
    for (const auto& c : cases) EXPECT_FALSE(requirement_from(scratch.file(c.name, c.text, c.mode), {0}, "/x")) << c.name;
    EXPECT_FALSE(requirement_from(scratch / "missing.req", {0}, "/x"));
}

TEST(HelperConnection, WithoutARequirementNoSocketIsOpened) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a folder under /var/lib";
    RootScratch scratch;
    const auto path = scratch / "panel.sock";
    auto listener = bound(path);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    ASSERT_EQ(::fcntl(listener.get(), F_SETFL, O_NONBLOCK), 0);
    const auto none = requirement_from(scratch.file("bad.req", "helper xyz\n", 0644), {0}, "/x");
    const auto got = helper_connection(path, none);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ConnectionFailure(NotOurHelper{}));
    EXPECT_LT(::accept(listener.get(), nullptr, nullptr), 0) << "a connection was made";
    EXPECT_EQ(errno, EAGAIN);
}

TEST(HelperConnection, ThePanelIsTheHelpersPanelSocket) { EXPECT_EQ(panel_service(), "/var/run/relvo-panel.sock"); }

TEST(HelperConnection, AMissingSocketIsUnreachable) {
    const HelperRequirement requirement{"/nonexistent/helper.req", {0}, "/nonexistent/relvo-helper"};
    const auto got = helper_connection("/nonexistent-folder/relvo-panel.sock", requirement);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ConnectionFailure(Unreachable{ENOENT}));
}

// A listener that listens as uid 65534, in a folder only root could have
// put it in, in front of the real helper's own executable: refused for the
// uid alone, and it hears nothing.
TEST(HelperConnection, AListenerOfAnotherUserIsRefusedUnheard) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a listener run as another user";
    RootScratch scratch;
    const RealHelper helper(scratch, 0, "");
    const auto path = scratch / "panel.sock";
    auto socket = bound(path);
    // The socket's credentials are those of the process that calls listen().
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const std::string script =
        "import socket,sys\n"
        "s=socket.socket(fileno=0)\n"
        "s.listen(1)\n"
        "print('listening',flush=True)\n"
        "c,_=s.accept()\n"
        "n=0\n"
        "while True:\n"
        "  b=c.recv(4096)\n"
        "  if not b: break\n"
        "  n+=len(b)\n"
        "print('heard',n,flush=True)\n";
    const pid_t pid = relvo_mac::test::spawn(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/python3", "-c", script},
        socket.get(), out[1], 2);
    ::close(out[1]);
    socket.reset();
    std::string heard;
    char buf[256];
    ssize_t n;
    while (heard.find("listening\n") == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0)
        heard.append(buf, static_cast<std::size_t>(n));

    const auto requirement = requirement_from(helper.requirement({helper.digest}), {0}, helper.helper);
    ASSERT_TRUE(requirement);
    const auto got = helper_connection(path, requirement);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ConnectionFailure(NotOurHelper{}));
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) heard.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    EXPECT_EQ(heard, "listening\nheard 0\n");
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

// The real helper, from here (root): refused when the requirement lists
// another build, and when its installed copy sits where others could swap
// it; accepted as it is installed.
TEST(HelperConnection, TheRealHelperOnlyWhenListedAndRootOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the helper's files are root's";
    RootScratch scratch;
    const RealHelper helper(scratch, 0, "");
    const auto ours = requirement_from(helper.requirement({helper.digest}), {0}, helper.helper);
    const auto another = requirement_from(helper.requirement({std::string(64, 'e')}), {0}, helper.helper);
    ASSERT_TRUE(ours && another);
    // Compared whole: the error of a connection that was made is no error.
    const auto refused = std::unexpected(ConnectionFailure(NotOurHelper{}));

    EXPECT_TRUE(helper_connection(helper.panel, ours));
    EXPECT_TRUE(helper_connection(helper.panel, another) == refused);
    const HelperRequirement other_uids{ours->file, {65534}, ours->helper};
    EXPECT_TRUE(helper_connection(helper.panel, other_uids) == refused);

    const auto folder = std::filesystem::path(helper.helper).parent_path();
    ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
    EXPECT_TRUE(helper_connection(helper.panel, ours) == refused);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    EXPECT_TRUE(helper_connection(helper.panel, ours));

    // The listener itself sits where someone else could have swapped it for
    // one of theirs.
    const auto sockets = std::filesystem::path(helper.panel).parent_path();
    struct stat as_set{};
    ASSERT_EQ(::stat(sockets.c_str(), &as_set), 0);
    ASSERT_EQ(as_set.st_uid, 0u);
    ASSERT_EQ(as_set.st_mode & 022, 0u);
    {
        SCOPED_TRACE("a socket folder others may write");
        ASSERT_EQ(::chmod(sockets.c_str(), (as_set.st_mode & 07777) | 0002), 0);
        EXPECT_TRUE(helper_connection(helper.panel, ours) == refused);
        ASSERT_EQ(::chmod(sockets.c_str(), as_set.st_mode & 07777), 0);
    }
    {
        SCOPED_TRACE("a socket folder of another user");
        ASSERT_EQ(::chown(sockets.c_str(), 65534, as_set.st_gid), 0);
        EXPECT_TRUE(helper_connection(helper.panel, ours) == refused);
        ASSERT_EQ(::chown(sockets.c_str(), 0, as_set.st_gid), 0);
        ASSERT_EQ(::chmod(sockets.c_str(), as_set.st_mode & 07777), 0);
    }
    EXPECT_TRUE(helper_connection(helper.panel, ours));
}

// The app as installed, with the real helper serving its owner: the
// requirement beside it, the hello and the view a fresh helper sends.
TEST(InstalledApp, SaysHelloToTheRealHelperAndGetsTheView) {
    SKIP_UNLESS_APP_INSTALLS();
    test::InstalledApp app;
    const RealHelper helper(app.scratch, app.owner_uid, app.group);
    // The installed app's own requirement file, as the build writes it.
    app.scratch.file("app/helper.req", "helper " + helper.digest + "\n", 0644);
    EXPECT_TRUE(test::passed_inside(app.run(
        "SaysHello", {"BREVANT_INSIDE_PANEL=" + helper.panel, "BREVANT_INSIDE_HELPER=" + helper.helper,
                      "BREVANT_INSIDE_APP=" + app.app_folder})))
        << helper.log_text();
}

TEST(DISABLED_InsideApp, SaysHello) {
    // The app's own requirement: the file beside it, whatever the helper.
    const auto& own = helper_requirement();
    ASSERT_TRUE(own);
    EXPECT_EQ(own->file, test::inside("BREVANT_INSIDE_APP") + "/helper.req");
    EXPECT_EQ(own->helper, "/usr/local/libexec/relvo/relvo-helper");
    EXPECT_EQ(own->peer_uids.front(), 0u);

    const auto requirement = requirement_from(own->file, {0}, test::inside("BREVANT_INSIDE_HELPER"));
    auto connection = helper_connection(test::inside("BREVANT_INSIDE_PANEL"), requirement);
    ASSERT_TRUE(connection);
    const auto hello = frames::frame(relvo_mac::panel::kHello, {});
    ASSERT_TRUE(hello);
    // One message: its 4-byte big-endian length, then the frame.
    const std::uint8_t length[] = {0, 0, 0, 1};
    ASSERT_TRUE(relvo_mac::io::write_all(connection->get(), length));
    ASSERT_TRUE(relvo_mac::io::write_all(connection->get(), *hello));

    auto message = relvo_mac::frames::read_frame(connection->get(), 1 << 20);
    ASSERT_TRUE(message) << message.error().to_string();
    const auto body = message->as_bytes();
    const auto view = frames::read(body);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->kind, relvo_mac::panel::kView);
    ASSERT_EQ(view->parts.size(), 1u);
    EXPECT_EQ(std::string(view->parts[0].begin(), view->parts[0].end()), kFreshView);
    EXPECT_EQ(body.size(), 1 + 4 + kFreshView.size());

    // A fresh helper's view is the empty one but for its arming.
    auto decoded = brevant_app::view::GroupView::decode(view->parts[0]);
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->is_pairing());
    auto empty = brevant_app::view::GroupView::empty();
    empty.arming = decoded->arming;
    EXPECT_TRUE(*decoded == empty);
}

}  // namespace
}  // namespace brevant_app::helper
