// The frames of the setup and group windows and the controls their pages
// share. Later pages fill these in: a Page with its parts, a MacWindow
// around the current page, and the controls in a page's bottom row.
#pragma once

#include <QAbstractButton>
#include <QShortcut>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brevant_app/pages/frame/frame.hpp"
#include "theme/components.hpp"

namespace brevant::frame {

namespace model = brevant_app::pages::frame;

// Return or Escape for a page control: one action per press (a held key
// repeats nothing), and only while the control shows. The window's
// InputGate holds the key while the page is new to the person.
QShortcut* page_key(QWidget& control, Qt::Key key, std::function<void()> action);

// One page: `tag`, the title in the display style at 44, the body text
// (graphite, wrapping, at most 520 wide), `content`, and the bottom row:
// `leading` at the leading end, `actions` at the trailing end. The page
// owns every widget it is given; any may be null (no actions: an empty
// list).
class Page final : public QWidget {
public:
    Page(QWidget* tag, const brevant_app::text::Shown& title, const brevant_app::text::Shown& text,
         QWidget* content, QWidget* leading, std::vector<QWidget*> actions,
         QWidget* parent = nullptr);

    theme::PlainLabel& title() const noexcept { return *title_; }
    theme::PlainLabel& text() const noexcept { return *text_; }
    QWidget& bottom_row() const noexcept { return *bottom_; }

private:
    theme::PlainLabel* title_;
    theme::PlainLabel* text_;
    QWidget* bottom_;
};

// The setup and group windows: exactly 900 by 600, always light, a card
// sidebar (wordmark, caption, rows, foot) beside the current page.
class MacWindow final : public QWidget {
public:
    MacWindow(std::string_view section, const brevant_app::text::Shown& foot,
              std::vector<QWidget*> rows, QWidget* page, QWidget* parent = nullptr);

    // The page in view; the old one is deleted.
    void set_page(QWidget* page);
    // The sidebar's list; the old rows are deleted.
    void set_rows(std::vector<QWidget*> rows);
    void set_foot(const brevant_app::text::Shown& foot);

    QWidget* page() const noexcept { return page_; }
    theme::PlainLabel& caption() const noexcept { return *caption_; }
    theme::PlainLabel& foot() const noexcept { return *foot_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    theme::PlainLabel* caption_;
    theme::PlainLabel* foot_;
    QWidget* rows_box_;
    QWidget* page_box_;
    QWidget* page_ = nullptr;
};

// "STEP 2 OF 3" in an outlined capsule, in the surrounding foreground.
class StepTag final : public QWidget {
public:
    explicit StepTag(const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString text_;
};

// The filled main button, the window's default action (Return). Not
// enabled, it ignores clicks and Return and is drawn at 0.4.
class Primary final : public theme::CompactButton {
public:
    Primary(const QString& title, bool enabled, std::function<void()> action,
            QWidget* parent = nullptr);
    void set_enabled(bool enabled);

protected:
    double dimmed() const override;

private:
    model::Primary model_;
};

// A plain muted link, the window's cancel action (Escape).
class QuietLink final : public theme::TextButton {
public:
    QuietLink(const QString& title, std::function<void()> action, QWidget* parent = nullptr);

private:
    model::QuietLink model_;
};

// A command line in an ink box, selectable, never wrapped or cut; with
// `copy`, a "Copy" button that runs it and reads "Copied" from then on.
class CodeLine final : public QWidget {
public:
    CodeLine(const brevant_app::text::Shown& text, std::function<void()> copy = {},
             QWidget* parent = nullptr);

    theme::PlainLabel& text() const noexcept { return *text_; }
    // Null without `copy`.
    QAbstractButton* button() const noexcept { return button_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    model::CodeLine model_;
    theme::PlainLabel* text_;
    QAbstractButton* button_ = nullptr;
};

}  // namespace brevant::frame
