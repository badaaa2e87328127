#include "webview/event_flow.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/json_text.hpp"
#include "util/utf8.hpp"

namespace corvel::webview {
namespace {

constexpr std::size_t kFramingRoom = 32;  // after the last record

// "<length>:", the length in UTF-16 code units, as a script counts a string.
void append_length(std::string& out, std::size_t units) {
  out.append(std::to_string(units)).push_back(':');
}

// A text record's length: fixed width, leading zeros.
constexpr std::size_t kTextLengthWidth = 10;
constexpr std::uint64_t kMaxTextUnits = 9'999'999'999;

void write_text_length(std::string& text, std::size_t at, std::size_t units) {
  for (std::size_t i = kTextLengthWidth; i-- > 0; units /= 10)
    text[at + i] = static_cast<char>('0' + units % 10);
}

}  // namespace

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

EventFlow::EventFlow() : EventFlow(Limits{}) {}

EventFlow::EventFlow(Limits limits, std::string batch_prefix)
    : limits_(limits), batch_prefix_(std::move(batch_prefix)) {}

std::uint64_t EventFlow::listen(std::string_view window, std::string_view event) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) it = windows_.emplace(std::string(window), Window{}).first;
  auto id = next_listener_++;
  it->second.listeners[std::string(event)].insert(id);
  return id;
}

void EventFlow::unlisten(std::string_view window, std::string_view event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return;
  auto by_event = it->second.listeners.find(event);
  if (by_event == it->second.listeners.end()) return;
  by_event->second.erase(id);
  if (by_event->second.empty()) it->second.listeners.erase(by_event);
}

bool EventFlow::may_send(const Lane& lane) const {
  if (lane.queued.empty() || lane.batches_in_page >= limits_.batches_in_page) return false;
  // While the page is busy with a batch of this lane, a small one waits for it and grows
  // meanwhile: a page that keeps up gets fewer, larger batches, and a page behind a flood gets the
  // next one at once.
  const Gathering& next = lane.queued.front();
  return lane.batches_in_page == 0 || lane.queued.size() > 1 || next.bytes >= limits_.batch_bytes / 4;
}

bool EventFlow::may_send(const Window& window) const {
  return std::any_of(window.lanes.begin(), window.lanes.end(),
                     [&](const auto& entry) { return may_send(entry.second); });
}

bool EventFlow::fits(std::string_view lane, std::size_t events, std::size_t bytes) const {
  auto use = lane_use_.find(lane);
  if (use == lane_use_.end()) return true;  // nothing of this lane on its way
  if (events_ + events > limits_.max_events || bytes_ + bytes > limits_.max_bytes) return false;
  // Every lane in `lane_use_` has something on its way, this one included.
  const std::size_t lanes = lane_use_.size();
  if (lanes == 1) return true;  // alone: the whole bound
  return use->second.events + events <= limits_.max_events / lanes &&
         use->second.bytes + bytes <= std::min(limits_.shared_bytes, limits_.max_bytes) / lanes;
}

void EventFlow::release(std::string_view lane, std::size_t events, std::size_t bytes) {
  events_ -= events;
  bytes_ -= bytes;
  auto use = lane_use_.find(lane);
  if (use == lane_use_.end()) return;
  use->second.events -= std::min(events, use->second.events);
  use->second.bytes -= std::min(bytes, use->second.bytes);
  if (use->second.events == 0) lane_use_.erase(use);
  ++room_changes_;
}

Result<EventFlow::Send> EventFlow::admit(std::string_view event, std::string_view payload_json, Wait wait,
                                         std::string_view lane, const std::stop_token& stop) {
  if (!valid_event_name(event)) return Error{"invalid event name: " + std::string(event)};
  // j<length>:{"event":"<name>","payload":<payload>}; the name has only safe characters, so it is
  // written as it stands, and the payload goes straight into the batch.
  static constexpr std::string_view kOpen = "{\"event\":\"", kMiddle = "\",\"payload\":", kClose = "}";
  std::string head = "j";
  append_length(head, kOpen.size() + event.size() + kMiddle.size() + utf16_length(payload_json).units + kClose.size());
  const std::size_t size =
      head.size() + kOpen.size() + event.size() + kMiddle.size() + payload_json.size() + kClose.size();
  return admit_record(event, size, wait, lane, stop, [&](Gathering& batch) {
    batch.text.append(head).append(kOpen).append(event).append(kMiddle).append(payload_json).append(kClose);
  });
}

