// PAM's questions in the app's dialog, offscreen: asked from PAM's thread,
// answered by keys as a person presses them; its look, its size, its
// messages as they come, and one confirmation at a time.
#include "platform/pam_dialog.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QWindow>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include "fakes.hpp"
#include "hovered.hpp"
#include "frame/frame.hpp"
#include "frame/input_gate.hpp"
#include "pixels.hpp"
#include "loop/qt_loop.hpp"
#include "platform/stopping.hpp"
#include "processes.hpp"
#include "temp_folder.hpp"
#include "brevant_app/text/shown.hpp"
#include "theme/components.hpp"

namespace brevant::platform {
namespace {

using Reply = brevant_app::keys::Conversation::Reply;

std::string text_of(const crypto::SecretBytes& b) { return std::string(b.view().begin(), b.view().end()); }

// The person comes to the dialog: a click on it once they have seen it,
// when it came up by itself; it is then the active window.
void come_to(PamDialog& dialog) {
    if (dialog.gate().held()) {
        test::pause();
        QTest::mouseClick(&dialog, Qt::LeftButton, {}, QPoint(4, 4));
    }
    EXPECT_FALSE(dialog.gate().held());
    if (!dialog.isActiveWindow()) dialog.activateWindow();
}

// Runs Qt's loop until `done`; `person` acts on the dialog each time it
// shows a question (or, with `on_question` false, messages alone). Each
// action of theirs closes what they acted on.
void run_until(DialogConversation& conversation, const std::atomic<bool>& done,
               const std::function<void(PamDialog&)>& person, bool on_question = true) {
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto& dialog = *conversation.dialog();
        if (!dialog.isVisible() || dialog.field()->isVisible() != on_question) return;
        // The person comes to the dialog and reads it.
        come_to(dialog);
        EXPECT_TRUE(QTest::qWaitForWindowActive(&dialog));
        test::pause();
        person(dialog);
    });
    poll.start(5);
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// One confirmation from another thread, as PAM gives it: `messages` told,
// one question asked, the end; what it replied and what end() said.
struct Confirmation {
    Reply reply;
    std::optional<Reply::Kind> ended;
};
Confirmation confirm(DialogConversation& conversation, bool echo, const std::vector<std::string>& messages,
                     const std::function<void(PamDialog&)>& person) {
    std::atomic<bool> done = false;
    Confirmation out;
    std::jthread pam([&] {
        for (const auto& m : messages) conversation.tell("decline this request", m);
        out.reply = conversation.ask("decline this request", "Password: ", echo);
        out.ended = conversation.end();
        done = true;
    });
    run_until(conversation, done, person);
    pam.join();
    return out;
}

TEST(PamDialog, ReturnAnswersWithWhatWasTyped) {
    DialogConversation conversation;
    const auto got = confirm(conversation, false, {"Your password expires soon."}, [](PamDialog& dialog) {
        EXPECT_EQ(dialog.windowTitle().toStdString(), "Brevant: confirm it's you");
        EXPECT_EQ(dialog.reason_label()->text().toStdString(), "Brevant is trying to decline this request.");
        EXPECT_EQ(dialog.prompt_label()->text().toStdString(), "Password: ");
        EXPECT_EQ(dialog.messages_label()->text().toStdString(), "Your password expires soon.");
        EXPECT_TRUE(dialog.isModal());
        EXPECT_EQ(dialog.field()->echoMode(), QLineEdit::Password);
        EXPECT_TRUE(dialog.field()->hasFocus());
        QTest::keyClicks(dialog.field(), "correct horse");
        QTest::keyClick(dialog.field(), Qt::Key_Return);
    });
    EXPECT_EQ(got.reply.kind, Reply::Kind::answered);
    EXPECT_EQ(text_of(got.reply.text), "correct horse");
    EXPECT_EQ(got.ended, std::nullopt);
    EXPECT_TRUE(conversation.dialog()->field()->text().isEmpty());
    EXPECT_FALSE(conversation.dialog()->isVisible());
}

TEST(PamDialog, EscapeCancelsAndTheAppCanWithdraw) {
    DialogConversation conversation;
    const auto cancelled = confirm(conversation, true, {}, [](PamDialog& dialog) {
        EXPECT_EQ(dialog.field()->echoMode(), QLineEdit::Normal);
        EXPECT_FALSE(dialog.messages_label()->isVisible());
        QTest::keyClicks(dialog.field(), "half typed");
        QTest::keyClick(dialog.field(), Qt::Key_Escape);
    });
    EXPECT_EQ(cancelled.reply.kind, Reply::Kind::cancelled);
    EXPECT_TRUE(cancelled.reply.text.empty());
    EXPECT_TRUE(conversation.dialog()->field()->text().isEmpty());

    const auto withdrawn = confirm(conversation, false, {}, [&](PamDialog&) { conversation.withdraw(); });
    EXPECT_EQ(withdrawn.reply.kind, Reply::Kind::withdrawn);
}

// A fingerprint reader says "Place your finger" and waits: the person sees
// it at once, with no field to fill, and their Cancel ends the
// confirmation even though no question followed.
TEST(PamDialog, MessagesShowAsTheyComeAndCancelStopsThem) {
    DialogConversation conversation;
    std::atomic<bool> done = false;
    std::optional<Reply::Kind> ended;
    std::atomic<bool> shown = false;
    std::jthread pam([&] {
        conversation.tell("confirm the emoji match", "Place your finger on the fingerprint reader");
        // The module waits for the finger; the person sees the message.
        while (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ended = conversation.end();
        done = true;
    });
    run_until(conversation, done, [&](PamDialog& dialog) {
        EXPECT_EQ(dialog.reason_label()->text().toStdString(), "Brevant is trying to confirm the emoji match.");
        EXPECT_EQ(dialog.messages_label()->text().toStdString(), "Place your finger on the fingerprint reader");
        EXPECT_FALSE(dialog.field()->isVisible());
        EXPECT_FALSE(dialog.ok_button()->isVisible());
        // Return has nothing to answer; Escape is the person's Cancel.
        QTest::keyClick(&dialog, Qt::Key_Return);
        EXPECT_TRUE(dialog.isVisible());
        QTest::keyClick(&dialog, Qt::Key_Escape);
        EXPECT_FALSE(dialog.isVisible());
        shown = true;
    }, false);
    pam.join();
    EXPECT_EQ(ended, Reply::Kind::cancelled);
}

// The opening of secrets and a signing ask at the same moment: each gets
// its own prompt with its own reason, one after the other, and each is
// answered with what the person typed for that reason.
TEST(PamDialog, TwoConfirmationsAtOnceTakeTurns) {
    DialogConversation conversation;
    const std::map<std::string, std::string> typed = {
        {"Brevant is trying to keep your Mac ready while you're away.", "for the secrets"},
        {"Brevant is trying to approve adding Pat's iPad to your group.", "for the approval"},
    };
    std::atomic<int> done_count = 0;
    std::atomic<bool> done = false;
    std::atomic<bool> start = false;
    Reply replies[2];
    std::optional<Reply::Kind> ended[2];
    const std::string reasons[2] = {"keep your Mac ready while you're away", "approve adding Pat's iPad to your group"};
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            while (!start) std::this_thread::yield();
            replies[i] = conversation.ask(reasons[i], "Password: ", false);
            ended[i] = conversation.end();
            if (++done_count == 2) done = true;
        });
    std::vector<std::string> shown;
    start = true;
    run_until(conversation, done, [&](PamDialog& dialog) {
        const auto reason = dialog.reason_label()->text().toStdString();
        shown.push_back(reason);
        const auto it = typed.find(reason);
        ASSERT_NE(it, typed.end()) << reason;
        QTest::keyClicks(dialog.field(), QString::fromStdString(it->second));
        QTest::keyClick(dialog.field(), Qt::Key_Return);
    });
    threads.clear();
    EXPECT_EQ(shown.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(reasons[i]);
        EXPECT_EQ(replies[i].kind, Reply::Kind::answered);
        EXPECT_EQ(text_of(replies[i].text), typed.at("Brevant is trying to " + reasons[i] + "."));
        EXPECT_EQ(ended[i], std::nullopt);
    }
}

