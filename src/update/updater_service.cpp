#include "update/updater_service.hpp"

#include "build_settings.hpp"
#include "update/installer.hpp"
#include "update/progress.hpp"
#include "update/signature.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace ov::update {
namespace {

using bridge::CommandError;

HeaderList read_headers(const Json& args) {
  HeaderList headers;
  auto it = args.find("headers");
  if (it == args.end() || it->is_null()) return headers;
  auto add = [&](const Json& name, const Json& value) {
    if (!name.is_string()) throw CommandError("invalid HTTP header name");
    if (!value.is_string()) throw CommandError("failed to parse header value");
    headers.emplace_back(name.get<std::string>(), value.get<std::string>());
  };
  if (it->is_array()) {
    for (const auto& pair : *it) {
      if (!pair.is_array() || pair.size() != 2) throw CommandError("invalid value for `headers`: expected name/value pairs");
      add(pair[0], pair[1]);
    }
  } else if (it->is_object()) {
    for (const auto& [name, value] : it->items()) add(Json(name), value);
  } else {
    throw CommandError("invalid value for `headers`: expected name/value pairs");
  }
  for (const auto& [name, value] : headers) {
    try {
      validate_header(name, value);
    } catch (const UpdateError& e) {
      throw CommandError(e.what());
    }
  }
  return headers;
}

// A whole number >= 0, however the JSON value was built (signed or unsigned).
std::optional<std::uint64_t> whole_number(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

bool has_member(const Json& args, const char* name) {
  auto it = args.find(name);
  return it != args.end() && !it->is_null();
}

std::optional<std::uint64_t> read_timeout(const Json& args) {
  if (!has_member(args, "timeout")) return std::nullopt;
  const auto value = whole_number(args["timeout"]);
  if (!value) throw CommandError("invalid value for `timeout`: expected a whole number of milliseconds");
  return value;
}

std::optional<std::string> read_text(const Json& args, const char* name) {
  if (!has_member(args, name)) return std::nullopt;
  if (!args[name].is_string()) throw CommandError(std::string("invalid value for `") + name + "`: expected a text");
  return args[name].get<std::string>();
}

std::optional<bool> read_flag(const Json& args, const char* name) {
  if (!has_member(args, name)) return std::nullopt;
  if (!args[name].is_boolean()) throw CommandError(std::string("invalid value for `") + name + "`: expected true or false");
  return args[name].get<bool>();
}

std::uint32_t read_rid(const Json& args, const char* name) {
  const auto value = has_member(args, name) ? whole_number(args[name]) : std::nullopt;
  if (!value || *value > UINT32_MAX) throw CommandError(std::string("invalid value for `") + name + "`: expected a resource id");
  return static_cast<std::uint32_t>(*value);
}

template <class T>
std::shared_ptr<T> lookup(bridge::CallContext& ctx, std::uint32_t rid) {
  auto object = ctx.resources.get<T>(rid);
  if (!object) throw CommandError("the resource id " + std::to_string(rid) + " is invalid");
  return object;
}

// Ends the page's channel however the operation stops.
struct ChannelGuard {
  std::shared_ptr<bridge::Channel> channel;
  ~ChannelGuard() {
    if (channel) channel->end();
  }
};

std::shared_ptr<bridge::Channel> open_channel(const Json& args, bridge::CallContext& ctx) {
  if (!ctx.channel) throw CommandError("invalid value for `onEvent`: expected a channel");
  auto channel = ctx.channel(args.contains("onEvent") ? args["onEvent"] : Json());
  if (!channel) throw CommandError("invalid value for `onEvent`: expected a channel");
  return channel;
}

HttpOptions http_options(const PendingUpdate& update, const UpdaterEnvironment& environment, const std::string& agent) {
  HttpOptions options;
  options.user_agent = agent;
  options.limits = environment.limits;
  options.headers = update.headers;
  options.timeout_ms = update.timeout_ms;
  options.proxy = update.proxy;
  options.extra_ca_file = environment.extra_ca_file;
  options.allow_plain_http = update.settings.dangerous_insecure_transport_protocol;
  options.accept_invalid_certs = update.settings.dangerous_accept_invalid_certs;
  options.accept_invalid_hostnames = update.settings.dangerous_accept_invalid_hostnames;
  return options;
}

std::filesystem::path own_program_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

}  // namespace

std::string updater_user_agent(std::string_view version) { return "ostrevin-updater/" + std::string(version); }

UpdaterEnvironment UpdaterEnvironment::this_build() {
  UpdaterEnvironment environment;
  environment.extra_ca_file = std::string(ov::build::kExtraCaFile);
  environment.installer_platform = system_installer_platform();
  environment.http = system_http_client();
  environment.max_download_bytes = ov::build::kUpdateDownloadLimit;
  environment.linux_system.package_name = std::string(ov::build::kPackageName);
  return environment;
}

UpdaterService::UpdaterService(UpdaterSettings settings, AppIdentity identity, UpdaterEnvironment environment)
    : settings_(std::move(settings)), identity_(std::move(identity)), environment_(std::move(environment)) {}

InstallerPlatform& UpdaterService::installer_platform() {
  if (!environment_.installer_platform) environment_.installer_platform = system_installer_platform();
  return *environment_.installer_platform;
}

HttpClient& UpdaterService::http() {
  if (!environment_.http) environment_.http = system_http_client();
  return *environment_.http;
}

Json UpdaterService::check(const Json& args_in, bridge::CallContext& ctx) {
  const Json args = args_in.is_object() ? args_in : Json::object();
  const HeaderList headers = read_headers(args);
  const auto timeout = read_timeout(args);
  const auto proxy = read_text(args, "proxy");
  const auto custom_target = read_text(args, "target");

  if (settings_.endpoints.empty()) throw CommandError("Updater does not have any endpoints set.");

  try {
    const SemVer current = parse_semver(identity_.version);
    const std::string target = custom_target ? *custom_target : environment_.platform.os;
    if (proxy) validate_proxy(*proxy);

    PendingUpdate request;
    request.headers = headers;
    request.timeout_ms = timeout;
    request.proxy = proxy;
    request.settings = settings_;
    HttpOptions options = http_options(request, environment_, updater_user_agent(identity_.version));
    options.max_body_bytes = environment_.max_manifest_bytes;

    std::optional<std::string> last_error;
    std::optional<ReleaseManifest> manifest;
    Json document;
    for (const auto& endpoint : settings_.endpoints) {
      const std::string url = expandEndpointUrl(endpoint, current, target, environment_.platform.arch,
                                                environment_.platform.package_kind);
      std::string body;
      ResponseHead head;
      try {
        head = http().get(url, options, "application/json", [&](const ResponseHead&, std::span<const std::uint8_t> chunk) {
          body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        });
      } catch (const HttpError& e) {
        last_error = e.what();
        continue;
      } catch (const BodyTooLargeError& e) {
        // Like an answer that is not JSON: no manifest can be read from it.
        throw CommandError("the update endpoint's answer is too large for a release manifest: " +
                           std::string(e.what()));
      }
      if (head.status < 200 || head.status > 299) continue;
      if (head.status == 204) return nullptr;

      Json parsed;
      try {
        parsed = Json::parse(body);
      } catch (const Json::exception& e) {
        throw CommandError(std::string("error decoding response body: ") + e.what());
      }
      try {
        manifest = readReleaseManifest(parsed);
      } catch (const UpdateError& e) {
        last_error = e.what();
        continue;
      }
      document = std::move(parsed);
      last_error.reset();
      break;
    }
    if (last_error) throw CommandError(*last_error);
    if (!manifest) throw CommandError("Could not fetch a valid release JSON from the remote");

    const int order = compare_versions(manifest->version, current);
    const bool newer = settings_.allow_downgrades ? order != 0 : order > 0;
    const PlatformEntry entry = selectPlatformEntry(*manifest, custom_target, environment_.platform);
    if (!newer) return nullptr;

    auto pending = std::make_shared<PendingUpdate>(std::move(request));
    pending->app_name = identity_.name;
    pending->current_version = current.to_string();
    pending->version = manifest->version.to_string();
    if (manifest->pub_date) pending->date = format_rfc3339(*manifest->pub_date);
    pending->body = manifest->notes;
    pending->download_url = entry.url;
    pending->signature = entry.signature;
    pending->raw_json = document;
    pending->timeout_ms.reset();  // the check's limit does not carry over to the download
    pending->program_args = identity_.arguments;
    pending->restart_after_install = true;

    const std::uint32_t rid = ctx.resources.add(pending);
    return Json{{"rid", rid},
                {"currentVersion", pending->current_version},
                {"version", pending->version},
                {"date", pending->date ? Json(*pending->date) : Json(nullptr)},
                {"body", pending->body ? Json(*pending->body) : Json(nullptr)},
                {"rawJson", pending->raw_json}};
  } catch (const UpdateError& e) {
    throw CommandError(e.what());
  } catch (const SemVerError& e) {
    throw CommandError(e.what());
  }
}

DownloadBuffer UpdaterService::fetch_verified(const PendingUpdate& update, bridge::Channel& events) {
  HttpOptions options = http_options(update, environment_, updater_user_agent(identity_.version));
  options.max_body_bytes = environment_.max_download_bytes;
  // The address and its signature come from the manifest, which only a
  // secure endpoint may answer; the signature check, not the transport,
  // vouches for the bytes. So a release may be served from a plain mirror.
  options.allow_plain_http = true;

  DownloadBuffer buffer;
  bool started = false;
  ProgressCoalescer progress(environment_.progress_interval);
  auto report = [&](std::uint64_t bytes) {
    events.send(Json{{"event", "Progress"}, {"data", {{"chunkLength", bytes}}}});
  };
  // Hashing while the bytes arrive reads them once, while they are still in
  // the cache; the hash covers exactly the bytes appended to the buffer.
  std::optional<Blake2b512> hasher;
  if (peek_signature_algorithm(update.signature) == SignatureAlgorithm::Prehashed) hasher.emplace();

  auto on_chunk = [&](const ResponseHead& response, std::span<const std::uint8_t> chunk) {
    if (!started) {
      started = true;
      // The announced length only narrows the reservation; the cap holds
      // whatever the server says.
      const std::uint64_t room = std::min(response.content_length.value_or(environment_.max_download_bytes),
                                          environment_.max_download_bytes);
      try {
        buffer = DownloadBuffer(static_cast<std::size_t>(room));
      } catch (const std::bad_alloc&) {
        throw UpdateError("there is not enough memory for the update download (" + describe_size(room) + ")");
      }
      events.send(Json{{"event", "Started"},
                       {"data", {{"contentLength", response.content_length ? Json(*response.content_length)
                                                                           : Json(nullptr)}}}});
    }
    if (!buffer.append(chunk)) throw UpdateError("the update download sent more than it announced");
    if (hasher) hasher->update(chunk);
    if (auto bytes = progress.add(chunk.size())) report(*bytes);
  };
  ResponseHead head;
  try {
    head = http().get(update.download_url, options, "application/octet-stream", on_chunk);
  } catch (const BodyTooLargeError& e) {
    throw UpdateError("the update download is larger than this program accepts: " + std::string(e.what()));
  }
  if (head.status < 200 || head.status > 299)
    throw UpdateError("`Download request failed with status: " + status_with_reason(head.status) + "`");
  if (auto bytes = progress.flush()) report(*bytes);
  events.send(Json{{"event", "Finished"}});

  std::optional<std::array<std::uint8_t, 64>> hash;
  if (hasher) hash = hasher->finish();
  verifyUpdateSignature(buffer, update.signature, update.settings.pubkey, update.version,
                        update.settings.require_signed_version, hash ? &*hash : nullptr);
  return buffer;
}

void UpdaterService::install_bytes(const PendingUpdate& update, std::span<const std::uint8_t> bytes) {
  InstallerPlatform& platform = installer_platform();
  const PlatformIdentity& identity = environment_.platform;

  if (identity.os != "windows") {
    if (!has_linux_handoff(identity.package_kind))
      throw UpdateError("this build was not packaged (package kind `" + identity.package_kind +
                        "`), so it cannot install updates on this system");
    LinuxHandoff handoff;
    handoff.app_name = update.app_name;
    handoff.version = update.version;
    handoff.arch = identity.arch;
    handoff.system = environment_.linux_system;
    handoff.restart_after_install = update.restart_after_install;
    handoff.program_args = update.program_args;
    handoff.program_path = own_program_path();
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) handoff.appimage_path = appimage;
    hand_off_linux_package(identity.package_kind, bytes, handoff, platform);
    return;
  }

