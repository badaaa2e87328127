#pragma once
// Events on their way from the application to its pages, with flow control: who listens in which
// window, the bound on what may be on its way at once, the batches handed to each page, and what
// each page still holds. No window in here: the GTK side sends the batches this hands out and says
// when a page took one, gave way to a new page, or closed.
//
// Events travel on lanes: each session's events on a lane of their own, everything else on the
// lane "". Order holds within a lane; lanes are served side by side, so a lane whose page handler
// is slow (a terminal behind a flood) holds up no other lane.
//
// The budget, all windows together:
//   - At most `max_events` events and `max_bytes` bytes (8 MiB) are admitted and not yet taken by
//     their pages. A lane alone on its way may hold all of it: a program's pace under a flood dips
//     for a few hundred milliseconds at a time while the page's rendering takes the machine's
//     cores, and what waits here keeps the page busy through such a dip (8 MiB is 250 ms of a page
//     taking 30 MB/s).
//   - While more than one lane has something on its way, each lane may hold at most its share:
//     `max_events` and `shared_bytes` (4 MiB) divided by the number of such lanes. So a lane that
//     floods leaves room to the others as they come, and many lanes together hold no more than
//     `shared_bytes` once the one that was alone has given back what it held beyond its share.
//   - A lane with nothing on its way always gets its next event in, whatever the others hold: a
//     quiet session's output never waits behind another session's. So the bound can be passed by
//     at most one event per lane.
//   - `admit` waits (Wait::kForRoom) only while its own lane has no room, so a producer faster than
//     the page is slowed to the page's pace, and producers of other lanes are not.
//   - Each lane of a window has at most `batches_in_page` batches handed to its page and not yet
//     taken; what arrives meanwhile is gathered into the lane's next batch (up to `batch_bytes`),
//     so a busy page gets fewer, larger batches. While the page is busy with one batch of a lane,
//     the lane's next goes only once it is large (a quarter of `batch_bytes`) or full.
//   - A batch holds the events of one lane, so the page answers for each lane on its own.
//
// An event counts from the moment it is admitted until the page it went to has taken it (its
// handlers settled) or that page is gone.
//
// Thread safety: every member may be called from any thread. `admit` with `Wait::kForRoom` blocks,
// and must not be called on the thread that sends batches and reports them taken.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace corvel::webview {

// Whether an event name has only letters, digits, "-", "/", ":" and "_" (and is not empty).
bool valid_event_name(std::string_view name);

class EventFlow {
 public:
  struct Limits {
    std::size_t max_events = 4096;       // admitted and not yet taken, all windows together
    std::size_t max_bytes = 8u << 20;    // the same in bytes of JSON text
    std::size_t shared_bytes = 4u << 20;  // what lanes share while several have something on its way
    std::size_t batch_bytes = 1u << 20;  // a batch grows to this, unless one event is larger
    std::size_t batches_in_page = 2;     // batches handed to one page and not yet taken
  };

  // A batch for one window's page: `text` is the flow's batch prefix, then one record per event, in
  // order, each a kind letter and fields of the form "<length>:<text>", lengths in UTF-16 code
  // units (as a script slices a string):
  //   j<length>:{"event": name, "payload": value}
  //   t<length>:<name><length>:<key><length>:<fields><length>:<text>
  //     the payload is the JSON object <fields> with <key> set to <text>, which is not JSON: a
  //     program's output reaches the page without being escaped here and parsed there. The text's
  //     length has leading zeros. Texts are a stream: the next text of the same event, key and
  //     fields joins the batch's last record when that record is of the same stream, so a flood
  //     of small pieces reaches the page as one text per batch, in order.
  // `ticket` identifies the batch when the page has taken it.
  struct Ticket {
    std::string window;
    std::string lane;
    std::uint64_t page = 0;
    std::size_t events = 0;
    std::size_t bytes = 0;
  };
  struct Batch {
    Ticket ticket;
    std::string text;
  };

  enum class Wait { kForRoom, kNever };
  // What the sending side has to do after an `admit`.
  enum class Send { kNothing, kSchedule };

  // `batch_prefix` starts the text of every batch, and every batch has room for 32 more bytes after
  // it, so that the sender can frame the JSON where it lies instead of copying it.
  EventFlow();
  explicit EventFlow(Limits limits, std::string batch_prefix = {});

