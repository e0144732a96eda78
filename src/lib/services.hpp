#pragma once
// Registers the host's platform services (URL opener, updater, process) and
// its command dispatcher with the application, in that order. Runs on the UI
// thread before any window exists.
#include "lib/config.hpp"
#include "webview/app.hpp"

namespace ov {

void register_host_services(webview::App& app, const Config& config);

}  // namespace ov
