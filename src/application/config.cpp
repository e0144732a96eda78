/*
 * Builds the application's Config from values compiled into the program, including the launcher
 * window and the updater section. It can also run a config builder on a separate thread with its
 * own stack size, waiting for it and returning the result, an error text or the news that no
 * thread could be used.
 */
#include "application/config.hpp"

#include <pthread.h>

#include <exception>

#include "build_settings.hpp"
#include "application/launcher_window.hpp"

namespace ov {

BuildSettings compiled_build_settings() {
  return {std::string(build::kServiceOrigin), std::string(build::kUpdaterPubkey), std::string(build::kIdentifier),
          build::kAutomation};
}

// The window opens at its maximum size and can be shrunk down to the minimum.
WindowConfig launcher_window_config() {
  WindowConfig config;
  auto& o = config.options;
  o.label = std::string(kLauncherLabel);
  o.url = "index.html";
  o.external = false;
  o.title = std::string(kProductName);
  // The start-up hook's bounds (launcher_window.hpp) are the record's sizes.
  o.width = kLauncherMaxSize.width;
  o.height = kLauncherMaxSize.height;
  o.min_width = kLauncherMinSize.width;
  o.min_height = kLauncherMinSize.height;
  o.center = true;
  o.resizable = o.maximizable = o.minimizable = o.closable = true;
  o.decorations = true;
  o.visible = true;
  o.focus = true;
  o.fullscreen = false;
  o.maximized = false;
  o.zoom_hotkeys = false;
  return config;
}

Config build_config(const BuildSettings& settings) {
  Config config;
  config.product_name = std::string(kProductName);
  config.version = std::string(build::kVersion);
  config.identifier = settings.identifier;
  config.dev_url = "http://localhost:1420/";
  config.service_origin = settings.service_origin;
  config.windows.push_back(launcher_window_config());
  // The path is appended directly, so service_origin must not end in a slash.
  config.updater_section = {
      {"endpoints", nlohmann::json::array({settings.service_origin + "/desktop/latest.json"})},
      {"pubkey", settings.updater_pubkey},
      {"windows", {{"installMode", "passive"}}},
  };
  // Parsed from the section just built, so the typed settings and the raw JSON agree; the section
  // must be filled first.
  config.updater = update::parse_updater_settings(config.updater_section);
  config.icon_files = {"icons/32x32.png",  "icons/64x64.png", "icons/128x128.png", "icons/128x128@2x.png",
                       "icons/icon.png",   "icons/icon.icns", "icons/icon.ico"};
  config.automation = settings.automation;
  return config;
}

namespace {

// `build` is borrowed from the caller, and the job itself lives on the starting thread's stack.
// Both stay valid because build_config_on_thread joins before returning.
struct ThreadJob {
  const std::function<Config()>* build;
  ConfigOutcome outcome;
};

// Catches everything, because an exception leaving a thread's start function would end the
// process.
void* config_thread(void* data) {
  auto* job = static_cast<ThreadJob*>(data);
  try {
    job->outcome.config = (*job->build)();
    // Set after the assignment, so Built implies that config holds a value.
    job->outcome.kind = ConfigOutcome::Kind::Built;
  } catch (const std::exception& e) {
    job->outcome.kind = ConfigOutcome::Kind::Failed;
    job->outcome.error = e.what();
  } catch (...) {
    job->outcome.kind = ConfigOutcome::Kind::Failed;
    job->outcome.error = "unknown error";
  }
  return nullptr;
}

}  // namespace

ConfigOutcome build_config_on_thread(const std::function<Config()>& build) {
  ThreadJob job{&build, {}};
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0) return {ConfigOutcome::Kind::NoThread, std::nullopt, {}};
  // The && chain skips thread creation when the stack size is refused.
  const bool created = pthread_attr_setstacksize(&attr, kConfigThreadStack) == 0 &&
                       pthread_create(&thread, &attr, config_thread, &job) == 0;
  pthread_attr_destroy(&attr);
  // `thread` is set only if creation succeeded, hence the order of the tests. The join also makes
  // the worker's writes to the outcome visible here.
  if (!created || pthread_join(thread, nullptr) != 0) return {ConfigOutcome::Kind::NoThread, std::nullopt, {}};
  return std::move(job.outcome);
}

}  // namespace ov
