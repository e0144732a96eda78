#pragma once
// The state behind a Bridge, shared by the bridge's own files (bridge.cpp:
// taking calls and answering; events.cpp, resources.cpp, channels.cpp).
// Nothing outside src/bridge includes it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.hpp"
#include "bridge/transport.hpp"
#include "bridge/worker_pool.hpp"

namespace ov::bridge {

// A page's listener, registered by "plugin:event|listen".
struct Listener {
  std::uint32_t id;
  std::string event;
  std::optional<std::string> target_label;  // nothing: Any
  std::string window;
  std::string page;
  std::uint32_t handler;
};

struct Bridge::Core : std::enable_shared_from_this<Core> {
  Core(webview::App& a, const PermissionTable& t, unsigned workers, unsigned long_workers);

  // ---- UI thread access from anywhere ----
  std::mutex app_mutex;
  webview::App* app;  // null once the bridge has shut down
  void post(std::function<void()> task);
  // Evaluates a reply in window `label` if it still shows a page of the class
  // the call came from. The page script checks the page token itself.
  void deliver(const std::string& label, OriginClass origin, std::string script);

  const PermissionTable& table;
  const std::string secret;
  std::map<std::string, Handler, std::less<>> handlers;  // fixed after install
  std::set<std::string, std::less<>> long_commands;       // run on long_pool

  // ---- per-window resources (resources.cpp) ----
  std::mutex resources_mutex;
  std::map<std::string, std::shared_ptr<ResourceTable>, std::less<>> resources;
  std::shared_ptr<ResourceTable> resources_of(const std::string& label);
  void forget_resources(std::string_view label);

  // ---- events (events.cpp) ----
  std::mutex events_mutex;
  std::uint32_t next_listener = 1;
  std::vector<Listener> listeners;
  void emit(std::string_view event, const Json& payload, const EventTarget& target);
  void forget_listeners(std::string_view label);

  // ---- calls (bridge.cpp) ----
  WorkerPool pool;
  WorkerPool long_pool;
  void answer(const std::string& label, OriginClass origin, const Invocation& call, bool ok, const Json& value);
  void on_message(const webview::PageMessage& message);
  void run(const std::string& label, OriginClass origin, Invocation call, const Handler* handler);
};

// The bridge's own services, added by its constructor.
void add_event_commands(Bridge& bridge, std::weak_ptr<Bridge::Core> core);
void add_resource_commands(Bridge& bridge);

// The host's end of channel `callback` of page `page` in window `label`.
std::shared_ptr<Channel> open_page_channel(std::weak_ptr<Bridge::Core> core, std::string label, std::string page,
                                           std::uint32_t callback);

}  // namespace ov::bridge
