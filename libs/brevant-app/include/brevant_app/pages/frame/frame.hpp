// The frames of the app's full-size windows and the controls their pages
// share: the page layout, the fixed window with its sidebar, the outlined
// step tag, the primary button, the quiet link and the copyable command
// line. Frames hold no state and call nothing; they lay out what they are
// given.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "brevant_app/pages/theme/theme.hpp"

namespace brevant_app::pages::frame {

// One page: tag, title, text, content, then the bottom row of controls.
struct Page {
    static constexpr double title_size = 44;
    static constexpr theme::Type text_type{theme::Face::GeistRegular, 19, theme::TextStyle::Body,
                                           0};
    static constexpr double text_max_width = 520;
    // Between the column's parts.
    static constexpr double spacing = 8;
    // At least this much space above the bottom row.
    static constexpr double min_gap = 16;
    static constexpr double bottom_row_min_height = 38;
    static constexpr double bottom_row_spacing = 12;
};

// The setup and group windows: a sidebar beside the current page.
struct MacWindow {
    static constexpr int width = 900;
    static constexpr int height = 600;
    static constexpr int sidebar_width = 312;
    static constexpr int sidebar_spacing = 28;
    static constexpr int sidebar_margin = 28;
    static constexpr double wordmark_size = 30;
    static constexpr int rows_spacing = 14;
    static constexpr int rule = 1;
    static constexpr int page_side = 48;
    static constexpr int page_top = 40;
    static constexpr int page_bottom = 32;
    static constexpr theme::Type caption_type{theme::Face::GeistMonoMedium, 11,
                                              theme::TextStyle::Caption, 0};
    static constexpr theme::Type foot_type{theme::Face::GeistRegular, 15, theme::TextStyle::Body,
                                           0};

    // "BV-2 / " and the section in lower case.
    static std::string caption(std::string_view section);
};

// The small outlined tag that names a setup step.
struct StepTag {
    static constexpr theme::Type type{theme::Face::GeistMonoSemiBold, 10,
                                      theme::TextStyle::Caption2, 0.8};
    static constexpr double border = 1;
    static constexpr double padding_x = 8;
    static constexpr double padding_y = 3;
};

// The main button of a page: filled, the window's default action.
struct Primary {
    std::string title;
    bool enabled = true;
    std::function<void()> action;

    static constexpr double disabled_opacity = 0.4;
    double opacity() const noexcept { return enabled ? 1.0 : disabled_opacity; }
    // A click or Return: runs the action only while enabled.
    void press() const;
};

// A plain text button, the window's cancel action.
struct QuietLink {
    std::string title;
    std::function<void()> action;

    static constexpr theme::Type type{theme::Face::GeistRegular, 15, theme::TextStyle::Body, 0};
    void press() const;
};

// A command line in a dark box, with a "Copy" button when it can be
// copied. Once pressed it reads "Copied" for as long as it stays on its
// page: nothing sets it back.
class CodeLine {
public:
    CodeLine(std::string text, std::function<void()> copy = {})
        : text_(std::move(text)), copy_(std::move(copy)) {}

    static constexpr theme::Type text_type{theme::Face::GeistMonoMedium, 13,
                                           theme::TextStyle::Footnote, 0};
    static constexpr theme::Type button_type{theme::Face::GeistSemiBold, 13, theme::TextStyle::Body,
                                             0};
    static constexpr double corner = 6;
    static constexpr double padding_x = 14;
    static constexpr double padding_y = 11;
    static constexpr double spacing = 16;

    const std::string& text() const noexcept { return text_; }
    bool has_button() const noexcept { return static_cast<bool>(copy_); }
    bool copied() const noexcept { return copied_; }
    // "Copy", then "Copied".
    std::string_view button_label() const noexcept { return copied_ ? "Copied" : "Copy"; }
    // Runs the copy, then reads "Copied".
    void press();

private:
    std::string text_;
    std::function<void()> copy_;
    bool copied_ = false;
};

}  // namespace brevant_app::pages::frame
