#include "updater/startup_check.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <variant>

#include "loopback_http_server.hpp"
#include "test_environment.hpp"
#include "updater/update_check.hpp"

namespace {

using corvel::AppEvent;
using corvel::UpdateInfo;
using corvel::testing::http_response;
using corvel::testing::HttpReply;
using corvel::testing::LoopbackHttpServer;
using corvel::testing::ScopedEnv;
using corvel::testing::TempDir;

TEST(TrimUnicodeSpace, RemovesWhiteSpaceCharactersAtBothEndsOnly) {
  struct Case {
    const char* text;
    const char* trimmed;
  };
  const Case cases[] = {
      {"0.1.3", "0.1.3"},
      {" \t\n\v\f\r0.1.3 \r\n", "0.1.3"},              // ASCII white space
      {"\u3000\u00a00.1.3\u2029\u0085", "0.1.3"},      // ideographic, no-break, separators, NEL
      {"\u1680\u2000\u200a\u202f\u205f\u20281", "1"},  // the rest of the set
      {"\u200b0.1.3\ufeff", "\u200b0.1.3\ufeff"},      // zero-width space and BOM are not white space
      {"0.1 .3", "0.1 .3"},                            // inside stays
      {"  ", ""},
      {"", ""},
      {"\xff 1 \xe3\x80", "\xff 1 \xe3\x80"},  // broken UTF-8 at the ends stays
      {"\xe3\x80\x80\xe3\x80", "\xe3\x80"},    // a whole U+3000 before a broken tail
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(corvel::trim_unicode_space(c.text), c.trimmed);
  }
}

TEST(UpdatePayload, NamesBothVersionsAsTheyAreWithKeysInOrder) {
  UpdateInfo info{" 0.1.3", "https://dl.example/a.exe", true};
  EXPECT_EQ(corvel::write_message(corvel::update_available_payload(info, "0.1.2 ")),
            R"({"currentVersion":"0.1.2 ","downloadUrl":"https://dl.example/a.exe","hasUpdate":true,)"
            R"("latestVersion":" 0.1.3"})");
  info.download_url.reset();
  EXPECT_EQ(corvel::update_available_payload(info, "0.1.2")["downloadUrl"], nullptr);
}

// Runs the thread body against a loopback manifest, with the log going to a fresh folder.
class StartupCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.clear_proxies();
    env_.set("APPDATA", dir_.path().string());
  }

  std::string log_text() const { return corvel::testing::read_file(dir_.path() / "Corvel" / "log.log"); }

  // The events the check posted, after it has ended.
  std::vector<AppEvent> run_check(const std::string& manifest_reply, const std::string& local) {
    LoopbackHttpServer server([&](const std::string&) { return HttpReply{manifest_reply}; });
    env_.set("UPDATE_URL", server.url("/corvel/version.json"));
    auto [tx, rx] = corvel::bounded_channel<AppEvent>(corvel::kUiEventCapacity);
    corvel::startup_update_check_thread(std::move(tx), local);
    std::vector<AppEvent> events;
    while (auto event = rx.recv())
      events.push_back(std::move(*event));
    return events;
  }

  ScopedEnv env_;
  TempDir dir_;
};

