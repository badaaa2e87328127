#pragma once
// Shared pieces of the core's tests: a fresh temp folder and environment per test, a link without
// a connection, a collector of UI events, and waiting helpers that drive the pump.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app_core/app_core.hpp"
#include "link/ws_link.hpp"

namespace corvel::testing {

using namespace std::chrono_literals;

// A temp folder that is removed again, with the agent's folders (log, data, home) pointed into it
// and the configuration overrides cleared.
class TestEnvironment {
 public:
  TestEnvironment() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvel-core-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(dir_ / "home");
    ::setenv("APPDATA", dir_.c_str(), 1);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("USERPROFILE", (dir_ / "home").c_str(), 1);
    for (const char* name :
         {"CONFIG_PATH", "PORTABLE_EXECUTABLE_DIR", "SERVER_HOST", "SERVER_PORT", "SERVER_URL", "UPDATE_URL"}) {
      ::unsetenv(name);
    }
    // No manifest check leaves the machine during tests.
    ::setenv("UPDATE_CHECK", "false", 1);
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  ~TestEnvironment() {
    std::error_code ec;
    std::filesystem::current_path(old_cwd_, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path log_file() const { return dir_ / "Corvel" / "log.log"; }
  std::string log_text() const;
  void write_config(const std::string& yaml) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path old_cwd_;
};

// Takes UI events off the channel on a thread of its own, as the window's forwarder does.
class EventCollector {
 public:
  explicit EventCollector(EventReceiver receiver);
  ~EventCollector();
  std::vector<AppEvent> events() const;
  // Event names in order, e.g. "pty:running".
  std::vector<std::string> names() const;
  // Names without the "pty:output" noise.
  std::vector<std::string> names_without_output() const;
  bool wait_until(const std::function<bool(const std::vector<AppEvent>&)>& done,
                  std::chrono::milliseconds timeout = 10s) const;
  void clear();
  // Stops taking events (the channel then fills up).
  void pause();

 private:
  EventReceiver receiver_;
  mutable std::mutex mutex_;
  std::vector<AppEvent> events_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::thread thread_;
};

// The link as the core sees it, without a connection: the outbox the core sends into, and a channel
// to feed it events.
struct ChannelLink {
  std::shared_ptr<Outbox> outgoing;
  Sender<WsEvent> events;

  // Every message queued so far, parsed (nullopt entries for stop values).
  std::vector<std::optional<Json>> take_all();
  // Only the parsed messages, stop values skipped.
  std::vector<Json> take_messages();
};

// Builds a link without a connection and hands it to the core.
ChannelLink attach_channel_link(AppCore& core, std::size_t limit_bytes = kOutgoingLimitBytes);

// Runs the pump every 20 ms until `done` holds or the time-out passes.
bool poll_until(AppCore& core, const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s);

// The canvas snapshot of a session joined by "\n" (empty when no such session).
std::string screen_of(const AppCore& core, const std::string& id);

// A fresh core in a temporary environment, its UI events collected; the tests reach the core
// directly, as the window's commands and the tick would. Every session is stopped at the end.
class CoreFixture : public ::testing::Test {
 protected:
  CoreFixture() : made_(AppCore::create("0.1.2")), ui_(std::move(made_.second)) {}
  ~CoreFixture() override { core_.stop_project(std::nullopt); }

  bool wait_screen(const std::string& id, const std::string& text, std::chrono::milliseconds timeout = 10s) {
    return poll_until(
        core_, [&] { return screen_of(core_, id).find(text) != std::string::npos; }, timeout);
  }

  TestEnvironment env_;
  std::pair<AppCore, EventReceiver> made_;
  AppCore& core_ = made_.first;
  EventCollector ui_;
  ChannelLink link_;
};

ProjectDir make_project(std::string name, std::string command, std::optional<std::string> id = std::nullopt,
                        std::optional<std::string> args = std::nullopt, std::uint8_t mode = 0);

std::vector<std::string> types_of(const std::vector<Json>& messages);

}  // namespace corvel::testing
