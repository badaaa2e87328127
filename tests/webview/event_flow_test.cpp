// The flow of events to the pages, without a window: a producer thread emits numbered events while
// this thread plays the page (takes batches, answers them as the row's page does). Every row checks
// that what the page received is in order and never more than the bound was on its way at once.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "page_batch.hpp"
#include "webview/event_flow.hpp"

namespace corvel::webview {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::string_view kWindow = "main";
constexpr std::string_view kEvent = "pty:output";

enum class Page {
  kKeepsUp,          // answers each batch as soon as it has it
  kSlow,             // answers one batch per millisecond
  kFailing,          // every other call fails (a handler that throws) and answers at once, ahead of
                     // the batch before it, which the page still holds: the failure answers its batch
  kStuckThenReload,  // never answers; once the producer waits, a new page loads and keeps up
  kStuckThenExit,    // never answers; once the producer waits, the application ends
};

struct Case {
  const char* name;
  EventFlow::Limits limits;
  int events;
  std::size_t payload_bytes;
  Page page;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

std::string payload(int n, std::size_t size) {
  std::string text = "{\"n\":" + std::to_string(n) + ",\"pad\":\"";
  if (text.size() + 2 < size) text.append(size - text.size() - 2, 'x');
  return text + "\"}";
}

template <class Condition>
bool wait_until(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

class EventFlowCases : public ::testing::TestWithParam<Case> {};

TEST_P(EventFlowCases, DeliversInOrderWithinTheBound) {
  const Case& c = GetParam();
  EventFlow flow(c.limits);
  flow.listen(kWindow, kEvent);
  flow.listen(kWindow, "other");  // listeners of other events get nothing of these

  std::atomic<int> admitted{0};
  std::atomic<bool> refused{false}, done{false};
  std::thread producer([&] {
    for (int n = 0; n < c.events; ++n) {
      auto result = flow.admit(kEvent, payload(n, c.payload_bytes), EventFlow::Wait::kForRoom);
      if (!result) {
        refused = true;
        break;
      }
      ++admitted;
    }
    done = true;
  });

  std::deque<EventFlow::Ticket> in_page;
  std::vector<int> received;
  std::vector<int> failed;  // events of the batches whose call failed: taken, never seen by the page
  std::size_t batches = 0, most_in_page = 0;
  const bool one_event_over_the_bound = c.payload_bytes > c.limits.max_bytes;
  auto receive = [&] {
    for (auto& batch : flow.take()) {
      ++batches;
      const bool fails = c.page == Page::kFailing && batches % 2 == 0;
      auto records = read_batch(batch.text);
      EXPECT_EQ(records.size(), batch.ticket.events);
      for (const auto& record : records) {
        EXPECT_EQ(record.item["event"], kEvent);
        (fails ? failed : received).push_back(record.item["payload"]["n"].get<int>());
      }
      if (fails) {
        flow.taken(batch.ticket);  // as the window does when the call fails
      } else {
        in_page.push_back(batch.ticket);
      }
    }
    most_in_page = std::max(most_in_page, in_page.size());
    if (!one_event_over_the_bound) {
      EXPECT_LE(flow.events_on_their_way(), c.limits.max_events);
      EXPECT_LE(flow.bytes_on_their_way(), c.limits.max_bytes);
    }
  };
  auto answer_all = [&] {
    while (!in_page.empty()) {
      flow.taken(in_page.front());
      in_page.pop_front();
    }
  };

  Page page = c.page;
  if (page == Page::kStuckThenReload || page == Page::kStuckThenExit) {
    // The producer waits once the page holds the whole window.
    ASSERT_TRUE(wait_until([&] {
      receive();
      return flow.events_on_their_way() == c.limits.max_events;
    }));
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(admitted.load(), static_cast<int>(c.limits.max_events)) << "the producer went past the bound";
    if (page == Page::kStuckThenExit) {
      flow.close();
      producer.join();
      EXPECT_TRUE(refused.load());
      EXPECT_FALSE(flow.admit(kEvent, payload(0, 8), EventFlow::Wait::kForRoom));
      return;
    }
    // A new page: the old page's events stop counting at once, and its late answers change nothing.
    flow.page_gone(kWindow);
    EXPECT_EQ(flow.events_on_their_way(), 0u);
    auto old_page = std::move(in_page);
    in_page.clear();
    received.clear();
    flow.listen(kWindow, kEvent);
    for (const auto& ticket : old_page)
      EXPECT_FALSE(flow.taken(ticket));
    page = Page::kKeepsUp;
  }

  ASSERT_TRUE(wait_until([&] {
    const std::size_t held = in_page.size();  // batches the page has had since an earlier round
    receive();
    if (page == Page::kSlow) {
      if (!in_page.empty()) {
        std::this_thread::sleep_for(1ms);
        flow.taken(in_page.front());
        in_page.pop_front();
      }
    } else if (page == Page::kFailing) {
      // The page takes a batch a round after it came, so a call that fails in between answers ahead of it.
      for (std::size_t i = 0; i < held; ++i) {
        flow.taken(in_page.front());
        in_page.pop_front();
      }
    } else {
      answer_all();
    }
    return done && in_page.empty() && flow.events_on_their_way() == 0;
  }));
  producer.join();

  EXPECT_FALSE(refused.load());
  EXPECT_EQ(admitted.load(), c.events);
  EXPECT_LE(most_in_page, c.limits.batches_in_page);
  if (c.page == Page::kFailing) {
    // The failed batches freed their room: the events after each failure still reached the page,
    // and the page and the failed calls between them had every event once, each in order.
    ASSERT_FALSE(failed.empty());
    ASSERT_FALSE(received.empty());
    EXPECT_GT(received.back(), failed.front());
    EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
    EXPECT_TRUE(std::is_sorted(failed.begin(), failed.end()));
    received.insert(received.end(), failed.begin(), failed.end());
    std::sort(received.begin(), received.end());
  }
  // Every event once, in order (after a reload: a run of the latest ones, still in order).
  ASSERT_FALSE(received.empty());
  for (std::size_t i = 1; i < received.size(); ++i)
    ASSERT_EQ(received[i], received[i - 1] + 1) << "at " << i;
  EXPECT_EQ(received.back(), c.events - 1);
  if (c.page != Page::kStuckThenReload) {
    EXPECT_EQ(received.front(), 0);
  }
  if (c.page == Page::kSlow && c.payload_bytes * 8 < c.limits.batch_bytes) {
    // What arrives while the page is busy goes in one batch.
    EXPECT_LT(batches * 4, static_cast<std::size_t>(c.events)) << batches << " batches";
  }
}

constexpr EventFlow::Limits kSmall{.max_events = 16, .max_bytes = 4096, .batch_bytes = 1024, .batches_in_page = 2};

INSTANTIATE_TEST_SUITE_P(Rows, EventFlowCases,
                         ::testing::Values(
                             // The plain case: a page that keeps up gets everything.
                             Case{"keeps_up", kSmall, 2000, 40, Page::kKeepsUp},
                             // A slow page holds the producer to the count bound, with many small events.
                             Case{"slow_page_count_bound", kSmall, 2000, 20, Page::kSlow},
                             // ... and to the byte bound, with fewer large ones.
                             Case{"slow_page_byte_bound", kSmall, 300, 900, Page::kSlow},
                             // An event larger than the whole bound still goes, alone.
                             Case{"event_over_the_bound", kSmall, 20, 6000, Page::kSlow},
                             // A call that fails answers its batch, even ahead of the batch before
                             // it: nothing stays held, and later events flow.
                             Case{"failing_handler", kSmall, 500, 40, Page::kFailing},
                             // A page that never answers holds at most the bound; a new page frees it all.
                             Case{"reload_frees_a_stuck_page", kSmall, 500, 40, Page::kStuckThenReload},
                             // The end of the application wakes a producer that waits for a stuck page.
                             Case{"exit_wakes_the_producer", kSmall, 500, 40, Page::kStuckThenExit}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(EventFlow, NobodyListeningLosesTheEventWithoutWaiting) {
  EventFlow flow(kSmall);
  EXPECT_EQ(flow.admit(kEvent, "1", EventFlow::Wait::kForRoom).value(), EventFlow::Send::kNothing);
  flow.listen(kWindow, "other");
  EXPECT_EQ(flow.admit(kEvent, "1", EventFlow::Wait::kForRoom).value(), EventFlow::Send::kNothing);
  EXPECT_EQ(flow.events_on_their_way(), 0u);
  EXPECT_FALSE(flow.admit("bad name", "1", EventFlow::Wait::kNever));
}

TEST(EventFlow, AsksForOneSendUntilItIsTaken) {
  EventFlow flow(kSmall);
  auto id = flow.listen(kWindow, kEvent);
  EXPECT_EQ(flow.admit(kEvent, "1", EventFlow::Wait::kNever).value(), EventFlow::Send::kSchedule);
  EXPECT_EQ(flow.admit(kEvent, "2", EventFlow::Wait::kNever).value(), EventFlow::Send::kNothing);
  auto batches = flow.take();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].text, R"(j34:{"event":"pty:output","payload":1}j34:{"event":"pty:output","payload":2})");
  EXPECT_FALSE(flow.taken(batches[0].ticket));  // nothing more to take
  EXPECT_EQ(flow.admit(kEvent, "3", EventFlow::Wait::kNever).value(), EventFlow::Send::kSchedule);
  flow.unlisten(kWindow, kEvent, id);
  EXPECT_EQ(flow.admit(kEvent, "4", EventFlow::Wait::kNever).value(), EventFlow::Send::kNothing);
}

// A page that keeps up would otherwise get a script call for every event or two: while it is busy
// with a batch, a small one waits and grows, and goes beside it only once it is large.
TEST(EventFlow, WhileThePageIsBusyASmallBatchWaitsAndGrows) {
  EventFlow flow(kSmall);  // a quarter of a batch: 256 bytes
  flow.listen(kWindow, kEvent);
  EXPECT_EQ(flow.admit(kEvent, "1", EventFlow::Wait::kNever).value(), EventFlow::Send::kSchedule);
  auto first = flow.take();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(flow.admit(kEvent, "2", EventFlow::Wait::kNever).value(), EventFlow::Send::kNothing);
  EXPECT_TRUE(flow.take().empty());
  int n = 3;
  while (flow.admit(kEvent, payload(n, 40), EventFlow::Wait::kNever).value() != EventFlow::Send::kSchedule) {
    ASSERT_LT(++n, 20) << "a large batch never asked to go";
  }
  auto second = flow.take();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_GE(second[0].ticket.bytes, kSmall.batch_bytes / 4);
  EXPECT_EQ(read_batch(second[0].text).front().item["payload"], 2);
  // Both batches in the page: the next, small, waits until the page is free of them.
  EXPECT_EQ(flow.admit(kEvent, "99", EventFlow::Wait::kNever).value(), EventFlow::Send::kNothing);
  EXPECT_TRUE(flow.take().empty());
  EXPECT_FALSE(flow.taken(first[0].ticket));
  EXPECT_TRUE(flow.take().empty());
  EXPECT_TRUE(flow.taken(second[0].ticket));
  auto third = flow.take();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(read_batch(third[0].text).front().item["payload"], 99);
}

// One flood alone may fill the whole bound, so its page stays busy while the program slows for a
// moment; once another lane has something on its way, each holds only its share of the shared part.
TEST(EventFlow, ALaneAloneMayHoldTheWholeBoundAndOthersShareLess) {
  constexpr EventFlow::Limits kTwoLevels{
      .max_events = 64, .max_bytes = 4000, .shared_bytes = 2000, .batch_bytes = 600, .batches_in_page = 2};
  EventFlow flow(kTwoLevels);
  flow.listen(kWindow, kEvent);
  std::stop_source stopped;
  stopped.request_stop();
  // Admitted without waiting, or refused where `admit` would have waited for room.
  auto admitted_at_once = [&](const std::string& lane, int n) {
    return static_cast<bool>(flow.admit(kEvent, payload(n, 100), EventFlow::Wait::kForRoom, lane, stopped.get_token()));
  };
  int n = 0;
  while (admitted_at_once("flood", n)) ASSERT_LT(++n, 64);
  EXPECT_GT(flow.bytes_on_their_way(), kTwoLevels.shared_bytes);
  EXPECT_LE(flow.bytes_on_their_way(), kTwoLevels.max_bytes);

  // The page takes some, until the flood holds less than half the whole bound but more than half
  // the shared part: were the whole bound shared, the flood would have room now.
  while (flow.bytes_on_their_way() > kTwoLevels.max_bytes / 2 - 200) {
    for (const auto& batch : flow.take()) flow.taken(batch.ticket);
  }
  ASSERT_GT(flow.bytes_on_their_way(), kTwoLevels.shared_bytes / 2);

  EXPECT_TRUE(admitted_at_once("typed", 0));  // a lane with nothing on its way always gets in
  EXPECT_FALSE(admitted_at_once("flood", ++n));
  EXPECT_TRUE(admitted_at_once("typed", 1));
}

// One session floods a page that takes nothing while another is typed into: the flooding lane
// waits for its own room, and the quiet lane's events are admitted at once and go to the page in a
// batch of their own, whatever the flooding lane holds. Between two flooding lanes the bound is
// shared, so the one that came later is not starved by the one that filled the bound first.
TEST(EventFlow, LanesWaitOnlyForTheirOwnRoom) {
  EventFlow flow(kSmall);  // 16 events, 4096 bytes
  flow.listen(kWindow, kEvent);
  const std::string piece = payload(0, 200);
  std::jthread flooding([&](std::stop_token stop) {
    while (flow.admit(kEvent, piece, EventFlow::Wait::kForRoom, "flood", stop)) {
    }
  });
  auto full = [&] {
    return flow.events_on_their_way() == kSmall.max_events || flow.bytes_on_their_way() + 300 > kSmall.max_bytes;
  };
  ASSERT_TRUE(wait_until(full));
  auto flood_batches = flow.take();
  ASSERT_FALSE(flood_batches.empty());
  EXPECT_TRUE(flow.take().empty()) << "the flooding lane holds all the batches its page may hold";

  // The quiet lane gets in without waiting, over the bound, and its batch goes at once.
  for (int key = 0; key < 3; ++key) {
    EXPECT_EQ(flow.admit(kEvent, std::to_string(key), EventFlow::Wait::kForRoom, "typed").value(),
              EventFlow::Send::kSchedule);
    auto typed = flow.take();
    ASSERT_EQ(typed.size(), 1u) << key;
    EXPECT_EQ(typed[0].ticket.lane, "typed");
    auto records = read_batch(typed[0].text);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].item["payload"], key);
    EXPECT_FALSE(flow.taken(typed[0].ticket));
  }

