/*
 * Runs submitted tasks on a fixed set of threads that sleep on one condition variable and take
 * work from a shared queue. Stopping discards queued tasks, then joins the threads if the running
 * ones finish in time and detaches them otherwise.
 */
#include "bridge/worker_pool.hpp"

#include <chrono>

namespace ov::bridge {

WorkerPool::WorkerPool(unsigned count) : state_(std::make_shared<State>()) {
  // Each thread holds its own reference to the state, so a detached one can still use the mutex
  // and queue after the pool is gone.
  for (unsigned i = 0; i < count; ++i) threads_.emplace_back([state = state_] { work(*state); });
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->queue.push_back(std::move(task));
  }
  state_->wake.notify_one();
}

void WorkerPool::stop() {
  bool idle = false;
  bool inside = false;
  // A task that stops its own pool counts as busy and cannot join its own thread, so the wait is
  // skipped and the threads are detached.
  for (auto& t : threads_) inside = inside || t.get_id() == std::this_thread::get_id();
  {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->queue.clear();
    state_->wake.notify_all();
    if (!inside)
      idle = state_->idle.wait_for(lock, std::chrono::seconds(2), [this] { return state_->busy == 0; });
  }
  for (auto& t : threads_) {
    if (idle) t.join();
    else t.detach();
  }
  threads_.clear();
}

void WorkerPool::work(State& state) {
  std::unique_lock lock(state.mutex);
  for (;;) {
    state.wake.wait(lock, [&] { return state.stopping || !state.queue.empty(); });
    if (state.stopping) return;
    auto task = std::move(state.queue.front());
    state.queue.pop_front();
    ++state.busy;
    lock.unlock();
    task();
    // Destroys the task's captures while the mutex is free, so their destructors may call submit,
    // and before busy drops, so stop waits for them too.
    task = nullptr;
    lock.lock();
    --state.busy;
    state.idle.notify_all();
  }
}

}  // namespace ov::bridge