// Keys typed into whatever has the keyboard, one every 60 ms, then Return,
// while a confirmation comes up on its own.
void type_through(int keys) {
    for (int i = 0; i <= keys; ++i) {
        QWidget* to = QApplication::focusWidget();
        if (to == nullptr) to = QApplication::activeWindow();
        // None of the app's: the keys go to another program.
        if (to != nullptr) QTest::keyClick(to, i < keys ? Qt::Key_S : Qt::Key_Return);
        test::gate_time() += std::chrono::milliseconds(60);
        QCoreApplication::processEvents();
    }
}

// One question asked from PAM's thread; `at_once` acts, from within the
// dialog's own loop, as soon as the dialog shows the question. The reply.
Reply asked(DialogConversation& conversation, const std::string& reason,
            const std::function<void(PamDialog&)>& at_once) {
    std::atomic<bool> done = false;
    Reply reply;
    std::jthread pam([&] {
        reply = conversation.ask(reason, "Password: ", false);
        conversation.end();
        done = true;
    });
    bool acted = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto& dialog = *conversation.dialog();
        if (acted || !dialog.isVisible() || !dialog.field()->isVisible()) return;
        acted = true;
        at_once(dialog);
    });
    poll.start(5);
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    pam.join();
    return reply;
}

// The person comes to the dialog, looks, and types `typed` and Return.
void answer(PamDialog& dialog, const QString& typed) {
    come_to(dialog);
    EXPECT_TRUE(QTest::qWaitForWindowActive(&dialog));
    test::pause();
    QTest::keyClicks(dialog.field(), typed);
    QTest::keyClick(dialog.field(), Qt::Key_Return);
}

