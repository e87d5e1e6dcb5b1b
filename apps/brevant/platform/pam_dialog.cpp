#include "platform/pam_dialog.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

namespace brevant::platform {
namespace {

QString text_of(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

PamDialog::PamDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Brevant: confirm it's you"));
    setModal(true);
    reason_ = new QLabel(this);
    reason_->setWordWrap(true);
    messages_ = new QLabel(this);
    messages_->setWordWrap(true);
    prompt_ = new QLabel(this);
    field_ = new QLineEdit(this);
    prompt_->setBuddy(field_);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    ok_ = new QPushButton(QStringLiteral("OK"), this);
    // Return presses OK; Escape rejects, as every dialog's Escape does.
    ok_->setDefault(true);
    ok_->setAutoDefault(true);
    cancel_->setAutoDefault(false);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancel_);
    buttons->addWidget(ok_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(reason_);
    layout->addWidget(messages_);
    layout->addWidget(prompt_);
    layout->addWidget(field_);
    layout->addLayout(buttons);
}

void PamDialog::show_question(std::string_view reason, std::string_view prompt, bool echo,
                              const std::vector<std::string>& messages) {
    reason_->setText(QStringLiteral("Brevant is trying to ") + text_of(reason) + QStringLiteral("."));
    QStringList lines;
    for (const auto& m : messages) lines << text_of(m);
    messages_->setText(lines.join(QLatin1Char('\n')));
    messages_->setVisible(!lines.isEmpty());
    prompt_->setText(text_of(prompt));
    field_->clear();
    field_->setEchoMode(echo ? QLineEdit::Normal : QLineEdit::Password);
    field_->setFocus();
}

crypto::SecretBytes PamDialog::take_answer() {
    QString typed = field_->text();  // shares the field's own buffer
    QByteArray utf8 = typed.toUtf8();
    crypto::SecretBytes answer(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(utf8.constData()),
                                                static_cast<std::size_t>(utf8.size())));
    crypto::wipe(utf8.data(), static_cast<std::size_t>(utf8.size()));
    // The buffer the field and `typed` share, before the field lets go of it.
    crypto::wipe(const_cast<QChar*>(typed.constData()), static_cast<std::size_t>(typed.size()) * sizeof(QChar));
    field_->clear();
    return answer;
}

DialogConversation::DialogConversation() : dialog_(new PamDialog) {}

DialogConversation::~DialogConversation() { delete dialog_.data(); }

brevant_app::keys::Conversation::Reply DialogConversation::ask(std::string_view reason, std::string_view prompt,
                                                               bool echo, const std::vector<std::string>& messages) {
    if (dialog_.isNull()) return Reply{Reply::Kind::withdrawn, {}};
    if (QThread::currentThread() == dialog_->thread()) return ask_here(reason, prompt, echo, messages);
    Reply reply;
    QMetaObject::invokeMethod(
        dialog_.data(), [&] { reply = ask_here(reason, prompt, echo, messages); }, Qt::BlockingQueuedConnection);
    return reply;
}

brevant_app::keys::Conversation::Reply DialogConversation::ask_here(std::string_view reason, std::string_view prompt,
                                                                    bool echo,
                                                                    const std::vector<std::string>& messages) {
    withdrawn_ = false;
    dialog_->show_question(reason, prompt, echo, messages);
    const int result = dialog_->exec();
    if (withdrawn_) {
        dialog_->take_answer();  // wiped and dropped
        return Reply{Reply::Kind::withdrawn, {}};
    }
    if (result != QDialog::Accepted) {
        dialog_->take_answer();
        return Reply{Reply::Kind::cancelled, {}};
    }
    return Reply{Reply::Kind::answered, dialog_->take_answer()};
}

void DialogConversation::withdraw() {
    if (dialog_.isNull() || !dialog_->isVisible()) return;
    withdrawn_ = true;
    dialog_->reject();
}

}  // namespace brevant::platform