Result<EventFlow::Send> EventFlow::admit_text(std::string_view event, std::string_view fields_json,
                                              std::string_view text_key, std::string_view text, Wait wait,
                                              std::string_view lane, const std::stop_token& stop) {
  if (!valid_event_name(event)) return Error{"invalid event name: " + std::string(event)};
  if (!valid_event_name(text_key)) return Error{"invalid field name: " + std::string(text_key)};
  Utf16Length length = utf16_length(text);
  if (length.has_nul) {
    // A script's string argument cannot hold a NUL: this one travels inside the JSON, escaped.
    const nlohmann::json fields = nlohmann::json::parse(fields_json, nullptr, false);
    if (!fields.is_object()) return Error{"the fields of an event with a text are not a JSON object"};
    if (fields.contains(text_key)) return Error{"the fields of an event with a text hold its key"};
    return admit(event, json_object_with_text(fields_json, text_key, text), wait, lane, stop);
  }
  std::string well_formed;
  if (!length.well_formed) {
    // Each ill-formed sequence becomes one U+FFFD, as `length` already counted it.
    well_formed = decode_utf8_lossy(text);
    text = well_formed;
  }
  // t<length>:<name><length>:<key><length>:<fields><length>:<text>; the text's length has a fixed
  // width, so that the next text of the same stream can join this record where it lies.
  std::string stream = "t";
  append_length(stream, event.size());
  stream.append(event);
  append_length(stream, text_key.size());
  stream.append(text_key);
  append_length(stream, utf16_length(fields_json).units);
  stream.append(fields_json);
  const std::size_t units = length.units;
  return admit_record(event, stream.size() + kTextLengthWidth + 1 + text.size(), wait, lane, stop,
                      [&](Gathering& batch) {
    if (batch.stream_end == batch.text.size() && batch.stream == stream &&
        batch.stream_units + units <= kMaxTextUnits) {
      batch.stream_units += units;
      write_text_length(batch.text, batch.stream_length_at, batch.stream_units);
    } else {
      batch.text.append(stream);
      batch.stream = stream;
      batch.stream_length_at = batch.text.size();
      batch.stream_units = units;
      batch.text.append(kTextLengthWidth, '0').push_back(':');
      write_text_length(batch.text, batch.stream_length_at, units);
    }
    batch.text.append(text);
    batch.stream_end = batch.text.size();
  });
}

