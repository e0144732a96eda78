#pragma once
// Test support for the window tests: X queries on a private X server.
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "desktop.hpp"

namespace ovtest {

// Runs a shell command line and returns its standard output.
inline std::string capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

inline std::optional<Geometry> geometry_of(const std::string& display, const std::string& window) {
  const std::string info = capture("DISPLAY=" + display + " xwininfo -id " + window + " 2>/dev/null");
  std::smatch m;
  Geometry g;
  auto field = [&](const char* name, int& value) {
    if (!std::regex_search(info, m, std::regex(std::string(name) + ":\\s*(-?\\d+)"))) return false;
    value = std::stoi(m[1]);
    return true;
  };
  if (!field("Absolute upper-left X", g.x) || !field("Absolute upper-left Y", g.y) || !field("Width", g.width) ||
      !field("Height", g.height))
    return std::nullopt;
  return g;
}

// The first viewable window with exactly this title, waiting up to `timeout`.
inline std::optional<std::string> find_window(const std::string& display, const std::string& title,
                                              std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    const std::string ids =
        capture("DISPLAY=" + display + " xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
    if (!ids.empty()) return ids.substr(0, ids.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

// Asks a window to close as a window manager does for its close button.
inline bool send_delete_request(const std::string& display_name, const std::string& window_id) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = std::stoul(window_id);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(display, event.xclient.window, False, NoEventMask, &event) != 0;
  XSync(display, False);
  XCloseDisplay(display);
  return sent;
}

}  // namespace ovtest
