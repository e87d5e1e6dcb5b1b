// The app's own password dialog for PAM's questions: a window titled
// "Brevant: confirm it's you", so that it isn't taken for the setup
// window, drawn like the app's other windows: what Brevant is trying to do
// (the reason breaks anywhere, each value it names cut as rows cut theirs
// and, hovered, whole in a tooltip of its own; the dialog is as high as
// its lines and, past half the screen, scrolls them), PAM's messages as
// they come, PAM's prompt over one field (hidden unless PAM asks with
// echo), a quiet "Cancel" (Escape) and the main "OK" (Return).
//
// A confirmation comes up in front of, and transient for, the app's window
// the person is working in (the one whose control asked for it), and takes
// the keyboard there, when the person brought that window forward (a press
// on the tray icon or a menu row, or a click on it). One that comes up
// while none of the app's windows is active (arming after a helper
// restart, say), or over a window that came up by itself, started from no
// press of the person's: it shows modeless, without taking the keyboard
// from whatever has it, and holds every key until the person comes to it
// with a click. Either way its gate holds every key
// and click until the person has paused after it appeared, so that typing
// meant for another window never answers it.
//
// PAM runs in a background task; each question is shown on Qt's thread by
// a blocking queued call, and the field is cleared, and the answer's copies
// wiped, as soon as PAM has the answer. The dialog serves one confirmation
// at a time: another thread's questions wait until the one on screen is
// over, then show with their own reason.
#pragma once

#include <QDialog>
#include <QPointer>
#include <condition_variable>
#include <functional>
#include <string>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "brevant_app/keys/pam_authenticator.hpp"
#include "brevant_app/text/shown.hpp"
#include "theme/shortened.hpp"

class QLineEdit;
class QScrollArea;

namespace brevant::frame {
class InputGate;
class Primary;
class QuietLink;
}  // namespace brevant::frame
namespace brevant::theme {
class PlainLabel;
}

namespace brevant::platform {

class PamDialog final : public QDialog {
public:
    // The column the texts wrap in, and the margin around it.
    static constexpr int kColumn = 440;
    static constexpr int kMargin = 24;
    // Each value the reason names takes at most this many of the column's
    // widths, cut in its middle with "…" past that: its tooltip (where it
    // is drawn) and the reason's accessible description hold it whole.
    static constexpr int kValueLines = 1;
    // PAM's messages shown: the newest this many, each cut to this many
    // characters and then "…", so that a module that says much (or says
    // it at length) keeps the dialog drawn and small.
    static constexpr qsizetype kMostMessages = 8;
    static constexpr qsizetype kMostMessageChars = 300;

    explicit PamDialog(QWidget* parent = nullptr);

    // Fills the dialog for one question; the messages told so far stay.
    void show_question(std::string_view reason, std::string_view prompt, bool echo);
    // Adds one of PAM's messages for `reason`; a dialog showing nothing
    // yet shows it with no question.
    void show_message(std::string_view reason, std::string_view message);
    // Adds several at once, laid out once.
    void show_messages(std::string_view reason, std::span<const std::string> messages);
    // Shows the dialog, unless it shows already: transient for the app's
    // active window and taking the keyboard from it when the person chose
    // that window, or else without taking the keyboard at all.
    void come_up();
    // Empties the dialog for the next confirmation.
    void clear();
    // What was typed, taken out of the field: the field is empty after.
    crypto::SecretBytes take_answer();

    theme::PlainLabel* reason_label() const { return reason_; }
    // The reason's frame: it scrolls the reason once it is higher than
    // the room the screen leaves.
    QScrollArea* reason_area() const { return reason_area_; }
    theme::PlainLabel* messages_label() const { return messages_; }
    theme::PlainLabel* prompt_label() const { return prompt_; }
    QLineEdit* field() const { return field_; }
    frame::Primary* ok_button() const { return ok_; }
    frame::QuietLink* cancel_button() const { return cancel_; }
    frame::InputGate& gate() const { return *gate_; }

protected:
    void paintEvent(QPaintEvent*) override;
    // The reason's tooltips: each value cut, whole, where it is drawn.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void set_reason(std::string_view reason);

    theme::PlainLabel* reason_;
    // The values the reason shows cut, and where.
    std::vector<theme::CutValue> cut_values_;
    QScrollArea* reason_area_;
    theme::PlainLabel* messages_;
    theme::PlainLabel* prompt_;
    QLineEdit* field_;
    frame::QuietLink* cancel_;
    frame::Primary* ok_;
    frame::InputGate* gate_;
    std::vector<brevant_app::text::Shown> messages_told_;
};

// PAM's conversation through the dialog. Made on Qt's thread; ask(), tell()
// and end() are called from PAM's thread, never Qt's.
class DialogConversation final : public brevant_app::keys::Conversation {
public:
    DialogConversation();
    ~DialogConversation() override;

    Reply ask(std::string_view reason, std::string_view prompt, bool echo) override;
    void tell(std::string_view reason, std::string_view message) override;
    std::optional<Reply::Kind> end() override;

    // Takes back the confirmation under way (the app no longer needs the
    // answer): a question shown ends as withdrawn, the dialog closes, and
    // one PAM asks later is answered withdrawn. On Qt's thread.
    void withdraw() override;

    // The app is quitting: what shows goes, and every question from now on,
    // or waiting its turn, is answered withdrawn without Qt's thread, which
    // no longer runs a loop. On Qt's thread.
    void close();

    PamDialog* dialog() const { return dialog_.data(); }

private:
    // Waits until no other thread's confirmation holds the dialog, then
    // holds it for this thread's until end(). False once closed.
    bool take_turn();
    // Runs `work` on Qt's thread and waits until it has run; false, with
    // it never run, once the conversation is closed.
    bool on_qt(std::function<void()> work);

    // On Qt's thread.
    Reply ask_here(std::string_view reason, std::string_view prompt, bool echo);
    // Shows what tell() has kept since it last ran. On Qt's thread.
    void show_told();

    QPointer<PamDialog> dialog_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::thread::id> turn_;
    bool closed_ = false;
    // PAM's messages not yet shown, bounded as the dialog bounds them, and
    // whether show_told() is on its way.
    std::string told_reason_;
    std::vector<std::string> told_;
    bool showing_told_ = false;
    // Qt's thread only.
    bool asking_ = false;
    bool withdrawn_ = false;
    std::optional<Reply::Kind> stopped_;
};

// The app's confirmations: PAM's authenticator over the dialog's
// conversation, ended together when the app quits.
class Confirmations {
public:
    // The service "brevant" of /etc/pam.d; `confdir` in its place for
    // tests.
    explicit Confirmations(std::string service = "brevant", std::optional<std::string> confdir = std::nullopt);

    brevant_app::keys::PamAuthenticator& authenticator() { return authenticator_; }
    DialogConversation& conversation() { return conversation_; }

    // Quitting, by the menu or by a signal: what shows is withdrawn, and
    // every confirmation running or waiting ends as withdrawn, starting no
    // PAM. On Qt's thread, once its loop has returned and before the
    // threads that run confirmations are joined; this goes only after them.
    void close();

private:
    DialogConversation conversation_;
    brevant_app::keys::PamAuthenticator authenticator_;
};

}  // namespace brevant::platform
