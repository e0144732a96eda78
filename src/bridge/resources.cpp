/*
 * Keeps one resource table per label, made on first request and dropped by forget_resources under
 * the same mutex, and registers the command that closes a single resource by number.
 */
#include "bridge/args.hpp"
#include "bridge/bridge_core.hpp"

namespace ov::bridge {

std::shared_ptr<ResourceTable> Bridge::Core::resources_of(const std::string& label) {
  std::lock_guard lock(resources_mutex);
  auto& table_ptr = resources[label];
  if (!table_ptr) table_ptr = std::make_shared<ResourceTable>();
  // The caller gets shared ownership, so a table still in use outlives forget_resources; a later
  // request for that label makes a new one.
  return table_ptr;
}

void Bridge::Core::forget_resources(std::string_view label) {
  std::lock_guard lock(resources_mutex);
  if (auto it = resources.find(label); it != resources.end()) resources.erase(it);
}

void add_resource_commands(Bridge& bridge) {
  bridge.add_command("plugin:resources|close", [](const Json& json, CallContext& ctx) -> Json {
    const std::uint32_t rid = Args("close", json).u32("rid");
    if (!ctx.resources.close(rid)) throw CommandError(ResourceTable::invalid_resource_message(rid));
    return nullptr;
  });
}

}  // namespace ov::bridge
