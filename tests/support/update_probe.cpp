// Drives this build's updater the way the launcher page does ("check", then
// "download_and_install"), without a window: for checking a packaged build's
// update path end to end (tests/e2e/deb_update.py on Linux,
// tests/wine/handoff.py under wine). Prints each step; on success the
// updater ends this process once the installer has been started. Never
// installed with the program.
//
//   ostrevin_update_probe [--no-restart] [--endpoint URL] [--report FILE] [--note TEXT]
//
//   --no-restart  the installed version is not started afterwards
//   --endpoint    the update manifest's address (default: the service's
//                 /desktop/latest.json)
//   --report      first appends "up version=V kind=K args=[a][b]…" to FILE,
//                 so a test can see which version an installer started
//   --note        any text, ignored: an argument a test wants passed on
//
// The arguments are the program's own: a restart after the update passes
// them on, so the new version reports and checks the same way.
// Exit status: 0 when the installer was started (Windows), 3 when there is
// no newer version, 1 on a failure (the reason on stderr), 2 for bad usage.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/command.hpp"
#include "build_settings.hpp"
#include "system/process.hpp"
#include "update/settings.hpp"
#include "update/updater_service.hpp"

namespace {

class PrintingChannel : public ov::bridge::Channel {
 public:
  void send(const ov::bridge::Json& payload) override { std::cout << "event " << payload.dump() << std::endl; }
  void end() override { std::cout << "events end" << std::endl; }
};

struct Options {
  bool restart = true;
  std::string endpoint = std::string(ov::build::kServiceOrigin) + "/desktop/latest.json";
  std::optional<std::string> report;
};

std::optional<Options> read_options(const std::vector<std::string>& arguments) {
  Options options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& name = arguments[i];
    if (name == "--no-restart") {
      options.restart = false;
    } else if (name == "--endpoint" && i + 1 < arguments.size()) {
      options.endpoint = arguments[++i];
    } else if (name == "--report" && i + 1 < arguments.size()) {
      options.report = arguments[++i];
    } else if (name == "--note" && i + 1 < arguments.size()) {
      ++i;
    } else {
      std::cerr << "update probe: unknown or incomplete argument: " << name << std::endl;
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace

int main() {
  // As the system split them (the process's own command line): what the
  // updater passes on to the restarted program is the same list.
  const std::vector<std::string> arguments = ov::host::program_arguments();
  const auto options = read_options(arguments);
  if (!options) return 2;
  const auto platform = ov::update::PlatformIdentity::this_build();

  std::string up = "up version=" OSTREVIN_VERSION " kind=" + platform.package_kind + " args=";
  for (const auto& argument : arguments) up += "[" + argument + "]";
  std::cout << up << std::endl;
  if (options->report) {
    std::ofstream(std::filesystem::u8path(*options->report), std::ios::app | std::ios::binary) << up << "\n";
  }

  try {
    const auto settings = ov::update::parse_updater_settings(
        {{"endpoints", ov::bridge::Json::array({options->endpoint})},
         {"pubkey", std::string(ov::build::kUpdaterPubkey)},
         {"windows", {{"installMode", "passive"}}}});
    ov::update::AppIdentity identity;
    identity.version = OSTREVIN_VERSION;
    identity.arguments = arguments;
    ov::update::UpdaterService service(settings, identity);

    ov::bridge::ResourceTable resources;
    ov::bridge::CallContext ctx{"main", resources,
                                [](const ov::bridge::Json&) { return std::make_shared<PrintingChannel>(); }};
    std::cout << "platform " << platform.os << "-" << platform.arch << " kind " << platform.package_kind
              << ", version " << identity.version << std::endl;
    const auto metadata = service.check(ov::bridge::Json::object(), ctx);
    std::cout << "check " << metadata.dump() << std::endl;
    if (metadata.is_null()) return 3;
    service.download_and_install(
        {{"rid", metadata["rid"]}, {"onEvent", "__CHANNEL__:1"}, {"restartAfterInstall", options->restart}}, ctx);
    std::cout << "download_and_install returned without ending the program" << std::endl;
    return 4;
  } catch (const std::exception& e) {
    std::cerr << "update probe: " << e.what() << std::endl;
    return 1;
  }
}
