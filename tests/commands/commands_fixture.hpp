#pragma once
// The page as the command layer sees it: calls with one-shot answers, and a forwarder whose emit
// records what the page would receive. The core is real, in a temporary environment, and its link
// goes to a WebSocket service on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/ui_commands.hpp"
#include "core_fixture.hpp"
#include "test_service.hpp"

namespace corvel::testing {

struct PageEvent {
  std::string name;
  Json payload;
};

// The page's side of the forwarder: every emitted event in order. `start` is the ForwarderStarter.
class PageEvents {
 public:
  PageEvents() = default;
  PageEvents(const PageEvents&) = delete;
  PageEvents& operator=(const PageEvents&) = delete;
  ~PageEvents() { join(); }

  // Runs the forwarder on a thread of its own; `slow` is called before each event is recorded.
  void start(EventReceiver receiver) {
    ++starts_;
    threads_.emplace_back([this, receiver = std::move(receiver)]() mutable {
      ui_event_forwarder(std::move(receiver), [this](std::string_view name, std::string payload_json) {
        if (before_each_) before_each_();
        Json payload = Json::parse(payload_json);
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(name), std::move(payload)});
        changed_.notify_all();
      });
    });
  }
  // Set before the forwarder starts.
  void set_before_each(std::function<void()> hook) { before_each_ = std::move(hook); }

  int starts() const { return starts_; }
  std::vector<PageEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> names_without_output() const {
    std::vector<std::string> out;
    for (const auto& event : events()) {
      if (event.name != "pty:output") out.push_back(event.name);
    }
    return out;
  }
  // All "pty:output" data of one session, joined.
  std::string output_of(const std::string& dir_id) const {
    std::string out;
    for (const auto& event : events()) {
      if (event.name == "pty:output" && event.payload.value("dir_id", "") == dir_id) {
        out += event.payload.value("data", "");
      }
    }
    return out;
  }
  bool wait_until(const std::function<bool(const std::vector<PageEvent>&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(15)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(events_); });
  }
  bool wait_output(const std::string& dir_id, const std::string& text) const {
    return wait_until([&](const std::vector<PageEvent>& events) {
      std::string out;
      for (const auto& event : events) {
        if (event.name == "pty:output" && event.payload.value("dir_id", "") == dir_id) {
          out += event.payload.value("data", "");
        }
      }
      return out.find(text) != std::string::npos;
    });
  }
  // Waits for the forwarders to end (once every sender of the UI channel is gone).
  void join() {
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  std::atomic<int> starts_{0};
  std::function<void()> before_each_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<PageEvent> events_;
  std::vector<std::thread> threads_;
};

// A fresh core and command layer per test; the configuration points the link at a loopback service.
class CommandsFixture : public ::testing::Test {
 protected:
  CommandsFixture() {
    env_.write_config("server:\n  url: \"" + service_.url() + "\"\nupdate_check: false\n");
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(name);
  }
  ~CommandsFixture() override { tear_down(); }

  // Builds the core and the commands; tests that need more environment set it before this.
  void make_commands() {
    auto [core, receiver] = AppCore::create("0.1.2");
    holder_ = std::make_shared<CoreHolder>(std::move(core));
    slot_ = std::make_shared<EventRxState>(std::optional<EventReceiver>(std::move(receiver)));
    commands_ = std::make_unique<UiCommands>(holder_, slot_, [this](EventReceiver rx) { page_.start(std::move(rx)); });
  }

  void SetUp() override { make_commands(); }

  // Commands first, then every session, then the core, whose end lets the forwarder end.
  void tear_down() {
    commands_.reset();
    if (holder_) (void)holder_->with([](AppCore& core) { core.stop_project(std::nullopt); });
    holder_.reset();
    slot_.reset();
    page_.join();
  }

  // Calls a command and waits for its answer, with its keys in the order the page receives them.
  Result<OrderedJson> call_in_order(const std::string& name, Json args = Json::object()) {
    auto promise = std::make_shared<std::promise<Result<OrderedJson>>>();
    auto answer = promise->get_future();
    bool handled = commands_->invoke(name, std::move(args),
                                     [promise](Result<OrderedJson> got) { promise->set_value(std::move(got)); });
    if (!handled) return Error{"not handled"};
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return Error{"no answer"};
    return answer.get();
  }

  // The same, as a value to compare.
  Result<Json> call(const std::string& name, Json args = Json::object()) {
    auto got = call_in_order(name, std::move(args));
    if (!got) return Error{got.error()};
    return Json(std::move(got.value()));
  }

  // The answer's value, failing the test on an error.
  Json value_of(const std::string& name, Json args = Json::object()) {
    auto got = call(name, std::move(args));
    EXPECT_TRUE(got.ok()) << name << ": " << (got.ok() ? "" : got.error());
    return got.ok() ? got.value() : Json();
  }

  Json project_json(const std::string& name, const std::string& command, const std::string& id) {
    return Json{{"id", id}, {"name", name}, {"path", env_.dir().string()}, {"command", command}, {"streaming_mode", 0}};
  }

  TestEnvironment env_;
  TestService service_;
  PageEvents page_;
  std::shared_ptr<CoreHolder> holder_;
  std::shared_ptr<EventRxState> slot_;
  std::unique_ptr<UiCommands> commands_;
};

}  // namespace corvel::testing