// Arming comes up while the person types in a terminal: the dialog shows
// without taking the keyboard, and what they type answers nothing. They
// come to it, look, and type their password.
TEST(PamDialog, AConfirmationNoPressStartedTakesNoKeysTypedBeforeIt) {
    ASSERT_EQ(QApplication::activeWindow(), nullptr);
    DialogConversation conversation;
    const auto reply = asked(conversation, "keep your Mac ready while you're away", [](PamDialog& dialog) {
        EXPECT_EQ(dialog.windowHandle()->transientParent(), nullptr);
        type_through(12);
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_TRUE(dialog.field()->text().isEmpty());
        answer(dialog, "correct horse");
    });
    EXPECT_EQ(reply.kind, Reply::Kind::answered);
    EXPECT_EQ(text_of(reply.text), "correct horse");
}

// Asked for by a press in one of the app's windows, one the person brought
// forward: it stands over that window, transient for it, and takes the
// keyboard; still, a key in its
// first instant (a Return meant for the window) answers nothing.
TEST(PamDialog, AConfirmationStandsOverTheWindowItConfirms) {
    QWidget window;
    auto* gate = new frame::InputGate(window);
    window.show();
    // Brought forward by the person's press.
    gate->choose();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    DialogConversation conversation;
    const auto reply = asked(conversation, "approve adding Pat's iPad to your group", [&](PamDialog& dialog) {
        EXPECT_EQ(dialog.windowHandle()->transientParent(), window.windowHandle());
        EXPECT_TRUE(QTest::qWaitForWindowActive(&dialog));
        QTest::keyClicks(dialog.field(), "typed on");
        QTest::keyClick(dialog.field(), Qt::Key_Return);
        QCoreApplication::processEvents();
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_TRUE(dialog.field()->text().isEmpty());
        answer(dialog, "correct horse");
    });
    EXPECT_EQ(text_of(reply.text), "correct horse");
}


