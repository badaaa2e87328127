// The forwarder turns every event into its page name and payload, in channel order, and ends once
// every sender is gone; an emit that fails loses only its own event.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "commands/ui_commands.hpp"

namespace corvel {
namespace {

TEST(UiEventForwarder, EveryEventWithItsPayloadInOrder) {
  auto [sender, receiver] = make_ui_event_channel();
  ProjectDir bare;
  bare.name = "n";
  bare.path = "/p";
  bare.command = "c";
  ProjectDir full = bare;
  full.id = "id1";
  full.args = "-x";
  full.streaming_mode = 1;
  const Json info = {
      {"currentVersion", "0.1.2"}, {"downloadUrl", nullptr}, {"hasUpdate", true}, {"latestVersion", "1"}};
  const std::pair<AppEvent, std::string> cases[] = {
      {events::QrCode{"data:image/png;base64,AA=="}, R"(qr:code "data:image/png;base64,AA==")"},
      {events::PtyOutput{"d1", "out\n"}, R"(pty:output {"data":"out\n","dir_id":"d1"})"},
      {events::PtyExit{"d1"}, R"(pty:exit "d1")"},
      // Records keep their fields in the order they are declared, not sorted by name; without an id
      // or arguments they carry no such keys.
      {events::PtyRunning{bare}, R"(pty:running {"name":"n","path":"/p","command":"c","streaming_mode":0})"},
      {events::PtyRunning{full},
       R"(pty:running {"id":"id1","name":"n","path":"/p","command":"c","args":"-x","streaming_mode":1})"},
      {events::WsStatus{"就绪"}, R"(ws:status "就绪")"},
      {events::ProjectsChanged{}, "projects:changed null"},
      {events::QuickCommands{}, "quick:commands []"},
      {events::QuickCommands{{{7, "ls"}}}, R"(quick:commands [{"id":7,"command":"ls"}])"},
      {events::MachineId{"0f98a540"}, R"(machine:id "0f98a540")"},
      {events::WsAuthenticated{Json{{"type", "auth_ok"}, {"a", 1}}}, R"(ws:authenticated {"a":1,"type":"auth_ok"})"},
      {events::WsAuthError{}, "ws:auth_error null"},
      {events::UpdateAvailable{info},
       R"(update:available {"currentVersion":"0.1.2","downloadUrl":null,"hasUpdate":true,"latestVersion":"1"})"},
  };
  for (const auto& [event, expected] : cases)
    ASSERT_TRUE(sender.post(event));
  sender.reset();  // the forwarder ends once the channel is drained

  std::vector<std::string> emitted;
  int calls = 0;
  ui_event_forwarder(std::move(receiver), [&](std::string_view name, std::string payload_json) {
    // The third emit fails; the forwarder goes on with the next event.
    if (++calls == 3) throw std::runtime_error("the page could not take it");
    emitted.push_back(std::string(name) + " " + payload_json);
  });
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (i != 2) expected.push_back(cases[i].second);
  }
  EXPECT_EQ(emitted, expected);
}

// A sender that outlives its owner (a core still held at the end) used to keep the forwarder waiting
// for ever, and the join that ends the agent with it; a stop request ends it however its channel is.
TEST(UiEventForwarder, EndsOnAStopWhileItsChannelIsStillOpen) {
  auto [sender, receiver] = make_ui_event_channel();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> emitted;
  bool returned = false;
  std::jthread forwarder([&, receiver = std::move(receiver)](std::stop_token stop) mutable {
    ui_event_forwarder(
        std::move(receiver),
        [&](std::string_view name, std::string payload_json) {
          std::lock_guard lock(mutex);
          emitted.push_back(std::string(name) + " " + payload_json);
          changed.notify_all();
        },
        {}, stop);
    std::lock_guard lock(mutex);
    returned = true;
    changed.notify_all();
  });
  ASSERT_TRUE(sender.post(events::PtyExit{"d1"}));
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !emitted.empty(); });
    EXPECT_FALSE(returned) << "the forwarder ended while a sender still lives";
  }
  forwarder.request_stop();
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return returned; });
  }
  forwarder.join();
  EXPECT_EQ(emitted, (std::vector<std::string>{R"(pty:exit "d1")"}));
}

}  // namespace
}  // namespace corvel
