#pragma once
// Download progress for the page, in at most one message per interval: a
// mirror that trickles tiny pieces must not flood the page with messages.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace ov::update {

class ProgressCoalescer {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit ProgressCoalescer(std::chrono::milliseconds interval = std::chrono::milliseconds(50),
                             Clock clock = &std::chrono::steady_clock::now)
      : interval_(interval), clock_(std::move(clock)) {}

  // Counts a received piece; answers the bytes to report now (everything not
  // yet reported) when the interval since the last report has passed. The
  // first piece is reported at once.
  std::optional<std::uint64_t> add(std::uint64_t bytes) {
    pending_ += bytes;
    const auto now = clock_();
    if (last_ && now - *last_ < interval_) return std::nullopt;
    last_ = now;
    return take();
  }

  // At the end of the body: what is left to report, if anything, so that the
  // reported pieces always add up to the whole body.
  std::optional<std::uint64_t> flush() {
    if (pending_ == 0) return std::nullopt;
    return take();
  }

 private:
  std::uint64_t take() {
    const std::uint64_t bytes = pending_;
    pending_ = 0;
    return bytes;
  }

  std::chrono::milliseconds interval_;
  Clock clock_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::uint64_t pending_ = 0;
};

}  // namespace ov::update
