/*
 * Turns the reason a setup ended into what the failure page says and does. The words are picked
 * from the failure's kind once, when the page is built, and later supply its command line and its
 * main button's label. The kind also decides what the two buttons do, through the model, the
 * browser or the login items. Several of those actions capture the page itself, so it must outlive
 * what leading and main_button return.
 */
#include "brevant_app/pages/failure/failure.hpp"

namespace brevant_app::pages::failure {

namespace {

using Kind = setup::SetupFailure::Kind;

// Compared exactly: a refusal with other text gets the general words for a stopped pairing.
constexpr std::string_view kAlreadyInGroup = "alreadyInGroup";

// Words for a failure with no command to offer, whose button starts setup again.
Words again(std::string_view title, std::string_view text) {
    return {title, text, std::nullopt, kStartAgain};
}

}  // namespace

// The reason matters for pairingRefused alone. A damaged copy is the one kind whose button isn't
// the start-again one.
Words words(Kind kind, std::string_view reason) {
    switch (kind) {
        case Kind::pairingRefused:
            if (reason == kAlreadyInGroup)
                return again("This Mac is already in a group.",
                             "An iPhone that's in a group can't add it. Scan the code with an "
                             "iPhone that isn't in "
                             "a group.");
            return again("Your iPhone stopped the pairing.",
                         "Nothing was paired. Start again for a new code.");
        case Kind::damagedApp:
            return {"This copy of Brevant looks damaged.",
                    "One of the files inside Brevant isn't signed the way we signed it, so Brevant "
                    "won't install "
                    "it. Download Brevant again, replace the copy in Applications, and open it.",
                    std::nullopt, kDownloadAgain};
        case Kind::opNotSigned:
            return {"That op isn't 1Password's.",
                    "Brevant only runs 1Password's own op, signed by 1Password. Reinstall it with "
                    "Homebrew, then "
                    "start again.",
                    "brew reinstall --cask 1password-cli", kStartAgain};
        case Kind::unsafeFolder:
            return again("A folder Brevant needs isn't safe.",
                         "Brevant installs its helper where only an administrator can change it, "
                         "and one of those "
                         "folders can be changed by someone else. Details say which.");
        case Kind::helperDidntStart:
            return again("Brevant's helper didn't start.",
                         "It installed, but macOS hasn't let it run. Check that Brevant is "
                         "switched on in Login "
                         "Items, then start again.");
        case Kind::expired:
            return again("Setup timed out.",
                         "For safety, a setup lasts ten minutes. Start again, and macOS asks for "
                         "your password "
                         "once more.");
        case Kind::accountNotAccepted:
            return again(
                "1Password didn't accept that sign-in.",
                "Brevant tried five times. Check your account in 1Password, then start again.");
        case Kind::emojiMismatch:
            return again("The emoji didn't match.",
                         "Nothing was paired, so anyone else trying to pair got nothing. Start "
                         "again for a new "
                         "code.");
        case Kind::pairingFailed:
            return again("Pairing didn't finish.",
                         "Nothing was paired. Start again for a new code.");
        // Leaves the switch for the general words below, which also catch a value outside the
        // enum. With no default label, a compiler can warn about a new kind that has no words.
        case Kind::other:
            break;
    }
    return again("Setup didn't finish.", "Something unexpected stopped it. Details say what.");
}

Words words(const setup::SetupFailure& failure) {
    return words(failure.kind, failure.refusal);
}

// The words are worked out from the member, not from the parameter, which has been moved from by
// then. This relies on failure_ being declared before words_.
FailurePage::FailurePage(setup::SetupModel& model, setup::SetupFailure failure,
                         std::function<void()> close, Services services)
    : model_(model),
      failure_(std::move(failure)),
      words_(failure::words(failure_)),
      close_(std::move(close)),
      services_(services) {}

// A command that comes with the words wins. The login items' start command appears only once
// opening their settings has failed.
std::optional<std::string> FailurePage::command_line() const {
    if (words_.command) return std::string(*words_.command);
    if (shows_start_command_) return setup::LoginItems::start_command();
    return std::nullopt;
}

void FailurePage::copy_command() const {
    if (const auto line = command_line()) services_.clipboard.put(*line);
}

// The copy action keeps its own copy of the shown text, so it copies what was displayed. The
// clipboard is held by address and must outlive the returned value.
Details FailurePage::details() const {
    auto shown = text::lines(failure_.details);
    return Details(shown, [clipboard = &services_.clipboard, text = std::string(shown.utf8())] { clipboard->put(text); });
}

frame::QuietLink FailurePage::leading() {
    if (failure_.kind == Kind::helperDidntStart)
        return {std::string(kOpenLoginItems), [this] { open_login_items(); }};
    return {std::string(kClose), [this] {
                if (close_) close_();
            }};
}

frame::Primary FailurePage::main_button() {
    if (failure_.kind == Kind::damagedApp)
        return {std::string(words_.button), true,
                [this] { (void)services_.browser.open(kAppPage); }};
    return {std::string(words_.button), true, [this] { model_.begin(false); }};
}

// A failure here isn't reported: it makes command_line offer the start command instead. The button
// for this appears for helperDidntStart alone, whose words carry no command to hide that one.
void FailurePage::open_login_items() {
    if (!services_.login_items.open_settings()) shows_start_command_ = true;
}

}  // namespace brevant_app::pages::failure
