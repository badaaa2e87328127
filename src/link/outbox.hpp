#pragma once
// Everything the link holds for sending, from the core's send to the socket: one queue with a bound
// in bytes. A service that stops reading must not be able to take the user's memory, and most of
// what piles up while it does is state that a newer message makes stale. So the queue keeps only
// the newest message of each kind of state, drops a session's screen diffs and snapshots when room
// runs out (the session's whole screen is asked for again once there is room for it), and keeps
// every other message, in order. A screen never ends a connection, however large: when only
// messages that must all go out are left and the bound is still reached, the connection is declared
// dead, so that the link drops it and dials again.
//
// Thread safety: every member may be called from any thread. Waiters are woken under the lock and
// are removed under the same lock before their owners destroy them.

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/wire.hpp"

namespace corvel {

// How a message relates to the messages of its kind that are still waiting to go out.
enum class OutgoingKind {
  OneOff,    // stands for itself: always sent, in order
  Latest,    // state: a newer message of the same key replaces it
  Diff,      // a change of a session's screen; meaningless once an earlier one is lost
  Snapshot,  // a session's whole screen: replaces every waiting diff and snapshot of that session
};

struct OutgoingMessage {
  std::string text;
  OutgoingKind kind = OutgoingKind::OneOff;
  std::string key;  // Latest: the kind of state; Diff and Snapshot: the session's id
};

// Sorts a message built for the service: "dirs" and "sync_dirs" (the project list), "pty_status"
// and "streaming_mode" (per id) are state; "output" is a diff or a snapshot of its session; every
// other message is a one-off.
OutgoingMessage classify_outgoing(const Json& message, std::string text);

// Woken whenever something a waiter may wait for has changed; only a hint, the waiter looks again.
class OutboxWaiter {
 public:
  virtual void wake() noexcept = 0;

 protected:
  ~OutboxWaiter() = default;
};

class Outbox {
 public:
  // What the link's side waits for.
  enum class Awaited {
    Item,      // anything to take, or the close
    Stop,      // a queued stop value, or the close
    Overflow,  // the current connection was declared dead, or the close
  };

  enum class Pushed {
    Queued,
    Dropped,  // a diff or snapshot of a session whose screen must be sent whole again
    Refused,  // no room even with the connection declared dead
    Closed,   // the link has ended
  };

  // What the writer gets.
  struct Taken {
    enum class Kind { Text, Stop, Empty, Closed } kind = Kind::Empty;
    std::string text;
    std::uint64_t ticket = 0;  // hand back to written()
  };

  explicit Outbox(std::size_t limit_bytes);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // ---- the core's side ----

  // Queues a message; never waits.
  Pushed push(OutgoingMessage message);
  // Queues the stop value: the link writes what came before it and ends.
  void push_stop();
  // Sessions whose diffs or snapshots were dropped and whose screens the link now has room for:
  // it holds at most half its bound, and room for the largest screen of the session it had to
  // drop. Each is named once; diffs of a named session are dropped until a snapshot of it is
  // queued.
  std::vector<std::string> take_refresh_requests();

  // ---- the link's side ----

  // The oldest message, now in flight until written() is called with its ticket.
  Taken take();
  void written(std::uint64_t ticket);
  bool stop_queued();
  // A connection is up / has ended (what was in flight on it is lost).
  void connection_up();
  void connection_down();
  bool overflowed();
  // The link has ended: everything queued is dropped and later pushes are refused.
  void close();

  // False when what the waiter waits for holds already: the caller looks again instead of waiting.
  bool add_waiter(OutboxWaiter* waiter, Awaited awaited);
  void remove_waiter(OutboxWaiter* waiter);
  // Wakes every waiter.
  void ring();

  // What is held now: queued texts and the one in flight.
  std::size_t held_bytes();
  std::size_t limit_bytes() const { return limit_; }

 private:
  struct Entry {
    OutgoingMessage message;
    bool stop = false;
  };
  using Queue = std::list<Entry>;

  bool holds_locked(Awaited awaited) const;
  void erase_locked(Queue::iterator at);
  // Drops every waiting diff and snapshot of one session.
  void erase_screen_locked(const std::string& session);
  // The same, and asks for the session's whole screen again.
  void drop_screen_locked(const std::string& session);
  bool fits_locked(std::size_t size) const { return held_locked() + size <= limit_; }
  std::size_t held_locked() const { return queued_bytes_ + in_flight_bytes_; }
  void ring_locked();

  const std::size_t limit_;
  std::mutex mutex_;
  Queue queue_;
  std::unordered_map<std::string, Queue::iterator> latest_;  // the waiting state message per key
  std::unordered_map<std::string, std::size_t> screens_;     // waiting diffs and snapshots per session
  // Sessions whose screen must go whole, with the size of the largest screen message of theirs that
  // did not fit (at most the bound; 0 when unknown).
  std::unordered_map<std::string, std::size_t> refresh_;
  std::size_t queued_bytes_ = 0;
  std::size_t in_flight_bytes_ = 0;
  std::uint64_t in_flight_ticket_ = 0;  // 0: nothing in flight
  std::uint64_t next_ticket_ = 1;
  std::size_t stops_queued_ = 0;
  bool connected_ = false;
  bool overflowed_ = false;
  bool closed_ = false;
  std::vector<OutboxWaiter*> waiters_;
};

}  // namespace corvel
