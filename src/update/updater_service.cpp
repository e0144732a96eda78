/*
 * Carries out the updater's commands: asks the endpoints for a release, downloads and verifies it,
 * and passes it to the platform's installer. check keeps a PendingUpdate in ctx.resources and
 * answers its rid; the later commands work on a copy of that entry with the caller's changes
 * applied. fetch_verified returns a file only after its signature has been accepted, and
 * install_bytes relies on this, as it checks no signature itself. download and install split these
 * two steps across a stored DownloadedUpdate, while download_and_install runs them in one go.
 */
#include "update/updater_service.hpp"

#include "bridge/args.hpp"
#include "build_settings.hpp"
#include "system/process.hpp"
#include "update/installer.hpp"
#include "update/progress.hpp"
#include "update/signature.hpp"

#include <algorithm>
#include <cstdlib>

namespace ov::update {
namespace {

// Kept in every program (the updater is always linked in): tools/release/release.sh
// reads it from a package's program and refuses to publish a development build.
[[gnu::used]] const char kBuildTrustMarker[] = OSTREVIN_BUILD_TRUST_MARKER;

using bridge::Args;
using bridge::CommandError;

// The update layer fails with exceptions (UpdateError and its kinds, OsError,
// SemVerError); a command answers its failure as a CommandError. This is the
// one place where the first become the second, texts unchanged.
template <class Work>
auto as_command_error(Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const UpdateError& e) {
    throw CommandError(e.what());
  } catch (const OsError& e) {
    throw CommandError(e.what());
  } catch (const SemVerError& e) {
    throw CommandError(e.what());
  }
}

// Takes either a list of pairs, [["A","1"]], or an object, {"A":"1"}; absent or null means no
// headers. Only the list form can repeat a name. Values must be strings, so a number is refused
// rather than converted.
HeaderList read_headers(const Args& args) {
  HeaderList headers;
  const Json* list = args.find("headers");
  if (!list || list->is_null()) return headers;
  auto add = [&](const Json& name, const Json& value) {
    if (!name.is_string()) throw UpdateError("invalid HTTP header name");
    if (!value.is_string()) throw UpdateError("failed to parse header value");
    headers.emplace_back(name.get<std::string>(), value.get<std::string>());
  };
  if (list->is_array()) {
    for (const auto& pair : *list) {
      // The indexing after this line needs exactly two elements and relies on fail_type not
      // returning.
      if (!pair.is_array() || pair.size() != 2) args.fail_type("headers", pair, "a name/value pair");
      add(pair[0], pair[1]);
    }
  } else if (list->is_object()) {
    for (const auto& [name, value] : list->items()) add(Json(name), value);
  } else {
    args.fail_type("headers", *list, "name/value pairs");
  }
  for (const auto& [name, value] : headers) validate_header(name, value);
  return headers;
}

// Ends the page's channel however the operation stops.
struct ChannelGuard {
  std::shared_ptr<bridge::Channel> channel;
  ~ChannelGuard() {
    if (channel) channel->end();
  }
};

// A context without a channel factory and a reference that leads to no channel are both answered
// as a bad "onEvent" argument, so callers can use the result without a null check.
std::shared_ptr<bridge::Channel> open_channel(const Args& args, bridge::CallContext& ctx) {
  const Json& reference = args.value("onEvent");
  auto channel = ctx.channel ? ctx.channel(reference) : nullptr;
  if (!channel) args.fail_type("onEvent", reference, "a channel");
  return channel;
}

// The options that the check and the download have in common. The caller still has to set
// max_body_bytes, because a manifest and a package have different limits.
HttpOptions http_options(const PendingUpdate& update, const UpdaterEnvironment& environment, const std::string& agent) {
  HttpOptions options;
  options.user_agent = agent;
  options.limits = environment.limits;
  options.headers = update.headers;
  options.timeout_ms = update.timeout_ms;
  options.proxy = update.proxy;
  options.extra_ca_file = environment.extra_ca_file;
  options.extra_ca_origin = environment.extra_ca_origin;
  options.allow_plain_http = update.settings.dangerous_insecure_transport_protocol;
  options.accept_invalid_certs = update.settings.dangerous_accept_invalid_certs;
  options.accept_invalid_hostnames = update.settings.dangerous_accept_invalid_hostnames;
  return options;
}

}  // namespace