// Quitting with the password dialog up, by the menu's Quit or by SIGTERM,
// with a second confirmation waiting its turn and a PAM stack that goes on
// a while after the dialog: both end as cancels, the waiting one starts no
// PAM, and nothing is left running when the objects go, in the order the
// app's main() ends them.
TEST(PamDialog, QuittingWithTheDialogUpEndsEveryConfirmationFirst) {
    for (const bool by_signal : {true, false}) {
        SCOPED_TRACE(by_signal ? "SIGTERM" : "the menu's Quit");
        relvo_mac::test::TempFolder folder;
        const auto ran = folder.path() / "ran";
        const auto slow = folder.path() / "slow";
        std::ofstream(slow) << "#!/bin/sh\necho ran >> '" << ran.string() << "'\nsleep 1\n";
        std::filesystem::permissions(slow, std::filesystem::perms::owner_all);
        // The password (the dialog's question), then a module that takes its
        // time whatever the answer was.
        std::ofstream(folder.path() / "brevant") << "auth optional pam_exec.so quiet expose_authtok /bin/true\n"
                                                 << "auth required pam_exec.so quiet " << slow.string() << "\n"
                                                 << "account required pam_permit.so\n";

        std::mutex mutex;
        std::vector<brevant_app::keys::AuthError> results;
        // A hang is this test's failure, not the run's.
        std::atomic<bool> over = false;
        std::jthread watchdog([&](std::stop_token stop) {
            for (int i = 0; i < 600 && !stop.stop_requested(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!over) {
                std::fputs("quitting hung with the dialog up\n", stderr);
                std::_Exit(1);
            }
        });
        {
            QtLoop loop;
            Confirmations confirmations("brevant", folder.path().string());
            for (const char* reason : {"keep your Mac ready while you're away", "confirm the emoji match"})
                loop.background(
                    [&, reason] {
                        auto result = confirmations.authenticator().authenticate(reason);
                        const std::lock_guard lock(mutex);
                        results.push_back(result ? brevant_app::keys::AuthError{} : result.error());
                    },
                    [] {});
            QTimer poll;
            QObject::connect(&poll, &QTimer::timeout, [&] {
                auto& dialog = *confirmations.conversation().dialog();
                if (!dialog.isVisible() || !dialog.field()->isVisible()) return;
                poll.stop();
                QTest::keyClicks(dialog.field(), "half typed");
                // The signal's watch ends the loop as the menu's Quit does
                // not: through every window first.
                if (by_signal)
                    QCoreApplication::exit(0);
                else
                    QCoreApplication::quit();
            });
            poll.start(5);
            EXPECT_EQ(QCoreApplication::exec(), 0);
            confirmations.close();
            loop.join_workers();
            EXPECT_FALSE(confirmations.conversation().dialog()->isVisible());
            EXPECT_TRUE(confirmations.conversation().dialog()->field()->text().isEmpty());
        }
        over = true;
        watchdog.request_stop();
        ASSERT_EQ(results.size(), 2u);
        // The menu's Quit closes the dialog as its Cancel would; a signal
        // takes the question back.
        for (const auto& result : results) {
            EXPECT_TRUE(result.is_cancel()) << result.code << " " << result.message;
            if (by_signal) {
                EXPECT_EQ(result, brevant_app::keys::AuthError::withdrawn());
            }
        }
        // PAM ran once: for the confirmation on screen.
        std::ifstream lines(ran);
        int count = 0;
        for (std::string line; std::getline(lines, line);) ++count;
        EXPECT_EQ(count, 1);
    }
}

// The helper takes back what a confirmation was for while its question is
// up: the dialog closes, and the confirmation ends withdrawn. Another
// reason's confirmation is not touched.
TEST(PamDialog, AWithdrawnConfirmationClosesTheDialog) {
    relvo_mac::test::TempFolder folder;
    std::ofstream(folder.path() / "brevant") << "auth required pam_exec.so quiet expose_authtok /bin/true\n"
                                             << "account required pam_permit.so\n";
    QtLoop loop;
    Confirmations confirmations("brevant", folder.path().string());
    std::optional<std::expected<void, brevant_app::keys::AuthError>> result;
    loop.background([&] { return confirmations.authenticator().authenticate("approve adding Pat's iPad to your group"); },
                    [&](std::expected<void, brevant_app::keys::AuthError> r) { result = r; });
    auto& dialog = *confirmations.conversation().dialog();
    // From within the dialog's own loop, once it asks.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!dialog.isVisible() || !dialog.field()->isVisible()) return;
        poll.stop();
        QTest::keyClicks(dialog.field(), "half typed");
        confirmations.authenticator().withdraw("confirm the emoji match");
        QCoreApplication::processEvents();
        EXPECT_TRUE(dialog.isVisible());
        confirmations.authenticator().withdraw("approve adding Pat's iPad to your group");
        EXPECT_FALSE(dialog.isVisible());
    });
    poll.start(5);
    // Not closed by the withdrawal, the person cancels it (the test's own
    // failure, not a hang).
    QTimer late;
    late.setSingleShot(true);
    QObject::connect(&late, &QTimer::timeout, [&] {
        if (result) return;
        ADD_FAILURE() << "the withdrawal left the dialog up";
        dialog.reject();
    });
    late.start(10'000);
    while (!result) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    loop.join_workers();
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), brevant_app::keys::AuthError::withdrawn());
    EXPECT_TRUE(dialog.field()->text().isEmpty());
}

// The CPU time Qt's thread has used.
std::chrono::nanoseconds thread_time() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The process's peak resident memory, in KiB.
long peak_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return 0;
}