Result<EventFlow::Send> EventFlow::admit_record(std::string_view event, std::size_t item_size, Wait wait,
                                                std::string_view lane_name, const std::stop_token& stop,
                                                const std::function<void(Gathering&)>& write) {
  std::unique_lock lock(mutex_);
  std::vector<Window*> targets;
  for (;;) {
    targets.clear();
    for (auto& [label, window] : windows_) {
      if (window.listeners.contains(event)) targets.push_back(&window);
    }
    if (closed_) return Error{"the application is ending"};
    if (targets.empty()) return Send::kNothing;  // nobody listens: the event is lost, as without a page
    if (wait == Wait::kNever || fits(lane_name, targets.size(), item_size * targets.size())) break;
    // The pages may have changed meanwhile: look again.
    const std::uint64_t seen = room_changes_;
    if (!room_.wait(lock, stop, [&] { return room_changes_ != seen || closed_; })) {
      return Error{"stopped while waiting for the page"};
    }
  }
  std::vector<Lane*> lanes;
  for (Window* window : targets) {
    auto it = window->lanes.find(lane_name);
    if (it == window->lanes.end()) it = window->lanes.emplace(std::string(lane_name), Lane{}).first;
    Lane& lane = it->second;
    auto& queued = lane.queued;
    if (queued.empty() || (queued.back().events > 0 && queued.back().bytes + item_size > limits_.batch_bytes)) {
      queued.emplace_back();
      // Room for the whole batch and a sender's framing, so that gathering never moves the text.
      queued.back().text.reserve(batch_prefix_.size() + std::max(item_size, limits_.batch_bytes) + kFramingRoom);
      queued.back().text.append(batch_prefix_);
    }
    Gathering& batch = queued.back();
    write(batch);
    ++batch.events;
    batch.bytes += item_size;
    ++lane.events;
    lane.bytes += item_size;
    ++window->events;
    window->bytes += item_size;
    lanes.push_back(&lane);
  }
  auto use = lane_use_.find(lane_name);
  if (use == lane_use_.end()) use = lane_use_.emplace(std::string(lane_name), LaneUse{}).first;
  use->second.events += targets.size();
  use->second.bytes += item_size * targets.size();
  events_ += targets.size();
  bytes_ += item_size * targets.size();
  // A lane that holds all the batches it may hold in its page gets the next one when the page takes
  // one (`taken` says so); waking the sender for it now would only find nothing to send.
  const bool ready = std::any_of(lanes.begin(), lanes.end(), [&](const Lane* lane) { return may_send(*lane); });
  if (take_scheduled_ || !ready) return Send::kNothing;
  take_scheduled_ = true;
  return Send::kSchedule;
}

std::vector<EventFlow::Batch> EventFlow::take() {
  std::vector<Batch> out;
  std::lock_guard lock(mutex_);
  take_scheduled_ = false;
  for (auto& [label, window] : windows_) {
    // The lanes take turns, one batch each, starting after the lane served last.
    for (bool sent = true; sent;) {
      sent = false;
      auto it = window.lanes.upper_bound(window.served_last);
      for (std::size_t turn = 0; turn < window.lanes.size(); ++turn, ++it) {
        if (it == window.lanes.end()) it = window.lanes.begin();
        Lane& lane = it->second;
        if (!may_send(lane)) continue;
        Gathering& front = lane.queued.front();
        out.push_back(
            Batch{Ticket{label, it->first, window.page, front.events, front.bytes}, std::move(front.text)});
        lane.queued.pop_front();
        ++lane.batches_in_page;
        window.served_last = it->first;
        sent = true;
      }
    }
  }
  return out;
}

bool EventFlow::taken(const Ticket& ticket) {
  bool more = false;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(ticket.window);
    if (it == windows_.end() || it->second.page != ticket.page) return false;
    Window& window = it->second;
    auto lane = window.lanes.find(ticket.lane);
    if (lane == window.lanes.end() || lane->second.batches_in_page == 0) return false;
    --lane->second.batches_in_page;
    lane->second.events -= ticket.events;
    lane->second.bytes -= ticket.bytes;
    if (lane->second.queued.empty() && lane->second.batches_in_page == 0) window.lanes.erase(lane);
    window.events -= ticket.events;
    window.bytes -= ticket.bytes;
    release(ticket.lane, ticket.events, ticket.bytes);
    more = may_send(window);
  }
  room_.notify_all();
  return more;
}

void EventFlow::page_gone(std::string_view window) {
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return;
    Window& w = it->second;
    for (const auto& [name, lane] : w.lanes)
      release(name, lane.events, lane.bytes);
    // The page number stays with the label, so that a late answer of this page is never taken for
    // one of the next page.
    w.listeners.clear();
    w.lanes.clear();
    w.events = 0;
    w.bytes = 0;
    ++w.page;
  }
  room_.notify_all();
}

void EventFlow::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ++room_changes_;
  }
  room_.notify_all();
}

std::size_t EventFlow::events_on_their_way() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::size_t EventFlow::bytes_on_their_way() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace corvel::webview
