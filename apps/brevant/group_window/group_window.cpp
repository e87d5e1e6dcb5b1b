/*
 * Draws the panel's model as Qt widgets and keeps them in step with it. Model changes and the
 * view's expiry go through schedule(), which folds them into one rebuild() on a later turn of the
 * event loop. rebuild() makes the sidebar rows, the notice and the page anew, choosing the page's
 * builder by the type the view returns. It also compares the page and its actionable rows with
 * those drawn last, and shuts the input gate when they differ. The rename prompt is a dialog
 * outside the page, so it outlives rebuilds; sync_prompt() opens or drops it by the model's state.
 */
#include "group_window/group_window.hpp"

#include <QDialogButtonBox>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "brevant_app/keys/authenticator.hpp"
#include "brevant_app/setup/setup_model.hpp"
#include "frame/frame.hpp"
#include "meter/meter.hpp"
#include "pairing/pairing.hpp"
#include "theme/components.hpp"
#include "theme/fonts.hpp"
#include "theme/palette.hpp"
#include "theme/shortened.hpp"

namespace brevant::group_window {

namespace {

namespace theme_model = brevant_app::pages::theme;
using theme::qtext;

namespace text = brevant_app::text;

// Every text this window draws from the pages goes through the display
// mapping: names and the helper's texts reach it inside titles, rows and
// sentences, and none may write a line of its own or hide a character
// (the app's own words come through unchanged). A sentence with a name in
// it comes laid out already (text::Shown), each name in its own isolate.
// This is the same, for the widgets that take Qt's text (buttons, the
// rename field).
QString q(const std::string& text) {
    return qtext(text::shown(text));
}

// The column the pages' contents stack in.
QVBoxLayout* column(QWidget* box, int spacing) {
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    layout->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    return layout;
}

// `widget` lowered by `top` inside a box that keeps its size policy.
QWidget* on_top(QWidget* widget, int top) {
    // The box becomes the widget's parent, so the two go together. Copying the size policy lets a
    // row stretch or hold the box as it would the bare widget.
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, top, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(widget);
    box->setSizePolicy(widget->sizePolicy());
    return box;
}

// Items on one line whose first baselines meet, each given with the
// distance from its top to its baseline and its share of the room left.
struct OnBaseline {
    QWidget* widget;
    int baseline;
    int stretch;
};
QWidget* baseline_row(const std::vector<OnBaseline>& items, int spacing) {
    int lowest = 0;
    // Items with baselines 14, 6 and 10 are lowered by 0, 8 and 4, so that all meet at 14.
    for (const auto& item : items) lowest = std::max(lowest, item.baseline);
    auto* line = new QWidget;
    auto* h = new QHBoxLayout(line);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(spacing);
    for (const auto& item : items) h->addWidget(on_top(item.widget, lowest - item.baseline), item.stretch, Qt::AlignTop);
    return line;
}

// The strip that carries a problem or the helper's notice.
class NoticeStrip final : public QWidget {
public:
    explicit NoticeStrip(model::Notice notice, QWidget* parent = nullptr)
        : QWidget(parent), notice_(std::move(notice)) {
        setMaximumWidth(static_cast<int>(model::Notice::max_width));
        auto* row = new QHBoxLayout(this);
        // The left margin leaves room for the bar that paintEvent() draws, and 12 more before the
        // text.
        row->setContentsMargins(static_cast<int>(model::Notice::bar) + 12, 0, 0, 0);
        row->setSpacing(static_cast<int>(model::Notice::spacing));
        text_ = new theme::PlainLabel(text::shown(notice_.text), model::Notice::text_type,
                                      theme::palette().ink);
        text_->wrap();
        ok_ = new theme::TextButton(qtext(model::Notice::button), model::Notice::button_type,
                                    theme::palette().alert);
        QObject::connect(ok_, &QAbstractButton::clicked, this, [this] {
            // The strip may be gone by the time the close is heard.
            auto close = notice_.close;
            close();
        });
        // The text and "OK" stand on the text's first baseline.
        text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        // Whichever has the smaller ascent moves down. With ascents of 15 for the text and 12 for
        // the button, drop is 3 and the button is lowered by 3; with drop at -2 the text gets a
        // top margin of 2 instead. One of the two shifts is always zero.
        const int drop = QFontMetrics(text_->font()).ascent() - QFontMetrics(ok_->font()).ascent();
        text_->setContentsMargins(0, std::max(0, -drop), 0, 0);
        ok_->setContentsMargins(0, 0, 0, 0);
        row->addWidget(text_, 1, Qt::AlignTop);
        row->addWidget(on_top(ok_, std::max(0, drop)), 0, Qt::AlignTop);
    }