TEST_F(StartupCheckTest, NewerVersionIsLoggedAndAnnounced) {
  auto events =
      run_check(http_response(200, R"({"version":"0.1.3","download_url":"https://dl.example/a.exe"})"), "0.1.2");
  EXPECT_NE(log_text().find("] [updater] update available: local=0.1.2 remote=0.1.3\n"), std::string::npos)
      << log_text();
  ASSERT_EQ(events.size(), 1u);
  auto* update = std::get_if<corvel::events::UpdateAvailable>(&events[0]);
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(corvel::write_message(update->info),
            R"({"currentVersion":"0.1.2","downloadUrl":"https://dl.example/a.exe","hasUpdate":true,)"
            R"("latestVersion":"0.1.3"})");
}

TEST_F(StartupCheckTest, NoAnnouncementWithoutANewVersion) {
  struct Case {
    const char* name;
    std::string body;
    const char* local;
    const char* line;
  };
  const Case cases[] = {
      // " 0.1.3" reads as 1.3 and so compares greater, but it is the running version once trimmed.
      {"newer by the numbers, same text once trimmed", "{\"version\":\" 0.1.3\"}", "0.1.3\u3000",
       "] [updater] no update: local=0.1.3\u3000 remote= 0.1.3 has_update=true\n"},
      {"same version", R"({"version":"0.1.2"})", "0.1.2",
       "] [updater] no update: local=0.1.2 remote=0.1.2 has_update=false\n"},
      {"older version", R"({"version":"0.0.9"})", "0.1.2",
       "] [updater] no update: local=0.1.2 remote=0.0.9 has_update=false\n"},
      {"no manifest", "<html>busy</html>", "0.1.2",
       "] [updater] check skipped \u2014 fetch/parse failed; local=0.1.2 (offline or version.json unreachable)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = run_check(http_response(200, c.body), c.local);
    EXPECT_TRUE(events.empty());
    EXPECT_NE(log_text().find(c.line), std::string::npos) << log_text();
  }
  EXPECT_EQ(log_text().find("update available"), std::string::npos);
}

TEST_F(StartupCheckTest, AGonePageLosesTheEventWithoutWaiting) {
  LoopbackHttpServer server([](const std::string&) { return HttpReply{http_response(200, R"({"version":"2"})")}; });
  env_.set("UPDATE_URL", server.url("/v.json"));
  auto [tx, rx] = corvel::bounded_channel<AppEvent>(1);
  rx.close();
  corvel::startup_update_check_thread(std::move(tx), "0.1.2");  // returns: nothing blocks on a closed channel
  EXPECT_NE(log_text().find("update available: local=0.1.2 remote=2"), std::string::npos);
}

TEST_F(StartupCheckTest, OwnedThreadDeliversAndLetsGoOfTheChannel) {
  LoopbackHttpServer server([](const std::string&) { return HttpReply{http_response(404, R"({"version":"0.2"})")}; });
  env_.set("UPDATE_URL", server.url("/v.json"));
  auto [tx, rx] = corvel::bounded_channel<AppEvent>(corvel::kUiEventCapacity);
  corvel::WorkerThread check = corvel::start_startup_update_check(std::move(tx), "0.1.2");
  ASSERT_TRUE(check.joinable());

  // Generous bound: the check itself is limited to about 5 s.
  auto first = rx.recv_timeout(std::chrono::seconds(30));
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(std::holds_alternative<corvel::events::UpdateAvailable>(*first.value));
  // Once the thread has ended its sender is gone and the channel reports it.
  auto after = rx.recv_timeout(std::chrono::seconds(30));
  EXPECT_EQ(after.status, corvel::RecvStatus::Disconnected);
}

// The check's owner must be able to join it even while nobody drains the UI channel.
TEST_F(StartupCheckTest, DroppingTheHandleEndsAWaitOnAFullChannel) {
  LoopbackHttpServer server([](const std::string&) { return HttpReply{http_response(200, R"({"version":"9.0"})")}; });
  env_.set("UPDATE_URL", server.url("/v.json"));
  auto [tx, rx] = corvel::bounded_channel<AppEvent>(1);
  ASSERT_TRUE(tx.post(corvel::events::ProjectsChanged{}));  // full, and nobody takes from it
  corvel::WorkerThread check = corvel::start_startup_update_check(tx, "0.1.2");
  tx.reset();
  ASSERT_TRUE(check.joinable());
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       log_text().find("update available") == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  check = corvel::WorkerThread();  // stops and joins; would hang if the wait could not be ended
  EXPECT_EQ(rx.try_recv().status, corvel::RecvStatus::Ok);
  EXPECT_EQ(rx.try_recv().status, corvel::RecvStatus::Disconnected);
}

}  // namespace
