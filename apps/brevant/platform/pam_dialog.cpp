#include "platform/pam_dialog.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLineEdit>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QThread>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <memory>

#include "brevant_app/text/shown.hpp"
#include "brevant_app/text/utf8.hpp"
#include "frame/frame.hpp"
#include "frame/input_gate.hpp"
#include "theme/components.hpp"
#include "theme/shortened.hpp"

namespace brevant::platform {
namespace {

namespace theme_model = brevant_app::pages::theme;

constexpr theme_model::Type kReasonType{theme_model::Face::GeistSemiBold, 19, theme_model::TextStyle::Body, 0};
constexpr theme_model::Type kMessageType{theme_model::Face::GeistRegular, 15, theme_model::TextStyle::Body, 0};
constexpr theme_model::Type kFieldType{theme_model::Face::GeistRegular, 17, theme_model::TextStyle::Body, 0};
constexpr double kWordmarkSize = 16;

namespace text = brevant_app::text;

// The reason's label: only ever as wide as the column (or the column
// beside a scroll bar), sized by its area and never by a layout. Its hints
// are the column's: the label's own would lay the reason out at its widest
// and at one character's width, each a whole shaping of the reason, for a
// scroll area that reads them and makes nothing of them.
class ReasonLabel final : public theme::PlainLabel {
public:
    ReasonLabel() : PlainLabel({}, kReasonType, theme::palette().ink) { wrap_anywhere(); }
    QSize sizeHint() const override { return {PamDialog::kColumn, heightForWidth(PamDialog::kColumn)}; }
    QSize minimumSizeHint() const override { return sizeHint(); }
};

// The reason, whole: as high as its lines are at the column's width, and,
// past what the screen has room for, scrolled rather than cut.
class ReasonArea final : public QScrollArea {
public:
    ReasonArea(theme::PlainLabel* reason, QWidget* parent) : QScrollArea(parent) {
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Sized here, to its whole height at the width it gets: the
        // label's own smallest size is a column one character wide.
        setWidgetResizable(false);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        viewport()->setAutoFillBackground(false);
        reason->setAutoFillBackground(false);
        setWidget(reason);
    }
    QSize sizeHint() const override { return {PamDialog::kColumn, std::min(whole(PamDialog::kColumn), room())}; }
    QSize minimumSizeHint() const override { return sizeHint(); }
    // After the reason changed. Hidden, the area isn't yet as wide as the
    // column: the reason is fitted when the area shows, at its width then,
    // and laid out at no other.
    void refit() {
        updateGeometry();
        if (isVisible())
            fit();
        else
            stale_ = true;
        verticalScrollBar()->setValue(0);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QScrollArea::resizeEvent(event);
        fit();
    }
    void showEvent(QShowEvent* event) override {
        QScrollArea::showEvent(event);
        if (stale_) fit();
    }

private:
    int whole(int width) const { return widget()->heightForWidth(width); }
    // The reason at the area's width, or beside a scroll bar when it is
    // higher than the area.
    void fit() {
        stale_ = false;
        int width = this->width();
        const bool scrolls = whole(width) > height();
        setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
        if (scrolls) width -= verticalScrollBar()->sizeHint().width();
        widget()->resize(width, whole(width));
    }
    // Half the screen's height: the rest of the dialog and its frame keep
    // the other half.
    int room() const {
        const QScreen* on = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
        return on != nullptr ? std::max(120, on->availableGeometry().height() / 2) : 480;
    }

