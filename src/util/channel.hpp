#pragma once
// Multi-producer, single-consumer channels between threads.
//
// A channel has one Receiver and any number of Senders (Sender is copyable). It is either bounded
// (send waits while `capacity` values are queued) or unbounded (send never waits). Closing is seen
// from both ends:
//  - once every Sender is gone, the Receiver drains what is queued and then reports Disconnected;
//  - once the Receiver is gone, send returns the value to the caller at once, without waiting,
//    and a sender blocked on a full channel wakes up and gets its value back.
// A bounded channel is how a slow consumer slows its producer down instead of letting memory grow;
// a producer that must stay stoppable while it waits passes a stop token to send.
//
// Thread safety: every member function may be called from any thread; one Sender object must not be
// used by two threads at the same time without outside locking (copy it instead).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace corvel {

enum class RecvStatus { Ok, Empty, Timeout, Disconnected };

template <class T>
struct Received {
  RecvStatus status;
  std::optional<T> value;  // set when status == Ok

  bool ok() const { return status == RecvStatus::Ok; }
  explicit operator bool() const { return ok(); }
};

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::condition_variable_any not_empty;
  std::condition_variable_any not_full;  // _any: a sender may wait with a stop token
  std::deque<T> queue;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `value`, waiting while a bounded channel is full. Returns nothing on success; returns the
  // value back when the receiver is gone (or this sender is empty).
  [[nodiscard]] std::optional<T> send(T value) { return send(std::move(value), std::stop_token()); }

  // The same, but gives up waiting and returns the value back once `stop` is requested.
  [[nodiscard]] std::optional<T> send(T value, std::stop_token stop) {
    if (!state_) return std::optional<T>(std::move(value));
    std::unique_lock lock(state_->mutex);
    if (state_->capacity != 0) {
      bool room = state_->not_full.wait(
          lock, stop, [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
      if (!room) return std::optional<T>(std::move(value));
    }
    if (!state_->receiver_alive) return std::optional<T>(std::move(value));
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->not_empty.notify_one();
    return std::nullopt;
  }

  // How many values wait in the channel now, and how many a bounded one holds (0: unbounded).
  std::size_t queued() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }
  std::size_t capacity() const { return state_ ? state_->capacity : 0; }

  // Like send, but drops the value when the receiver is gone.
  bool post(T value) { return !send(std::move(value)).has_value(); }
  bool post(T value, std::stop_token stop) { return !send(std::move(value), std::move(stop)).has_value(); }

  // True while the receiving end exists.
  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

  explicit operator bool() const { return state_ != nullptr; }

  // Lets go of this sending end now.
  void reset() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->not_empty.notify_all();
    state_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Waits for the next value; nothing once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->not_empty.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take_locked(lock).value;
  }

  // The same, but gives up and returns nothing once `stop` is requested.
  std::optional<T> recv(std::stop_token stop) {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    if (!state_->not_empty.wait(lock, stop, [&] { return !state_->queue.empty() || state_->senders == 0; })) {
      return std::nullopt;
    }
    return take_locked(lock).value;
  }

  Received<T> try_recv() {
    if (!state_) return {RecvStatus::Disconnected, std::nullopt};
    std::unique_lock lock(state_->mutex);
    auto got = take_locked(lock);
    if (got.status == RecvStatus::Disconnected || got.ok()) return got;
    return {RecvStatus::Empty, std::nullopt};
  }

  template <class Rep, class Period>
  Received<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return {RecvStatus::Disconnected, std::nullopt};
    std::unique_lock lock(state_->mutex);
    bool ready =
        state_->not_empty.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (!ready) return {RecvStatus::Timeout, std::nullopt};
    return take_locked(lock);
  }

  explicit operator bool() const { return state_ != nullptr; }

  // Drops the receiving end: queued values are discarded and every sender sees the channel closed.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_->not_full.notify_all();
    state_.reset();
  }

 private:
  Received<T> take_locked(std::unique_lock<std::mutex>& lock) {
    if (state_->queue.empty()) {
      return {state_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Empty, std::nullopt};
    }
    Received<T> got{RecvStatus::Ok, std::move(state_->queue.front())};
    state_->queue.pop_front();
    bool bounded = state_->capacity != 0;
    lock.unlock();
    if (bounded) state_->not_full.notify_one();
    return got;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(0);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace corvel
