#pragma once
// Runs a program of the test suite in a process of its own, with its own environment variables,
// and waits for it to end: for tests whose subject reads the environment or ends its process.
// Output goes to a file, not a pipe, so that grandchildren that inherit it (and outlive the child)
// never keep the test waiting.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_environment.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace corvel::testing {

struct ChildOutcome {
  int exit_code = -1;  // -1 when it did not end by itself in time, or was killed by a signal
  std::string output;  // standard output and error together
};

using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

// Waits until `done` holds or `limit` passes, looking again every 20 ms. True when it held.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Runs `argv` with `env` set over this process's environment, standard input from /dev/null,
// and waits up to `limit` for it to end (then kills it).
inline ChildOutcome run_child(const std::vector<std::string>& argv, const EnvOverrides& env,
                              std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [key, value] : env)
      replaced = replaced || key == name;
    if (!replaced) environment.push_back(text);
  }
  for (const auto& [key, value] : env)
    environment.push_back(key + "=" + value);
  std::vector<std::string> args = argv;
  auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts)
      out.push_back(text.data());
    out.push_back(nullptr);
    return out;
  };
  auto argv_pointers = pointers(args);
  auto env_pointers = pointers(environment);

  TempDir scratch;
  std::string output_path = (scratch.path() / "output").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv_pointers.data(), env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  ChildOutcome outcome;
  if (spawned != 0) {
    outcome.output = std::string("spawn failed: ") + std::strerror(spawned);
    return outcome;
  }
  int status = 0;
  bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  }
  outcome.output = read_file(output_path);
  return outcome;
}

}  // namespace corvel::testing
