// The three updater commands as the page calls them: each reads its own argument on the shared
// runtime, runs outside every lock and answers once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands_fixture.hpp"
#include "loopback_http_server.hpp"

namespace corvel::testing {
namespace {

using ::testing::StartsWith;

class UpdaterCommandsTest : public CommandsFixture {
 protected:
  UpdaterCommandsTest()
      : manifest_([this](const std::string&) { return HttpReply{http_response(200, manifest_body_)}; }) {}
  // The environment is set before any thread of the layer exists.
  void SetUp() override {}
  void start(const std::string& update_url) {
    ::setenv("UPDATE_URL", update_url.c_str(), 1);
    make_commands();
  }

  std::string manifest_body_ = R"({"version":"0.1.3","download_url":"http://127.0.0.1/Orlavo-0.1.3.exe"})";
  LoopbackHttpServer manifest_;
};

TEST_F(UpdaterCommandsTest, CheckAnswersFromTheManifest) {
  start(manifest_.url("/corvel/version.json"));
  auto newer = value_of("check_for_update", {{"currentVersion", "0.1.2"}});
  EXPECT_EQ(newer.dump(),
            R"({"downloadUrl":"http://127.0.0.1/Orlavo-0.1.3.exe","hasUpdate":true,"latestVersion":"0.1.3"})");
  auto same = value_of("check_for_update", {{"currentVersion", "0.1.3"}});
  EXPECT_EQ(same.dump(),
            R"({"downloadUrl":"http://127.0.0.1/Orlavo-0.1.3.exe","hasUpdate":false,"latestVersion":"0.1.3"})");
  EXPECT_EQ(manifest_.requests().size(), 2u);
}

TEST_F(UpdaterCommandsTest, SeveralChecksInFlightWhileTheCoreIsHeld) {
  start(manifest_.url("/corvel/version.json"));
  auto held = holder_->lock();  // the updater commands take no lock
  std::vector<std::future<Result<OrderedJson>>> answers;
  for (int i = 0; i < 3; ++i) {
    auto promise = std::make_shared<std::promise<Result<OrderedJson>>>();
    answers.push_back(promise->get_future());
    ASSERT_TRUE(commands_->invoke("check_for_update", {{"currentVersion", ""}},
                                  [promise](Result<OrderedJson> got) { promise->set_value(std::move(got)); }));
  }
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto got = answer.get();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value()["hasUpdate"], true);  // an empty version compares as 0.0.0
  }
}

TEST_F(UpdaterCommandsTest, AnUnreachableManifestMeansNoUpdate) {
  start("http://127.0.0.1:1/corvel/version.json");
  EXPECT_EQ(value_of("check_for_update", {{"currentVersion", "0.1.2"}}).dump(), R"({"hasUpdate":false})");
}

TEST_F(UpdaterCommandsTest, FailedDownloadAndHandOverAnswerTheirErrorAndTheAgentGoesOn) {
  start(manifest_.url("/corvel/version.json"));
  auto download = call("download_update", {{"url", "http://127.0.0.1:1/Orlavo.exe"}});
  ASSERT_FALSE(download.ok());
  EXPECT_THAT(download.error(), StartsWith("download failed: "));
  auto hand_over = call("restart_update", {{"path", (env_.dir() / "no-such-installer.exe").string()}});
  ASSERT_FALSE(hand_over.ok());
  EXPECT_FALSE(hand_over.error().empty());
  EXPECT_EQ(value_of("get_version"), Json("0.1.2"));
}

}  // namespace
}  // namespace corvel::testing
