#pragma once
// The host's end of the command bridge: reads the calls pages post, decides
// each one by the permission rule, runs permitted ones on a small worker pool
// and sends answers, callbacks, channel messages and events back to the page
// that asked, and only to it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/command.hpp"
#include "bridge/permissions.hpp"
#include "webview/app.hpp"

namespace ov::bridge {

// A command's body. Runs on a worker thread; returns the answer or throws
// CommandError (any other exception's text is answered as well).
using Handler = std::function<Json(const Json& args, CallContext& context)>;

// Where an event goes: every listener, or those of (or listening for) a label.
struct EventTarget {
  std::optional<std::string> label;  // nothing: any
};

// Where a command runs. Long work (network transfers, installer hand-offs)
// has workers of its own, so however long it takes it never holds up the
// quick commands (token store, game window, process).
enum class Lane { Quick, Long };

class Bridge {
 public:
  explicit Bridge(webview::App& app, const PermissionTable& table = PermissionTable::standard(),
                  unsigned workers = 4, unsigned long_workers = 4);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Injects the page scripts and starts taking page messages. Call on the UI
  // thread before the first window is created.
  void install();

  // A host command ("open_game_window") or a service operation
  // ("plugin:opener|open_url"). The permission rule runs before either.
  void add_command(std::string name, Handler handler, Lane lane = Lane::Quick);

  // Sends an event to the listeners `target` selects (any thread).
  void emit(std::string_view event, const Json& payload, const EventTarget& target = {});

  // Drops what the bridge keeps for a window: its resources and listeners.
  void forget_window(std::string_view label);

  // Runs `task` on the UI thread after everything posted before it (any
  // thread). Dropped once the bridge has shut down.
  void post(std::function<void()> task);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// A random text of 32 lowercase letters and digits (random_name.hpp).
std::string random_token();

}  // namespace ov::bridge
