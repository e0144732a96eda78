#pragma once
// What a command handler sees of the bridge: its failure type, the calling web
// view's resource table and channels back to the page.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeindex>

namespace ov::bridge {

using Json = nlohmann::json;

// A command's failure: its text reaches the page unchanged as the rejection of
// the page's call.
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Objects the host keeps for one web view, named by number ("rid").
// Thread-safe; handlers run on worker threads.
class ResourceTable {
 public:
  template <class T>
  std::uint32_t add(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    const std::uint32_t rid = next_++;
    entries_.emplace(rid, Entry{std::move(object), typeid(T)});
    return rid;
  }

  // The object named `rid` if it exists and is a T, else null.
  template <class T>
  std::shared_ptr<T> get(std::uint32_t rid) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(rid);
    if (it == entries_.end() || it->second.type != typeid(T)) return nullptr;
    return std::static_pointer_cast<T>(it->second.object);
  }

  // The object named `rid`; fails as the page is told when there is no such
  // resource of this kind.
  template <class T>
  std::shared_ptr<T> require(std::uint32_t rid) const {
    auto object = get<T>(rid);
    if (!object) throw CommandError(invalid_resource_message(rid));
    return object;
  }

  static std::string invalid_resource_message(std::uint32_t rid) {
    return "resource id " + std::to_string(rid) + " is invalid";
  }

  // Removes `rid`; false when there was no such resource.
  bool close(std::uint32_t rid) {
    std::lock_guard lock(mutex_);
    return entries_.erase(rid) > 0;
  }

 private:
  struct Entry {
    std::shared_ptr<void> object;
    std::type_index type;
  };
  mutable std::mutex mutex_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, Entry> entries_;
};

// The host's end of a channel. Messages reach the page as
// {"index": n, "message": payload} and finally {"index": n, "end": true}.
// Thread-safe; indices count from 0 in the order of the calls.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual void send(const Json& payload) = 0;
  virtual void end() = 0;
};

// Passed to every command handler.
struct CallContext {
  std::string window_label;
  ResourceTable& resources;
  // Turns a channel argument ("__CHANNEL__:<number>") into the host's end of
  // that channel; throws CommandError when the value is not a channel.
  std::function<std::shared_ptr<Channel>(const Json& argument)> channel;
  // The calling page's token: tells pages of the same window apart.
  std::string page = {};
};

}  // namespace ov::bridge