  InstallRequest request;
  request.mode = update.settings.windows.install_mode;
  request.installer_args = update.settings.windows.installer_args;
  request.restart_after_install = update.restart_after_install;
  request.program_args = update.program_args;

  const auto format = detectInstallerFormat(bytes);
  if (!format) throw UpdateError("invalid updater binary format");
  const auto directory = make_update_temp_dir(update.app_name, update.version);
  if (*format == InstallerFormat::Zip) {
    const ExtractedInstaller installer = extractInstallerArchive(bytes, directory);
    launchInstaller(installer.kind, installer.path, request, platform);
    return;
  }
  const InstallerKind kind = *format == InstallerFormat::Nsis ? InstallerKind::Nsis : InstallerKind::Msi;
  const auto file =
      directory / (update.app_name + "-" + update.version + "-installer" + (kind == InstallerKind::Nsis ? ".exe" : ".msi"));
  write_new_file(file, bytes);
  try {
    launchInstaller(kind, file, request, platform);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    throw;
  }
}

namespace {
// A copy of the checked update with the caller's changes for this download.
PendingUpdate download_request(const Json& args, bridge::CallContext& ctx, std::uint32_t rid) {
  PendingUpdate update = *lookup<PendingUpdate>(ctx, rid);
  if (has_member(args, "headers")) update.headers = read_headers(args);
  if (auto timeout = read_timeout(args)) update.timeout_ms = timeout;
  return update;
}
}  // namespace

