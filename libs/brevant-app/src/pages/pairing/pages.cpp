/*
 * Builds the window contents for pairing, the third setup step, and for the page after it.
 * pairing_page() reads the panel's view and lets the pairing stage choose the page: a code to
 * scan, the emoji check, or progress while the phone finishes. When no stage gives a page, it
 * falls back to the panel's key problem, then to a getting-ready page. The functions here only
 * read the panel; what a button does travels as a Does value in its Control.
 */
#include "brevant_app/pages/pairing/pages.hpp"

#include <type_traits>
#include <variant>

namespace brevant_app::pages::pairing {

namespace {

using setup_window::Content;
using setup_window::Control;
using setup_window::Does;
using setup_window::Run;
using setup_window::Tag;
using PageKind = setup::SetupModel::Page::Kind;

// The base for the pairing pages: it sets the step tag, the number 3 and a Cancel button. Callers
// add content and an action, or replace the leading button as the emoji check does.
Shown step_three(std::string title, std::string text) {
    Shown shown;
    shown.page = PageKind::pairing;
    shown.tag = Tag::step;
    shown.step = 3;
    shown.title = std::move(title);
    shown.text = {Run{std::move(text)}};
    shown.leading = Control{"Cancel", Does::cancel};
    return shown;
}

// Needs a panel that has a view, since it reads progress through it unchecked. pairing_page()
// tests the view before any call here.
Shown finish_on_phone(const panel::PanelModel& panel) {
    auto shown = step_three("Finish on your iPhone.",
                            "Your iPhone asks for your 1Password password, or for your approval to add this Mac. "
                            "This window moves on once it's done.");
    shown.content = Content::progress;
    shown.progress = panel.view()->progress;
    shown.waiting = kWaitingForPhone;
    shown.waiting_size = 17;
    return shown;
}

Shown code_page(const std::string& link) {
    // The link's prefix alone picks the wording: with it, the text speaks to a phone already in a
    // group; without it, to any iPhone. The link goes into the code unchanged either way.
    const bool deliver = link.starts_with(kDeliverPrefix);
    auto shown = deliver ? step_three("Finish adding this Mac.", "Open Brevant on an iPhone in your group and scan this.")
                         : step_three("Scan this with your iPhone.",
                                      "Open Brevant on your iPhone and tap Scan. If your iPhone is in a group already, "
                                      "it adds this Mac to that group.");
    shown.content = Content::code;
    shown.code = CodeToScan{link,
                            deliver ? "Code to scan with Brevant on an iPhone in your group"
                                    : "Pairing code to scan with Brevant on your iPhone",
                            std::string(kWaitingForPhone)};
    return shown;
}

}  // namespace

Shown pairing_page(const panel::PanelModel& panel) {
    const auto& view = panel.view();
    if (view && view->is_pairing() && view->stage) {
        // An empty result means the stage has no page of its own, and the fallbacks after the
        // visit decide. The return type is spelled out because the branches return Shown, an
        // optional and nullopt.
        std::optional<Shown> shown = std::visit(
            [&](const auto& stage) -> std::optional<Shown> {
                using S = std::decay_t<decltype(stage)>;
                if constexpr (std::is_same_v<S, view::stage::Showing>) {
                    return code_page(stage.link);
                } else if constexpr (std::is_same_v<S, view::stage::Emoji>) {
                    return EmojiCheck{stage.emoji}.shown(panel);
                } else if constexpr (std::is_same_v<S, view::stage::Waiting>) {
                    // A wait that isn't marked long looks the same as Working and Unlock; a long
                    // one offers the code again instead of progress.
                    if (!stage.long_) return finish_on_phone(panel);
                    auto page = step_three("Your group hasn't finished adding this Mac.",
                                           "Show the code again, and scan it with any iPhone in your group.");
                    page.action = Control{"Show code again", Does::show_again};
                    return page;
                } else if constexpr (std::is_same_v<S, view::stage::Working> ||
                                     std::is_same_v<S, view::stage::Unlock>) {
                    return finish_on_phone(panel);
                } else {
                    return std::nullopt;
                }
            },
            *view->stage);
        if (shown) return std::move(*shown);
    }
    // Reached only when no stage gave a page, so a key problem never replaces a code or an emoji
    // check already on show.
    if (const auto& problem = panel.key_problem())
        return step_three("Brevant can't pair this Mac yet.", *problem);
    return step_three("Getting ready.", "Brevant's helper is making a code for your iPhone to scan.");
}

Shown EmojiCheck::shown(const panel::PanelModel& panel) const {
    auto shown = step_three("Do these match your iPhone?",
                            "Your iPhone shows eight emoji too. If even one is different, stop: someone else is "
                            "trying to pair.");
    shown.content = Content::emoji;
    shown.items = emoji;
    // A problem appears on this page beside the emoji, so the person can still compare them.
    shown.problem = panel.problem();
    shown.leading = Control{"One is different", Does::emoji_differ};
    // The third value is false while the panel reports that it is signing, which keeps a second
    // confirmation from starting. The button for a mismatch has no such condition.
    shown.action = Control{"They match", Does::confirm_emoji, !panel.signing()};
    return shown;
}

// Not a step page, so it fills a Shown itself rather than through step_three(), and it has no
// Cancel button.
Shown Done::shown() const {
    Shown shown;
    shown.page = PageKind::done;
    shown.tag = Tag::two_checks;
    shown.title = "Your Mac is paired.";
    shown.text = {Run{"From now on, an agent that asks for a 1Password item waits for your iPhone. Put Brevant's "},
                  Run{"op", true}, Run{" first on your agents' PATH:"}};
    shown.content = Content::path_line;
    shown.action = Control{"Done", Does::close};
    return shown;
}

}  // namespace brevant_app::pages::pairing