// A module that says a great deal, or says it at great length: Qt's thread
// never works long between two turns of its loop (measured in its own CPU
// time, which another program's load doesn't stretch), and the dialog
// keeps only the newest messages, each cut with "…".
TEST(PamDialog, ManyOrLongMessagesKeepTheDialogDrawnAndSmall) {
    DialogConversation conversation;
    const long peak_before = peak_kib();
    std::atomic<bool> told = false, checked = false, done = false;
    std::jthread pam([&] {
        for (int i = 0; i < 10'000; ++i) conversation.tell("decline this request", "message " + std::to_string(i));
        conversation.tell("decline this request", std::string(10 * 1024 * 1024, 'x'));
        told = true;
        while (!checked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        conversation.end();
        done = true;
    });
    std::chrono::nanoseconds longest{0};
    auto last = thread_time();
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const auto now = thread_time();
        longest = std::max(longest, now - last);
        last = now;
    });
    tick.start(1);
    bool asked_check = false;
    QStringList shown;
    while (!done) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (told && !asked_check) {
            asked_check = true;
            // Queued after everything the messages queued.
            QMetaObject::invokeMethod(conversation.dialog(), [&] {
                shown = conversation.dialog()->messages_label()->text().split(QChar(0x2028));
                checked = true;
            }, Qt::QueuedConnection);
        }
    }
    pam.join();
    EXPECT_LT(longest, std::chrono::milliseconds(100));
    ASSERT_EQ(shown.size(), PamDialog::kMostMessages);
    EXPECT_EQ(shown.front(), QStringLiteral("message 9993"));
    EXPECT_EQ(shown[shown.size() - 2], QStringLiteral("message 9999"));
    EXPECT_EQ(shown.back(), QString(PamDialog::kMostMessageChars, QLatin1Char('x')) + QChar(0x2026));
    // The test's own 10 MiB message, copied a few times at most.
    EXPECT_LT(peak_kib() - peak_before, 100 * 1024);
}

// Run by the test below as a program of its own, as the app ends: a
// confirmation whose PAM module sleeps for good, and the loop left by
// SIGTERM or by quitting once the module sleeps.
TEST(DISABLED_Ending, WhileAModuleSleeps) {
    const std::string folder = std::getenv("BREVANT_TEST_PAM");
    const bool by_signal = std::string(std::getenv("BREVANT_TEST_STOP")) == "signal";
    const int stop_fd = take_stop_requests();
    QtLoop loop;
    loop.watch(stop_fd, [stop_fd] {
        char bytes[64];
        while (::read(stop_fd, bytes, sizeof bytes) > 0) {
        }
        QCoreApplication::exit(0);
    });
    Confirmations confirmations("brevant", folder);
    // Before the module can sleep: a SIGTERM then always finds the loop
    // watching.
    loop_watches_stops();
    loop.background([&] { static_cast<void>(confirmations.authenticator().authenticate("decline this request")); },
                    [] {});
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!by_signal && std::filesystem::exists(folder + "/asleep")) QCoreApplication::quit();
    });
    poll.start(5);
    QCoreApplication::exec();
    // As the app's main() ends.
    ending();
    confirmations.close();
    loop.join_workers();
    ADD_FAILURE() << "the ending waited for the module";
}

