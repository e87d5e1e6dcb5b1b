/*
 * Turns the setup model's state into what the setup window shows, and carries the person's presses
 * back. shown() gathers the page, the flow and the panel, and shown_for() builds a Shown from
 * them, leaving the pairing and done pages to the pairing code; rows() builds the step list beside
 * it. A Control holds a Does, which run() turns into a call on the model, the panel or a service.
 * Separately, appeared() passes on the pairing stage and view_changed() passes it again once it
 * differs from seen_.
 */
#include "brevant_app/pages/setup_window/setup_window.hpp"

#include <variant>

#include "brevant_app/pages/pairing/pages.hpp"

namespace brevant_app::pages::setup_window {

namespace {

using PageKind = setup::SetupModel::Page::Kind;
using theme::TagKind;

// Indexed from 0, while step numbers count from 1: step 2 has its title at index 1.
constexpr std::array<std::string_view, 3> kStepTitles = {"Install the helper", "1Password account",
                                                         "Pair your iPhone"};

// The common part of a page that belongs to a numbered step. Buttons, waiting lines and items are
// added by the caller.
Shown page(PageKind kind, int step, std::string title, std::vector<Run> text, Content content = Content::none) {
    Shown shown;
    shown.page = kind;
    shown.tag = Tag::step;
    shown.step = step;
    shown.title = std::move(title);
    shown.text = std::move(text);
    shown.content = content;
    return shown;
}

const Control kCancel{"Cancel", Does::cancel};

}  // namespace

// Gives the three rows their tags from the page alone; failed_step matters only for the failure
// page. A row without a tag is a step not reached yet.
std::array<StepRow, 3> step_rows(PageKind page, int failed_step) {
    std::array<std::optional<TagKind>, 3> tags;
    const auto done = TagKind::Done;
    switch (page) {
        case PageKind::welcome:
        case PageKind::installing:
        case PageKind::needsOP:
        case PageKind::background:
            tags = {TagKind::Now, std::nullopt, std::nullopt};
            break;
        case PageKind::account:
        case PageKind::addingAccount:
        case PageKind::connecting:
            tags = {done, TagKind::Now, std::nullopt};
            break;
        case PageKind::pairing:
            tags = {done, done, TagKind::Now};
            break;
        case PageKind::done:
        case PageKind::approvalsOn:
            tags = {done, done, done};
            break;
        case PageKind::failure:
            // A failure at step 2 gives Done, Stopped and no tag. A number below 1 tags nothing,
            // and one above 3 marks all three steps done.
            for (int step = 1; step <= 3; ++step) {
                if (step < failed_step) tags[step - 1] = done;
                else if (step == failed_step) tags[step - 1] = TagKind::Stopped;
            }
            break;
    }
    std::array<StepRow, 3> rows;
    // Borrows the emoji grid's numbering, so the rows read "01", "02" and "03".
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i] = StepRow{pairing::EmojiGrid::position(i), std::string(kStepTitles[i]), tags[i]};
    return rows;
}

std::string Shown::step_text() const { return "STEP " + std::to_string(step) + " OF 3"; }

// Joins the runs without separators, so any space between them must be part of a run's own text.
std::string Shown::plain_text() const {
    std::string all;
    for (const auto& run : text) all += run.text;
    return all;
}

// Compares everything but progress: the copy takes the other's progress first, so a page whose
// progress alone has moved still counts as the same.
bool Shown::same_page(const Shown& other) const {
    auto a = *this;
    a.progress = other.progress;
    return a == other;
}

std::array<StepRow, 3> SetupView::rows() const {
    const auto& flow = model_.flow();
    const auto* failed = std::get_if<setup::SetupFlow::Failed>(&flow.value);
    // The fallback step has no effect unless the page is a failure, since step_rows() ignores it
    // on other pages.
    return step_rows(model_.page().kind, failed ? failed->step : setup::SetupFlow::installStep);
}

Shown SetupView::shown() const {
    const auto current = model_.page();
    const auto* account = std::get_if<setup::SetupFlow::Account>(&model_.flow().value);
    // The && keeps the authenticator from being asked on any page but approvalsOn, the one page
    // that uses the answer.
    const bool biometrics =
        current.kind == PageKind::approvalsOn && services_.authenticator.can_evaluate_biometrics();
    // account is null when the flow isn't at the account step, and rejected is then false.
    return shown_for(current, model_.panel(), account && account->rejected, biometrics);
}

