#pragma once
#include <string_view>

namespace ov {
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// Embedded NUL bytes are valid characters.
bool is_valid_utf8(std::string_view text);
}  // namespace ov
