#include "bridge/bridge.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "bridge/args.hpp"
#include "bridge/page_script.hpp"
#include "bridge/transport.hpp"

namespace ov::bridge {

std::string random_token() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device device;  // the kernel's random source
  std::string token;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t word = device();
    for (int k = 0; k < 8; ++k, word >>= 4) token += kHex[word & 0xF];
  }
  return token;
}

namespace {

// Fixed-size pool; tasks start in submission order. The threads share the
// pool's state, so the pool may be dropped from anywhere, one of its own
// tasks included.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned count) : state_(std::make_shared<State>()) {
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([state = state_] { work(*state); });
  }

  void submit(std::function<void()> task) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->stopping) return;
      state_->queue.push_back(std::move(task));
    }
    state_->wake.notify_one();
  }

  // Lets running tasks finish for a moment; a task that does not (a download
  // still going when the program ends) is left behind rather than waited for.
  void stop() {
    bool idle = false;
    bool inside = false;
    for (auto& t : threads_) inside = inside || t.get_id() == std::this_thread::get_id();
    {
      std::unique_lock lock(state_->mutex);
      state_->stopping = true;
      state_->queue.clear();
      state_->wake.notify_all();
      if (!inside)
        idle = state_->idle.wait_for(lock, std::chrono::seconds(2), [this] { return state_->busy == 0; });
    }
    for (auto& t : threads_) {
      if (idle) t.join();
      else t.detach();
    }
    threads_.clear();
  }

  ~WorkerPool() { stop(); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake, idle;
    std::deque<std::function<void()>> queue;
    unsigned busy = 0;
    bool stopping = false;
  };

  static void work(State& state) {
    std::unique_lock lock(state.mutex);
    for (;;) {
      state.wake.wait(lock, [&] { return state.stopping || !state.queue.empty(); });
      if (state.stopping) return;
      auto task = std::move(state.queue.front());
      state.queue.pop_front();
      ++state.busy;
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      --state.busy;
      state.idle.notify_all();
    }
  }

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

struct Listener {
  std::uint32_t id;
  std::string event;
  std::optional<std::string> target_label;  // nothing: Any
  std::string window;
  std::string page;
  std::uint32_t handler;
};

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

static OriginClass page_origin(const webview::Window& window) {
  if (!window.page_rules().host_calls) return OriginClass::Remote;
  return classify_origin(window.committed_url());
}

struct Bridge::Core : std::enable_shared_from_this<Core> {
  Core(webview::App& a, const PermissionTable& t, unsigned workers, unsigned long_workers)
      : app(&a), table(t), secret(random_token()), pool(workers), long_pool(long_workers) {}

  // ---- UI thread access from anywhere ----
  std::mutex app_mutex;
  webview::App* app;  // null once the bridge has shut down

  void post(std::function<void()> task) {
    std::lock_guard lock(app_mutex);
    if (app) app->post(std::move(task));
  }

  // Evaluates a reply in window `label` if it still shows a page of the class
  // the call came from. The page script checks the page token itself.
  void deliver(const std::string& label, OriginClass origin, std::string script) {
    post([self = shared_from_this(), label, origin, script = std::move(script)] {
      webview::App* app = self->app;
      if (!app) return;
      webview::Window* window = app->window(label);
      if (!window || page_origin(*window) != origin) return;
      window->evaluate_script(script);
    });
  }

  const PermissionTable& table;
  const std::string secret;
  std::map<std::string, Handler, std::less<>> handlers;  // fixed after install
  std::set<std::string, std::less<>> long_commands;       // run on long_pool

  // ---- per-window resources ----
  std::mutex resources_mutex;
  std::map<std::string, std::shared_ptr<ResourceTable>, std::less<>> resources;

  std::shared_ptr<ResourceTable> resources_of(const std::string& label) {
    std::lock_guard lock(resources_mutex);
    auto& table_ptr = resources[label];
    if (!table_ptr) table_ptr = std::make_shared<ResourceTable>();
    return table_ptr;
  }

  // ---- events ----
  std::mutex events_mutex;
  std::uint32_t next_listener = 1;
  std::vector<Listener> listeners;

  void emit(std::string_view event, const Json& payload, const EventTarget& target) {
    std::vector<Listener> matched;
    {
      std::lock_guard lock(events_mutex);
      for (const auto& l : listeners) {
        if (l.event != event) continue;
        if (target.label && l.window != *target.label && l.target_label != target.label) continue;
        matched.push_back(l);
      }
    }
    for (const auto& l : matched) {
      const Json delivery = {{"event", event}, {"payload", payload}, {"id", l.id}};
      deliver(l.window, OriginClass::Local,
              reply_script(l.page, ReplyKind::Callback, l.handler, delivery));
    }
  }