std::string updater_user_agent(std::string_view version) { return "ostrevin-updater/" + std::string(version); }

// Fields not set here keep the defaults of the struct. The download limit replaces the default of
// 1 GiB with the build's own value.
UpdaterEnvironment UpdaterEnvironment::this_build() {
  UpdaterEnvironment environment;
  environment.extra_ca_file = std::string(ov::build::kExtraCaFile);
  environment.extra_ca_origin = std::string(ov::build::kServiceOrigin);
  environment.installer_platform = system_installer_platform();
  environment.http = system_http_client();
  environment.max_download_bytes = ov::build::kUpdateDownloadLimit;
  return environment;
}

UpdaterService::UpdaterService(UpdaterSettings settings, AppIdentity identity, UpdaterEnvironment environment)
    : settings_(std::move(settings)), identity_(std::move(identity)), environment_(std::move(environment)) {}

// Replaces a null platform on first use and keeps it, so later calls get the same object. http()
// does the same for the client.
InstallerPlatform& UpdaterService::installer_platform() {
  if (!environment_.installer_platform) environment_.installer_platform = system_installer_platform();
  return *environment_.installer_platform;
}

HttpClient& UpdaterService::http() {
  if (!environment_.http) environment_.http = system_http_client();
  return *environment_.http;
}

Json UpdaterService::check(const Json& json, bridge::CallContext& ctx) {
  const Args args("check", json);
  return as_command_error([&]() -> Json {
    PendingUpdate request;
    request.headers = read_headers(args);
    request.timeout_ms = args.optional_u64("timeout");
    request.proxy = args.optional_string("proxy");
    request.settings = settings_;
    const auto custom_target = args.optional_string("target");

    // Missing endpoints, an unreadable own version and a bad proxy are found here, before any
    // request is sent.
    if (settings_.endpoints.empty()) throw UpdateError("Updater does not have any endpoints set.");
    const SemVer current = parse_semver(identity_.version);
    if (request.proxy) validate_proxy(*request.proxy);

    // The URL needs some target, so the system's name stands in when the caller gave none.
    // select_platform_entry below gets the optional itself and can tell a chosen target from the
    // default.
    const auto found = fetch_manifest(request, current, custom_target.value_or(environment_.platform.os));
    if (!found) return nullptr;
    const int order = compare_versions(found->manifest.version, current);
    // With 1.5.0 running and 1.4.0 announced, `order` is negative: no update normally, but one
    // when downgrades are allowed. An equal version is never an update.
    const bool newer = settings_.allow_downgrades ? order != 0 : order > 0;
    // Chosen before the version decides: a document that names no download
    // for this system fails even when it announces nothing newer.
    const PlatformEntry entry = select_platform_entry(found->manifest, custom_target, environment_.platform);
    if (!newer) return nullptr;

    // The entry is stored as the last step, so a check that fails or finds nothing new leaves
    // nothing in the resource table. Headers, proxy and settings move along from the request for
    // use by the download.
    auto pending = std::make_shared<PendingUpdate>(pending_update(std::move(request), current, *found, entry));
    return update_metadata(ctx.resources.add(pending), *pending);
  });
}

