/*
 * Draws the account step as one page at a time: an offered account, a choice of ways, or a typed
 * form. A notice from the setup model or a click on a row or a link in the content leads to
 * refresh(), which brings step_ up to date, compares the resulting Shape with the last one drawn,
 * and calls rebuild() when they differ. update_controls() then sets what can change on a standing
 * page, such as the button and the messages. Typed text goes into step_ through bind(), and a
 * rebuilt page is filled from step_ again.
 */
#include "account/account.hpp"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>


namespace brevant::account {

namespace tm = brevant_app::pages::theme;
using Words = model::Words;
using Measures = model::Measures;

namespace {

// A rounded card on `card` with a hairline border, in `rule` unless told
// another colour.
class Card final : public QWidget {
public:
    explicit Card(QWidget* parent = nullptr) : QWidget(parent) {}
    void set_border(const QColor& colour) {
        border_ = colour;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        theme::paint_card(p, rect(), Measures::corner, border_);
    }

private:
    QColor border_ = theme::palette().rule;
};

// A 1-point line in `rule` across its parent.
QWidget* hairline() {
    auto* line = new QWidget;
    line->setFixedHeight(static_cast<int>(Measures::border));
    line->setAutoFillBackground(true);
    QPalette p = line->palette();
    p.setColor(QPalette::Window, theme::palette().rule);
    line->setPalette(p);
    return line;
}

// The text is set here before bind() connects the field, and setText() doesn't emit textEdited in
// any case, so filling a field from the step doesn't write back to the step.
QLineEdit* make_field(const std::string& value, bool secure, std::string_view placeholder) {
    auto* field = new QLineEdit;
    field->setFont(theme::font(Measures::field_type));
    if (secure) field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText(theme::qtext(placeholder));
    field->setText(QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())));
    const auto& c = theme::palette();
    field->setStyleSheet(
        QString("QLineEdit { border: 1px solid %1; border-radius: 6px; padding: 4px 8px; "
                "background: %2; color: %3; }")
            .arg(c.rule.name(), c.card.name(), c.ink.name()));
    return field;
}

namespace text = brevant_app::text;

// A field's secret text gone from the widget before the widget goes.
void clear_secure(QLineEdit* field) {
    if (field != nullptr) field->clear();
}

}  // namespace

// AccountRow

namespace {
constexpr int kRowPadding = 12;
constexpr int kGap = 12;
constexpr int kMark = 18;
}  // namespace

AccountRow::AccountRow(const brevant_app::setup::OPAccount& account, bool radio, bool picked,
                       std::function<void()> pick, QWidget* parent)
    : QWidget(parent),
      radio_(radio),
      picked_(picked),
      pick_(std::move(pick)),
      address_(new theme::PlainLabel(text::shown(account.address), Measures::text_type,
                                     theme::palette().ink)),
      email_(new theme::PlainLabel(text::shown(account.email), Measures::email_type,
                                   theme::palette().muted)) {
    auto* row = new QHBoxLayout(this);
    // With kRowPadding 12, kGap 12 and kMark 18, the trailing margin is 12 + 18 + 12 = 42 with a
    // radio mark and 12 without; the leading one is badge + 24. The labels are laid out between
    // them, so they stay clear of what paintEvent draws there.
    const int badge = static_cast<int>(Measures::badge);
    // The badge is painted in the leading margin, the radio mark in the
    // trailing one.
    row->setContentsMargins(kRowPadding + badge + kGap, kRowPadding,
                            kRowPadding + (radio ? kMark + kGap : 0), kRowPadding);
    row->setSpacing(kGap);
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    names->addWidget(address_);
    names->addWidget(email_);
    row->addLayout(names, 1);
    if (!radio) {
        from_op_ = new theme::PlainLabel(text::shown(Words::from_op), Measures::from_op_type,
                                         theme::palette().muted);
        row->addWidget(from_op_, 0, Qt::AlignVCenter);
    } else {
        setCursor(Qt::PointingHandCursor);
    }
    setMinimumHeight(badge + 2 * kRowPadding);
    setAccessibleName(theme::qtext(text::shown(account.address + " " + account.email)));
}