  WorkerPool pool;
  WorkerPool long_pool;

  void answer(const std::string& label, OriginClass origin, const Invocation& call, bool ok,
              const Json& value) {
    deliver(label, origin,
            reply_script(call.page, ok ? ReplyKind::Resolve : ReplyKind::Reject, call.id, value));
  }

  void on_message(const webview::PageMessage& message);
  void run(const std::string& label, OriginClass origin, Invocation call, const Handler* handler);
};

namespace {

class PageChannel final : public Channel {
 public:
  PageChannel(std::weak_ptr<Bridge::Core> core, std::string label, std::string page,
              std::uint32_t callback)
      : core_(std::move(core)), label_(std::move(label)), page_(std::move(page)), callback_(callback) {}

  void send(const Json& payload) override { put({{"message", payload}}, false); }
  void end() override { put({{"end", true}}, true); }

 private:
  void put(Json message, bool last) {
    auto core = core_.lock();
    if (!core) return;
    // Numbering and posting under one lock keeps indices in posting order.
    std::lock_guard lock(mutex_);
    if (ended_) return;
    message["index"] = next_++;
    ended_ = last;
    core->deliver(label_, OriginClass::Local,
                  reply_script(page_, ReplyKind::Channel, callback_, message));
  }

  std::weak_ptr<Bridge::Core> core_;
  const std::string label_, page_;
  const std::uint32_t callback_;
  std::mutex mutex_;
  std::uint64_t next_ = 0;
  bool ended_ = false;
};

}  // namespace

void Bridge::Core::on_message(const webview::PageMessage& message) {
  ReadResult read = read_page_message(message.body, secret);
  if (read.kind == ReadResult::Kind::Drop) return;
  const std::string label = message.window.label();
  // The engine's own record of the page, never anything the page says; a
  // guest window's pages are remote whatever they show.
  const OriginClass origin = page_origin(message.window);
  if (read.kind == ReadResult::Kind::Reject) {
    answer(label, origin, read.call, false, read.error);
    return;
  }
  if (auto refusal = check_permission(table, read.call.command, label, origin)) {
    answer(label, origin, read.call, false, *refusal);
    return;
  }
  auto it = handlers.find(read.call.command);
  if (it == handlers.end()) {
    answer(label, origin, read.call, false, not_found_message(read.call.command));
    return;
  }
  const Handler* handler = &it->second;
  WorkerPool& lane = long_commands.contains(read.call.command) ? long_pool : pool;
  lane.submit([self = shared_from_this(), label, origin, call = std::move(read.call), handler]() mutable {
    self->run(label, origin, std::move(call), handler);
  });
}

void Bridge::Core::run(const std::string& label, OriginClass origin, Invocation call,
                       const Handler* handler) {
  std::weak_ptr<Core> weak = weak_from_this();
  CallContext context{label, *resources_of(label),
                      [weak, label, page = call.page](const Json& argument) -> std::shared_ptr<Channel> {
                        auto id = parse_channel_reference(argument);
                        if (!id) throw CommandError("expected a channel reference \"__CHANNEL__:<number>\"");
                        return std::make_shared<PageChannel>(weak, label, page, *id);
                      },
                      call.page};
  try {
    Json result = (*handler)(call.args, context);
    answer(label, origin, call, true, result);
  } catch (const std::exception& e) {
    answer(label, origin, call, false, std::string(e.what()));
  } catch (...) {
    answer(label, origin, call, false, std::string("command failed"));
  }
}

// ---- Bridge ----

