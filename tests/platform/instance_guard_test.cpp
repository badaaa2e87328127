// The single-instance guard across real processes: a second holder sees the first, and the guard
// is free again once the first has ended, however it ended, even when a program it started lives on.
#include "platform/instance_guard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

namespace corvel::platform {
namespace {

// A guard name no other test or running agent uses.
std::string unique_name() {
  std::random_device random;
  return "corvel-test-guard-" + std::to_string(::getpid()) + "-" + std::to_string(random());
}

// The second local user of the tests that need one ("nobody").
constexpr uid_t kOtherUser = 65534;

// One run of the holder program, with its standard input and output as pipes.
class Holder {
 public:
  enum class Mode { Plain, SpawnChild, AsOtherUser };
  explicit Holder(const std::string& name, Mode mode = Mode::Plain) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // The arguments are made before fork: the child only makes system calls until exec.
    const std::string other_user = std::to_string(kOtherUser);
    const char* first = mode == Mode::SpawnChild ? "spawn-child" : mode == Mode::AsOtherUser ? "as-user" : nullptr;
    const char* second = mode == Mode::AsOtherUser ? other_user.c_str() : nullptr;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::execl(CORVEL_INSTANCE_GUARD_HOLDER, CORVEL_INSTANCE_GUARD_HOLDER, name.c_str(), first, second,
              static_cast<char*>(nullptr));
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
  const std::string name = unique_name();
  Holder first(name);
  ASSERT_EQ(first.line(), "acquired");
  {
    Holder second(name);
    EXPECT_EQ(second.line(), "already running");
    second.finish();
    EXPECT_EQ(second.wait(), 0);
  }
  first.finish();
  int status = first.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  Holder next(name);
  EXPECT_EQ(next.line(), "acquired");
}

// A killed agent leaves its session programs behind for a moment; they must not keep the guard.
TEST(InstanceGuard, AKilledHolderFreesTheGuardEvenWhileItsProgramRuns) {
  // The orphaned program comes back to this process, which then reaps it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string name = unique_name();
  Holder first(name, Holder::Mode::SpawnChild);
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

  Holder next(name);
  EXPECT_EQ(next.line(), "acquired");
}

// The guard's name used to be the same for every user, so that another user's agent stopped this
// user's agent from starting.
TEST(InstanceGuard, AnotherUsersGuardDoesNotStopThisUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
  const std::string base = unique_name();
  const std::string mine = instance_guard_name(base, ::geteuid());
  ASSERT_NE(mine, instance_guard_name(base, kOtherUser));

  // The other user's agent holds its guard.
  Holder other(instance_guard_name(base, kOtherUser), Holder::Mode::AsOtherUser);
  ASSERT_EQ(other.line(), "acquired");
  // ...and the other user has taken this user's name first, too: this user still goes on.
  Holder squatter(mine, Holder::Mode::AsOtherUser);
  ASSERT_EQ(squatter.line(), "acquired");
  auto taken = acquire_instance_guard(mine);
  EXPECT_EQ(taken.state, InstanceGuardState::Unchecked);
  EXPECT_NE(taken.error.find(std::to_string(kOtherUser)), std::string::npos) << taken.error;

  // With only the other user's own guard held, this user's guard is free and is taken.
  squatter.finish();
  squatter.wait();
  Holder me(mine);
  EXPECT_EQ(me.line(), "acquired");
  Holder second(mine);
  EXPECT_EQ(second.line(), "already running");
}

TEST(InstanceGuard, HeldWithinTheProcessAndUnusableNames) {
  const std::string name = unique_name();
  EXPECT_EQ(acquire_instance_guard(name).state, InstanceGuardState::Acquired);
  EXPECT_EQ(acquire_instance_guard(name).state, InstanceGuardState::AlreadyRunning);

  // A name the system cannot hold: no guard, and the caller goes on.
  auto too_long = acquire_instance_guard(std::string(200, 'x'));
  EXPECT_EQ(too_long.state, InstanceGuardState::Unchecked);
  EXPECT_FALSE(too_long.error.empty());
  EXPECT_EQ(acquire_instance_guard("").state, InstanceGuardState::Unchecked);
}

}  // namespace
}  // namespace corvel::platform