// The mark is a square of 18 set 12 from the trailing edge and centred in the height: in a row 400
// wide and 60 high it is at x 370, y 21.
QRect AccountRow::mark_rect() const {
    if (!radio_) return {};
    return {width() - kRowPadding - kMark, (height() - kMark) / 2, kMark, kMark};
}

void AccountRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto& c = theme::palette();
    const double badge = Measures::badge;
    const QRectF square(kRowPadding, (height() - badge) / 2, badge, badge);
    p.setPen(Qt::NoPen);
    p.setBrush(c.ink);
    p.drawRoundedRect(square, 7, 7);
    p.setPen(c.paper);
    p.setFont(theme::font(Measures::badge_type));
    p.drawText(square, Qt::AlignCenter, theme::qtext(Words::badge));
    if (!radio_) return;
    // The square of 18 is drawn in by 1 on each side so that the 1.5-wide pen, which reaches 0.75
    // beyond the outline, stays inside it. The ring is then 16 across, and the dot of a picked row
    // has radii of 16 / 4 = 4, half the ring's width.
    const QRectF mark = QRectF(mark_rect()).adjusted(1, 1, -1, -1);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(picked_ ? c.ink : c.muted, 1.5));
    p.drawEllipse(mark);
    if (picked_) {
        p.setPen(Qt::NoPen);
        p.setBrush(c.ink);
        p.drawEllipse(mark.center(), mark.width() / 4, mark.height() / 4);
    }
}

void AccountRow::mouseReleaseEvent(QMouseEvent* event) {
    // The button must be released over the row, so dragging off before letting go cancels the
    // pick. pick_ comes last: it may lead to a rebuild that retires this row, though rebuild()
    // leaves the deletion to the event loop.
    if (radio_ && event->button() == Qt::LeftButton &&
        rect().contains(event->position().toPoint()) && pick_)
        pick_();
}

// AccountStepPage

AccountStepPage::AccountStepPage(brevant_app::setup::SetupModel& model,
                                 brevant_app::pages::Clipboard& clipboard, QWidget* parent)
    : QWidget(parent), model_(model), clipboard_(clipboard), step_(model) {
    auto* whole = new QVBoxLayout(this);
    whole->setContentsMargins(0, 0, 0, 0);
    // The callback holds this, so the destructor has to unobserve with the number kept here.
    observer_ = model_.observe([this] { refresh(); });
    // shape_ is still empty, which compares unequal to any Shape, so this call builds the first
    // page.
    refresh();
}

AccountStepPage::~AccountStepPage() {
    // Unobserve first, so that no notice reaches a page being taken down. The fields are still
    // alive at this point, since QWidget deletes its children after this body has run.
    model_.unobserve(observer_);
    clear_secure(secret_key_);
    clear_secure(password_);
}

void AccountStepPage::refresh() {
    // The flow goes in first and the accounts are chosen next, because the Shape below is read
    // from what both calls leave in step_.
    step_.follow(model_.flow());
    // op's accounts as they are now: taken, or kept as the person saw
    // them and marked changed.
    step_.rechoose();
    std::vector<std::string> accounts;
    for (const auto& account : step_.accounts()) accounts.push_back(account.id());
    const Shape shape{step_.shown(), step_.picked(), std::move(accounts), step_.offers_known()};
    // An equal Shape keeps the standing page with its focus, cursor and typed text. shape_ is
    // stored before rebuild() because that reads shape_->shown.
    if (shape_ != shape) {
        shape_ = shape;
        rebuild();
    }
    update_controls();
}

