// The flow of events to the pages, without a window: a producer thread emits numbered events while
// this thread plays the page (takes batches, answers them as the row's page does). Every row checks
// that what the page received is in order and never more than the bound was on its way at once.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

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
  kFailing,          // every call fails (a handler that throws): the failure answers the batch too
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
  std::size_t batches = 0, most_in_page = 0;
  const bool one_event_over_the_bound = c.payload_bytes > c.limits.max_bytes;
  auto receive = [&] {
    for (auto& batch : flow.take()) {
      ++batches;
      Json items = Json::parse(batch.text);
      EXPECT_EQ(items.size(), batch.ticket.events);
      for (const auto& item : items) {
        EXPECT_EQ(item["event"], kEvent);
        received.push_back(item["payload"]["n"].get<int>());
      }
      in_page.push_back(batch.ticket);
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
    receive();
    if (page == Page::kSlow) {
      if (!in_page.empty()) {
        std::this_thread::sleep_for(1ms);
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
                             // A call that fails answers its batch: nothing stays held.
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
  EXPECT_EQ(batches[0].text, R"([{"event":"pty:output","payload":1},{"event":"pty:output","payload":2}])");
  EXPECT_EQ(flow.admit(kEvent, "3", EventFlow::Wait::kNever).value(), EventFlow::Send::kSchedule);
  flow.unlisten(kWindow, kEvent, id);
  EXPECT_EQ(flow.admit(kEvent, "4", EventFlow::Wait::kNever).value(), EventFlow::Send::kNothing);
}

}  // namespace
}  // namespace corvel::webview