// Tries the endpoints in order. A failed request, a status outside 2xx or JSON that is not a valid
// manifest leads to the next one; a 204 ends the search with nothing, and an oversized or non-JSON
// answer ends it with an error, even if endpoints remain.
std::optional<UpdaterService::FetchedManifest> UpdaterService::fetch_manifest(const PendingUpdate& request,
                                                                              const SemVer& current,
                                                                              const std::string& target) {
  HttpOptions options = http_options(request, environment_, updater_user_agent(identity_.version));
  options.max_body_bytes = environment_.max_manifest_bytes;

  std::optional<std::string> last_error;
  for (const auto& endpoint : settings_.endpoints) {
    const std::string url =
        expand_endpoint_url(endpoint, current, target, environment_.platform.arch, environment_.platform.package_kind);
    // Fresh for each endpoint, so that part of a body from a broken transfer cannot mix with the
    // next answer.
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
      throw UpdateError("the update endpoint's answer is too large for a release manifest: " + std::string(e.what()));
    }
    // Leaves `last_error` as it was. If every endpoint answers 404, the page sees the general text
    // below; if an earlier one could not be reached, it sees that failure.
    if (head.status < 200 || head.status > 299) continue;
    // 204 lies within 2xx but has no body, so it must be caught before the parser would reject the
    // empty text.
    if (head.status == 204) return std::nullopt;

    FetchedManifest found;
    try {
      found.document = Json::parse(body);
    } catch (const Json::exception& e) {
      throw UpdateError(std::string("error decoding response body: ") + e.what());
    }
    try {
      found.manifest = read_release_manifest(found.document);
    } catch (const UpdateError& e) {
      // Kept in case no later endpoint does better; a later failure with a text of its own
      // overwrites it.
      last_error = e.what();
      continue;
    }
    return found;
  }
  throw UpdateError(last_error ? *last_error : "Could not fetch a valid release JSON from the remote");
}

// Takes the request by value and builds on it, so whatever is not overwritten here, such as
// headers, proxy and settings, stays as the check used it.
PendingUpdate UpdaterService::pending_update(PendingUpdate request, const SemVer& current, const FetchedManifest& found,
                                             const PlatformEntry& entry) const {
  PendingUpdate pending = std::move(request);
  pending.app_name = identity_.name;
  pending.current_version = current.to_string();
  // The text form of the parsed version. fetch_verified later compares it with the version inside
  // the signature, and it also becomes part of the installer's file name.
  pending.version = found.manifest.version.to_string();
  if (found.manifest.pub_date) pending.date = format_rfc3339(*found.manifest.pub_date);
  pending.body = found.manifest.notes;
  pending.download_url = entry.url;
  pending.signature = entry.signature;
  pending.raw_json = found.document;
  pending.timeout_ms.reset();  // the check's limit does not carry over to the download
  pending.program_args = identity_.arguments;
  pending.restart_after_install = true;
  return pending;
}

// A missing date or body is sent as null, so the page finds the same keys in every answer.
Json UpdaterService::update_metadata(std::uint32_t rid, const PendingUpdate& pending) {
  return Json{{"rid", rid},
              {"currentVersion", pending.current_version},
              {"version", pending.version},
              {"date", pending.date ? Json(*pending.date) : Json(nullptr)},
              {"body", pending.body ? Json(*pending.body) : Json(nullptr)},
              {"rawJson", pending.raw_json}};
}

