#include "session/async_workers.hpp"

namespace korvanrt::client {

AsyncWorkers::AsyncWorkers(size_t threads) : size_(threads == 0 ? 1 : threads) {}

AsyncWorkers::~AsyncWorkers() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
}

std::future<void> AsyncWorkers::submit(std::function<void()> work) {
  std::packaged_task<void()> task(std::move(work));
  std::future<void> result = task.get_future();
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // All threads start together; a thread that cannot start leaves the ones
    // already running to serve the queue.
    while (threads_.size() < size_) threads_.emplace_back([this] { loop(); });
    queue_.push_back(std::move(task));
    // Busy threads take the next task without being woken.
    wake = idle_ > 0;
  }
  if (wake) wake_.notify_one();
  return result;
}

void AsyncWorkers::loop() {
  for (;;) {
    std::packaged_task<void()> task;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      // Submitted work is finished before the threads leave.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace korvanrt::client