  // A second flooding lane: once the page takes the first lane's batches, the freed room goes to
  // the newcomer until each holds its share; neither holds more than the bound allows.
  // The rounds go on until the newcomer has had its batches, however late its thread runs: a
  // loaded machine may not schedule it for many rounds, and then the first lane simply refills.
  std::jthread second([&](std::stop_token stop) {
    while (flow.admit(kEvent, piece, EventFlow::Wait::kForRoom, "second", stop)) {
    }
  });
  std::size_t second_batches = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (second_batches < 3 && std::chrono::steady_clock::now() < deadline) {
    for (auto& batch : flood_batches) {
      if (batch.ticket.lane == "second") ++second_batches;
      flow.taken(batch.ticket);
    }
    ASSERT_TRUE(wait_until([&] {
      flood_batches = flow.take();
      return !flood_batches.empty();
    }));
    EXPECT_LE(flow.bytes_on_their_way(), kSmall.max_bytes + 2 * 300);
    EXPECT_LE(flow.events_on_their_way(), kSmall.max_events + 2);
  }
  EXPECT_GE(second_batches, 3u) << "the later flooding lane was starved";
  flow.close();
}

// A producer that waits for room ends its wait when asked to stop, without admitting its event.
TEST(EventFlow, AStopRequestEndsTheWaitForRoom) {
  EventFlow flow(kSmall);
  flow.listen(kWindow, kEvent);
  std::stop_source stop;
  std::atomic<bool> failed{false};
  std::jthread producer([&] {
    while (flow.admit(kEvent, payload(0, 200), EventFlow::Wait::kForRoom, "a", stop.get_token())) {
    }
    failed = true;
  });
  ASSERT_TRUE(wait_until([&] {
    return flow.events_on_their_way() == kSmall.max_events || flow.bytes_on_their_way() + 300 > kSmall.max_bytes;
  }));
  const std::size_t held = flow.events_on_their_way();
  stop.request_stop();
  ASSERT_TRUE(wait_until([&] { return failed.load(); }));
  EXPECT_EQ(flow.events_on_their_way(), held);
}

// A program's output goes into the batch as it is, and the page reads back exactly what was meant:
// lengths in UTF-16 units (a character beyond the BMP is two), ill-formed bytes as U+FFFD, and a
// NUL, which a script's string argument cannot hold, escaped inside a JSON record instead.
TEST(EventFlow, TextTravelsUnescapedAndReadsBackWhole) {
  struct Row {
    const char* what;
    std::string text;
    char kind;
    std::string read_back;
  };
  const Row rows[] = {
      {"lines", "ab\r\n\"q\"\\ \x1b[1mB\x1b[0m\r\n", 't', "ab\r\n\"q\"\\ \x1b[1mB\x1b[0m\r\n"},
      {"Chinese and an emoji", "\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80!", 't',
       "\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80!"},
      {"ill-formed bytes",
       "a\xff\xe4\xb8"
       "b",
       't',
       "a\xef\xbf\xbd\xef\xbf\xbd"
       "b"},
      {"a NUL", std::string("x\0y", 3), 'j', std::string("x\0y", 3)},
      {"nothing", "", 't', ""},
  };
  EventFlow flow(kSmall);
  flow.listen(kWindow, kEvent);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(flow.admit_text(kEvent, R"({"dir_id":"\u4e2d1"})", "data", row.text, EventFlow::Wait::kNever));
    auto batches = flow.take();
    ASSERT_EQ(batches.size(), 1u);
    auto records = read_batch(batches[0].text);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, row.kind) << batches[0].text;
    EXPECT_EQ(records[0].item, (Json{{"event", kEvent},
                                     {"payload",
                                      {{"dir_id",
                                        "\xe4\xb8\xad"
                                        "1"},
                                       {"data", row.read_back}}}}));
    flow.taken(batches[0].ticket);
  }
  EXPECT_FALSE(flow.admit_text(kEvent, "{}", "bad key", "x", EventFlow::Wait::kNever));
  EXPECT_FALSE(flow.admit_text(kEvent, "[1]", "data", std::string("\0", 1), EventFlow::Wait::kNever));
}