    theme::PlainLabel* text() const noexcept { return text_; }
    QAbstractButton* ok() const noexcept { return ok_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(QRectF(0, 0, model::Notice::bar, height()), theme::palette().alert);
    }

private:
    model::Notice notice_;
    theme::PlainLabel* text_;
    QAbstractButton* ok_;
};

// The signing button, or the turn-on button without a key. With a key and
// not signing it is the page's default control (Return).
class TouchIDWidget final : public theme::CompactButton {
public:
    // The base class is built before button_, so the label is read before the button is moved
    // from.
    explicit TouchIDWidget(model::TouchIDButton button, QWidget* parent = nullptr)
        : theme::CompactButton(q(button.label()), true, parent), button_(std::move(button)) {
        setObjectName("touchIDButton");
        setEnabled(button_.enabled());
        QObject::connect(this, &QAbstractButton::clicked, this, [this] { press(); });
        // Return and Enter take the same path as a click. Without a key they are not bound, so
        // turning on takes the button itself.
        if (button_.has_key())
            for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) frame::page_key(*this, key, [this] { press(); });
    }

protected:
    double dimmed() const override { return button_.enabled() ? 1.0 : 0.4; }

private:
    void press() {
        // The press may rebuild the page; the button is copied first.
        auto button = button_;
        button.press();
    }
    model::TouchIDButton button_;
};

QWidget* leader_rows(const std::vector<std::pair<std::string, text::Shown>>& rows) {
    // The maximum width goes on the box, so all the rows end at the same edge.
    auto* box = new QWidget;
    box->setMaximumWidth(static_cast<int>(model::ApproveChange::max_width));
    auto* layout = column(box, static_cast<int>(model::ApproveChange::rows_spacing));
    for (const auto& [label, value] : rows) layout->addWidget(new theme::LeaderRow(label, value));
    return box;
}

}  // namespace

// Packs the app's services into the context the view works with, then hands over to the other
// constructor. The authenticator is captured by reference and must outlive the view; the setup
// model is shared, and when it is null, beginning setup does nothing.
GroupWindow::GroupWindow(std::shared_ptr<brevant_app::panel::PanelModel> panel,
                         std::shared_ptr<brevant_app::setup::SetupModel> setup,
                         brevant_app::pages::Windows& windows,
                         brevant_app::keys::Authenticator& authenticator,
                         brevant_app::loop::Loop& loop, brevant_app::pages::Motion& motion,
                         QWidget* parent)
    : GroupWindow(
          model::Context{std::move(panel), windows,
                         [&authenticator] { return authenticator.can_evaluate_biometrics(); },
                         [setup](bool key_only) {
                             if (setup) setup->begin(key_only);
                         },
                         loop},
          motion, parent) {}

GroupWindow::GroupWindow(model::Context context, brevant_app::pages::Motion& motion,
                         QWidget* parent)
    : QWidget(parent),
      view_(std::make_unique<model::PanelView>(std::move(context))),
      motion_(motion),
      gate_(new frame::InputGate(*this)) {
    setWindowTitle(qtext(model::PanelView::section));
    setPalette(theme::light_palette());
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    frame_ = new frame::MacWindow(model::PanelView::section, {}, {}, new QWidget);
    layout->addWidget(frame_);

    using Field = brevant_app::panel::PanelModel::Field;
    // The callback holds only a weak reference to alive_, which the destructor drops first. A call
    // that still arrives during or after destruction returns before it touches the window.
    const std::weak_ptr<bool> alive = alive_;
    observer_ = view_->context().model->observe([this, alive](Field field) {
        if (alive.expired()) return;
        // Only these fields lead to a rebuild; a change to any other leaves the widgets as they
        // are.
        switch (field) {
            case Field::view:
            case Field::not_our_helper:
            case Field::signing:
            case Field::problem:
            case Field::removing:
                schedule();
                break;
            default:
                break;
        }
    });
    view_->on_expired([this] { schedule(); });
    // The first build is made here at once, not scheduled, so the frame has its contents before
    // the window is shown.
    rebuild();
}

GroupWindow::~GroupWindow() {
    // Dropped before unobserve(), so that the observer does nothing from here on.
    alive_.reset();
    view_->context().model->unobserve(observer_);
    // The prompt's close reports to the page, which goes with this window.
    if (prompt_) {
        // Disconnected first, so that closing cannot call back into this window, and deleted here
        // because Qt would otherwise delete the child dialog only after this class's members are
        // gone.
        prompt_->disconnect();
        delete prompt_;
    }
}

void GroupWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Comes before the rebuild, so that the widgets are made from the view's state after it has
    // appeared. This runs at each show event, not only the first.
    view_->appear();
    rebuild();
}

void GroupWindow::schedule() {
    // A control's own press may change the model: the page is rebuilt once
    // the press is over, never under the control.
    if (pending_) return;
    // Set until the timer fires, so several changes in one turn cost one rebuild. The timer is
    // tied to this window and does not fire once the window is destroyed.
    pending_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before rebuilding: a change reported while rebuild() runs then schedules another
        // pass and is not lost.
        pending_ = false;
        rebuild();
    });
}

// Replaces the sidebar rows and the page whole instead of updating them, so no pointer to an
// earlier row or page widget may be kept across a call. The order matters at the end: the page's
// builder fills acting_, the comparison with acting_drawn_ follows, and the prompt is settled
// last.
void GroupWindow::rebuild() {
    auto& v = *view_;
    frame_->set_foot(text::shown(v.foot()));
    std::vector<QWidget*> rows;
    for (const auto& row : v.rows()) {
        // The name, then the leader filling up to the tag, on the name's
        // first baseline.
        auto* name = new theme::OneLine(text::field(row.name), model::SidebarRow::name_type,
                                        theme::palette().ink);
        name->setObjectName("rowName");
        auto* leader = new theme::Leader(theme_model::muted);
        auto* tag = new theme::Tag(row.tag);
        // Only the leader has a stretch, so it takes all the width that the name and the tag
        // leave.
        rows.push_back(baseline_row({{name, name->baseline(), 0},
                                     {leader, static_cast<int>(theme_model::Leader::height), 1},
                                     {tag, tag->baseline(), 0}},
                                    static_cast<int>(model::SidebarRow::spacing)));
    }
    frame_->set_rows(std::move(rows));

    auto* page_box = new QWidget;
    auto* page_layout = column(page_box, static_cast<int>(model::Notice::below));
    if (auto notice = v.notice()) page_layout->addWidget(new NoticeStrip(std::move(*notice)));

    const auto page = v.page();
    // On the first build shown_ is empty, so the gate is not shut for a page that replaces
    // nothing.
    if (shown_ != v.shown()) {
        // Another page, or the same kind of page for another ask or stage.
        if (shown_) gate_->shut();
        shown_ = v.shown();
    }
    bool devices = false;
    // Emptied before the visit, because devices_page() and keep_page() append to it. The other
    // pages leave it empty.
    acting_.clear();
    // One branch for each kind of page. The devices page comes as a pointer, since its buttons go
    // on using it after this call; the others come as values that live only until rebuild()
    // returns, so whatever their handlers need must be copied. The last branch takes what remains,
    // the choice of devices to keep.
    QWidget* shown = std::visit(
        [&](const auto& p) -> QWidget* {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, model::InfoPage>) {
                QWidget* tag = nullptr;
                // The two checks win over a tag when a page has both; with neither, the page gets
                // a null tag.
                if (p.checks)
                    tag = new theme::TwoChecks(p.checks->size);
                else if (p.tag)
                    tag = new theme::Tag(*p.tag);
                // Content of a kind not listed here gives a null widget, and the page is then made
                // without content.
                QWidget* content = std::visit(
                    [&](const auto& c) -> QWidget* {
                        using C = std::decay_t<decltype(c)>;
                        if constexpr (std::is_same_v<C, theme_model::Waiting>)
                            return new theme::Waiting(text::shown(c.text), c.size);
                        else if constexpr (std::is_same_v<C, brevant_app::pages::meter::ProgressOrWaiting>)
                            return new meter::ProgressOrWaiting(c.progress, c.shows, q(c.waiting), c.size);
                        else if constexpr (std::is_same_v<C, model::CodeToScanContent>)
                            return new pairing::CodeToScan(
                                c.link, qtext(model::CodeToScanContent::label),
                                text::shown(model::CodeToScanContent::waiting));
                        else if constexpr (std::is_same_v<C, model::EmojiContent>)
                            return new pairing::EmojiGrid(c.emoji);
                        else
                            return nullptr;
                    },
                    p.content);
                QWidget* leading = p.leading ? new frame::QuietLink(q(p.leading->title), p.leading->action) : nullptr;
                std::vector<QWidget*> actions;
                // With both present, the primary button comes before the Touch ID one.
                if (p.primary) actions.push_back(new frame::Primary(q(p.primary->title), p.primary->enabled, p.primary->action));
                if (p.touch_id) actions.push_back(new TouchIDWidget(*p.touch_id));
                return new frame::Page(tag, text::shown(p.title), p.text, content,
                                       leading, std::move(actions));
            } else if constexpr (std::is_same_v<T, model::DevicesPage*>) {
                devices = true;
                return devices_page(*p);
            } else if constexpr (std::is_same_v<T, model::ApproveChange>) {
                return new frame::Page(
                    new theme::Tag(p.tag()), p.title(), p.text(),
                    leader_rows(p.rows()),
                    new frame::QuietLink(q(p.leading().title), p.leading().action),
                    {new TouchIDWidget(p.button())});
            } else if constexpr (std::is_same_v<T, model::ApproveRequest>) {
                // The code below reads rows 0 to 3 by index, so rows() must give at least four.
                const auto rows = p.rows();
                auto* box = new QWidget;
                box->setMaximumWidth(static_cast<int>(model::ApproveChange::max_width));
                auto* layout = column(box, static_cast<int>(model::ApproveChange::rows_spacing));
                // As the request window shortens them, once each to its row;
                // the program's tooltip gives its whole path.
                const text::Shown whole[] = {p.program_whole(), rows[1].second, rows[2].second};
                const auto& value = theme_model::LeaderRow::value_type;
                const std::pair<Qt::TextElideMode, int> cuts[] = {
                    {Qt::ElideMiddle, 1}, {Qt::ElideLeft, 1}, {Qt::ElideMiddle, 2}};
                // The three arrays run in step. The first row is cut in its middle and carries the
                // whole program text, the second loses its start and keeps its end, and the third
                // is cut in its middle. The fourth row, added after the loop, is not shortened.
                for (std::size_t i = 0; i < 3; ++i)
                    layout->addWidget(new theme::LeaderRow(
                        rows[i].first,
                        new theme::Shortened(rows[i].second, whole[i], value, cuts[i].first, cuts[i].second)));
                layout->addWidget(new theme::LeaderRow(rows[3].first, rows[3].second));
                // The paragraph is added only when the request has something to say here;
                // otherwise the box ends with the rows.
                if (const auto reveals = p.reveals()) {
                    auto* said = new theme::PlainLabel(
                        text::shown(*reveals), theme_model::regular(15), theme::palette().ink);
                    said->setObjectName("reveals");
                    said->wrap();
                    layout->addWidget(said);
                }
                return new frame::Page(
                    new theme::Tag(theme_model::TagKind::Asking),
                    text::shown(model::ApproveRequest::title),
                    text::shown(model::ApproveRequest::text), box,
                    new frame::QuietLink(q(p.leading().title), p.leading().action),
                    {new TouchIDWidget(p.button())});
            } else {
                return keep_page(p);
            }
        },
        page);
    // The stretch gives the page the height that the notice above it leaves.
    page_layout->addWidget(shown, 1);
    frame_->set_page(page_box);
    // Catches what the test on shown_ cannot: the page is the same, but a device was added,
    // removed or moved, or gained or lost "Replace". The new list is remembered even while the
    // window is hidden, so showing it later does not count as a change.
    if (acting_ != acting_drawn_) {
        // The same page, its rows changed under the person's pointer and
        // keys: a press meant for what was there waits.
        if (isVisible()) gate_->shut();
        acting_drawn_ = acting_;
    }
    // Passing false when another page is up closes a prompt left over from the devices page.
    sync_prompt(devices);
}

