#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace korvanrt::client {

// The threads that run a session's asynchronous inferences, in the order
// they were submitted. The threads start with the first submission.
// Destruction runs everything already submitted, then joins the threads.
class AsyncWorkers {
 public:
  explicit AsyncWorkers(size_t threads);
  ~AsyncWorkers();
  AsyncWorkers(const AsyncWorkers&) = delete;
  AsyncWorkers& operator=(const AsyncWorkers&) = delete;

  // Queues `work`; its exception, if any, is stored in the returned future.
  // Fails only when the threads cannot be started (std::system_error).
  std::future<void> submit(std::function<void()> work);
  size_t size() const { return size_; }

 private:
  void loop();

  const size_t size_;
  std::mutex mutex_;  // guards queue_, stopping_, idle_ and threads_
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> queue_;
  bool stopping_ = false;
  size_t idle_ = 0;  // threads waiting for work
  std::vector<std::thread> threads_;
};

}  // namespace korvanrt::client
