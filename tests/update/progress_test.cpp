#include "update/progress.hpp"

#include <gtest/gtest.h>

#include <vector>

using ov::update::ProgressCoalescer;
using namespace std::chrono_literals;

// A mirror trickling pieces: whatever their rate, the page gets at most one
// message per 50 ms, and the messages add up to every byte received.
TEST(ProgressCoalescer, AtMostOneMessagePerIntervalAndTheLastAlwaysSent) {
  const struct {
    const char* name;
    int pieces;
    std::chrono::microseconds gap;  // between pieces
    std::size_t most_messages;
  } cases[] = {
      {"a thousand pieces in one second", 1000, 1000us, 21},
      {"pieces slower than the interval", 10, 80ms, 10},
      {"all at once: the first and the rest", 500, 0us, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::chrono::steady_clock::time_point now{};
    ProgressCoalescer progress(50ms, [&] { return now; });
    std::vector<std::uint64_t> sent;
    for (int i = 0; i < c.pieces; ++i) {
      if (auto bytes = progress.add(7)) sent.push_back(*bytes);
      now += c.gap;
    }
    if (auto bytes = progress.flush()) sent.push_back(*bytes);
    EXPECT_LE(sent.size(), c.most_messages);
    std::uint64_t total = 0;
    for (auto bytes : sent) total += bytes;
    EXPECT_EQ(total, 7u * c.pieces);
    EXPECT_FALSE(progress.flush());  // nothing left behind, nothing sent twice
  }
}