// Downloads into an unnamed file, reports progress and returns the file only when its signature
// fits. An exception at any point gives the caller no file.
DownloadFile UpdaterService::fetch_verified(const PendingUpdate& update, bridge::Channel& events) {
  HttpOptions options = http_options(update, environment_, updater_user_agent(identity_.version));
  options.max_body_bytes = environment_.max_download_bytes;
  // The address and its signature come from the manifest, which only a
  // secure endpoint may answer; the signature check, not the transport,
  // vouches for the bytes. So a release may be served from a plain mirror.
  options.allow_plain_http = true;

  // Received straight into a file without a name, hashed on the way: the
  // program holds one piece at a time, and nothing named exists until the
  // signature has been checked.
  auto written = [](const OsError& e) {
    return UpdateError("the update download could not be written to the temporary folder: " + std::string(e.what()));
  };
  DownloadFile file;
  try {
    std::error_code ec;
    const auto directory = std::filesystem::temp_directory_path(ec);
    // Thrown inside the try so that a missing temporary folder gets the same message as a failed
    // creation.
    if (ec) throw OsError(ec.value());
    file = DownloadFile::create(directory);
  } catch (const OsError& e) {
    throw written(e);
  }

  bool started = false;
  std::optional<std::uint64_t> announced;
  ProgressCoalescer progress(environment_.progress_interval);
  auto report = [&](std::uint64_t bytes) {
    events.send(Json{{"event", "Progress"}, {"data", {{"chunkLength", bytes}}}});
  };
  // A prehashed signature covers the BLAKE2b-512 hash of the file: taken
  // while the bytes arrive, still in the cache, exactly over what is written.
  std::optional<Blake2b512> hasher;
  // An unreadable signature text also leaves `hasher` empty; the check at the end then goes the
  // other way and reports what is wrong with it.
  if (peek_signature_algorithm(update.signature) == SignatureAlgorithm::Prehashed) hasher.emplace();

  auto on_chunk = [&](const ResponseHead& response, std::span<const std::uint8_t> chunk) {
    // The announced length is known only from the response head, which comes with the first chunk,
    // so "Started" is sent from here, once and ahead of any progress.
    if (!started) {
      started = true;
      announced = response.content_length;
      events.send(Json{{"event", "Started"},
                       {"data", {{"contentLength", response.content_length ? Json(*response.content_length)
                                                                           : Json(nullptr)}}}});
    }
    // The subtraction cannot wrap, because each earlier chunk passed this same test and the file
    // is never longer than announced. With 100 announced and 90 written, a chunk of 10 passes and
    // one of 11 is refused. Without an announced length, max_body_bytes remains as the limit.
    if (announced && chunk.size() > *announced - file.size())
      throw UpdateError("the update download sent more than it announced");
    try {
      file.append(chunk);
    } catch (const OsError& e) {
      throw written(e);
    }
    // Comes after the append, so a chunk that could not be written is not hashed.
    if (hasher) hasher->update(chunk);
    // add() answers a byte count only when a message is due and holds the bytes back otherwise;
    // flush() after the transfer delivers what is left.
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
  // The remainder must go out before "Finished", or the page's sum of chunk lengths would fall
  // short of the file. "Finished" means only that the bytes have arrived: the signature is checked
  // afterwards and can still fail the command.
  if (auto bytes = progress.flush()) report(*bytes);
  events.send(Json{{"event", "Finished"}});

  if (hasher) {
    const auto hash = hasher->finish();
    // The data stays empty because the hash stands for it. This holds since `hasher` exists only
    // when this same signature text was read as prehashed.
    verify_update_signature({}, update.signature, update.settings.pubkey, update.version,
                          update.settings.require_signed_version, &hash);
  } else {
    // A signature over the raw bytes reads them once more, from the page
    // cache through a read-only mapping.
    std::optional<MappedFile> mapped;
    try {
      mapped.emplace(file);
    } catch (const OsError& e) {
      throw UpdateError("the update download cannot be read back for its signature check: " + std::string(e.what()));
    }
    verify_update_signature(*mapped, update.signature, update.settings.pubkey, update.version,
                          update.settings.require_signed_version);
  }
  return file;
}

// Expects a file that fetch_verified has returned. Every system other than "windows" takes the
// Linux hand-off, where the package kind decides; on Windows the first bytes of the file decide
// which installer is started.
void UpdaterService::install_bytes(const PendingUpdate& update, const DownloadFile& file) {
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
    handoff.program_path = host::program_file();
    handoff.signature = update.signature;
    // The AppImage runtime sets this variable to the path of the image file, which differs from
    // the path of the program running inside it. An empty value counts as not set.
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) handoff.appimage_path = appimage;
    hand_off_linux_package(identity.package_kind, file, handoff, platform);
    return;
  }

  InstallRequest request;
  request.mode = update.settings.windows.install_mode;
  request.installer_args = update.settings.windows.installer_args;
  request.restart_after_install = update.restart_after_install;
  request.program_args = update.program_args;

  std::uint8_t magic[8] = {};
  // read_front answers how many bytes it got, so a file shorter than 8 bytes is judged by what it
  // has and not by the zeros behind it.
  const auto format = detect_installer_format(std::span(magic, file.read_front(magic)));
  if (!format) throw UpdateError("invalid updater binary format");
  // Refused before anything of the update is written.
  if (*format == InstallerFormat::Nsis && request.restart_after_install)
    check_nsis_program_arguments(request.program_args);
  const auto directory = make_update_temp_dir(update.app_name, update.version);
  // An archive is only a wrapper: the kind of installer comes from what is extracted, not from the
  // format found above.
  if (*format == InstallerFormat::Zip) {
    const MappedFile archive(file);
    const ExtractedInstaller installer = extract_installer_archive(archive, directory);
    launch_installer(installer.kind, installer.path, request, platform);
    return;
  }
  const InstallerKind kind = *format == InstallerFormat::Nsis ? InstallerKind::Nsis : InstallerKind::Msi;
  // For example "App-1.2.0-installer.exe"; the extension follows the detected kind, not the name
  // in the download URL.
  const auto installer =
      directory / (update.app_name + "-" + update.version + "-installer" + (kind == InstallerKind::Nsis ? ".exe" : ".msi"));
  // The verified file gets its name only now.
  file.link_as(installer, 0600);
  // If the installer cannot be started, its named file is removed again. The error_code form of
  // remove does not throw, so the page gets the launch failure and not one from the clean-up.
  try {
    launch_installer(kind, installer, request, platform);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(installer, ignored);
    throw;
  }
}