// A program's output arrives in many small pieces: within a batch, each piece joins the record of
// its stream (same event, key and fields) while that record is the batch's last, so the page gets
// one text per stream and batch. Anything else in between starts a new record, and nothing moves
// past anything else.
TEST(EventFlow, TextsOfOneStreamJoinInTheirBatchInOrder) {
  EventFlow flow(kSmall);
  flow.listen(kWindow, kEvent);
  flow.listen(kWindow, "other");
  const std::string one = R"({"dir_id":"1"})", two = R"({"dir_id":"2"})";
  auto text = [&](const std::string& fields, const std::string& piece) {
    ASSERT_TRUE(flow.admit_text(kEvent, fields, "data", piece, EventFlow::Wait::kNever));
  };
  text(one, "ab");
  text(one, "c\xf0\x9f\x98\x80");  // two UTF-16 units
  text(one, "d\xff");                // ill-formed: one U+FFFD
  text(two, "x");
  text(one, "e");
  ASSERT_TRUE(flow.admit("other", "7", EventFlow::Wait::kNever));
  text(one, "f");
  text(one, std::string("h\0", 2));  // a NUL travels as JSON, after the texts before it
  text(one, "i");

  auto batches = flow.take();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].ticket.events, 9u) << "every event admitted counts until the page takes it";
  auto records = read_batch(batches[0].text);
  std::vector<std::pair<char, Json>> got;
  for (const auto& r : records)
    got.emplace_back(r.kind, r.item["payload"]);
  const std::vector<std::pair<char, Json>> want = {
      {'t', {{"dir_id", "1"}, {"data", "abc\xf0\x9f\x98\x80" "d\xef\xbf\xbd"}}},
      {'t', {{"dir_id", "2"}, {"data", "x"}}},
      {'t', {{"dir_id", "1"}, {"data", "e"}}},
      {'j', 7},
      {'t', {{"dir_id", "1"}, {"data", "f"}}},
      {'j', {{"dir_id", "1"}, {"data", std::string("h\0", 2)}}},
      {'t', {{"dir_id", "1"}, {"data", "i"}}},
  };
  EXPECT_EQ(got, want);
  flow.taken(batches[0].ticket);
  EXPECT_EQ(flow.events_on_their_way(), 0u);

  // A stream longer than a batch goes on in the next one; a batch handed out is never added to.
  const std::string piece(400, 'x');
  for (int i = 0; i < 3; ++i)
    text(one, piece);
  batches = flow.take();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(read_batch(batches[0].text).at(0).item["payload"]["data"], piece + piece);
  EXPECT_EQ(read_batch(batches[1].text).at(0).item["payload"]["data"], piece);
  text(one, "y");
  for (const auto& batch : batches)
    flow.taken(batch.ticket);
  batches = flow.take();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(read_batch(batches[0].text).at(0).item["payload"]["data"], "y");
}

}  // namespace
}  // namespace corvel::webview
