/*
 * Keeps the list of page listeners and sends events to those that match. The listen command adds
 * an entry, unlisten and forget_listeners take entries out, and emit, called by the host or
 * through the two emit commands, reads them. These run on different threads, so the list is
 * touched only under events_mutex.
 */
#include "bridge/args.hpp"
#include "bridge/bridge_core.hpp"

namespace ov::bridge {
namespace {

// Spelled-out ranges keep the test to ASCII whatever the locale: "game:started/1" passes,
// "game.started" fails on the dot.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string read_event_name(const Args& args, std::string_view op) {
  std::string event = args.string("event");
  if (!valid_event_name(event))
    throw CommandError("invalid args `event` for command `" + std::string(op) +
                       "`: event names may hold only letters, digits, '-', '/', ':' and '_'");
  return event;
}

// {"kind": "Any"} or {"kind": "AnyLabel", "label": <text>}.
EventTarget read_event_target(const Json& target, std::string_view op) {
  const auto kind = target.is_object() ? target.value("kind", "") : "";
  // AnyLabel without a text label falls through to the next test and is refused there.
  if (kind == "AnyLabel" && target.contains("label") && target["label"].is_string())
    return EventTarget{target["label"].get<std::string>()};
  if (kind != "Any")
    throw CommandError("invalid args `target` for command `" + std::string(op) +
                       "`: expected {\"kind\": \"Any\"} or {\"kind\": \"AnyLabel\", \"label\": <text>}");
  return EventTarget{};
}

// The returned pointer keeps the core, and so its mutex, alive until the handler is done. Callers
// declare it before their lock, so the lock is released first.
std::shared_ptr<Bridge::Core> running(const std::weak_ptr<Bridge::Core>& core) {
  auto self = core.lock();
  if (!self) throw CommandError("the application is shutting down");
  return self;
}

}  // namespace

void Bridge::Core::emit(std::string_view event, const Json& payload, const EventTarget& target) {
  // Copies are delivered after the lock is released, so a listener removed in between can still
  // get this event.
  std::vector<Listener> matched;
  {
    std::lock_guard lock(events_mutex);
    for (const auto& l : listeners) {
      if (l.event != event) continue;
      // With target "game", a listener in window "game" matches, and so does one elsewhere that
      // listens for "game"; one elsewhere with no label does not.
      if (target.label && l.window != *target.label && l.target_label != target.label) continue;
      matched.push_back(l);
    }
  }
  for (const auto& l : matched) {
    const Json delivery = {{"event", event}, {"payload", payload}, {"id", l.id}};
    deliver(l.window, OriginClass::Local, reply_script(l.page, ReplyKind::Callback, l.handler, delivery));
  }
}

void Bridge::Core::forget_listeners(std::string_view label) {
  std::lock_guard lock(events_mutex);
  std::erase_if(listeners, [&](const Listener& l) { return l.window == label; });
}

// The handlers capture the core weakly because the core owns the handlers; a shared pointer would
// keep both alive for good.
void add_event_commands(Bridge& bridge, std::weak_ptr<Bridge::Core> core) {
  bridge.add_command("plugin:event|listen", [core](const Json& json, CallContext& ctx) -> Json {
    Args args("listen", json);
    const std::string event = read_event_name(args, "listen");
    EventTarget target;
    if (const Json* t = args.find("target"); t && !t->is_null()) target = read_event_target(*t, "listen");
    // The arguments are all read before the list is locked, so a bad one leaves it unchanged.
    const std::uint32_t handler = args.u32("handler");
    auto self = running(core);
    std::lock_guard lock(self->events_mutex);
    // A page that has gone (the window shows a newer one) listens no more.
    std::erase_if(self->listeners, [&](const Listener& l) {
      return l.window == ctx.window_label && l.page != ctx.page;
    });
    const std::uint32_t id = self->next_listener++;
    self->listeners.push_back({id, event, target.label, ctx.window_label, ctx.page, handler});
    // The page script files its callback under the event name and this number, which unlisten
    // expects back as `eventId`.
    return id;
  });
  bridge.add_command("plugin:event|unlisten", [core](const Json& json, CallContext& ctx) -> Json {
    Args args("unlisten", json);
    const std::string event = args.string("event");
    const std::uint32_t id = args.u32("eventId");
    auto self = running(core);
    std::lock_guard lock(self->events_mutex);
    // Only the window that registered a listener may remove it.
    std::erase_if(self->listeners, [&](const Listener& l) {
      return l.id == id && l.event == event && l.window == ctx.window_label;
    });
    // The answer is the same when nothing matched, so removing a listener twice is no error.
    return nullptr;
  });
  auto emit_command = [core](std::string_view op, const Json& json, bool targeted) -> Json {
    Args args(op, json);
    const std::string event = read_event_name(args, op);
    const EventTarget target = targeted ? read_event_target(args.value("target"), op) : EventTarget{};
    const Json* payload = args.find("payload");
    // The temporary pointer from running() holds the core until emit returns. A missing payload is
    // sent as null.
    running(core)->emit(event, payload ? *payload : Json(nullptr), target);
    return nullptr;
  };
  bridge.add_command("plugin:event|emit", [emit_command](const Json& json, CallContext&) {
    return emit_command("emit", json, false);
  });
  bridge.add_command("plugin:event|emit_to", [emit_command](const Json& json, CallContext&) {
    return emit_command("emit_to", json, true);
  });
}

}  // namespace ov::bridge
