#pragma once
// A real core against the loopback service: initialised, ticked and linked as the running agent
// does it, for the tests that drive it end to end.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app_core/core_tick.hpp"
#include "core_fixture.hpp"
#include "test_service.hpp"

namespace corvel::testing {

class EndToEnd : public ::testing::Test {
 protected:
  // `tick_period`: how often the tick passes without being woken.
  explicit EndToEnd(std::chrono::milliseconds tick_period = kTickPeriod) {
    env_.write_config("server:\n  url: \"" + service_.url() + "\"\nupdate_check: false\n");
    auto [fresh, ui] = AppCore::create("0.1.2");
    holder_ = std::make_shared<CoreHolder>(std::move(fresh));
    ui_.emplace(std::move(ui));
    // The tick runs before initialisation, as in the agent.
    tick_ = std::jthread(
        [holder = holder_, tick_period](std::stop_token stop) { run_core_ticks(*holder, stop, tick_period); });
    auto initialised = holder_->with([](AppCore& core) {
      core.init();
      return core.machine_id();
    });
    machine_id_ = initialised.value();
  }
  ~EndToEnd() override {
    tick_.request_stop();
    tick_.join();
    (void)holder_->with([](AppCore& core) { core.stop_project(std::nullopt); });
  }

  template <class Fn>
  auto with_core(Fn&& fn) {
    return holder_->with(std::forward<Fn>(fn)).value();
  }

  // Waits until the service has a frame of `type` after index `from`; its index and value.
  std::pair<std::size_t, Json> expect_frame(const std::string& type, std::size_t from = 0) {
    auto found = service_.wait_for_type(type, from, 15s);
    EXPECT_TRUE(found.has_value()) << "no \"" << type << "\" frame";
    return found.value_or(std::pair<std::size_t, Json>{from, Json()});
  }

  // Waits for an "output" frame of `dir_id` whose rows or lines contain `text`.
  std::optional<Json> expect_output_with(const std::string& dir_id, const std::string& text, std::size_t from = 0) {
    std::optional<Json> found;
    service_.wait_until(
        [&](const std::vector<ReceivedFrame>& frames) {
          for (std::size_t i = from; i < frames.size(); ++i) {
            auto value = Json::parse(frames[i].text, nullptr, false);
            if (!value.is_object() || value.value("type", "") != "output" || value.value("dir_id", "") != dir_id)
              continue;
            if (value.dump().find(text) != std::string::npos) {
              found = value;
              return true;
            }
          }
          return false;
        },
        15s);
    EXPECT_TRUE(found.has_value()) << "no output with " << text;
    return found;
  }

  // Waits until the link is up and both "auth" messages are in, and the core has seen the connection.
  void wait_connected() {
    ASSERT_TRUE(service_.wait_until([](const auto& frames) { return frames_of_type(frames, "auth").size() >= 2; }));
    ASSERT_TRUE(ui_->wait_until([](const auto& events) {
      for (const auto& event : events) {
        if (auto* status = std::get_if<events::WsStatus>(&event); status && status->status == "connected") return true;
      }
      return false;
    }));
  }

  TestEnvironment env_;
  TestService service_;
  std::shared_ptr<CoreHolder> holder_;
  std::optional<EventCollector> ui_;
  std::jthread tick_;
  std::string machine_id_;
};

}  // namespace corvel::testing
