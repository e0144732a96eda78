/*
 * Numbers the messages of one channel and delivers them to the page's callback, from whichever
 * thread sends; the core is held weakly, so a channel kept by a handler goes quiet once the bridge
 * is gone.
 */
#include <mutex>

#include "bridge/bridge_core.hpp"

namespace ov::bridge {
namespace {

class PageChannel final : public Channel {
 public:
  PageChannel(std::weak_ptr<Bridge::Core> core, std::string label, std::string page, std::uint32_t callback)
      : core_(std::move(core)), label_(std::move(label)), page_(std::move(page)), callback_(callback) {}

  void send(const Json& payload) override { put({{"message", payload}}, false); }
  void end() override { put({{"end", true}}, true); }

 private:
  void put(Json message, bool last) {
    auto core = core_.lock();
    if (!core) return;
    // Numbering and posting under one lock keeps indices in posting order.
    std::lock_guard lock(mutex_);
    // The page drops its callback on the end message, so later sends and a second end() go
    // nowhere.
    if (ended_) return;
    message["index"] = next_++;
    // Two sends and an end() carry indices 0, 1 and 2.
    ended_ = last;
    core->deliver(label_, OriginClass::Local, reply_script(page_, ReplyKind::Channel, callback_, message));
  }

  std::weak_ptr<Bridge::Core> core_;
  const std::string label_, page_;
  const std::uint32_t callback_;
  std::mutex mutex_;
  std::uint64_t next_ = 0;
  bool ended_ = false;
};

}  // namespace

std::shared_ptr<Channel> open_page_channel(std::weak_ptr<Bridge::Core> core, std::string label, std::string page,
                                           std::uint32_t callback) {
  return std::make_shared<PageChannel>(std::move(core), std::move(label), std::move(page), callback);
}

}  // namespace ov::bridge
