#pragma once
// The updater service as the page drives it ("plugin:updater|check",
// "…|download", "…|install", "…|download_and_install"). Every method blocks
// until its work is done, so the bridge runs them on a worker thread; they
// answer JSON or throw bridge::CommandError with the text the page shows.
// Below them the update layer fails by exception only (UpdateError and its
// kinds, OsError, SemVerError); these methods are where such failures become
// the page's, with their texts unchanged. Arguments are read by bridge::Args.
#include "bridge/command.hpp"
#include "build_settings.hpp"
#include "names.hpp"
#include "update/download_file.hpp"
#include "update/http_client.hpp"
#include "update/linux_handoff.hpp"
#include "update/manifest.hpp"
#include "update/platform.hpp"
#include "update/settings.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ov::update {

using Json = nlohmann::json;

// Who is asking for updates: the program's name and version, and the
// command-line arguments (after the program path) it passes on to the
// restarted program.
struct AppIdentity {
  std::string name = std::string(ov::kProductName);
  std::string version = std::string(ov::build::kVersion);
  std::vector<std::string> arguments;
};

// Where the network and the installer hand-off lead. The defaults are this
// build's: its platform names and package kind, its development CA file, and
// the real process (start installers, end the program). Tests replace them.
struct UpdaterEnvironment {
  PlatformIdentity platform = PlatformIdentity::this_build();
  // A PEM file of certificate authorities trusted besides the system store,
  // for the host of `extra_ca_origin` only (the service's); empty in release
  // builds.
  std::string extra_ca_file;
  std::string extra_ca_origin;
  std::shared_ptr<InstallerPlatform> installer_platform;  // null: the real one
  std::shared_ptr<HttpClient> http;  // null: this system's client
  // Connect time-out and stall limit of every request.
  TransferLimits limits;
  // The check's answer is a small document; anything bigger is refused.
  std::uint64_t max_manifest_bytes = std::uint64_t{1} << 20;
  // The largest download accepted; this build's cap.
  std::uint64_t max_download_bytes = std::uint64_t{1} << 30;
  // At most one progress message per interval (the last one always comes).
  std::chrono::milliseconds progress_interval{50};
  // The system's tools and names for the Linux hand-off.
  LinuxSystem linux_system;

  static UpdaterEnvironment this_build();
};

// An update found by a check, kept in the calling web view's resource table
// until the page releases it. Download and install work on a copy.
struct PendingUpdate {
  std::string app_name;
  std::string current_version;
  std::string version;                  // announced, as a semantic version
  std::optional<std::string> date;      // RFC 3339
  std::optional<std::string> body;      // the release notes
  std::string download_url;
  std::string signature;
  Json raw_json;
  HeaderList headers;                   // the check's request headers
  std::optional<std::uint64_t> timeout_ms;  // download time limit (none)
  std::optional<std::string> proxy;
  UpdaterSettings settings;
  std::vector<std::string> program_args;
  bool restart_after_install = true;
};

// A verified download kept by "download" for a later "install": still the
// unnamed file, held open.
struct DownloadedUpdate {
  DownloadFile file;
};

// The updater's User-Agent product token and version.
std::string updater_user_agent(std::string_view version);

class UpdaterService {
 public:
  UpdaterService(UpdaterSettings settings, AppIdentity identity,
                 UpdaterEnvironment environment = UpdaterEnvironment::this_build());

  // Options: optional "headers", "timeout", "proxy", "target". Answers null or
  // the update's metadata; the pending update is kept in ctx.resources under
  // the answered "rid".
  Json check(const Json& args, bridge::CallContext& ctx);

  // "rid", "onEvent" (a channel), optional "headers", "timeout". Downloads and
  // verifies; keeps the verified bytes in ctx.resources and answers their rid.
  Json download(const Json& args, bridge::CallContext& ctx);

  // "updateRid", "bytesRid", optional "restartAfterInstall". Hands bytes kept
  // by download() to the installer; on success the program ends.
  Json install(const Json& args, bridge::CallContext& ctx);

  // "rid", "onEvent", optional "headers", "timeout", "restartAfterInstall".
  // On success the program ends (status 0) once the installer has started, so
  // this only returns when ending was stubbed out by a test.
  Json download_and_install(const Json& args, bridge::CallContext& ctx);

  // The events of a download reach the page on the "onEvent" channel in the
  // order sent; the channel is ended when the operation stops.

  // Hands a verified download to the installer (or, on Linux, to the package
  // system); on success the program ends. Throws UpdateError/OsError.
  void install_bytes(const PendingUpdate& update, const DownloadFile& file);

 private:
  // A release manifest and the whole document it was read from.
  struct FetchedManifest {
    ReleaseManifest manifest;
    Json document;
  };
  // The first endpoint's readable manifest; nothing when an endpoint answers
  // that there is no update (204). Throws UpdateError with the failure the
  // page is shown.
  std::optional<FetchedManifest> fetch_manifest(const PendingUpdate& request, const SemVer& current,
                                                const std::string& target);
  PendingUpdate pending_update(PendingUpdate request, const SemVer& current, const FetchedManifest& found,
                               const PlatformEntry& entry) const;
  static Json update_metadata(std::uint32_t rid, const PendingUpdate& pending);
  DownloadFile fetch_verified(const PendingUpdate& update, bridge::Channel& events);
  InstallerPlatform& installer_platform();
  HttpClient& http();

  UpdaterSettings settings_;
  AppIdentity identity_;
  UpdaterEnvironment environment_;
};

}  // namespace ov::update
