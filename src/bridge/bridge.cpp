/*
 * Carries command calls from pages to handlers and the results back. on_message checks a message,
 * picks a worker pool and queues run, which calls the handler; its answer becomes a script that
 * deliver posts to the app for the window with the same label. Core holds the shared state and is
 * kept alive by queued jobs and tasks, so it can outlast the Bridge, whose destructor clears the
 * app pointer to silence it.
 */
#include "bridge/bridge.hpp"


#include "bridge/args.hpp"
#include "bridge/bridge_core.hpp"
#include "bridge/page_script.hpp"
#include "random_name.hpp"

namespace ov::bridge {

std::string random_token() { return random_name(32); }

static OriginClass page_origin(const webview::Window& window) {
  if (!window.page_rules().host_calls) return OriginClass::Remote;
  return classify_origin(window.committed_url());
}

Bridge::Core::Core(webview::App& a, const PermissionTable& t, unsigned workers, unsigned long_workers)
    : app(&a), table(t), secret(random_token()), pool(workers), long_pool(long_workers) {}

void Bridge::Core::post(std::function<void()> task) {
  // The lock spans both the check and the post, so the destructor cannot clear app in between;
  // afterwards tasks are dropped.
  std::lock_guard lock(app_mutex);
  if (app) app->post(std::move(task));
}

void Bridge::Core::deliver(const std::string& label, OriginClass origin, std::string script) {
  post([self = shared_from_this(), label, origin, script = std::move(script)] {
    webview::App* app = self->app;
    if (!app) return;
    webview::Window* window = app->window(label);
    // By the time this runs the window may have closed or moved to a page of another origin class;
    // the script is then discarded, so a result meant for a built-in page does not reach a remote
    // one.
    if (!window || page_origin(*window) != origin) return;
    window->evaluate_script(script);
  });
}

void Bridge::Core::answer(const std::string& label, OriginClass origin, const Invocation& call, bool ok,
                          const Json& value) {
  deliver(label, origin, reply_script(call.page, ok ? ReplyKind::Resolve : ReplyKind::Reject, call.id, value));
}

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
  // Permission comes before the lookup, so a page gets the same refusal whether or not a forbidden
  // command exists.
  if (!call_permitted(table, read.call.command, label, origin)) {
    answer(label, origin, read.call, false, not_allowed_message(read.call.command));
    return;
  }
  auto it = handlers.find(read.call.command);
  if (it == handlers.end()) {
    answer(label, origin, read.call, false, not_found_message(read.call.command));
    return;
  }
  // The job keeps a pointer into handlers rather than a copy, and add_command takes no lock, so
  // commands must be registered before pages can call.
  const Handler* handler = &it->second;
  WorkerPool& lane = long_commands.contains(read.call.command) ? long_pool : pool;
  lane.submit([self = shared_from_this(), label, origin, call = std::move(read.call), handler]() mutable {
    self->run(label, origin, std::move(call), handler);
  });
}

void Bridge::Core::run(const std::string& label, OriginClass origin, Invocation call, const Handler* handler) {
  std::weak_ptr<Core> weak = weak_from_this();
  CallContext context{label, *resources_of(label),
                      [weak, label, page = call.page](const Json& argument) -> std::shared_ptr<Channel> {
                        auto id = parse_channel_reference(argument);
                        if (!id) throw CommandError("expected a channel reference \"__CHANNEL__:<number>\"");
                        return open_page_channel(weak, label, page, *id);
                      },
                      call.page};
  try {
    Json result = (*handler)(call.args, context);
    // Inside the try as well: an exception while the reply is being built becomes a rejection.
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
  add_event_commands(*this, core_);
  add_resource_commands(*this);
}

Bridge::~Bridge() {
  {
    // app is cleared first and the lock released before the pools stop, because a worker finishing
    // a call takes app_mutex in post.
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
  // The app keeps this handler and may outlive the bridge; once the core is gone, messages are
  // ignored.
  app->set_message_handler([weak = std::weak_ptr<Core>(core_)](const webview::PageMessage& message) {
    if (auto core = weak.lock()) core->on_message(message);
  });
}

void Bridge::add_command(std::string name, Handler handler, Lane lane) {
  // Adding a name again replaces its handler, and the erase takes it off the long lane if it was
  // there.
  if (lane == Lane::Long) core_->long_commands.insert(name);
  else core_->long_commands.erase(name);
  core_->handlers[std::move(name)] = std::move(handler);
}

void Bridge::emit(std::string_view event, const Json& payload, const EventTarget& target) {
  core_->emit(event, payload, target);
}

void Bridge::forget_window(std::string_view label) {
  core_->forget_resources(label);
  core_->forget_listeners(label);
}

void Bridge::post(std::function<void()> task) { core_->post(std::move(task)); }

}  // namespace ov::bridge
