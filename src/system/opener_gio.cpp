// The desktop's default handler on Linux: GIO follows the XDG MIME
// application settings, so web addresses reach the user's default browser.
#include <gio/gio.h>

#include "system/opener.hpp"

namespace ov::host {

void launch_with_default_handler(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no application can open this address";
    if (error) g_error_free(error);
    throw bridge::CommandError(text);
  }
}

}  // namespace ov::host