// Builds the page for shape_, which must be set. The content builders set just the pointers of the
// parts they make, so the rest are nulled first; cancel_ isn't, as it is assigned anew for
// whichever page comes.
void AccountStepPage::rebuild() {
    // The old page may be the one whose control asked for this: it goes
    // once control is back in the event loop.
    if (page_ != nullptr) {
        // Clearing the fields leaves the step's copies alone, because bind() listens to
        // textEdited, which clear() doesn't emit; the new page can therefore be filled from the
        // step.
        clear_secure(secret_key_);
        clear_secure(password_);
        layout()->removeWidget(page_);
        page_->hide();
        page_->deleteLater();
    }
    page_ = nullptr;
    main_ = nullptr;
    card_ = nullptr;
    form_ = nullptr;
    rows_.clear();
    message_ = nullptr;
    link_ = nullptr;
    changed_ = nullptr;
    show_current_ = nullptr;
    address_ = email_ = secret_key_ = password_ = nullptr;
    command_ = nullptr;

    shown_ = shape_->shown;
    QWidget* content = nullptr;
    // The local text hides the namespace alias of that name, yet text::shown below still finds the
    // namespace, since a name before :: isn't looked up among variables.
    text::Shown title, text;
    switch (shown_) {
        case model::Shown::offered:
            title = text::shown(Words::offered_title);
            text = text::shown(Words::offered_text);
            content = offered_content();
            break;
        case model::Shown::choice:
            title = text::shown(Words::choice_title);
            text = text::shown(Words::choice_text);
            content = choice_content();
            break;
        case model::Shown::typed:
            title = text::shown(Words::typed_title);
            text = text::shown(Words::typed_text);
            content = typed_content();
            break;
    }
    cancel_ = new frame::QuietLink(theme::qtext(Words::cancel), [this] { model_.cancel(); });
    std::vector<QWidget*> actions;
    if (const auto button = step_.main_button()) {
        main_ =
            new frame::Primary(theme::qtext(button->title), button->enabled, [this] { submit(); });
        actions.push_back(main_);
    }
    page_ = new frame::Page(new frame::StepTag(theme::qtext(Words::tag)), title, text, content,
                            cancel_, std::move(actions));
    layout()->addWidget(page_);
    // Shown now, not once the layout gets round to it, so that what the
    // page shows is settled when this returns.
    page_->show();
    // The keys go to the first field left to fill (the password when an
    // account is offered), so that the person can type at once: the control
    // that had the focus went with the page before.
    for (QLineEdit* field : {address_, email_, secret_key_, password_}) {
        // The list follows the order on the form: with address and email filled and the secret key
        // empty, the secret key gets the focus. Null fields are passed over, and if nothing is
        // empty no field is given the focus.
        if (field != nullptr && field->text().isEmpty()) {
            field->setFocus(Qt::OtherFocusReason);
            break;
        }
    }
}

void AccountStepPage::update_controls() {
    const bool busy = step_.busy();
    if (main_ != nullptr) {
        if (const auto button = step_.main_button()) {
            main_->setText(theme::qtext(button->title));
            main_->updateGeometry();
            main_->set_enabled(button->enabled);
        }
    }
    const auto message = step_.rejected_text();
    if (message_ != nullptr) {
        if (message) message_->set_text(text::shown(*message));
        message_->setVisible(message.has_value());
    }
    if (changed_ != nullptr) {
        // Said without taking the keys from the field the person types in.
        changed_->setVisible(step_.accounts_changed());
        show_current_->setVisible(step_.accounts_changed());
    }
    switch (shown_) {
        case model::Shown::offered:
            card_->setEnabled(!busy);
            // The cast holds because offered_content() has put a Card in card_ whenever shown_ is
            // offered.
            static_cast<Card*>(card_)->set_border(message ? theme::palette().alert
                                                          : theme::palette().rule);
            break;
        case model::Shown::typed:
            // The whole form, its link included.
            form_->setEnabled(!busy);
            break;
        case model::Shown::choice:
            break;
    }
}

void AccountStepPage::submit() {
    // A secret the step still holds after the call stays in its field as well. The pointers are
    // read afterwards, in case the call led to a rebuild with new fields.
    step_.submit();
    // What was handed over is gone from the fields too.
    if (step_.password().empty() && password_ != nullptr) password_->clear();
    if (step_.secret_key().empty() && secret_key_ != nullptr) secret_key_->clear();
    update_controls();
}

