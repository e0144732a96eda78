#pragma once
#include <string>

namespace ov::local {
// A 64×64 PNG badge for rank 3 to 27: the tier's colour and shape, one to
// three pips for the division. Empty for any other id.
std::string rank_badge_png(int rank_id);
// A PNG of any RGBA pixels (row-major, 4 bytes per pixel).
std::string encode_png(int width, int height, const std::string& rgba);
}  // namespace ov::local
