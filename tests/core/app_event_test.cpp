#include "core/app_event.hpp"

#include <gtest/gtest.h>

#include <future>

namespace {

using corvel::AppEvent;
namespace events = corvel::events;

TEST(UiEvents, NamesAndPayloadsAsThePageReceivesThem) {
  struct Case {
    AppEvent event;
    const char* name;
    const char* payload;
  };
  const Case cases[] = {
      {events::QrCode{"data:image/png;base64,AAAA"}, "qr:code", R"("data:image/png;base64,AAAA")"},
      {events::PtyOutput{"d1", "\x1b[1m构建\r\n"}, "pty:output", R"({"data":"\u001b[1m构建\r\n","dir_id":"d1"})"},
      {events::PtyExit{"d1"}, "pty:exit", R"("d1")"},
      {events::PtyRunning{{"d1", "n", "/p", "c", "-x", 1}}, "pty:running",
       R"({"id":"d1","name":"n","path":"/p","command":"c","args":"-x","streaming_mode":1})"},
      {events::PtyRunning{{std::nullopt, "n", "/p", "c", std::nullopt, 0}}, "pty:running",
       R"({"name":"n","path":"/p","command":"c","streaming_mode":0})"},
      {events::WsStatus{"就绪"}, "ws:status", R"("就绪")"},
      {events::ProjectsChanged{}, "projects:changed", "null"},
      {events::QuickCommands{{{2, "b"}, {1, "a"}}}, "quick:commands",
       R"([{"id":2,"command":"b"},{"id":1,"command":"a"}])"},
      {events::QuickCommands{}, "quick:commands", "[]"},
      {events::MachineId{"0123abcd"}, "machine:id", R"("0123abcd")"},
      {events::WsAuthenticated{corvel::Json::parse(R"({"type":"auth_ok","b":{"z":1,"a":2},"a":[]})")},
       "ws:authenticated", R"({"a":[],"b":{"a":2,"z":1},"type":"auth_ok"})"},
      {events::WsAuthError{}, "ws:auth_error", "null"},
      {events::UpdateAvailable{
           {{"latestVersion", "0.2.0"}, {"downloadUrl", nullptr}, {"currentVersion", "0.1.2"}, {"hasUpdate", true}}},
       "update:available", R"({"currentVersion":"0.1.2","downloadUrl":null,"hasUpdate":true,"latestVersion":"0.2.0"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(corvel::event_name(c.event), c.name);
    EXPECT_EQ(corvel::event_payload(AppEvent(c.event)).to_json(), c.payload);
  }
}

// A session's output keeps its text apart from the rest of its payload, untouched, so that a window
// can hand it over unescaped: ill-formed bytes and a NUL included. Its JSON text is that object.
TEST(UiEvents, OutputKeepsItsTextApartFromItsFields) {
  const std::string text("a\xff\0\"\\\x1b", 6);
  auto payload = corvel::event_payload(events::PtyOutput{"中\"1", text});
  ASSERT_TRUE(payload.has_text());
  EXPECT_EQ(payload.fields_json, R"({"dir_id":"中\"1"})");
  EXPECT_EQ(payload.text_key, "data");
  EXPECT_EQ(payload.text, text);
  EXPECT_EQ(std::move(payload).to_json(), R"({"data":"a�\u0000\"\\\u001b","dir_id":"中\"1"})");
  EXPECT_FALSE(corvel::event_payload(events::PtyExit{"d1"}).has_text());
}

TEST(UiEvents, ChannelHoldsTwoHundredFiftySixThenMakesThePosterWait) {
  auto [tx, rx] = corvel::make_ui_event_channel();
  for (int i = 0; i < 256; ++i)
    ASSERT_FALSE(tx.send(events::PtyExit{std::to_string(i)}).has_value());

  std::promise<void> started;
  auto poster = std::async(std::launch::async, [&tx = tx, &started] {
    started.set_value();
    return tx.send(events::PtyExit{"256"}).has_value();
  });
  started.get_future().wait();
  // The 257th post cannot finish while the channel is full (a short look, not a timing claim).
  EXPECT_EQ(poster.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

  for (int i = 0; i <= 256; ++i) {
    auto event = rx.recv();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(std::get<events::PtyExit>(*event).dir_id, std::to_string(i));
  }
  ASSERT_EQ(poster.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(poster.get());
}

TEST(UiEvents, PostingAfterTheReceiverIsGoneNeitherWaitsNorFails) {
  auto [tx, rx] = corvel::make_ui_event_channel();
  { auto gone = std::move(rx); }
  for (int i = 0; i < 300; ++i)
    EXPECT_TRUE(tx.send(events::ProjectsChanged{}).has_value());
}

}  // namespace