void AccountStepPage::bind(QLineEdit* field, void (model::AccountStep::*set)(std::string_view)) {
    // textEdited comes from the person's edits and not from setText() or clear(), so the page's
    // own changes don't come back to the step. The setter gets a view of bytes, good only until
    // the buffer is wiped below, so it has to copy what it keeps.
    QObject::connect(field, &QLineEdit::textEdited, this, [this, field, set] {
        // The field's text as UTF-8, the transient copy wiped once taken.
        QByteArray bytes = field->text().toUtf8();
        (step_.*set)(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
        std::memset(bytes.data(), 0, static_cast<std::size_t>(bytes.size()));
        update_controls();
    });
}

QAbstractButton* AccountStepPage::make_link(std::string_view title, bool typing) {
    return make_link(title, [this, typing] { step_.set_typing(typing); });
}

QAbstractButton* AccountStepPage::make_link(std::string_view title, std::function<void()> act) {
    auto* link =
        new theme::TextButton(theme::qtext(title), Measures::text_type, theme::palette().ink);
    QFont underlined = link->font();
    underlined.setUnderline(true);
    link->setFont(underlined);
    QObject::connect(link, &QAbstractButton::clicked, this, [this, act = std::move(act)] {
        act();
        // act changes the step first, then the refresh compares and redraws. The page this link is
        // on may be retired here, which is allowed within its own click because rebuild() puts off
        // the deletion.
        refresh();
    });
    return link;
}

theme::PlainLabel* AccountStepPage::make_message() {
    auto* message =
        new theme::PlainLabel(text::Shown(), Measures::text_type, theme::palette().alert);
    message->wrap();
    message->setMaximumWidth(static_cast<int>(Measures::message_max_width));
    // Hidden outright, so showing the page doesn't show it; update_controls() does when there is
    // something to say. While hidden it takes no room in the column.
    message->hide();
    return message;
}

QWidget* AccountStepPage::offered_content() {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 8, 0, 0);
    column->setSpacing(12);

    auto* card = new Card;
    card->setMaximumWidth(static_cast<int>(Measures::card_max_width));
    auto* inside = new QVBoxLayout(card);
    const int b = static_cast<int>(Measures::border);
    inside->setContentsMargins(b, b, b, b);
    inside->setSpacing(0);
    const auto& accounts = step_.accounts();
    const bool radio = accounts.size() > 1;
    // The picked row is found by address, so this must point into accounts, and the loop must take
    // references: a copy would match nothing.
    const auto* picked = step_.picked_account();
    for (const auto& account : accounts) {
        // The id is copied into the callback, because the step's list may have been replaced by
        // the time of the click. Since the picked id is part of the Shape, a new pick makes the
        // refresh rebuild the page with the marks redrawn.
        auto* row = new AccountRow(account, radio, &account == picked, [this, key = account.id()] {
            step_.pick(key);
            refresh();
        });
        rows_.push_back(row);
        inside->addWidget(row);
        inside->addWidget(hairline());
    }
    auto* password_row = new QWidget;
    auto* row = new QHBoxLayout(password_row);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(0);
    auto* label = new theme::PlainLabel(text::shown(Words::password), Measures::text_type,
                                        theme::palette().muted);
    label->setFixedWidth(static_cast<int>(Measures::password_column));
    row->addWidget(label);
    password_ = make_field(step_.password(), true, {});
    bind(password_, &model::AccountStep::set_password);
    QObject::connect(password_, &QLineEdit::returnPressed, this, [this] { submit(); });
    row->addWidget(password_, 1);
    inside->addWidget(password_row);
    card_ = card;
    column->addWidget(card);

    message_ = make_message();
    column->addWidget(message_);
    // Below the card, so that nothing above it moves when it shows: op's
    // accounts changed since the page showed them.
    changed_ = make_message();
    changed_->set_text(text::shown(Words::accounts_changed));
    changed_->setObjectName("accountsChanged");
    column->addWidget(changed_);
    show_current_ = make_link(Words::show_current, [this] { step_.show_current(); });
    show_current_->hide();
    column->addWidget(show_current_, 0, Qt::AlignLeft);
    link_ = make_link(Words::different, true);
    column->addWidget(link_, 0, Qt::AlignLeft);
    return content;
}

