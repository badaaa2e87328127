#pragma once
// A doorbell for one waiting thread: others ring it to cut its sleep short. A ring while nobody
// waits is kept until the next wait, so none is lost.
//
// Thread safety: ring() from any thread; wait_until() from one thread at a time.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace corvel {

class WakeSignal {
 public:
  void ring() {
    {
      std::lock_guard lock(mutex_);
      rung_ = true;
    }
    bell_.notify_one();
  }

  // Sleeps until `deadline`, a ring or a stop request. True when woken by a ring (which it takes).
  bool wait_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    bool rung = bell_.wait_until(lock, stop, deadline, [&] { return rung_; });
    rung_ = false;
    return rung;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any bell_;
  bool rung_ = false;
};

}  // namespace corvel
