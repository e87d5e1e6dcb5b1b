// How a read's asker and item are written on screen: the request window and
// the group window's request approval show them the same way.
//
// Program, folder and item are the asker's own bytes: each rule below gives
// them back through the app's one display mapping, text::printable, so that
// "evil\u202Egnp.sh" can't draw as "evilhs.png" where the program is named.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brevant_app/text/printable.hpp"
#include "brevant_app/text/shown.hpp"
#include "brevant_app/view/group_view.hpp"

namespace brevant_app::pages::request_window {

// The app's display mapping (brevant_app/text/printable.hpp), where the
// request's rules have always found it.
using brevant_app::text::printable;

// The item a read asks for, laid out for its row: the reference as a path
// (each component in its own isolate); else the field names joined by
// ", ", " of " and the item's name (the name alone without field names),
// then " in " and the vault when there is one, each name in its own
// isolate and, beside the others, between quotation marks (text::name).
// The item's name alone is not quoted: it is the row's whole value.
text::Shown item_shown(const std::optional<std::string>& reference, std::span<const std::string> fields,
                       std::string_view item, const std::optional<std::string>& vault);
// A read settled at this Mac.
text::Shown item_shown(const view::LocalReadView::Read& read);
// The read another device asks this Mac to approve.
text::Shown item_shown(const view::AskRequest::Action& action);
// The same item named in a sentence: every name quoted, the reference too.
text::Shown item_named(const view::AskRequest::Action& action);

// Said beside a read that reveals concealed fields (`op item get
// --reveal`): the agent gets passwords and the other concealed fields in
// full, not masked.
inline constexpr std::string_view kRevealsText = "The agent gets concealed fields, such as passwords, in full.";
// That sentence for a read that reveals; none for one that doesn't, or
// whose document doesn't say.
std::optional<std::string_view> reveals_text(const view::LocalReadView::Read& read);
std::optional<std::string_view> reveals_text(const view::AskRequest::Action& action);

// The program's name: the last component of its path ("/usr/bin/" gives
// "bin", "/" stays "/").
std::string program_name(std::string_view path);

// What Linux writes after the path of a program whose file was removed from
// there (or replaced there, as an upgrade does) since it started. A file's
// own name may end so too; the helper names the program so only when its
// file lay at that path on the mount the helper sees there.
inline constexpr std::string_view kDeletedMark = " (deleted)";
// The program as its row shows it: its name, isolated; for a path that ends
// in kDeletedMark, the name without the mark and then, in the app's own
// words outside the isolate, " (deleted since it started)", so that the
// mark never reads as part of a name.
text::Shown program_shown(std::string_view path);
// The program's whole path the same way, each component isolated: for its
// row's tooltip and accessible description.
text::Shown program_path_shown(std::string_view path);
// The program's whole path named in a sentence: quoted, the mark after the
// quotation marks.
text::Shown program_named(std::string_view path);

// The folder with `home` shortened to "~", when the folder is the home or
// lies under it ("/home/patrick" is not under "/home/pat").
std::string folder_text(std::string_view folder, std::string_view home);
// The same with the person's home folder: $HOME, else the password
// database's entry for this user.
std::string folder_text(std::string_view folder);
std::string home_folder();

}  // namespace brevant_app::pages::request_window
