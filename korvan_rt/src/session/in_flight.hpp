#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace korvanrt::client {

// Counts the tasks a session started on threads it does not own (one
// std::async thread per forwardAsync), so that the session can wait for
// them before anything they use goes.
class InFlight {
 public:
  // Held by a task for as long as it uses the session.
  class Ticket {
   public:
    Ticket() = default;
    explicit Ticket(InFlight& owner) : owner_(&owner) {}
    Ticket(Ticket&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    ~Ticket() {
      if (owner_ != nullptr) owner_->leave();
    }

   private:
    InFlight* owner_ = nullptr;
  };

  Ticket enter() {
    std::lock_guard lock(mutex_);
    ++count_;
    return Ticket(*this);
  }

  // Returns once every ticket handed out has gone.
  void waitUntilIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  void leave() {
    // Notified under the lock: the waiter cannot return, and the session
    // cannot go, before this thread has let go of the mutex.
    std::lock_guard lock(mutex_);
    if (--count_ == 0) idle_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

}  // namespace korvanrt::client
