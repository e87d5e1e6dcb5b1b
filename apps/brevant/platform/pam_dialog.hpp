// The app's own password dialog for PAM's questions: a modal window titled
// "Brevant: confirm it's you", so that it isn't taken for the setup
// window, saying what Brevant is trying to do, PAM's messages, PAM's
// prompt over one field (hidden unless PAM asks with echo), and "Cancel"
// (Escape) and "OK" (Return).
//
// PAM runs in a background task; each question is shown on Qt's thread by
// a blocking queued call, and the field is cleared, and the answer's copies
// wiped, as soon as PAM has the answer.
#pragma once

#include <QDialog>
#include <QPointer>
#include <mutex>

#include "brevant_app/keys/pam_authenticator.hpp"

class QLabel;
class QLineEdit;
class QPushButton;

namespace brevant::platform {

class PamDialog final : public QDialog {
public:
    explicit PamDialog(QWidget* parent = nullptr);

    // Fills the dialog for one question.
    void show_question(std::string_view reason, std::string_view prompt, bool echo,
                       const std::vector<std::string>& messages);
    // What was typed, taken out of the field: the field is empty after.
    crypto::SecretBytes take_answer();

    QLabel* reason_label() const { return reason_; }
    QLabel* messages_label() const { return messages_; }
    QLabel* prompt_label() const { return prompt_; }
    QLineEdit* field() const { return field_; }
    QPushButton* ok_button() const { return ok_; }
    QPushButton* cancel_button() const { return cancel_; }

private:
    QLabel* reason_;
    QLabel* messages_;
    QLabel* prompt_;
    QLineEdit* field_;
    QPushButton* ok_;
    QPushButton* cancel_;
};

// PAM's conversation through the dialog. Made on Qt's thread; ask() is
// called from PAM's thread.
class DialogConversation final : public brevant_app::keys::Conversation {
public:
    DialogConversation();
    ~DialogConversation() override;

    Reply ask(std::string_view reason, std::string_view prompt, bool echo,
              const std::vector<std::string>& messages) override;

    // Takes back a question being shown (the app no longer needs the
    // answer): it ends as withdrawn. On Qt's thread.
    void withdraw();

    PamDialog* dialog() const { return dialog_.data(); }

private:
    // On Qt's thread.
    Reply ask_here(std::string_view reason, std::string_view prompt, bool echo,
                   const std::vector<std::string>& messages);

    QPointer<PamDialog> dialog_;
    bool withdrawn_ = false;
};

}  // namespace brevant::platform