Json UpdaterService::download(const Json& args, bridge::CallContext& ctx) {
  const std::uint32_t rid = read_rid(args, "rid");
  auto channel = open_channel(args, ctx);
  ChannelGuard guard{channel};
  PendingUpdate update = download_request(args, ctx, rid);
  try {
    auto downloaded = std::make_shared<DownloadedUpdate>();
    downloaded->bytes = fetch_verified(update, *channel);
    return ctx.resources.add(downloaded);
  } catch (const UpdateError& e) {
    throw CommandError(e.what());
  }
}

Json UpdaterService::install(const Json& args, bridge::CallContext& ctx) {
  PendingUpdate update = *lookup<PendingUpdate>(ctx, read_rid(args, "updateRid"));
  auto downloaded = lookup<DownloadedUpdate>(ctx, read_rid(args, "bytesRid"));
  if (auto restart = read_flag(args, "restartAfterInstall")) update.restart_after_install = *restart;
  try {
    install_bytes(update, downloaded->bytes);
  } catch (const UpdateError& e) {
    throw CommandError(e.what());
  } catch (const OsError& e) {
    throw CommandError(e.what());
  }
  return nullptr;
}

Json UpdaterService::download_and_install(const Json& args, bridge::CallContext& ctx) {
  const std::uint32_t rid = read_rid(args, "rid");
  auto channel = open_channel(args, ctx);
  ChannelGuard guard{channel};
  PendingUpdate update = download_request(args, ctx, rid);
  if (auto restart = read_flag(args, "restartAfterInstall")) update.restart_after_install = *restart;
  try {
    const DownloadBuffer bytes = fetch_verified(update, *channel);
    install_bytes(update, bytes);
  } catch (const UpdateError& e) {
    throw CommandError(e.what());
  } catch (const OsError& e) {
    throw CommandError(e.what());
  }
  return nullptr;
}

}  // namespace ov::update
