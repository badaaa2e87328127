#include "link/outbox.hpp"

#include <algorithm>
#include <utility>

namespace corvel {
namespace {

const std::string* string_field(const Json& message, const char* name) {
  auto it = message.find(name);
  if (it == message.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

OutgoingMessage classify_outgoing(const Json& message, std::string text) {
  OutgoingMessage out{std::move(text), OutgoingKind::OneOff, {}};
  if (!message.is_object()) return out;
  const std::string* type = string_field(message, "type");
  if (!type) return out;
  if (*type == "dirs" || *type == "sync_dirs") {
    out.kind = OutgoingKind::Latest;
    out.key = *type;
    return out;
  }
  const std::string* id = string_field(message, "dir_id");
  if (!id) return out;
  if (*type == "pty_status" || *type == "streaming_mode") {
    out.kind = OutgoingKind::Latest;
    out.key = *type + '\n' + *id;
  } else if (*type == "output") {
    const std::string* canvas = string_field(message, "canvas");
    if (canvas && *canvas == "diff") {
      out.kind = OutgoingKind::Diff;
      out.key = *id;
    } else if (canvas && *canvas == "full") {
      out.kind = OutgoingKind::Snapshot;
      out.key = *id;
    }
  }
  return out;
}

Outbox::Outbox(std::size_t limit_bytes) : limit_(limit_bytes) {}

Outbox::Pushed Outbox::push(OutgoingMessage message) {
  std::lock_guard lock(mutex_);
  if (closed_) return Pushed::Closed;
  const OutgoingKind kind = message.kind;
  switch (kind) {
    case OutgoingKind::OneOff:
      break;
    case OutgoingKind::Latest:
      if (auto it = latest_.find(message.key); it != latest_.end()) erase_locked(it->second);
      break;
    case OutgoingKind::Diff:
      if (refresh_.contains(message.key)) return Pushed::Dropped;
      break;
    case OutgoingKind::Snapshot:
      // The whole screen makes every waiting piece of it stale.
      erase_screen_locked(message.key);
      refresh_.erase(message.key);
      break;
  }

  const std::size_t size = message.text.size();
  // Room for a message that must go out is made from screens, oldest first: they can be sent whole
  // again later. A screen makes no room for itself: it would only trade places with another.
  const bool screen = kind == OutgoingKind::Diff || kind == OutgoingKind::Snapshot;
  while (!screen && !fits_locked(size) && !screens_.empty()) {
    auto oldest = std::find_if(queue_.begin(), queue_.end(), [](const Entry& entry) {
      return entry.message.kind == OutgoingKind::Diff || entry.message.kind == OutgoingKind::Snapshot;
    });
    if (oldest == queue_.end()) break;
    drop_screen_locked(std::string(oldest->message.key));
  }
  if (!fits_locked(size) && screen) {
    // A screen is never worth the connection: it goes whole later, once there is room for it.
    auto& needed = refresh_[message.key];
    needed = std::max(needed, std::min(size, limit_));
    return Pushed::Dropped;
  }

  if (!fits_locked(size) && connected_ && !overflowed_) {
    // Only messages that must all go out are left, and the service takes none of them: the
    // connection is dead. What was in flight on it is lost with it.
    overflowed_ = true;
    in_flight_bytes_ = 0;
    in_flight_ticket_ = 0;
    ring_locked();
  }
  if (!fits_locked(size)) return Pushed::Refused;

  queued_bytes_ += size;
  std::string key = message.key;
  queue_.push_back(Entry{std::move(message), false});
  if (kind == OutgoingKind::Latest) latest_[key] = std::prev(queue_.end());
  if (kind == OutgoingKind::Diff || kind == OutgoingKind::Snapshot) ++screens_[key];
  ring_locked();
  return Pushed::Queued;
}

void Outbox::push_stop() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  queue_.push_back(Entry{{}, true});
  ++stops_queued_;
  ring_locked();
}

std::vector<std::string> Outbox::take_refresh_requests() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  if (refresh_.empty() || closed_ || held_locked() > limit_ / 2) return out;
  for (auto it = refresh_.begin(); it != refresh_.end();) {
    if (fits_locked(it->second)) {
      out.push_back(it->first);
      it = refresh_.erase(it);
    } else {
      ++it;
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

Outbox::Taken Outbox::take() {
  std::lock_guard lock(mutex_);
  Taken taken;
  if (closed_) {
    taken.kind = Taken::Kind::Closed;
    return taken;
  }
  if (queue_.empty()) return taken;
  Entry& front = queue_.front();
  if (front.stop) {
    --stops_queued_;
    queue_.pop_front();
    taken.kind = Taken::Kind::Stop;
    return taken;
  }
  taken.kind = Taken::Kind::Text;
  const std::size_t size = front.message.text.size();
  taken.text = std::move(front.message.text);
  taken.ticket = next_ticket_++;
  front.message.text.clear();
  queued_bytes_ -= size;  // erase_locked counts the emptied text as nothing
  erase_locked(queue_.begin());
  in_flight_bytes_ = size;
  in_flight_ticket_ = taken.ticket;
  return taken;
}

void Outbox::written(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  if (ticket == 0 || ticket != in_flight_ticket_) return;  // lost with its connection already
  in_flight_bytes_ = 0;
  in_flight_ticket_ = 0;
  ring_locked();
}

bool Outbox::stop_queued() {
  std::lock_guard lock(mutex_);
  return stops_queued_ != 0;
}

void Outbox::connection_up() {
  std::lock_guard lock(mutex_);
  connected_ = true;
  overflowed_ = false;
}

void Outbox::connection_down() {
  std::lock_guard lock(mutex_);
  connected_ = false;
  overflowed_ = false;
  in_flight_bytes_ = 0;
  in_flight_ticket_ = 0;
  ring_locked();
}

bool Outbox::overflowed() {
  std::lock_guard lock(mutex_);
  return overflowed_;
}

void Outbox::close() {
  Queue dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(queue_);
  latest_.clear();
  screens_.clear();
  refresh_.clear();
  queued_bytes_ = 0;
  in_flight_bytes_ = 0;
  in_flight_ticket_ = 0;
  stops_queued_ = 0;
  ring_locked();
  waiters_.clear();
}

bool Outbox::holds_locked(Awaited awaited) const {
  if (closed_) return true;
  switch (awaited) {
    case Awaited::Item:
      return !queue_.empty();
    case Awaited::Stop:
      return stops_queued_ != 0;
    case Awaited::Overflow:
      return overflowed_;
  }
  return true;
}

bool Outbox::add_waiter(OutboxWaiter* waiter, Awaited awaited) {
  std::lock_guard lock(mutex_);
  if (holds_locked(awaited)) return false;
  waiters_.push_back(waiter);
  return true;
}

void Outbox::remove_waiter(OutboxWaiter* waiter) {
  std::lock_guard lock(mutex_);
  std::erase(waiters_, waiter);
}

void Outbox::ring() {
  std::lock_guard lock(mutex_);
  ring_locked();
}

std::size_t Outbox::held_bytes() {
  std::lock_guard lock(mutex_);
  return held_locked();
}

void Outbox::erase_locked(Queue::iterator at) {
  const OutgoingMessage& message = at->message;
  queued_bytes_ -= message.text.size();
  if (message.kind == OutgoingKind::Latest) {
    auto it = latest_.find(message.key);
    if (it != latest_.end() && it->second == at) latest_.erase(it);
  } else if (message.kind == OutgoingKind::Diff || message.kind == OutgoingKind::Snapshot) {
    auto it = screens_.find(message.key);
    if (it != screens_.end() && --it->second == 0) screens_.erase(it);
  }
  queue_.erase(at);
}

void Outbox::erase_screen_locked(const std::string& session) {
  for (auto it = queue_.begin(); it != queue_.end() && screens_.contains(session);) {
    auto next = std::next(it);
    const OutgoingMessage& queued = it->message;
    if ((queued.kind == OutgoingKind::Diff || queued.kind == OutgoingKind::Snapshot) && queued.key == session) {
      erase_locked(it);
    }
    it = next;
  }
}

void Outbox::drop_screen_locked(const std::string& session) {
  erase_screen_locked(session);
  refresh_.try_emplace(session, 0);
}

void Outbox::ring_locked() {
  for (OutboxWaiter* waiter : waiters_)
    waiter->wake();
}

}  // namespace corvel
