// The privileged step of a package update (see update/package_helper.hpp).
// Everything it trusts is fixed here, when it is built (CMake's
// ostrevin_update_helper function), never taken from its caller.
#include "update/package_helper.hpp"
#include "update/platform.hpp"

int main(int argc, char** argv) {
  ov::update::PackageHelperTrust trust;
  trust.kind = OSTREVIN_HELPER_KIND;
  trust.package_name = OSTREVIN_HELPER_PACKAGE;
  trust.pubkey = OSTREVIN_HELPER_PUBKEY;
  trust.arch = ov::update::PlatformIdentity::this_build().arch;
  trust.tool = OSTREVIN_HELPER_TOOL;
  trust.installed_query = OSTREVIN_HELPER_INSTALLED_QUERY;
  return ov::update::package_helper_main(trust, argc, argv);
}