// Builds the device list with its buttons and records in acting_ what can be pressed. The handlers
// hold the page by reference, so it must outlive the widgets; each row is copied into its
// handlers, because the loop's row is gone by the time of a click.
QWidget* GroupWindow::devices_page(model::DevicesPage& page) {
    using DevicesPage = model::DevicesPage;
    const auto& panel = *view_->context().model;
    auto* content = new QWidget;
    auto* layout = column(content, static_cast<int>(DevicesPage::Row::spacing));
    if (auto meter = page.meter()) {
        auto* w = new meter::StepMeter(meter->progress, meter->size);
        w->setMaximumWidth(520);
        layout->addWidget(w);
        // The layout already puts its own spacing between the meter and the first row, so only the
        // rest is added: were that spacing 10, this would add 14, for 24 in all.
        layout->addSpacing(24 - static_cast<int>(DevicesPage::Row::spacing));
    }
    static const std::vector<brevant_app::view::Row> none;
    // Without a view or a screen the page is still drawn, from an empty list.
    const auto& all = panel.view() && panel.view()->screen ? panel.view()->screen->devices : none;
    for (const auto& row : page.rows(all)) {
        // A device "a" that can now be replaced turns from "a" into "a replace", which counts as a
        // change and shuts the gate. A new name alone does not, since the buttons still act on the
        // same device.
        acting_.push_back(row.row.key + (row.can_replace ? " replace" : ""));
        auto* line = new QWidget;
        line->setObjectName("deviceRow");
        line->setMaximumWidth(static_cast<int>(DevicesPage::Row::max_width));
        auto* h = new QHBoxLayout(line);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(static_cast<int>(DevicesPage::Row::spacing));
        h->addWidget(new theme::OneLine(text::field(row.name), DevicesPage::Row::name_type,
                                        theme::palette().ink),
                     0, Qt::AlignVCenter);
        h->addWidget(new theme::Leader(theme_model::muted), 1, Qt::AlignVCenter);
        const theme_model::Type button_type{theme_model::Face::GeistSemiBold, 13, theme_model::TextStyle::Body, 0};
        auto* rename = new theme::TextButton("Rename", button_type, theme::palette().graphite);
        QObject::connect(rename, &QAbstractButton::clicked, this, [this, &page, r = row.row] {
            // The prompt is opened straight from the click, without waiting for a rebuild.
            page.start_rename(r);
            sync_prompt(true);
        });
        h->addWidget(rename, 0, Qt::AlignVCenter);
        if (row.can_replace) {
            auto* replace = new theme::TextButton("Replace", button_type, theme::palette().alert);
            // Unlike renaming, this needs no call to sync_prompt(): no prompt belongs to it.
            QObject::connect(replace, &QAbstractButton::clicked, this, [&page, r = row.row] { page.replace(r); });
            h->addWidget(replace, 0, Qt::AlignVCenter);
        }
        layout->addWidget(line);
    }
    if (auto hint = page.hint()) {
        layout->addSpacing(24 - static_cast<int>(DevicesPage::Row::spacing));
        auto* label = new theme::PlainLabel(text::shown(*hint), DevicesPage::hint_type,
                                            theme::palette().muted);
        label->setObjectName("hint");
        label->wrap();
        layout->addWidget(label);
    }
    // The page has one action, either a plain primary button or a Touch ID one, and the type
    // decides which widget is made.
    QWidget* action = std::visit(
        [](const auto& a) -> QWidget* {
            if constexpr (std::is_same_v<std::decay_t<decltype(a)>, brevant_app::pages::frame::Primary>)
                return new frame::Primary(q(a.title), a.enabled, a.action);
            else
                return new TouchIDWidget(a);
        },
        page.action());
    return new frame::Page(nullptr, text::shown(DevicesPage::title), text::shown(DevicesPage::text),
                           content, nullptr, {action});
}

