#pragma once

namespace ov {
// Process entry: prepares the web engine, builds the configuration and runs the
// event loop until the last window has closed. Returns the process exit status.
int run_launcher();
}  // namespace ov
