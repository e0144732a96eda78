// Reads arbitrary endpoint answers as release manifests, and does with an
// accepted document what the check does: keeps a copy and writes it back out.
#include "build_settings.hpp"
#include "update/manifest.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto document = nlohmann::json::parse(data, data + size, nullptr, false);
  if (document.is_discarded()) return 0;
  try {
    const auto manifest = ov::update::read_release_manifest(document);
    (void)manifest.version.to_string();
    if (manifest.pub_date) (void)ov::update::format_rfc3339(*manifest.pub_date);
    for (const char* kind : {"nsis", "unknown"}) {
      try {
        ov::update::select_platform_entry(manifest, std::nullopt, {"windows", "x86_64", kind});
      } catch (const ov::update::UpdateError&) {
      }
    }
    (void)ov::update::compare_versions(manifest.version, ov::update::parse_semver(ov::build::kVersion));
    const nlohmann::json kept = document;
    const nlohmann::json answer = {{"version", manifest.version.to_string()}, {"rawJson", kept}};
    (void)answer.dump();
  } catch (const ov::update::UpdateError&) {
  }
  return 0;
}
