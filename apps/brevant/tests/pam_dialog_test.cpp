// PAM's questions in the app's dialog, offscreen: asked from PAM's thread,
// answered by keys as a person presses them.
#include "platform/pam_dialog.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <functional>
#include <thread>

namespace brevant::platform {
namespace {

using Reply = brevant_app::keys::Conversation::Reply;

// Asks one question from another thread, as PAM does, and runs `person`
// on the dialog once it shows; the reply.
Reply ask_from_pam(DialogConversation& conversation, bool echo, const std::function<void(PamDialog&)>& person) {
    std::atomic<bool> done = false;
    Reply reply;
    QTimer poll;
    bool acted = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (acted || !conversation.dialog()->isVisible()) return;
        acted = true;
        person(*conversation.dialog());
    });
    poll.start(5);
    std::jthread pam([&] {
        reply = conversation.ask("decline this request", "Password: ", echo, {"Your password expires soon."});
        done = true;
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    pam.join();
    return reply;
}

std::string text_of(const crypto::SecretBytes& b) { return std::string(b.view().begin(), b.view().end()); }

TEST(PamDialog, ReturnAnswersWithWhatWasTyped) {
    DialogConversation conversation;
    const auto reply = ask_from_pam(conversation, false, [](PamDialog& dialog) {
        EXPECT_EQ(dialog.windowTitle().toStdString(), "Brevant: confirm it's you");
        EXPECT_EQ(dialog.reason_label()->text().toStdString(), "Brevant is trying to decline this request.");
        EXPECT_EQ(dialog.prompt_label()->text().toStdString(), "Password: ");
        EXPECT_EQ(dialog.messages_label()->text().toStdString(), "Your password expires soon.");
        EXPECT_TRUE(dialog.isModal());
        EXPECT_EQ(dialog.field()->echoMode(), QLineEdit::Password);
        QTest::keyClicks(dialog.field(), "correct horse");
        QTest::keyClick(dialog.field(), Qt::Key_Return);
    });
    EXPECT_EQ(reply.kind, Reply::Kind::answered);
    EXPECT_EQ(text_of(reply.text), "correct horse");
    EXPECT_TRUE(conversation.dialog()->field()->text().isEmpty());
    EXPECT_FALSE(conversation.dialog()->isVisible());
}

TEST(PamDialog, EscapeCancelsAndTheAppCanWithdraw) {
    DialogConversation conversation;
    const auto cancelled = ask_from_pam(conversation, true, [](PamDialog& dialog) {
        EXPECT_EQ(dialog.field()->echoMode(), QLineEdit::Normal);
        QTest::keyClicks(dialog.field(), "half typed");
        QTest::keyClick(dialog.field(), Qt::Key_Escape);
    });
    EXPECT_EQ(cancelled.kind, Reply::Kind::cancelled);
    EXPECT_TRUE(cancelled.text.empty());
    EXPECT_TRUE(conversation.dialog()->field()->text().isEmpty());

    const auto withdrawn = ask_from_pam(conversation, false, [&](PamDialog&) { conversation.withdraw(); });
    EXPECT_EQ(withdrawn.kind, Reply::Kind::withdrawn);
}

}  // namespace
}  // namespace brevant::platform