// Builds one block for each device in question, with its two choices and a status line. Each key
// goes into acting_ in the order drawn, so a list that changes shuts the gate.
QWidget* GroupWindow::keep_page(const model::ChooseKeep& keep) {
    auto* content = new QWidget;
    auto* layout = column(content, static_cast<int>(model::ChooseKeep::spacing));
    for (const auto& away : keep.away) {
        acting_.push_back(away.key);
        auto* block = new QWidget;
        block->setMaximumWidth(static_cast<int>(model::ChooseKeep::max_width));
        auto* v = column(block, static_cast<int>(model::ChooseKeep::line_spacing));
        auto* line = new QWidget;
        auto* h = new QHBoxLayout(line);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(10);
        h->addWidget(new theme::OneLine(text::field(away.name), model::DevicesPage::Row::name_type,
                                        theme::palette().ink),
                     0, Qt::AlignVCenter);
        h->addWidget(new theme::Leader(theme_model::muted), 1, Qt::AlignVCenter);
        // The flag goes to just one of the two buttons, the one for the choice in force. Both stay
        // clickable, so the choice can be changed.
        const bool removing = keep.removing(away.key);
        auto* keep_button = new theme::CompactButton("Keep", !removing);
        auto* remove_button = new theme::CompactButton("Remove", removing);
        // Both handlers copy the whole keep object. The reference points into a value local to
        // rebuild(), which is gone long before a click.
        QObject::connect(keep_button, &QAbstractButton::clicked, this, [keep, key = away.key] { keep.keep(key); });
        QObject::connect(remove_button, &QAbstractButton::clicked, this,
                         [keep, key = away.key] { keep.remove(key); });
        h->addWidget(keep_button, 0, Qt::AlignVCenter);
        h->addWidget(remove_button, 0, Qt::AlignVCenter);
        v->addWidget(line);
        auto* status = new theme::PlainLabel(text::shown(keep.status(away.key)),
                                             theme_model::regular(14), theme::palette().muted);
        status->setObjectName("keepStatus");
        v->addWidget(status);
        layout->addWidget(block);
    }
    // Taken once, so that the button's title, enabled state and action all come from the same
    // answer.
    const auto next = keep.next();
    return new frame::Page(new theme::Tag(theme_model::TagKind::Adding), keep.title(),
                           keep.text(), content,
                           new frame::QuietLink(q(keep.leading().title), keep.leading().action),
                           {new frame::Primary(q(next.title), next.enabled, next.action)});
}

