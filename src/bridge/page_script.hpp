#pragma once
// Scripts the host injects into every page of every window, before the page's
// own scripts: the page side of the bridge and the URL opener's link handler.
#include <string>
#include <string_view>

namespace ov::bridge {

// Name of the page script's receiver for answers, callbacks and channel
// messages. Only the host calls it (through script evaluation).
inline constexpr std::string_view kPageReceiver = "__ostrevinHostReply";

// Defines window.hostBridge and window.hostEventRegistry in top-level
// documents. `secret` (see transport.hpp) goes with every call; frames inside a
// page never learn it, so the host can tell their messages from the page's.
// `message_poster` is the engine's (App::page_message_poster).
std::string bridge_page_script(std::string_view secret, std::string_view message_poster);

// Hands clicks on external links (new browsing context, or Ctrl/Shift held)
// to "plugin:opener|open_url". Must be injected after bridge_page_script().
std::string link_page_script();

}  // namespace ov::bridge
