// The group view document: everything the menu-bar app shows about the
// device group, as one JSON object built from a copy of the group loop's
// published view. Members come out in byte order of their keys (the JSON
// object type is an ordered map), every member is present (null when there
// is nothing), byte strings are lowercase hex and numbers are unsigned. The
// panel adds "local" and "arming" before it writes the text.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "relvo_core/device/screen/screen.hpp"
#include "relvo_core/host/view.hpp"

namespace relvo_mac::panel {

// The document without "local" and "arming".
nlohmann::json encode(const relvo_core::host::View& view, bool approval_key_filed);

// One device of the screen.
nlohmann::json row(const relvo_core::device::screen::Row& row);

// The text as it goes to the app: compact, with any byte that is not UTF-8
// replaced rather than the whole view lost.
std::string write(const nlohmann::json& document);

}  // namespace relvo_mac::panel
