// PROVISIONAL until the group window's branch lands.
#pragma once

#include <string>
#include <string_view>

#include "brevant_app/view/group_view.hpp"

namespace brevant_app::pages::request_window {

std::string item_text(const view::LocalReadView::Read& read);
std::string program_name(std::string_view program);
std::string folder_text(std::string_view folder, std::string_view home);
std::string printable(std::string_view text);

}  // namespace brevant_app::pages::request_window
