#pragma once
// The GTK application object. Internal to the GTK backend.
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "webview/gtk/gobject.hpp"
#include "webview/gtk/app.hpp"
#include "webview/gtk/window.hpp"

namespace ov::webview {

// Tasks posted from any thread, drained on the GTK main thread in order.
// Shared with the idle sources so that a late post after the application has
// gone is dropped instead of touching freed memory.
// The GL renderer's name, looked up on a thread of its own while the program
// starts: the lookup loads the GL driver, which takes longer than GTK's start.
struct RendererProbe {
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  std::optional<std::string> name;  // nothing when no GL context could be made
};

struct TaskQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  bool scheduled = false;
  bool closed = false;
};

class GtkAppImpl final : public App {
 public:
  // `renderer` is null when the environment chose the painting path.
  GtkAppImpl(AppOptions options, std::shared_ptr<RendererProbe> renderer);
  ~GtkAppImpl() override;

  Window* window(std::string_view label) override;
  Result<Window*> create_window(const WindowOptions& options) override;
  void add_init_script(std::string source, ScriptScope scope) override;
  void set_external_opener(std::function<void(const std::string&)> opener) override;
  void set_activate_handler(std::function<void()> handler) override;
  bool handed_over() const override { return handed_over_; }
  EngineInfo engine_info() const override;
  void set_message_handler(std::function<void(const PageMessage&)> handler) override;
  std::string page_message_poster() const override;
  void post(std::function<void()> task) override;
  int run() override;
  void quit(int status) override;

  // Called by a window whose GtkWindow has been destroyed.
  void window_destroyed(GtkWindowImpl& window);
  // A web address a page may not open itself, for the default browser.
  void hand_over(const std::string& uri);
  const std::string& builtin_origin_text() const { return builtin_origin_; }

 private:
  struct Entry {
    std::unique_ptr<GtkWindowImpl> window;
    GObjectRef<WebKitUserContentManager> content;
    std::vector<SignalConnection> connections;
    bool handed_to_automation = false;
  };

  WebKitWebView* new_web_view(Entry& entry, const WindowOptions& options);
  // Puts the content filter of a confined window in place, then lets it load.
  void confine(Entry& entry, const std::string& origin);
  static void on_filter_saved(GObject* store, GAsyncResult* result, gpointer pending);
  // Waits for the renderer probe once and sets the web pages' painting path.
  void settle_painting() const;
  void claim_identifier();
  static void on_activate(GApplication*, gpointer self);
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
  Result<Entry*> create_entry(const WindowOptions& options);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer entry);
  static void on_first_frame(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer entry);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer self);
  static gboolean drain_tasks(gpointer queue);
  static gboolean retry_trust(gpointer self);

  AppOptions options_;
  mutable EngineInfo engine_;
  mutable std::shared_ptr<RendererProbe> renderer_;  // null when the environment chose
  mutable bool painting_settled_ = false;
  GObjectRef<WebKitWebsiteDataManager> data_manager_;
  GObjectRef<WebKitWebContext> context_;
  GObjectRef<WebKitSettings> settings_;          // web pages
  GObjectRef<WebKitSettings> builtin_settings_;  // built-in pages
  std::vector<SignalConnection> connections_;
  std::vector<std::pair<std::string, ScriptScope>> init_scripts_;
  std::string builtin_origin_;
  std::function<void(const std::string&)> external_opener_;
  std::function<void()> activate_handler_;
  GObjectRef<GtkApplication> application_;
  bool handed_over_ = false;
  std::function<void(const PageMessage&)> message_handler_;
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> windows_;
  std::vector<std::unique_ptr<Entry>> closing_;
  std::shared_ptr<TaskQueue> tasks_ = std::make_shared<TaskQueue>();
  int automation_windows_ = 0;
  guint trust_retry_ = 0;  // development builds: the service was not up at start
  GObjectRef<GCancellable> trust_cancel_ = GObjectRef<GCancellable>::adopt(g_cancellable_new());
  GObjectRef<WebKitUserContentFilterStore> filter_store_;
  GObjectRef<GCancellable> filter_cancel_ = GObjectRef<GCancellable>::adopt(g_cancellable_new());
  bool first_frame_seen_ = false;
  bool running_ = false;
  int status_ = 0;
};

}  // namespace ov::webview
