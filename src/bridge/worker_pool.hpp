#pragma once
// The bridge's workers: a fixed-size pool whose tasks start in submission
// order. The threads share the pool's state, so the pool may be dropped from
// anywhere, one of its own tasks included.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ov::bridge {

class WorkerPool {
 public:
  explicit WorkerPool(unsigned count);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Dropped once the pool has stopped.
  void submit(std::function<void()> task);

  // Lets running tasks finish for a moment; a task that does not (a download
  // still going when the program ends) is left behind rather than waited for.
  void stop();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake, idle;
    std::deque<std::function<void()>> queue;
    unsigned busy = 0;
    bool stopping = false;
  };
  static void work(State& state);

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace ov::bridge
