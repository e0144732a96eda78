#pragma once
#include <string_view>

namespace ov::local {
// The web game's single page; "__ROUND_SECONDS__" stands for the round length.
std::string_view game_page_html();
}  // namespace ov::local