    bool stale_ = false;
};

// Enough of a message's bytes for the characters shown: no character
// takes more than four.
constexpr std::size_t kMostMessageBytes = 4 * PamDialog::kMostMessageChars + 4;

// One of PAM's messages as the dialog shows it: at most the characters it
// keeps, then "…" when there was more.
text::Shown bounded_message(std::string_view message) {
    const auto mapped = text::shown(message.substr(0, kMostMessageBytes));
    // The mapping's output is valid UTF-8: cut it after the characters kept.
    const auto utf8 = mapped.utf8();
    std::size_t end = 0;
    for (qsizetype kept = 0; end < utf8.size() && kept < PamDialog::kMostMessageChars; ++kept)
        end += text::utf8::sequence_size(static_cast<unsigned char>(utf8[end]));
    if (message.size() <= kMostMessageBytes && end >= utf8.size()) return mapped;
    return text::shown(utf8.substr(0, end)) + "\u2026";
}

}  // namespace

PamDialog::PamDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Brevant: confirm it's you"));
    setModal(true);
    setPalette(theme::light_palette());
    setAutoFillBackground(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    layout->setSpacing(0);
    // As big as the texts ask, and no bigger or smaller: the reason reads
    // on its own lines in the column, whatever its length.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    auto* content = new QWidget(this);
    content->setFixedWidth(kColumn);
    layout->addWidget(content);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* wordmark = new theme::Wordmark(kWordmarkSize, content);
    column->addWidget(wordmark, 0, Qt::AlignLeft);
    column->addSpacing(14);
    // Every character of what is approved shows: a run with no place to
    // break (a long name, a path) breaks where the line ends.
    reason_ = new ReasonLabel;
    reason_area_ = new ReasonArea(reason_, content);
    reason_->installEventFilter(this);
    column->addWidget(reason_area_);
    column->addSpacing(10);
    messages_ = new theme::PlainLabel({}, kMessageType, theme::palette().graphite, content);
    messages_->wrap_anywhere();
    column->addWidget(messages_);
    column->addSpacing(14);
    prompt_ = new theme::PlainLabel({}, theme_model::kLabelType, theme::palette().muted, content);
    column->addWidget(prompt_);
    column->addSpacing(6);
    field_ = new QLineEdit(content);
    field_->setFont(theme::font(kFieldType));
    field_->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid %3;"
                                         " border-radius: 6px; padding: 7px 10px; }"
                                         " QLineEdit:focus { border-color: %2; }")
                              .arg(theme::palette().card.name(), theme::palette().ink.name(),
                                   theme::palette().rule.name()));
    // No buddy: a label with one takes "&" in a module's prompt for a
    // mnemonic and doesn't draw it. The field gets the focus in code.
    column->addWidget(field_);
    column->addSpacing(20);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(12);
    // Escape and Return as in every page of the app's windows.
    cancel_ = new frame::QuietLink(QStringLiteral("Cancel"), [this] { reject(); }, content);
    ok_ = new frame::Primary(QStringLiteral("OK"), true, [this] { accept(); }, content);
    buttons->addWidget(cancel_, 0, Qt::AlignVCenter);
    buttons->addStretch(1);
    buttons->addWidget(ok_, 0, Qt::AlignVCenter);
    column->addLayout(buttons);
    gate_ = new frame::InputGate(*this);
    // What the person reads and answers: another window drawn over any of
    // it makes every press on the dialog act on nothing.
    gate_->show_words({wordmark, reason_area_, messages_, prompt_, field_, cancel_, ok_});
    clear();
}

void PamDialog::set_reason(std::string_view reason) {
    // The app's models write the reason as a display text; it crossed PAM
    // as UTF-8 and is mapped again here, its fields' isolates kept.
    const auto whole = text::Shown("Brevant is trying to ") + text::reason(reason) + ".";
    // Each value it names (a program, a folder, an item, a device) cut as
    // rows cut theirs: a request may name three of 4 KiB each, which would
    // hold the screen while the reason was laid out. Each value cut shows
    // whole in a tooltip of its own where it is drawn, as a row's does (the
    // whole reason as one tooltip would hold the screen as long again);
    // the whole reason is the label's accessible description.
    const QString all = theme::qtext(whole);
    auto cut = theme::shorten_values(all, reason_->font(), kValueLines * kColumn, Qt::ElideMiddle);
    theme::set_plain_text(*reason_, cut.text);
    cut_values_ = std::move(cut.cut);
    theme::set_description(*reason_, cut_values_.empty() ? text::Shown() : whole);
    static_cast<ReasonArea*>(reason_area_)->refit();
}

bool PamDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched != reason_ || event->type() != QEvent::ToolTip) return QDialog::eventFilter(watched, event);
    const auto& hover = static_cast<const QHelpEvent&>(*event);
    const auto at = reason_->position_at(hover.pos());
    const auto value = std::find_if(cut_values_.begin(), cut_values_.end(), [&](const theme::CutValue& v) {
        return at && *at >= v.from && *at < v.to;
    });
    if (value == cut_values_.end()) {
        theme::hide_tip();
        event->ignore();
    } else {
        if (!value->tip) value->tip = std::make_shared<const theme::TipText>(value->whole);
        theme::show_tip(hover.globalPos(), value->tip, reason_);
    }
    return true;
}

