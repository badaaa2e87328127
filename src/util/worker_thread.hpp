#pragma once
// A thread with an owner: it can be asked to stop, joined, and asked whether its body has returned,
// so that an owner can collect finished workers without waiting for running ones.
//
// Thread safety: a WorkerThread is used by its owner only; finished() may be called while the
// thread runs.

#include <atomic>
#include <memory>
#include <stop_token>
#include <thread>
#include <utility>

namespace corvel {

class WorkerThread {
 public:
  WorkerThread() = default;

  // Starts body(stop_token) on a new thread. Throws std::system_error when no thread can be started.
  template <class Body>
  explicit WorkerThread(Body&& body) : done_(std::make_shared<std::atomic<bool>>(false)) {
    thread_ = std::jthread([done = done_, body = std::forward<Body>(body)](std::stop_token stop) mutable {
      body(std::move(stop));
      done->store(true, std::memory_order_release);
    });
  }

  WorkerThread(WorkerThread&&) noexcept = default;
  // Stops and joins the thread held before, like std::jthread.
  WorkerThread& operator=(WorkerThread&&) noexcept = default;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  // Requests the stop and joins.
  ~WorkerThread() = default;

  bool joinable() const { return thread_.joinable(); }
  // True once the body has returned (joining then does not wait); true for an empty handle.
  bool finished() const { return !done_ || done_->load(std::memory_order_acquire); }
  void request_stop() { thread_.request_stop(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<std::atomic<bool>> done_;
  std::jthread thread_;
};

}  // namespace corvel
