// Drives this build's updater the way the launcher page does ("check", then
// "download_and_install"), without a window: for checking a packaged build's
// update path end to end (tools/deb-update-e2e.sh). Prints each step; on
// success the updater ends this process once the installer has been started.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "bridge/command.hpp"
#include "build_settings.hpp"
#include "update/settings.hpp"
#include "update/updater_service.hpp"

namespace {

class PrintingChannel : public ov::bridge::Channel {
 public:
  void send(const ov::bridge::Json& payload) override { std::cout << "event " << payload.dump() << std::endl; }
  void end() override { std::cout << "events end" << std::endl; }
};

}  // namespace

int main(int argc, char** argv) {
  const bool restart = !(argc > 1 && std::string(argv[1]) == "--no-restart");
  try {
    const auto settings = ov::update::parse_updater_settings(
        {{"endpoints", ov::bridge::Json::array({std::string(ov::build::kServiceOrigin) + "/desktop/latest.json"})},
         {"pubkey", std::string(ov::build::kUpdaterPubkey)},
         {"windows", {{"installMode", "passive"}}}});
    ov::update::AppIdentity identity;
    identity.version = OSTREVIN_VERSION;
    ov::update::UpdaterService service(settings, identity);

    ov::bridge::ResourceTable resources;
    ov::bridge::CallContext ctx{"main", resources,
                                [](const ov::bridge::Json&) { return std::make_shared<PrintingChannel>(); }};
    std::cout << "platform " << ov::update::PlatformIdentity::this_build().os << "-"
              << ov::update::PlatformIdentity::this_build().arch << " kind "
              << ov::update::PlatformIdentity::this_build().package_kind << ", version " << identity.version
              << std::endl;
    const auto metadata = service.check(ov::bridge::Json::object(), ctx);
    std::cout << "check " << metadata.dump() << std::endl;
    if (metadata.is_null()) return 3;
    service.download_and_install(
        {{"rid", metadata["rid"]}, {"onEvent", "__CHANNEL__:1"}, {"restartAfterInstall", restart}}, ctx);
    std::cout << "download_and_install returned without ending the program" << std::endl;
    return 4;
  } catch (const std::exception& e) {
    std::cerr << "update probe: " << e.what() << std::endl;
    return 1;
  }
}