void PamDialog::show_question(std::string_view reason, std::string_view prompt, bool echo) {
    set_reason(reason);
    prompt_->set_text(text::shown(prompt));
    prompt_->setVisible(!prompt.empty());
    field_->clear();
    field_->setEchoMode(echo ? QLineEdit::Normal : QLineEdit::Password);
    field_->show();
    ok_->show();
    field_->setFocus();
    // A question is a new page: a key meant for what showed before waits.
    gate_->shut();
}

void PamDialog::come_up() {
    if (isVisible()) return;
    // The window whose control asked, if the person is in one of the app's
    // and brought it forward themselves: one that came up by itself (and
    // took the keyboard somehow) asked for nothing the person meant.
    QWidget* asking = QApplication::activeWindow();
    if (asking == this) asking = nullptr;
    const frame::InputGate* asking_gate = asking != nullptr ? frame::gate_of(*asking) : nullptr;
    const bool pressed = asking_gate != nullptr && asking_gate->chosen() && !asking_gate->held();
    // A popup (the menu panel) goes as soon as the dialog comes: nothing to
    // stand over.
    if (asking != nullptr && asking->windowType() == Qt::Popup) asking = nullptr;
    // Qt activates a modal window however it is shown: one that no press
    // asked for is modeless, comes up inactive, and holds every key and
    // click until the person comes to it with a click (on X with no
    // window manager the keyboard follows the pointer: keys typed
    // elsewhere may still reach it).
    setWindowModality(pressed ? Qt::ApplicationModal : Qt::NonModal);
    gate_->hold(!pressed);
    winId();
    windowHandle()->setTransientParent(asking != nullptr ? asking->windowHandle() : nullptr);
    setAttribute(Qt::WA_ShowWithoutActivating, !pressed);
    show();
    if (!pressed) return;
    raise();
    activateWindow();
}

void PamDialog::show_message(std::string_view reason, std::string_view message) {
    const std::string one(message.substr(0, kMostMessageBytes + 1));
    show_messages(reason, std::span(&one, 1));
}

void PamDialog::show_messages(std::string_view reason, std::span<const std::string> messages) {
    set_reason(reason);
    for (const auto& message : messages.last(std::min<std::size_t>(messages.size(), kMostMessages)))
        messages_told_.push_back(bounded_message(message));
    if (messages_told_.size() > static_cast<std::size_t>(kMostMessages))
        messages_told_.erase(messages_told_.begin(), messages_told_.end() - kMostMessages);
    // One line each: the label lays its text out itself, breaking lines at
    // the line separator (a line feed would draw as nothing).
    messages_->set_text(text::join(messages_told_, "\u2028"));
    messages_->show();
}

void PamDialog::clear() {
    take_answer();
    messages_told_.clear();
    messages_->set_text(text::Shown());
    messages_->hide();
    prompt_->set_text(text::Shown());
    prompt_->hide();
    // Until a question comes there is nothing to answer: Cancel only.
    field_->hide();
    ok_->hide();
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

void PamDialog::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), theme::palette().paper); }

DialogConversation::DialogConversation() : dialog_(new PamDialog) {
    // A Cancel while only messages show (a module waiting for a finger)
    // is kept for the end of the confirmation.
    QObject::connect(dialog_.data(), &QDialog::finished, dialog_.data(), [this](int) {
        if (asking_) return;
        stopped_ = withdrawn_ ? Reply::Kind::withdrawn : Reply::Kind::cancelled;
        withdrawn_ = false;
    });
}

DialogConversation::~DialogConversation() { delete dialog_.data(); }

bool DialogConversation::take_turn() {
    std::unique_lock lock(mutex_);
    const auto me = std::this_thread::get_id();
    changed_.wait(lock, [&] { return closed_ || !turn_ || *turn_ == me; });
    if (closed_) return false;
    turn_ = me;
    return true;
}

