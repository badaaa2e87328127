#pragma once
// Helpers for the session tests: a private log folder for the whole test program, a fresh
// temporary folder per test, and collecting a session's events with "must not hang" guards.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "sessions/pty_session.hpp"
#include "util/channel.hpp"

namespace corvel::testing {

using namespace std::chrono_literals;

// Generous: only a session that hangs comes near it.
inline constexpr auto kGuard = 20s;

inline std::filesystem::path make_temp_dir(const std::string& tag) {
  std::random_device seed;
  auto dir = std::filesystem::temp_directory_path() /
             ("corvel-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(seed()));
  std::filesystem::create_directories(dir);
  return dir;
}

// The log folder of this test program, set through APPDATA before any test (and any thread) runs.
inline std::filesystem::path& log_dir() {
  static std::filesystem::path dir = [] {
    auto made = make_temp_dir("log");
    ::setenv("APPDATA", made.c_str(), 1);
    return made;
  }();
  return dir;
}

inline std::string log_text() {
  std::ifstream in(log_dir() / "Corvel" / "log.log", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TempDir {
 public:
  TempDir() : path_(make_temp_dir("test")) {}
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// What a session reported, in order.
struct SessionRecord {
  std::vector<PtyEvent> events;
  bool ended = false;   // an Exit or an Error arrived
  bool closed = false;  // the channel closed

  std::string output() const {
    std::string all;
    for (const auto& event : events) {
      if (auto* out = std::get_if<pty::Output>(&event)) all += out->text;
    }
    return all;
  }
  std::optional<std::uint32_t> exit_code() const {
    for (const auto& event : events) {
      if (auto* exit = std::get_if<pty::Exit>(&event)) return exit->code;
    }
    return std::nullopt;
  }
  std::optional<std::string> error() const {
    for (const auto& event : events) {
      if (auto* error = std::get_if<pty::Error>(&event)) return error->text;
    }
    return std::nullopt;
  }
  std::size_t count_started() const {
    std::size_t n = 0;
    for (const auto& event : events)
      n += std::holds_alternative<pty::Started>(event) ? 1 : 0;
    return n;
  }
};

// Waits up to 50 ms for one event and records it; notes an Exit or an Error and the channel's close.
inline void take_event(Receiver<PtyEvent>& events, SessionRecord& record) {
  auto got = events.recv_timeout(50ms);
  if (got.status == RecvStatus::Disconnected) record.closed = true;
  if (!got.ok()) return;
  if (std::holds_alternative<pty::Exit>(*got.value) || std::holds_alternative<pty::Error>(*got.value)) {
    record.ended = true;
  }
  record.events.push_back(std::move(*got.value));
}

// Takes events until an Exit or an Error, the channel's close, or the guard.
inline void collect_until_end(Receiver<PtyEvent>& events, SessionRecord& record,
                              std::chrono::steady_clock::duration guard = kGuard) {
  auto deadline = std::chrono::steady_clock::now() + guard;
  while (!record.ended && !record.closed && std::chrono::steady_clock::now() < deadline)
    take_event(events, record);
}

// Takes events until the output holds `needle` (or the session ends, or the guard).
inline bool collect_until_output(Receiver<PtyEvent>& events, SessionRecord& record, const std::string& needle,
                                 std::chrono::steady_clock::duration guard = kGuard) {
  auto deadline = std::chrono::steady_clock::now() + guard;
  while (record.output().find(needle) == std::string::npos) {
    if (record.ended || record.closed || std::chrono::steady_clock::now() >= deadline) return false;
    take_event(events, record);
  }
  return true;
}

// Takes events until the channel closes (or the guard); true when it closed.
inline bool collect_until_closed(Receiver<PtyEvent>& events, SessionRecord& record,
                                 std::chrono::steady_clock::duration guard = kGuard) {
  auto deadline = std::chrono::steady_clock::now() + guard;
  while (!record.closed && std::chrono::steady_clock::now() < deadline)
    take_event(events, record);
  return record.closed;
}

// True while the process exists and is not a zombie.
inline bool process_alive(long pid) {
  if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = content.rfind(')');
  return close == std::string::npos || close + 2 >= content.size() || content[close + 2] != 'Z';
}

// Waits (within the guard) for the process to be gone.
inline bool process_gone_within(long pid, std::chrono::steady_clock::duration guard = kGuard) {
  auto deadline = std::chrono::steady_clock::now() + guard;
  while (process_alive(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The number after "<tag>=" in `text`, up to the next non-digit.
inline long number_after(const std::string& text, const std::string& tag) {
  auto at = text.find(tag + "=");
  if (at == std::string::npos) return -1;
  return std::strtol(text.c_str() + at + tag.size() + 1, nullptr, 10);
}

}  // namespace corvel::testing