Bridge::Bridge(webview::App& app, const PermissionTable& table, unsigned workers, unsigned long_workers)
    : core_(std::make_shared<Core>(app, table, workers, long_workers)) {
  // The bridge's own services: events and resources.
  add_command("plugin:event|listen", [core = std::weak_ptr<Core>(core_)](const Json& json, CallContext& ctx) -> Json {
    Args args("listen", json);
    const std::string event = args.string("event");
    if (!valid_event_name(event))
      throw CommandError("invalid args `event` for command `listen`: event names may hold only "
                         "letters, digits, '-', '/', ':' and '_'");
    std::optional<std::string> target_label;
    if (const Json* target = args.find("target"); target && !target->is_null()) {
      const auto kind = target->is_object() ? target->value("kind", "") : "";
      if (kind == "AnyLabel" && target->contains("label") && (*target)["label"].is_string()) {
        target_label = (*target)["label"].get<std::string>();
      } else if (kind != "Any") {
        throw CommandError("invalid args `target` for command `listen`: expected {\"kind\": \"Any\"} "
                           "or {\"kind\": \"AnyLabel\", \"label\": <text>}");
      }
    }
    const std::uint32_t handler = args.u32("handler");
    auto self = core.lock();
    if (!self) throw CommandError("the application is shutting down");
    std::lock_guard lock(self->events_mutex);
    // A page that has gone (the window shows a newer one) listens no more.
    std::erase_if(self->listeners, [&](const Listener& l) {
      return l.window == ctx.window_label && l.page != ctx.page;
    });
    const std::uint32_t id = self->next_listener++;
    self->listeners.push_back({id, event, target_label, ctx.window_label, ctx.page, handler});
    return id;
  });
  add_command("plugin:event|unlisten", [core = std::weak_ptr<Core>(core_)](const Json& json, CallContext& ctx) -> Json {
    Args args("unlisten", json);
    const std::string event = args.string("event");
    const std::uint32_t id = args.u32("eventId");
    auto self = core.lock();
    if (!self) throw CommandError("the application is shutting down");
    std::lock_guard lock(self->events_mutex);
    // Only the window that registered a listener may remove it.
    std::erase_if(self->listeners, [&](const Listener& l) {
      return l.id == id && l.event == event && l.window == ctx.window_label;
    });
    return nullptr;
  });
  auto emit_command = [core = std::weak_ptr<Core>(core_)](std::string_view op, const Json& json,
                                                         bool targeted) -> Json {
    Args args(op, json);
    const std::string event = args.string("event");
    if (!valid_event_name(event))
      throw CommandError("invalid args `event` for command `" + std::string(op) +
                         "`: event names may hold only letters, digits, '-', '/', ':' and '_'");
    EventTarget target;
    if (targeted) {
      const Json& t = args.value("target");
      const auto kind = t.is_object() ? t.value("kind", "") : "";
      if (kind == "AnyLabel" && t.contains("label") && t["label"].is_string())
        target.label = t["label"].get<std::string>();
      else if (kind != "Any")
        throw CommandError("invalid args `target` for command `" + std::string(op) +
                           "`: expected {\"kind\": \"Any\"} or {\"kind\": \"AnyLabel\", \"label\": <text>}");
    }
    const Json* payload = args.find("payload");
    auto self = core.lock();
    if (!self) throw CommandError("the application is shutting down");
    self->emit(event, payload ? *payload : Json(nullptr), target);
    return nullptr;
  };
  add_command("plugin:event|emit", [emit_command](const Json& json, CallContext&) {
    return emit_command("emit", json, false);
  });
  add_command("plugin:event|emit_to", [emit_command](const Json& json, CallContext&) {
    return emit_command("emit_to", json, true);
  });
  add_command("plugin:resources|close", [](const Json& json, CallContext& ctx) -> Json {
    const std::uint32_t rid = Args("close", json).u32("rid");
    if (!ctx.resources.close(rid)) throw CommandError(ResourceTable::invalid_resource_message(rid));
    return nullptr;
  });
}

Bridge::~Bridge() {
  {
    std::lock_guard lock(core_->app_mutex);
    core_->app = nullptr;
  }
  core_->pool.stop();
  core_->long_pool.stop();
}

void Bridge::install() {
  webview::App* app = core_->app;
  app->add_init_script(bridge_page_script(core_->secret, app->page_message_poster()),
                       webview::ScriptScope::CallingWindows);
  app->add_init_script(guest_page_script(), webview::ScriptScope::GuestWindows);
  // Only the launcher hands its links to the URL opener; a game page's links
  // for a new window reach the engine, which gives web ones to the browser.
  app->add_init_script(link_page_script(), webview::ScriptScope::BuiltinWindows);
  app->set_message_handler([weak = std::weak_ptr<Core>(core_)](const webview::PageMessage& message) {
    if (auto core = weak.lock()) core->on_message(message);
  });
}

void Bridge::add_command(std::string name, Handler handler, Lane lane) {
  if (lane == Lane::Long) core_->long_commands.insert(name);
  else core_->long_commands.erase(name);
  core_->handlers[std::move(name)] = std::move(handler);
}

void Bridge::emit(std::string_view event, const Json& payload, const EventTarget& target) {
  core_->emit(event, payload, target);
}

void Bridge::forget_window(std::string_view label) {
  {
    std::lock_guard lock(core_->resources_mutex);
    if (auto it = core_->resources.find(label); it != core_->resources.end()) core_->resources.erase(it);
  }
  std::lock_guard lock(core_->events_mutex);
  std::erase_if(core_->listeners, [&](const Listener& l) { return l.window == label; });
}

void Bridge::post(std::function<void()> task) { core_->post(std::move(task)); }

}  // namespace ov::bridge
