// The window's deadlock and freeze: the core may wait for room in the full UI channel while it holds
// its lock; the forwarder waits for the main thread to take each event; so the main thread, which
// calls the commands, must never wait for the core's lock. Here sessions flood output, the tick
// runs, the page takes its events slowly on its main thread and keeps calling commands, some of
// which emit events under the core's lock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

#include "app_core/core_tick.hpp"
#include "commands_fixture.hpp"

namespace corvel::testing {
namespace {

using namespace std::chrono_literals;

// The window's main loop: work posted from any thread runs on the thread that calls run_once.
class MainLoop {
 public:
  // Queues `task`; false once the loop is closed.
  bool post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    tasks_.push_back(std::move(task));
    wake_.notify_all();
    return true;
  }
  // Runs what is queued, waiting up to `wait` for something to arrive.
  void run_once(std::chrono::milliseconds wait) {
    std::deque<std::function<void()>> ready;
    {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, wait, [&] { return !tasks_.empty(); });
      ready.swap(tasks_);
    }
    for (auto& task : ready)
      task();
  }
  // Runs `task` on the loop and waits until it has run; returns at once once the loop is closed.
  void run_and_wait(std::function<void()> task) {
    auto done = std::make_shared<bool>(false);
    std::unique_lock lock(mutex_);
    if (closed_) return;
    tasks_.push_back([this, done, task = std::move(task)] {
      task();
      std::lock_guard ran_lock(mutex_);
      *done = true;
      ran_.notify_all();
    });
    wake_.notify_all();
    ran_.wait(lock, [&] { return *done || closed_; });
  }
  void close() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
    wake_.notify_all();
    ran_.notify_all();
  }
  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ran_;
  std::deque<std::function<void()>> tasks_;
  bool closed_ = false;
};

class FloodTest : public CommandsFixture {
 protected:
  void SetUp() override {
    // The forwarder's emit hands each event to the main loop and waits until the page has taken
    // it, as an emit that keeps the page's queue bounded does.
    page_.set_before_each([this] {
      loop_.run_and_wait([] {
        std::this_thread::sleep_for(100us); /* a slow page */
      });
    });
    make_commands();
  }
  void TearDown() override {
    loop_.close();
    tick_.request_stop();
    if (tick_.joinable()) tick_.join();
    // The forwarder uses the loop: everything ends before the loop does.
    tear_down();
  }

  MainLoop loop_;
  std::jthread tick_;
};

TEST_F(FloodTest, CommandsKeepAnsweringWhileSessionsFloodAndThePageIsSlow) {
  tick_ = std::jthread([holder = holder_](std::stop_token stop) { run_core_ticks(*holder, stop); });

  // Everything below is the main thread: it only calls invoke and runs its loop.
  int answered = 0;
  int failed = 0;
  auto answer_on_main = [&](Result<OrderedJson> got) {
    loop_.post([&, ok = got.ok()] {
      ++answered;
      if (!ok) ++failed;
    });
  };
  ASSERT_TRUE(commands_->invoke("init_app", Json::object(), answer_on_main));
  for (int i = 0; i < 4; ++i) {
    std::string id = "f" + std::to_string(i);
    Json project = project_json(id, "yes", id);
    project["args"] = "flood-line-" + id;
    ASSERT_TRUE(commands_->invoke("add_project", {{"project", project}}, answer_on_main));
    ASSERT_TRUE(commands_->invoke("start_project", {{"name", id}}, answer_on_main));
  }
  Json cat = project_json("echo", "cat", "c1");
  ASSERT_TRUE(commands_->invoke("add_project", {{"project", cat}}, answer_on_main));
  ASSERT_TRUE(commands_->invoke("start_project", {{"name", "echo"}}, answer_on_main));

  // The page keeps calling, among them commands that emit "projects:changed" under the core's lock.
  const std::vector<std::pair<std::string, Json>> rotation = {
      {"get_projects", Json::object()},
      {"update_project", {{"name", "echo"}, {"data", cat}}},
      {"send_input", {{"data", "typed\n"}, {"dirId", "c1"}}},
      {"get_running_projects", Json::object()},
      {"get_version", Json::object()},
      {"resize_terminal", {{"cols", 90}, {"rows", 30}}},
  };
  constexpr int kCalls = 300;
  int made = 11;
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (answered < kCalls + 11 && std::chrono::steady_clock::now() < deadline) {
    if (made - answered < 4 && made < kCalls + 11) {
      const auto& [name, args] = rotation[made % rotation.size()];
      ASSERT_TRUE(commands_->invoke(name, args, answer_on_main));
      ++made;
    }
    loop_.run_once(5ms);
  }
  EXPECT_EQ(answered, kCalls + 11);
  EXPECT_EQ(failed, 0);

  // The flood reached the page all along, and so did the echo of the typed lines. Keystrokes are
  // answered at once, so the last answer may come while their echo still waits behind the flood in
  // the page's queue: the main loop keeps running until it is there.
  std::size_t outputs = 0;
  bool echoed = false;
  const auto echo_deadline = std::chrono::steady_clock::now() + 60s;
  while (!echoed && std::chrono::steady_clock::now() < echo_deadline) {
    outputs = 0;
    for (const auto& event : page_.events()) {
      if (event.name != "pty:output") continue;
      ++outputs;
      echoed = echoed || (event.payload["dir_id"] == "c1" &&
                          event.payload["data"].get<std::string>().find("typed") != std::string::npos);
    }
    // The page's copy of every event is large: look again only after a while.
    for (auto until = std::chrono::steady_clock::now() + 100ms; !echoed && std::chrono::steady_clock::now() < until;)
      loop_.run_once(5ms);
  }
  EXPECT_GT(outputs, 100u);
  EXPECT_TRUE(echoed);

  // Stop everything while the page still takes events, so that nothing waits on a closed page.
  bool stopped = false;
  ASSERT_TRUE(commands_->invoke("stop_project", Json::object(),
                                [&](Result<OrderedJson>) { loop_.post([&] { stopped = true; }); }));
  while (!stopped && std::chrono::steady_clock::now() < deadline + 60s)
    loop_.run_once(5ms);
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace corvel::testing
