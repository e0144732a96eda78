/*
 * Keeps one process-wide restart flag that is set and never cleared.
 */
#include "system/process.hpp"

#include <atomic>

namespace ov::host {

namespace {
std::atomic<bool> g_restart{false};
}

void request_restart() { g_restart = true; }
bool restart_requested() { return g_restart; }

}  // namespace ov::host