namespace {
// A copy of the checked update with the caller's changes for this download.
PendingUpdate download_request(const Args& args, bridge::CallContext& ctx, std::uint32_t rid) {
  // A copy, so the changes below last for one operation and the stored entry can be downloaded
  // again with its original values.
  PendingUpdate update = *ctx.resources.require<PendingUpdate>(rid);
  // Given headers replace those of the check as a whole and are not merged: an empty list sends
  // none, while null or absent keeps the stored ones.
  if (const Json* headers = args.find("headers"); headers && !headers->is_null()) update.headers = read_headers(args);
  // The stored entry has no time limit, since pending_update cleared it, so without this argument
  // the download runs without one.
  if (auto timeout = args.optional_u64("timeout")) update.timeout_ms = timeout;
  return update;
}
}  // namespace

Json UpdaterService::download(const Json& json, bridge::CallContext& ctx) {
  const Args args("download", json);
  const std::uint32_t rid = args.u32("rid");
  auto channel = open_channel(args, ctx);
  // Set up before the work starts, so the channel ends after the last event and before the
  // command's answer or failure reaches the caller.
  ChannelGuard guard{channel};
  return as_command_error([&]() -> Json {
    const PendingUpdate update = download_request(args, ctx, rid);
    auto downloaded = std::make_shared<DownloadedUpdate>();
    downloaded->file = fetch_verified(update, *channel);
    // Reached only after verification; a failed download adds no resource.
    return ctx.resources.add(downloaded);
  });
}

Json UpdaterService::install(const Json& json, bridge::CallContext& ctx) {
  const Args args("install", json);
  PendingUpdate update = *ctx.resources.require<PendingUpdate>(args.u32("updateRid"));
  auto downloaded = ctx.resources.require<DownloadedUpdate>(args.u32("bytesRid"));
  // Changes the local copy only; without the argument the stored choice applies, which
  // pending_update set to restart.
  if (auto restart = args.optional_bool("restartAfterInstall")) update.restart_after_install = *restart;
  as_command_error([&] { install_bytes(update, downloaded->file); });
  return nullptr;
}

Json UpdaterService::download_and_install(const Json& json, bridge::CallContext& ctx) {
  const Args args("download_and_install", json);
  const std::uint32_t rid = args.u32("rid");
  auto channel = open_channel(args, ctx);
  ChannelGuard guard{channel};
  as_command_error([&] {
    PendingUpdate update = download_request(args, ctx, rid);
    if (auto restart = args.optional_bool("restartAfterInstall")) update.restart_after_install = *restart;
    // Passed straight on and not put into ctx.resources, so the page gets no rid for it and a
    // failed installation needs a new download.
    const DownloadFile file = fetch_verified(update, *channel);
    install_bytes(update, file);
  });
  return nullptr;
}

}  // namespace ov::update
