// A service that stops reading used to make the agent keep every message it answered with: a
// 10,000-project list asked for 300 times took hundreds of megabytes. The real headless agent runs in a
// process of its own against a loopback service that stops reading; its resident memory is read
// from /proc before and after, and once the service reads again it must get the newest state of
// everything and every one-off message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.hpp"
#include "test_service.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace corvel::testing {
namespace {

// One resident-memory figure of a process, in kB ("VmRSS", "VmHWM"); -1 when it cannot be read.
long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The headless agent, its output in files; killed and reaped when the test ends.
class AgentProcess {
 public:
  explicit AgentProcess(const std::filesystem::path& dir) : out_(dir / "agent.out") {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::string(*entry).rfind("ASAN_OPTIONS=", 0) != 0) environment.emplace_back(*entry);
    }
    // AddressSanitizer keeps freed memory in quarantine, 256 MB of it by default, which would hide
    // what the agent itself holds.
    const char* asan = ::getenv("ASAN_OPTIONS");
    environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                          "quarantine_size_mb=16");
    std::vector<char*> envp;
    for (auto& entry : environment)
      envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = CORVEL_HEADLESS;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "agent.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~AgentProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until the agent's standard output holds `text`.
  bool wait_output(const std::string& text, std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (file_text(out_).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
};

std::size_t count_type(const std::vector<ReceivedFrame>& frames, const std::string& type) {
  return frames_of_type(frames, type).size();
}

TEST(StalledService, AmplifiedAnswersKeepTheAgentSmallAndTheNewestStateArrives) {
  constexpr int kProjects = 10000;
  constexpr int kListDirs = 100;  // 1 MB of answer each: far beyond the bound without it
  constexpr long kAllowedGrowthKb = 64 * 1024;
  TestEnvironment env;
  TestService service;
  env.write_config("server:\n  url: \"" + service.url() + "\"\nupdate_check: false\n");
  AgentProcess agent(env.dir());
  ASSERT_GT(agent.pid(), 0);
  FrameTypeCounter auths("auth");
  ASSERT_TRUE(service.wait_until([&](const auto& frames) { return auths(frames) >= 2; }, 60s));
  const long before_kb = status_kb(agent.pid(), "VmRSS");
  ASSERT_GT(before_kb, 0);

  service.pause_reading();
  Json dirs = Json::array();
  for (int i = 0; i < kProjects; ++i) {
    const std::string n = std::to_string(i);
    dirs.push_back({{"id", "p" + n},
                    {"name", "project " + n},
                    {"path", "/srv/work/project-" + n},
                    {"command", "npm run dev -- --port " + n},
                    {"streaming_mode", 0}});
  }
  ASSERT_TRUE(service.send({{"type", "auth_ok"}, {"project_dirs", dirs}}));
  // The state changes while the answers pile up; every fifth step also asks for a one-off answer.
  int mode = 0;
  int one_offs = 0;
  for (int i = 0; i < kListDirs; ++i) {
    ASSERT_TRUE(service.send({{"type", "list_dirs"}}));
    if (i % 10 == 9) {
      mode = 1 - mode;
      ASSERT_TRUE(service.send({{"type", "set_streaming_mode"}, {"dir_id", "p7"}, {"mode", mode}}));
    }
    if (i % 5 == 0) {
      ASSERT_TRUE(service.send({{"type", "bind_ok"}}));
      ++one_offs;
    }
  }
  ASSERT_TRUE(service.send({{"type", "list_dirs"}}));  // asked after the last change
  // Handled in order: once the agent shows these quick commands, it has answered everything above.
  ASSERT_TRUE(service.send({{"type", "quick_commands"}, {"commands", {{{"id", 1}, {"command", "all-answered"}}}}}));
  ASSERT_TRUE(agent.wait_output("all-answered", 720s))
      << file_text(env.dir() / "agent.err").substr(0, 4000) << "\n---\n"
      << file_text(env.dir() / "agent.out").substr(0, 2000);
  const long after_kb = status_kb(agent.pid(), "VmRSS");
  const long growth_kb = after_kb - before_kb;
  std::cout << "agent RSS before " << before_kb << " kB, after " << after_kb << " kB, peak "
            << status_kb(agent.pid(), "VmHWM") << " kB\n";
  RecordProperty("rss_before_kb", std::to_string(before_kb));
  RecordProperty("rss_after_kb", std::to_string(after_kb));
  EXPECT_LT(growth_kb, kAllowedGrowthKb) << "the agent held the answers the service did not read";

  // The last one-off, queued behind everything else: once it is in, so is the rest.
  ASSERT_TRUE(service.send({{"type", "bind_ok"}}));
  ++one_offs;
  service.resume_reading();
  ASSERT_TRUE(service.wait_until([&](const auto& frames) { return auths(frames) >= static_cast<std::size_t>(2 + one_offs); },
                                 240s));
  auto frames = service.frames();
  EXPECT_EQ(count_type(frames, "auth"), static_cast<std::size_t>(2 + one_offs));  // no one-off lost
  EXPECT_EQ(Json::parse(frames.back().text)["type"], "auth");

  // The newest project list, in the form the service knows, in both kinds of list message.
  for (const char* type : {"dirs", "sync_dirs"}) {
    SCOPED_TRACE(type);
    auto lists = frames_of_type(frames, type);
    ASSERT_FALSE(lists.empty());
    const Json& newest = lists.back()["dirs"];
    ASSERT_EQ(newest.size(), static_cast<std::size_t>(kProjects));
    EXPECT_EQ(newest[7]["id"], "p7");
    EXPECT_EQ(newest[7]["streaming_mode"], mode);
    EXPECT_EQ(newest[8]["streaming_mode"], 0);
  }
  auto modes = frames_of_type(frames, "streaming_mode");
  ASSERT_FALSE(modes.empty());
  EXPECT_EQ(modes.back(), (Json{{"dir_id", "p7"}, {"mode", mode}, {"type", "streaming_mode"}}));
  // Texts exactly as the service expects them: compact, keys in byte order.
  for (const auto& frame : frames) {
    auto value = Json::parse(frame.text, nullptr, false);
    ASSERT_FALSE(value.is_discarded());
    EXPECT_EQ(frame.text, write_message(value));
  }
}

}  // namespace
}  // namespace corvel::testing
