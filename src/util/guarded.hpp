#pragma once
// A value behind a mutex that remembers when a holder failed.
//
// If an exception leaves a scope that holds the lock, the value may be half-changed: the lock is
// then marked poisoned, and later holders are told so (they may still go on, as the tick does by
// skipping its work). `with` runs a function under the lock and turns any exception into an error
// text, so nothing throws across a thread or command boundary.
//
// Thread safety: all members may be called from any thread.

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "util/result.hpp"

namespace corvel {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class Lock {
   public:
    explicit Lock(Guarded& owner) : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Lock(Lock&&) = default;
    ~Lock() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    // True when an earlier holder left by an exception.
    bool poisoned() const { return owner_->poisoned_; }
    void mark_poisoned() { owner_->poisoned_ = true; }

   private:
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Lock lock() { return Lock(*this); }

  // Runs fn(T&) under the lock. A poisoned lock answers the poisoned text without running fn; an
  // exception from fn poisons the lock and becomes an error text.
  template <class Fn>
  auto with(Fn&& fn)
      -> Result<std::conditional_t<std::is_void_v<std::invoke_result_t<Fn, T&>>, Ok, std::invoke_result_t<Fn, T&>>> {
    using R = std::invoke_result_t<Fn, T&>;
    Lock lock(*this);
    if (lock.poisoned()) return Error{kPoisonedLockText};
    try {
      if constexpr (std::is_void_v<R>) {
        fn(*lock);
        return Ok{};
      } else {
        return fn(*lock);
      }
    } catch (const std::exception& e) {
      lock.mark_poisoned();
      return Error{std::string("task failed: ") + e.what()};
    } catch (...) {
      lock.mark_poisoned();
      return Error{"task failed"};
    }
  }

  // Read without taking the lock, so that a caller who must not wait for a busy holder can still
  // refuse work on a poisoned value.
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  T value_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace corvel