QWidget* AccountStepPage::choice_content() {
    auto* content = new QWidget;
    content->setMaximumWidth(static_cast<int>(Measures::cards_max_width));
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 8, 0, 0);
    row->setSpacing(12);
    const auto card = [](std::string_view title, std::string_view text,
                         std::vector<QWidget*> parts) {
        auto* c = new Card;
        auto* column = new QVBoxLayout(c);
        column->setContentsMargins(16, 16, 16, 16);
        column->setSpacing(10);
        column->addWidget(
            new theme::PlainLabel(text::shown(title), Measures::card_title_type, QColor()));
        auto* words = new theme::PlainLabel(text::shown(text), Measures::card_text_type,
                                            theme::palette().graphite);
        words->wrap();
        column->addWidget(words);
        for (auto* part : parts) column->addWidget(part, 0, Qt::AlignLeft);
        // The row makes both cards equally high, and the stretch takes up the spare height at the
        // bottom of the shorter one, keeping its parts at the top.
        column->addStretch(1);
        return c;
    };
    command_ = new frame::CodeLine(text::shown(Words::cli_command),
                                   [this] { clipboard_.put(Words::cli_command); });
    auto* waiting = new theme::Waiting(text::shown(Words::watching), Measures::waiting_size);
    link_ = make_link(Words::type_it, true);
    // Side by side, top-aligned, of equal height.
    row->addWidget(card(Words::cli_title, Words::cli_text, {command_, waiting}), 1);
    row->addWidget(card(Words::here_title, Words::here_text, {link_}), 1);
    return content;
}

QWidget* AccountStepPage::typed_content() {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 8, 0, 0);
    column->setSpacing(10);
    // The labels' column: 130 points, or as wide as the widest label needs.
    int label_width = static_cast<int>(Measures::label_column);
    // Each label needs its text width plus 12 before the field. With a column of 130, a label 100
    // wide asks for 112 and changes nothing, while one 125 wide asks for 137 and widens the column
    // for all rows.
    for (const auto label :
         {Words::address_label, Words::email_label, Words::secret_key_label, Words::password})
        label_width = std::max(
            label_width,
            QFontMetrics(theme::font(Measures::text_type)).horizontalAdvance(theme::qtext(label)) +
                12);
    const auto add_row = [column, label_width](std::string_view label, QLineEdit* field) {
        auto* row = new QWidget;
        row->setMaximumWidth(static_cast<int>(Measures::rows_max_width));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(0);
        auto* name =
            new theme::PlainLabel(text::shown(label), Measures::text_type, theme::palette().muted);
        name->setFixedWidth(label_width);
        line->addWidget(name);
        line->addWidget(field, 1);
        column->addWidget(row);
    };
    address_ = make_field(step_.address(), false, {});
    email_ = make_field(step_.email(), false, {});
    secret_key_ = make_field(step_.secret_key(), true, Words::secret_key_placeholder);
    password_ = make_field(step_.password(), true, {});
    add_row(Words::address_label, address_);
    add_row(Words::email_label, email_);
    add_row(Words::secret_key_label, secret_key_);
    add_row(Words::password, password_);
    bind(address_, &model::AccountStep::set_address);
    bind(email_, &model::AccountStep::set_email);
    bind(secret_key_, &model::AccountStep::set_secret_key);
    bind(password_, &model::AccountStep::set_password);
    QObject::connect(password_, &QLineEdit::returnPressed, this, [this] { submit(); });

    message_ = make_message();
    column->addWidget(message_);
    // offers_known() is part of the Shape, so when it changes the page is rebuilt and the link
    // comes or goes.
    if (step_.offers_known()) {
        link_ = make_link(Words::use_known, false);
        column->addWidget(link_, 0, Qt::AlignLeft);
    }
    form_ = content;
    return content;
}

}  // namespace brevant::account