// Takes its inputs as plain values and calls no service, so a page can be built without a
// SetupView.
Shown shown_for(const setup::SetupModel::Page& current, const panel::PanelModel& panel, bool rejected,
                bool biometrics) {
    switch (current.kind) {
        case PageKind::welcome: {
            auto shown = page(current.kind, 1, "Set up Brevant.",
                              {{"Brevant asks your iPhone before any agent on this Mac gets a 1Password item."}},
                              Content::checklist);
            shown.title2 = "You'll need";
            shown.items = {"Your Mac's administrator password, once",
                           "Your 1Password sign-in, or your account added to 1Password's command line tool",
                           "Your iPhone, with Brevant on it"};
            shown.action = Control{"Install", Does::begin};
            return shown;
        }
        case PageKind::installing: {
            auto shown = page(current.kind, 1, "Approve the macOS prompt.",
                              {{"macOS asks for your password once, so Brevant can put its helper where only it can "
                                "change it."}},
                              Content::mac_prompt);
            shown.leading = kCancel;
            return shown;
        }
        // Trying again runs the same begin as the Install button on the welcome page.
        case PageKind::needsOP: {
            auto shown = page(current.kind, 1, "Install 1Password's command line tool.",
                              {{"Brevant runs 1Password's own "},
                               {"op", true},
                               {" for each read you approve. Install it, then try again."}},
                              Content::brew);
            shown.action = Control{"Try again", Does::begin};
            return shown;
        }
        case PageKind::background: {
            auto shown = page(current.kind, 1, "Let Brevant run in the background.",
                              {{"Brevant's helper waits for your agents' requests, even with this window closed. "
                                "macOS keeps it switched off until you allow it in Login Items."}},
                              Content::login_items);
            // This page has both a waiting line and a button: the person acts in Login Items, and
            // the window moves on without another press here.
            shown.waiting = "Brevant moves on as soon as it's on.";
            shown.leading = kCancel;
            shown.action = Control{"Open Login Items", Does::open_login_items};
            return shown;
        }
        case PageKind::account:
        case PageKind::addingAccount: {
            Shown shown;
            shown.page = current.kind;
            shown.content = Content::account;
            // The two account pages differ in their kind and in busy, which is set while the
            // account is being added. Neither sets a title, text or buttons here.
            shown.busy = current.kind == PageKind::addingAccount;
            shown.rejected = rejected;
            return shown;
        }
        case PageKind::connecting: {
            auto shown = page(current.kind, 2, "Getting ready.", {{"Brevant's helper is checking its 1Password account."}},
                              Content::waiting);
            shown.waiting = "Starting";
            shown.leading = kCancel;
            return shown;
        }
        // The panel, not the setup page, decides what this step shows, so one page kind covers the
        // code, the emoji check and the waits.
        case PageKind::pairing:
            return pairing::pairing_page(panel);
        case PageKind::done:
            return pairing::Done{}.shown();
        case PageKind::approvalsOn: {
            Shown shown;
            shown.page = current.kind;
            shown.tag = Tag::on;
            // biometrics changes the wording in the title and the middle run, and nothing else on
            // the page.
            shown.title = biometrics ? "Touch ID approvals are on." : "Approvals are on.";
            shown.text = {{"Approve changes to your group from this Mac's panel with "},
                          {biometrics ? "Touch ID" : "your Mac's password"},
                          {"."}};
            shown.action = Control{"Close", Does::close};
            return shown;
        }
        case PageKind::failure: {
            Shown shown;
            shown.page = current.kind;
            shown.content = Content::failure;
            // The failure is passed on as it is, with no title or text set here.
            shown.failure = current.failure;
            return shown;
        }
    }
    // Reached only by a kind that matches no case above; it gives an empty Shown.
    return {};
}

// Carries out a button's Does. Cancel and the emoji answers go to the setup model, showing the
// code again goes to the panel, and close only closes the window without telling the model.
void SetupView::run(Does does) {
    switch (does) {
        case Does::begin:
            model_.begin(false);
            break;
        case Does::cancel:
            model_.cancel();
            break;
        case Does::close:
            services_.windows.close(window::setup);
            break;
        case Does::open_login_items:
            open_login_items();
            break;
        case Does::show_again:
            model_.panel().show_again();
            break;
        case Does::emoji_differ:
            model_.emoji_differ();
            break;
        case Does::confirm_emoji:
            model_.confirm_emoji();
            break;
    }
}

bool SetupView::open_login_items() { return services_.login_items.open_settings(); }

void SetupView::copy(std::string_view text) { services_.clipboard.put(text); }

void SetupView::open_get_started() {
    // A browser that can't be started leaves the page as it is.
    (void)services_.browser.open(kOpGetStarted);
}

std::optional<view::Stage> SetupView::stage() const {
    const auto& view = model_.panel().view();
    // No view and a view without a stage both give nullopt, so view_changed() sees no change
    // between them.
    if (!view) return std::nullopt;
    return view->stage;
}

// Passes the stage on even if it equals the last one seen, so following starts afresh each time
// the window appears.
void SetupView::appeared() {
    seen_ = stage();
    follow(seen_);
}

void SetupView::follow(const std::optional<view::Stage>& stage) {
    // A follow_ that is set replaces the model's own follow; the two are never both called.
    if (follow_) follow_(stage);
    else model_.follow(stage);
}

void SetupView::view_changed() {
    auto now = stage();
    if (now == seen_) return;
    // Stored before follow() runs, so if that call leads back here with the same stage, the check
    // above ends it.
    seen_ = std::move(now);
    follow(seen_);
}

}  // namespace brevant_app::pages::setup_window
