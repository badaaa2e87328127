// The single-instance guard across real processes: a second holder sees the first, and the guard
// is free again once the first has ended, however it ended, even when a program it started lives on.
#include "platform/instance_guard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace corvel::platform {
namespace {

namespace fs = std::filesystem;

// The second local user of the tests that need one ("nobody").
constexpr uid_t kOtherUser = 65534;

// A new folder of this user's alone (mode 0700), removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "corvel-guard-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? fs::path(pattern) : fs::path();
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One run of the holder program, with its standard input and output as pipes. `args` follow the
// folder argument; `env` is set over the inherited environment ("NAME=" with nothing after unsets).
class Holder {
 public:
  explicit Holder(const std::string& folder, std::vector<std::string> args = {},
                  const std::vector<std::pair<std::string, std::string>>& env = {}) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // Everything is made before fork: the child only makes system calls until exec.
    std::vector<std::string> argv_texts = {CORVEL_INSTANCE_GUARD_HOLDER, folder};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<std::string> env_texts;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      bool replaced = false;
      for (const auto& [name, value] : env)
        replaced = replaced || text.rfind(name + "=", 0) == 0;
      if (!replaced) env_texts.push_back(text);
    }
    for (const auto& [name, value] : env) {
      if (!value.empty()) env_texts.push_back(name + "=" + value);
    }
    std::vector<char*> argv;
    for (auto& text : argv_texts)
      argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& text : env_texts)
      envp.push_back(text.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Holder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
  }

  // The next line the holder printed (empty at the end of its output).
  std::string line() {
    std::string text;
    char c;
    while (::read(stdout_, &c, 1) == 1 && c != '\n')
      text += c;
    return text;
  }
  // Closes its standard input: the holder ends normally.
  void finish() {
    ::close(stdin_);
    stdin_ = -1;
  }
  void kill_hard() { ::kill(pid_, SIGKILL); }
  // Waits for the end; the exit status as waitpid gives it.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

TEST(InstanceGuard, ASecondHolderSeesTheFirstUntilItEnds) {
  TempFolder folder;
  Holder first(folder.path());
  ASSERT_EQ(first.line(), "acquired");
  {
    Holder second(folder.path());
    EXPECT_EQ(second.line(), "already running");
    second.finish();
    EXPECT_EQ(second.wait(), 0);
  }
  first.finish();
  int status = first.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  Holder next(folder.path());
  EXPECT_EQ(next.line(), "acquired");
}

// A killed agent leaves its session programs behind for a moment; they must not keep the guard.
TEST(InstanceGuard, AKilledHolderFreesTheGuardEvenWhileItsProgramRuns) {
  // The orphaned program comes back to this process, which then reaps it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempFolder folder;
  Holder first(folder.path(), {"spawn-child"});
  ASSERT_EQ(first.line(), "acquired");
  std::string child_line = first.line();
  ASSERT_EQ(child_line.rfind("child ", 0), 0u) << child_line;
  const pid_t child = std::stoi(child_line.substr(6));
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};
  first.kill_hard();
  first.wait();
  ASSERT_EQ(::kill(child, 0), 0);  // the program still runs

  Holder next(folder.path());
  EXPECT_EQ(next.line(), "acquired");
}

// The guard used to be a name in the abstract socket namespace, which belongs to nobody: another
// user who bound this user's name without listening on it made every start of this user's agent end
// at once, as if an agent were running. Nothing another user can make may stop the agent now, and a
// second start of this user's agent still finds the first.
TEST(InstanceGuard, NothingAnotherUserMakesStopsThisUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
  // The folders the guard falls back to are made as an ordinary user's are: nobody else may write.
  const mode_t old_mask = ::umask(022);
  const std::string other = std::to_string(kOtherUser);
  const std::string name = instance_guard_name(kSingleInstanceName, ::geteuid());

  struct Plant {
    const char* what;
    std::vector<std::string> squatter;  // the other user's holder's arguments; empty: none
    bool planted_runtime_folder;        // XDG_RUNTIME_DIR names a folder of the other user's
  };
  const Plant plants[] = {
      // The abstract name the guard once used, taken and never listened on: it stopped the agent.
      {"a bound name", {"as-user", other, "squat", name, "silent"}, false},
      // ...and taken with a listener.
      {"a listening name", {"as-user", other, "squat", name, "listen"}, false},
      // A runtime folder of the other user's, open to all, with the lock file held in it.
      {"a planted runtime folder", {"as-user", other, "flock", ""}, true},
  };
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.what);
    TempFolder mine;
    const fs::path runtime = mine.path() / "runtime";
    const fs::path data = mine.path() / "data";
    ASSERT_TRUE(fs::create_directory(runtime));
    fs::permissions(runtime, fs::perms::owner_all);
    // The other user's folder sits in the shared temporary folder, as anyone's may.
    TempFolder shared;
    const fs::path planted = shared.path() / "planted";
    std::vector<std::string> squatter_args = plant.squatter;
    if (plant.planted_runtime_folder) {
      ASSERT_TRUE(fs::create_directory(planted));
      ASSERT_EQ(::chown(planted.c_str(), kOtherUser, kOtherUser), 0);
      ASSERT_EQ(::chmod(planted.c_str(), 0777), 0);
      ASSERT_EQ(::chmod(shared.path().c_str(), 0755), 0);
      squatter_args.back() = (planted / (name + ".lock")).string();
    }
    const std::vector<std::pair<std::string, std::string>> env = {
        {"XDG_RUNTIME_DIR", (plant.planted_runtime_folder ? planted : runtime).string()},
        {"APPDATA", data.string()}};

    Holder squatter("-", squatter_args);
    const std::string held = squatter.line();
    // "busy": someone held the name already, which is as good a test.
    EXPECT_TRUE(held == "bound" || held == "busy" || held == "locked") << held;

    Holder me("-", {}, env);
    EXPECT_EQ(me.line(), "acquired");
    Holder second("-", {}, env);
    EXPECT_EQ(second.line(), "already running");
  }
  ::umask(old_mask);
}

TEST(InstanceGuard, HeldWithinTheProcessAndUnusableFolders) {
  TempFolder folder;
  EXPECT_EQ(acquire_instance_guard(folder.path(), "in-process").state, InstanceGuardState::Acquired);
  EXPECT_EQ(acquire_instance_guard(folder.path(), "in-process").state, InstanceGuardState::AlreadyRunning);

  // Folders that are not this user's own and closed: no guard, and the caller goes on.
  const fs::path open_folder = folder.path() / "open";
  fs::create_directory(open_folder);
  fs::permissions(open_folder, fs::perms::all);
  const fs::path link = folder.path() / "link";
  fs::create_directory_symlink(folder.path(), link);
  for (const fs::path& unusable : {folder.path() / "missing", open_folder, link}) {
    SCOPED_TRACE(unusable.string());
    auto taken = acquire_instance_guard(unusable, "guard");
    EXPECT_EQ(taken.state, InstanceGuardState::Unchecked);
    EXPECT_FALSE(taken.error.empty());
  }

  // A lock file's name that is a link is not followed: what it points at stays as it was.
  const fs::path target = folder.path() / "target";
  std::ofstream(target) << "kept";
  fs::create_symlink(target, folder.path() / "linked.lock");
  EXPECT_EQ(acquire_instance_guard(folder.path(), "linked").state, InstanceGuardState::Unchecked);
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "kept");
}

}  // namespace
}  // namespace corvel::platform