  // Registers a listener of `event` in `window`'s current page; returns its id (never 0).
  std::uint64_t listen(std::string_view window, std::string_view event);
  void unlisten(std::string_view window, std::string_view event, std::uint64_t id);

  // Queues `event` with its payload (valid JSON text) on `lane` for every window whose page
  // listens to it. With `Wait::kForRoom`, first waits until it fits its lane's room (see above);
  // fails once the flow is closed, or when `stop` is requested while it waits. `kSchedule` means the caller
  // must arrange a call of `take` (it is said once until that `take`, and only when a page has room
  // for a batch: otherwise `taken` tells when it has).
  Result<Send> admit(std::string_view event, std::string_view payload_json, Wait wait, std::string_view lane = {},
                     const std::stop_token& stop = {});

  // The same for an event whose payload is the JSON object `fields_json` (without `text_key`) with
  // `text_key` set to `text`: the text goes into the batch as it is (ill-formed UTF-8 replaced by
  // U+FFFD), or, when it holds a NUL, which a script's string argument cannot, escaped inside the
  // JSON (json_object_with_text, the payload's JSON text wherever it is written).
  Result<Send> admit_text(std::string_view event, std::string_view fields_json, std::string_view text_key,
                          std::string_view text, Wait wait, std::string_view lane = {},
                          const std::stop_token& stop = {});

  // The batches that may go to their pages now, each lane's in order, the lanes of a window taking
  // turns. Ends the schedule that `admit` asked for.
  std::vector<Batch> take();

  // The page took the batch (its handlers settled, or the call failed): its room is free again.
  // Returns true when that window has a batch to take now. A ticket of a page that is gone is ignored.
  bool taken(const Ticket& ticket);

  // The window loaded a new page, or closed: its listeners go, and everything queued for its page
  // or held by it stops counting at once. Late answers of that page are ignored.
  void page_gone(std::string_view window);

  // The application is ending: every waiting and later `admit` fails.
  void close();

  // Events and bytes admitted and not yet taken (for tests and diagnostics).
  std::size_t events_on_their_way() const;
  std::size_t bytes_on_their_way() const;

 private:
  struct Gathering {
    std::string text;  // prefix, then records
    std::size_t events = 0;
    std::size_t bytes = 0;  // of the items alone, as admitted
    // The last text record: its stream (the record up to its text's length), where that length
    // lies, the text's length, and where the record ends (the batch's end while it is the last).
    std::string stream;
    std::size_t stream_length_at = 0;
    std::size_t stream_units = 0;
    std::size_t stream_end = std::string::npos;
  };
  struct Lane {
    std::deque<Gathering> queued;
    std::size_t batches_in_page = 0;
    std::size_t events = 0;  // queued and in the page
    std::size_t bytes = 0;
  };
  struct Window {
    std::uint64_t page = 0;
    std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners;
    std::map<std::string, Lane, std::less<>> lanes;
    std::string served_last;  // the lane that had the last turn
    std::size_t events = 0;   // queued and in the page, every lane
    std::size_t bytes = 0;
  };
  // What one lane has on its way, all windows together.
  struct LaneUse {
    std::size_t events = 0;
    std::size_t bytes = 0;
  };

  bool fits(std::string_view lane, std::size_t events, std::size_t bytes) const;
  // Whether the lane's next batch goes to its page now.
  bool may_send(const Lane& lane) const;
  bool may_send(const Window& window) const;
  // Waits for room as `admit` does, then has `write` add the record to each listening page's batch.
  Result<Send> admit_record(std::string_view event, std::size_t item_size, Wait wait, std::string_view lane,
                            const std::stop_token& stop, const std::function<void(Gathering&)>& write);
  // Forgets what a lane had on its way in one window.
  void release(std::string_view lane, std::size_t events, std::size_t bytes);

  const Limits limits_{};
  const std::string batch_prefix_;
  mutable std::mutex mutex_;
  std::condition_variable_any room_;
  std::uint64_t room_changes_ = 0;  // counts every change that may make room
  std::map<std::string, Window, std::less<>> windows_;
  std::uint64_t next_listener_ = 1;
  std::map<std::string, LaneUse, std::less<>> lane_use_;  // lanes with something on its way
  std::size_t events_ = 0;
  std::size_t bytes_ = 0;
  bool take_scheduled_ = false;
  bool closed_ = false;
};

}  // namespace corvel::webview
