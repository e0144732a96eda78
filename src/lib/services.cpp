/*
 * Defines register_host_services with an empty body, so calling it changes nothing.
 */
#include "lib/services.hpp"

namespace ov {

void register_host_services(webview::App&, const Config&) {}

}  // namespace ov