// Makes the prompt match the model: it is open just while the devices page is shown and a rename
// is under way. Calling it again with nothing changed does nothing, so rebuilds and button
// handlers can both call it.
void GroupWindow::sync_prompt(bool devices_shown) {
    auto& page = view_->devices_page();
    const bool wanted = devices_shown && page.renaming();
    if (!wanted) {
        if (prompt_) {
            // The member is cleared before the dialog is hidden, so a call that comes back in
            // finds no prompt. The deletion is deferred because this can run inside the dialog's
            // own signal handler, which must return first.
            auto* old = prompt_;
            prompt_ = nullptr;
            old->hide();
            old->deleteLater();
        }
        return;
    }
    // An open prompt is left alone, so a rebuild behind it does not lose the typed text or the
    // cursor.
    if (prompt_) return;
    prompt_ = new QDialog(this);
    prompt_->setObjectName("renamePrompt");
    prompt_->setModal(true);
    // A window of its own, under its own gate: a Return meant for the page
    // doesn't rename in the prompt's first instant.
    new frame::InputGate(*prompt_);
    theme::set_plain_title(*prompt_, page.rename_title());
    auto* layout = new QVBoxLayout(prompt_);
    auto* title = new theme::PlainLabel(page.rename_title(), theme_model::regular(17),
                                        theme::palette().ink);
    auto* field = new QLineEdit(q(page.new_name()));
    field->setObjectName("newName");
    field->setPlaceholderText(qtext(model::DevicesPage::rename_placeholder));
    auto* message = new theme::PlainLabel(text::shown(model::DevicesPage::rename_message),
                                          theme_model::regular(13), theme::palette().graphite);
    auto* buttons = new QDialogButtonBox;
    auto* cancel = buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
    auto* rename = buttons->addButton("Rename", QDialogButtonBox::AcceptRole);
    // Otherwise Cancel, when focused, would take Return in place of "Rename".
    cancel->setAutoDefault(false);
    rename->setDefault(true);
    // Set by hand for the initial name: the field is filled before its signal is connected, so the
    // handler below runs only for later edits.
    rename->setEnabled(page.can_save());
    layout->addWidget(title);
    layout->addWidget(field);
    layout->addWidget(message);
    layout->addWidget(buttons);
    QObject::connect(field, &QLineEdit::textChanged, prompt_, [&page, rename](const QString& text) {
        // Each edit goes straight into the page as UTF-8, so can_save() on the next line judges
        // the text now in the field.
        page.new_name() = text.toStdString();
        rename->setEnabled(page.can_save());
    });
    // Return on a disabled "Rename" must not save either: accepting is
    // checked again here.
    QObject::connect(buttons, &QDialogButtonBox::accepted, prompt_, [this, &page] {
        if (!page.can_save()) return;
        page.save_rename();
        // Drops the dialog if saving has ended the rename; if the page is still renaming, the
        // prompt stays open.
        sync_prompt(true);
    });
    // Rejecting makes the dialog emit finished, so Cancel ends in the same handler as Escape.
    QObject::connect(buttons, &QDialogButtonBox::rejected, prompt_, [this] { prompt_->reject(); });
    QObject::connect(prompt_, &QDialog::finished, this, [this, &page](int) {
        // The rename must end before the sync: while renaming() still holds, sync_prompt() would
        // keep the finished dialog as if it were open, and no new one could be made.
        page.close_rename();
        sync_prompt(true);
    });
    // Returns at once, without a nested event loop, so rebuilds go on while the prompt is up.
    prompt_->open();
}

}  // namespace brevant::group_window
