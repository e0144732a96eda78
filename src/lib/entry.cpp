#include "lib/entry.hpp"

namespace ov {
int run_launcher() { return 0; }
}  // namespace ov