bool DialogConversation::on_qt(std::function<void()> work) {
    struct Run {
        bool started = false;
        bool done = false;
    };
    auto run = std::make_shared<Run>();
    QMetaObject::invokeMethod(
        dialog_.data(),
        [this, run, work = std::move(work)] {
            {
                const std::lock_guard lock(mutex_);
                if (closed_) return;
                run->started = true;
            }
            work();
            {
                const std::lock_guard lock(mutex_);
                run->done = true;
            }
            changed_.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(mutex_);
    // Once started, it runs to its end on Qt's thread.
    changed_.wait(lock, [&] { return run->done || (closed_ && !run->started); });
    return run->done;
}

brevant_app::keys::Conversation::Reply DialogConversation::ask(std::string_view reason, std::string_view prompt,
                                                               bool echo) {
    if (dialog_.isNull() || QThread::currentThread() == dialog_->thread()) return Reply{Reply::Kind::withdrawn, {}};
    if (!take_turn()) return Reply{Reply::Kind::withdrawn, {}};
    Reply reply{Reply::Kind::withdrawn, {}};
    on_qt([&] { reply = ask_here(reason, prompt, echo); });
    return reply;
}

void DialogConversation::tell(std::string_view reason, std::string_view message) {
    if (dialog_.isNull() || QThread::currentThread() == dialog_->thread()) return;
    if (!take_turn()) return;
    // Kept here, cut and bounded, until Qt's thread shows them: however
    // many come, and however long, one showing takes them all.
    {
        const std::lock_guard lock(mutex_);
        told_reason_ = reason;
        // One byte past what shows, so that the cut is still seen.
        told_.emplace_back(message.substr(0, kMostMessageBytes + 1));
        if (told_.size() > static_cast<std::size_t>(PamDialog::kMostMessages)) told_.erase(told_.begin());
        if (showing_told_) return;
        showing_told_ = true;
    }
    QMetaObject::invokeMethod(dialog_.data(), [this] { show_told(); }, Qt::QueuedConnection);
}

void DialogConversation::show_told() {
    std::string reason;
    std::vector<std::string> told;
    {
        const std::lock_guard lock(mutex_);
        showing_told_ = false;
        reason = std::move(told_reason_);
        told.swap(told_);
        if (closed_) return;
    }
    if (stopped_) return;  // the person already said no
    dialog_->show_messages(reason, told);
    dialog_->come_up();
}

std::optional<brevant_app::keys::Conversation::Reply::Kind> DialogConversation::end() {
    if (dialog_.isNull() || QThread::currentThread() == dialog_->thread()) return std::nullopt;
    std::optional<Reply::Kind> stopped;
    const bool ended = on_qt([&] {
        stopped = std::exchange(stopped_, std::nullopt);
        // Going away is no one's Cancel.
        asking_ = true;
        dialog_->hide();
        asking_ = false;
        withdrawn_ = false;
        dialog_->clear();
    });
    {
        const std::lock_guard lock(mutex_);
        if (turn_ == std::this_thread::get_id()) turn_.reset();
    }
    changed_.notify_all();
    // Closed: the app took it back as it quit.
    if (!ended) return Reply::Kind::withdrawn;
    return stopped;
}

brevant_app::keys::Conversation::Reply DialogConversation::ask_here(std::string_view reason, std::string_view prompt,
                                                                    bool echo) {
    if (stopped_) return Reply{*stopped_, {}};
    withdrawn_ = false;
    asking_ = true;
    dialog_->show_question(reason, prompt, echo);
    dialog_->come_up();
    const int result = dialog_->exec();
    asking_ = false;
    // Still showing: the loop was left without an answer, by the app
    // quitting.
    if (dialog_->isVisible()) {
        withdrawn_ = true;
        dialog_->hide();
    }
    if (withdrawn_) {
        withdrawn_ = false;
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
    if (dialog_.isNull()) return;
    if (!dialog_->isVisible()) {
        // Nothing shows yet (a module still works before its question):
        // what PAM asks next is answered withdrawn, and so is the end.
        stopped_ = Reply::Kind::withdrawn;
        return;
    }
    withdrawn_ = true;
    dialog_->reject();
}

void DialogConversation::close() {
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
    if (dialog_.isNull()) return;
    asking_ = true;
    dialog_->hide();
    asking_ = false;
    dialog_->clear();
}

Confirmations::Confirmations(std::string service, std::optional<std::string> confdir)
    : authenticator_(conversation_, std::move(service), std::move(confdir)) {}

void Confirmations::close() {
    // No PAM starts from here on; then every question gets its answer.
    authenticator_.close();
    conversation_.close();
}

}  // namespace brevant::platform