// A PAM module that never returns (here, one that sleeps for good) keeps
// the app neither after SIGTERM nor after Quit: it ends within its limit.
TEST(PamDialog, SigtermAndQuitEndTheAppWhileAModuleSleeps) {
    using namespace std::chrono_literals;
    for (const std::string stop : {"signal", "quit"}) {
        SCOPED_TRACE(stop);
        relvo_mac::test::TempFolder folder;
        const auto asleep = folder.path() / "asleep";
        const auto sleeper = folder.path() / "sleeper";
        std::ofstream(sleeper) << "#!/bin/sh\necho $$ > '" << asleep.string() << ".new'\nmv '" << asleep.string()
                               << ".new' '" << asleep.string() << "'\nexec sleep 600\n";
        std::filesystem::permissions(sleeper, std::filesystem::perms::owner_all);
        std::ofstream(folder.path() / "brevant") << "auth required pam_exec.so quiet " << sleeper.string() << "\n"
                                                 << "account required pam_permit.so\n";
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        const pid_t pid = relvo_mac::test::spawn(
            {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
             "--gtest_filter=DISABLED_Ending.WhileAModuleSleeps"},
            -1, out[1], out[1], {"BREVANT_TEST_PAM=" + folder.path().string(), "BREVANT_TEST_STOP=" + stop});
        ::close(out[1]);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(relvo_mac::test::within(30s, [&] { return std::filesystem::exists(asleep); }));
        pid_t module = 0;
        std::ifstream(asleep) >> module;
        const auto stopped = std::chrono::steady_clock::now();
        if (stop == "signal") ::kill(pid, SIGTERM);
        int status = 0;
        const bool ended = relvo_mac::test::within(kEndingLimit + 2s, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
        const auto took = std::chrono::steady_clock::now() - stopped;
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (module > 0) ::kill(module, SIGKILL);
        std::string said;
        char buf[4096];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
        ASSERT_TRUE(ended) << "still running after " << (kEndingLimit + 2s).count() << " s\n" << said;
        // Ended, not done: 128 and the signal, or the ended status after Quit.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (stop == "signal" ? 128 + SIGTERM : kEndedStatus))
            << said;
        EXPECT_LT(took, kEndingLimit + 2s);
        EXPECT_NE(said.find("brevant: quitting took too long, so Brevant ended at once.\n"), std::string::npos) << said;
    }
}

// Drawn as the app's windows are, and as big as its texts: a short reason
// on one line, a long one on the lines it needs at the column's width.
TEST(PamDialog, ThemedAndSizedToItsText) {
    PamDialog dialog;
    EXPECT_EQ(dialog.palette().color(QPalette::Window), theme::palette().paper);
    EXPECT_NE(dynamic_cast<frame::Primary*>(dialog.ok_button()), nullptr);
    EXPECT_NE(dynamic_cast<frame::QuietLink*>(dialog.cancel_button()), nullptr);
    EXPECT_EQ(dialog.ok_button()->text(), "OK");
    EXPECT_EQ(dialog.cancel_button()->text(), "Cancel");

    const struct Case {
        std::string reason;
        bool one_line;
    } cases[] = {
        {"decline this request", true},
        {"confirm the emoji match", true},
        {"approve adding Pat's iPad Pro with the long name it was given to your group", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        dialog.clear();
        dialog.show_question(c.reason, "Password: ", false);
        dialog.show();
        QApplication::processEvents();
        auto* reason = dialog.reason_label();
        EXPECT_EQ(dialog.width(), PamDialog::kColumn + 2 * PamDialog::kMargin);
        EXPECT_EQ(reason->width(), PamDialog::kColumn);
        const QFontMetrics metrics(reason->font());
        const QRect needed = metrics.boundingRect(QRect(0, 0, PamDialog::kColumn, 10000), Qt::TextWordWrap,
                                                  reason->text());
        EXPECT_GE(reason->height(), needed.height());
        EXPECT_EQ(reason->height() < 2 * metrics.lineSpacing(), c.one_line) << reason->height();
        // Nothing is cut: every part of the dialog fits in it.
        for (auto* part : {static_cast<QWidget*>(reason), static_cast<QWidget*>(dialog.field()),
                           static_cast<QWidget*>(dialog.ok_button())})
            EXPECT_TRUE(dialog.rect().contains(QRect(part->mapTo(&dialog, QPoint(0, 0)), part->size())));
        dialog.hide();
    }
}

// A reason naming a program, a folder and an item of 4 KiB each (a
// request's caps), right to left with digits and slashes: each value is
// cut in its middle to the column's width with "…", the words
// between them kept, every isolate the cut opened closed again. Hovered,
// each value shows in a tooltip of its own, and the words between
// them none; the whole reason is the label's accessible description. A
// short reason is drawn whole, with no tooltip.
TEST(PamDialog, EachValueTheReasonNamesIsCutAsRowsCutTheirs) {
    namespace text = brevant_app::text;
    const auto long_value = [](std::string start) {
        while (start.size() < 4096 - 16) start += "\u062D\u0633\u0627\u0628 2024/";
        return start;
    };
    const auto said = text::Shown("approve ") + text::quoted(text::path(long_value("/opt/"))) + " in " +
                      text::quoted(text::path(long_value("/srv/"))) + " reading " + text::name(long_value("x"));
    PamDialog dialog;
    dialog.show_question(said.utf8(), "Password: ", false);
    dialog.show();
    QApplication::processEvents();
    const QString drawn = dialog.reason_label()->text();
    const QString open(QChar(0x2066)), close(QChar(0x2069));
    // The words outside every isolate, and each value's width.
    QString words;
    std::vector<double> widths;
    const QFontMetricsF metrics(dialog.reason_label()->font());
    int depth = 0;
    qsizetype began = 0;
    for (qsizetype i = 0; i < drawn.size(); ++i) {
        if (drawn[i] == open[0] && depth++ == 0) began = i + 1;
        else if (drawn[i] == close[0]) {
            ASSERT_GT(depth, 0) << "an isolate closed that never opened";
            if (--depth == 0) widths.push_back(metrics.horizontalAdvance(drawn.mid(began, i - began)));
        } else if (depth == 0) words += drawn[i];
    }
    EXPECT_EQ(depth, 0) << "an isolate left open";
    EXPECT_EQ(words, QString::fromUtf8("Brevant is trying to approve \u201C\u201D in \u201C\u201D reading "
                                       "\u201C\u201D."));
    ASSERT_EQ(widths.size(), 3u);
    for (const double w : widths) EXPECT_LE(w, PamDialog::kValueLines * PamDialog::kColumn);
    EXPECT_EQ(drawn.count(QChar(0x2026)), 3);
    const auto whole = text::Shown("Brevant is trying to ") + text::reason(said.utf8()) + ".";
    EXPECT_EQ(dialog.reason_label()->accessibleDescription(), theme::qtext(whole));
    // Each value whole, in its isolate, as the whole reason has it.
    const QString all = theme::qtext(whole);
    std::set<QString> values;
    depth = 0;
    for (qsizetype i = 0; i < all.size(); ++i) {
        if (all[i] == open[0] && depth++ == 0) began = i;
        else if (all[i] == close[0] && --depth == 0) values.insert(theme::tooltip_markup(all.mid(began, i + 1 - began)));
    }
    ASSERT_EQ(values.size(), 3u);
    auto& label = *dialog.reason_label();
    EXPECT_TRUE(label.toolTip().isEmpty());
    const int line = QFontMetrics(label.font()).lineSpacing();
    QHelpEvent on_words(QEvent::ToolTip, QPoint(2, line / 2), label.mapToGlobal(QPoint(2, line / 2)));
    QApplication::sendEvent(&label, &on_words);
    EXPECT_EQ(theme::shown_tip(), nullptr) << "the words hovered show a tooltip";
    EXPECT_EQ(test::tooltips_along(label), values);
    EXPECT_FALSE(dialog.reason_area()->verticalScrollBar()->isVisible());

    dialog.show_question("decline this request", "Password: ", false);
    EXPECT_EQ(dialog.reason_label()->text(), "Brevant is trying to decline this request.");
    EXPECT_TRUE(dialog.reason_label()->toolTip().isEmpty());
}

// A module's prompt is drawn as it comes: an "&" in it is a character, not
// a mnemonic, and the field has the keys all the same.
TEST(PamDialog, AnAmpersandInThePromptIsDrawn) {
    PamDialog with, without;
    with.show_question("decline this request", "Pass&word:", false);
    without.show_question("decline this request", "Password:", false);
    for (auto* dialog : {&with, &without}) {
        dialog->show();
        dialog->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
        EXPECT_EQ(QApplication::focusWidget(), dialog->field());
    }
    EXPECT_GT(test::ink(*with.prompt_label()).box.width(),
              test::ink(*without.prompt_label()).box.width() + QFontMetrics(with.prompt_label()->font()).horizontalAdvance('&') / 2);
}

}  // namespace
}  // namespace brevant::platform

namespace brevant::platform {
namespace {

// PAM's messages, each on a line of its own, as the label lays them out.
TEST(PamDialog, EachMessageOnALineOfItsOwn) {
    PamDialog two, one;
    two.show_message("decline this request", "Place your finger.");
    two.show_message("decline this request", "Try again.");
    one.show_message("decline this request", "Place your finger. Try again.");
    for (auto* dialog : {&two, &one}) dialog->show();
    QCoreApplication::processEvents();
    EXPECT_FALSE(test::one_line(*two.messages_label()));
    EXPECT_TRUE(test::one_line(*one.messages_label()));
}

}  // namespace
}  // namespace brevant::platform
