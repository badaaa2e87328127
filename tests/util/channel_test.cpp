#include "util/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stop_token>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using corvel::RecvStatus;

TEST(Channel, KeepsOrderPerSenderAcrossThreads) {
  auto [tx, rx] = corvel::unbounded_channel<std::pair<int, int>>();
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([tx = tx, t] {
      auto sender = tx;
      for (int i = 0; i < kEach; ++i)
        EXPECT_TRUE(sender.post({t, i}));
    });
  }
  tx.reset();
  std::vector<int> next(kThreads, 0);
  int total = 0;
  while (auto item = rx.recv()) {
    EXPECT_EQ(item->second, next[item->first]++);
    ++total;
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(total, kThreads * kEach);
}

TEST(Channel, ReceiverSeesDisconnectOnlyAfterDrainingTheQueue) {
  auto [tx, rx] = corvel::unbounded_channel<int>();
  ASSERT_TRUE(tx.post(1));
  auto copy = tx;
  ASSERT_TRUE(copy.post(2));
  tx.reset();
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Ok);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Ok);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);  // one sender is still alive
  ASSERT_TRUE(copy.post(3));
  copy.reset();
  EXPECT_EQ(*rx.try_recv().value, 3);  // queued values outlive their senders
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Disconnected);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.recv_timeout(10ms).status, RecvStatus::Disconnected);
}

TEST(Channel, SendAfterReceiverGoneHandsTheValueBack) {
  auto [tx, rx] = corvel::bounded_channel<std::string>(1);
  ASSERT_TRUE(tx.post("fills the channel"));
  rx.close();
  auto back = tx.send("returned");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "returned");
  EXPECT_FALSE(tx.receiver_alive());
}

TEST(Channel, BoundedSendWaitsUntilThereIsRoom) {
  auto [tx, rx] = corvel::bounded_channel<int>(2);
  ASSERT_TRUE(tx.post(1));
  ASSERT_TRUE(tx.post(2));
  std::atomic<bool> third_sent{false};
  std::thread sender([&, tx = tx]() mutable {
    EXPECT_TRUE(tx.post(3));
    third_sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(third_sent.load());
  EXPECT_EQ(rx.recv(), 1);
  sender.join();
  EXPECT_TRUE(third_sent.load());
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
}

TEST(Channel, BlockedSenderWakesWhenReceiverIsDropped) {
  auto [tx, rx] = corvel::bounded_channel<int>(1);
  ASSERT_TRUE(tx.post(1));
  std::optional<int> back;
  std::thread sender([&, tx = tx]() mutable { back = tx.send(2); });
  std::this_thread::sleep_for(20ms);
  rx.close();
  sender.join();
  EXPECT_EQ(back, 2);
}

TEST(Channel, RecvTimeoutReportsTimeoutThenValue) {
  auto [tx, rx] = corvel::unbounded_channel<int>();
  EXPECT_EQ(rx.recv_timeout(20ms).status, RecvStatus::Timeout);
  std::thread later([tx = tx]() mutable {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(tx.post(7));
  });
  auto got = rx.recv_timeout(5s);
  later.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got.value, 7);
}

TEST(Channel, BlockingRecvWakesWhenLastSenderLeaves) {
  auto [tx, rx] = corvel::unbounded_channel<int>();
  std::thread leaver([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.reset();
  });
  EXPECT_EQ(rx.recv(), std::nullopt);
  leaver.join();
}

// A producer waiting on a full channel must be stoppable, or a consumer that never drains it would
// keep the producer's owner from ever joining it.
TEST(Channel, StopRequestEndsTheWaitOfAFullSendAndAnEmptyRecv) {
  auto [tx, rx] = corvel::bounded_channel<int>(1);
  ASSERT_TRUE(tx.post(1));
  EXPECT_EQ(tx.queued(), 1u);
  EXPECT_EQ(tx.capacity(), 1u);
  std::stop_source stop;
  std::jthread sender([&, tx = tx]() mutable { EXPECT_EQ(tx.send(2, stop.get_token()), std::optional<int>(2)); });
  auto [tx2, rx2] = corvel::unbounded_channel<int>();
  std::jthread receiver([&, rx2 = std::move(rx2)]() mutable { EXPECT_FALSE(rx2.recv(stop.get_token()).has_value()); });
  std::this_thread::sleep_for(20ms);  // both are most likely waiting by now; either order passes
  stop.request_stop();
  sender.join();
  receiver.join();
  EXPECT_EQ(rx.try_recv().value, std::optional<int>(1));
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);  // the stopped value was not queued
}
