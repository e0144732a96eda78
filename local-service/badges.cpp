/*
 * Draws a rank's badge in memory and returns it as the bytes of a PNG file. The rank number is
 * split into a tier, which picks colours and shape, and a division, which sets the number of pips.
 * Each pixel is tested at a grid of sample points against simple shape functions, and the hits are
 * averaged into colour and alpha. The finished RGBA buffer then goes through a small PNG writer
 * that relies on zlib for compression and checksums.
 */
#include "badges.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <zlib.h>

#include "rules.hpp"

namespace ov::local {
namespace {

struct Rgb {
  double r, g, b;
};

// Most significant byte first, as PNG requires: 64 becomes 00 00 00 40.
void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// The length counts the data alone, while the checksum covers the type and the data, which is why
// the two are joined first. The type must have four characters.
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type, 4);
  body += data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// Tiers of three divisions each, from Iron (ranks 3–5) up; the last one is
// the single top rank.
constexpr std::array<Rgb, 9> kTierColours{{
    {0.47, 0.47, 0.50},  // iron
    {0.72, 0.45, 0.25},  // bronze
    {0.75, 0.78, 0.82},  // silver
    {0.93, 0.75, 0.22},  // gold
    {0.25, 0.74, 0.72},  // platinum
    {0.55, 0.45, 0.95},  // diamond
    {0.25, 0.80, 0.45},  // ascendant
    {0.85, 0.25, 0.35},  // immortal
    {1.00, 0.93, 0.60},  // radiant
}};

// Coverage tests in badge coordinates: centre (0,0), radius about 1.
bool in_hexagon(double x, double y, double r) {
  // Folding both axes to positive leaves one quarter to test. 0.866 is about half the square root
  // of 3, giving a flat top and bottom and corners at (±r, 0).
  const double ax = std::fabs(x), ay = std::fabs(y);
  return ay <= r * 0.866 && ax * 0.866 + ay * 0.5 <= r * 0.866;
}
bool in_diamond(double x, double y, double r) { return std::fabs(x) + std::fabs(y) <= r; }
bool in_star(double x, double y, double r) {
  const double angle = std::atan2(y, x);
  const double radius = std::hypot(x, y);
  // The absolute cosine peaks five times per turn, making five points; the edge swings between
  // 0.55 r and r.
  const double edge = r * (0.55 + 0.45 * std::pow(std::fabs(std::cos(2.5 * angle + 1.5708)), 3));
  return radius <= edge;
}
bool in_circle(double x, double y, double cx, double cy, double r) {
  return std::hypot(x - cx, y - cy) <= r;
}

}  // namespace

// Expects width * height * 4 bytes in rgba, rows from the top, with alpha not premultiplied.
std::string encode_png(int width, int height, const std::string& rgba) {
  std::string raw;
  raw.reserve(static_cast<std::size_t>(height) * (width * 4 + 1));
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');  // no filter
    raw.append(rgba, static_cast<std::size_t>(y) * width * 4, static_cast<std::size_t>(width) * 4);
  }
  // compressBound gives the worst case, so the output fits. compress2 then replaces size with the
  // real length, which the resize needs.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 9);
  packed.resize(size);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(width));
  put_u32(header, static_cast<std::uint32_t>(height));
  // The explicit length matters: the literal contains zero bytes that would otherwise end the
  // string.
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", {});
  return png;
}

// Ranks outside the known range give an empty string instead of an image.
std::string rank_badge_png(int rank_id) {
  if (rank_id < kLowestRank || rank_id > kHighestRank) return {};
  constexpr int kSize = 64;
  constexpr int kSamples = 4;  // per axis, for smooth edges
  // Counting from 3, rank 10 gives tier 7 / 3 = 2 (silver) and division 7 % 3 + 1 = 2. The tier
  // indexes nine colours, so the range may not span more than 27 ranks.
  const int tier = (rank_id - kLowestRank) / 3;
  const int division = rank_id == kHighestRank ? 0 : (rank_id - kLowestRank) % 3 + 1;
  const Rgb base = kTierColours[static_cast<std::size_t>(tier)];
  const Rgb dark{base.r * 0.45, base.g * 0.45, base.b * 0.45};
  const Rgb light{0.5 + base.r * 0.5, 0.5 + base.g * 0.5, 0.5 + base.b * 0.5};

  std::string rgba(static_cast<std::size_t>(kSize) * kSize * 4, '\0');
  for (int py = 0; py < kSize; ++py) {
    for (int px = 0; px < kSize; ++px) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          // Maps sample centres to -1..1, with y growing downwards; the first one lies at 0.125 /
          // 64 * 2 - 1, about -0.996.
          const double x = ((px + (sx + 0.5) / kSamples) / kSize) * 2.0 - 1.0;
          const double y = ((py + (sy + 0.5) / kSamples) / kSize) * 2.0 - 1.0;
          // Stays null outside the shapes, and such samples add neither colour nor coverage.
          const Rgb* colour = nullptr;
          const bool top = tier == 8;
          // Outer rim, body, emblem, then the division pips on top.
          if (top ? in_star(x, y + 0.04, 0.98) : in_hexagon(x, y + 0.06, 0.92)) colour = &dark;
          if (top ? in_star(x, y + 0.04, 0.86) : in_hexagon(x, y + 0.06, 0.80)) colour = &base;
          if (in_diamond(x, y + 0.12, 0.26 + 0.03 * tier)) colour = &light;
          for (int d = 0; d < division; ++d) {
            // Centres the row of pips: two sit at -0.12 and 0.12, three at -0.24, 0 and 0.24.
            const double cx = (d - (division - 1) / 2.0) * 0.24;
            if (in_circle(x, y, cx, 0.52, 0.09)) colour = &light;
          }
          if (colour) {
            // A little top-down shading keeps the flat shapes from looking pasted on.
            const double shade = 1.08 - 0.16 * (y + 1.0) / 2.0;
            r += colour->r * shade;
            g += colour->g * shade;
            b += colour->b * shade;
            a += 1;
          }
        }
      }
      const double n = kSamples * kSamples;
      // Colour is divided by the samples hit, not by all 16, so edges fade through alpha without
      // darkening: 4 hits keep the full colour with alpha 64. Zero coverage avoids the division,
      // and fmin caps values that shading lifted above 1.
      auto channel = [](double v, double cover) {
        return static_cast<char>(static_cast<unsigned char>(
            std::lround(std::fmin(1.0, cover > 0 ? v / cover : 0) * 255)));
      };
      const std::size_t at = (static_cast<std::size_t>(py) * kSize + px) * 4;
      rgba[at] = channel(r, a);
      rgba[at + 1] = channel(g, a);
      rgba[at + 2] = channel(b, a);
      rgba[at + 3] = static_cast<char>(static_cast<unsigned char>(std::lround(a / n * 255)));
    }
  }
  return encode_png(kSize, kSize, rgba);
}

}  // namespace ov::local
