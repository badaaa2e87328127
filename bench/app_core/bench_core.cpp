// End-to-end figures of the core as the agent runs it: a real core with its tick, a real link to a
// loopback WebSocket service, and real programs in pseudo-terminals.
//
//  - Throughput: a viewed session whose child writes 100 MB in lines. Reports the agent's CPU
//    seconds per 100 MB (the process without the service's thread), the wall time until the last
//    diff reaches the service, and how many "output" messages the service received.
//  - Keystroke round trip: from an "input" frame at the service to the echoed character in an
//    "output" diff, over 200 keystrokes into a shell; median and 99th percentile. Two ways of
//    typing: each key after a random part of a tick period (a person's pace), and keys back to back
//    (the next as soon as the previous echo arrived). The service's message wakes the tick, the key
//    is typed at once and its echo goes out as soon as it comes. Goal: p99 at most 60 ms.
//  - Keystroke during a flood: a key typed from the window (the "send_input" command) into one
//    session while another session floods, timed until its echo reaches the drain that stands for
//    the window's forwarder; 200 keys, each after a random part of a tick period. Goal: p99 at most
//    20 ms. The flood is either plain (`seq`, not viewed) or heavy (long lines that the phone views,
//    so that each pass of the tick also builds diffs). For comparison, the same keys typed the way
//    the command worker typed them before: under the core's lock.
//  - Flood: 10 viewed sessions each printing numbered lines as fast as it can for 30 s, once with the
//    window's events drained and once with nobody draining them. The agent's resident memory (peak
//    of samples every 100 ms) must stay under 64 MB in both, and the window must get every line of
//    every session, in order, without a gap, also after draining resumes.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "app_core/core_tick.hpp"
#include "commands/ui_commands.hpp"
#include "test_service.hpp"

namespace corvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A running agent core on a fresh temp folder, linked to a loopback service, with its tick and a
// drain of its UI events (the window's forwarder).
class Agent {
 public:
  // `observe`, when given, sees every UI event on the drain's thread.
  explicit Agent(std::function<void(const AppEvent&)> observe = nullptr) {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvel-bench-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(dir_ / "home");
    ::setenv("APPDATA", dir_.c_str(), 1);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("CONFIG_PATH", (dir_ / "config.yaml").c_str(), 1);
    ::setenv("UPDATE_CHECK", "false", 1);
    std::ofstream(dir_ / "config.yaml") << "server:\n  url: \"" << service.url() << "\"\nupdate_check: false\n";

    auto [fresh, ui] = AppCore::create("0.1.2");
    holder_ = std::make_shared<CoreHolder>(std::move(fresh));
    drain_ = std::jthread([this, rx = std::move(ui), observe = std::move(observe)](std::stop_token stop) mutable {
      while (!stop.stop_requested()) {
        if (!draining.load()) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
        auto got = rx.recv_timeout(50ms);
        if (got.status == RecvStatus::Disconnected) break;
        if (got.ok() && observe) observe(*got.value);
      }
    });
    tick_ = std::jthread([holder = holder_](std::stop_token stop) { run_core_ticks(*holder, stop); });
    (void)holder_->with([](AppCore& core) { core.init(); });
    service.wait_for_type("auth", 1);  // the connection's own "auth": connected and introduced
  }
  ~Agent() {
    (void)holder_->with([](AppCore& core) { core.stop_project(std::nullopt); });
    tick_.request_stop();
    tick_.join();
    drain_.request_stop();
    drain_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Send a message to the core as the service does; run something under the core's lock.
  template <class Fn>
  void with_core(Fn&& fn) {
    (void)holder_->with(std::forward<Fn>(fn));
  }

  const std::shared_ptr<CoreHolder>& holder() const { return holder_; }

  testing::TestService service;
  std::atomic<bool> draining{true};  // false: the window takes no events (the channel fills up)

 private:
  std::filesystem::path dir_;
  std::shared_ptr<CoreHolder> holder_;
  std::jthread drain_;
  std::jthread tick_;
};

// Keystroke echo times: sorted, the iteration's time is their median, and the counters carry the
// median, p99 and max.
struct Latencies {
  std::vector<double> millis;
  double at(double q) const {
    if (millis.empty()) return 0.0;
    return millis[std::min(millis.size() - 1, static_cast<std::size_t>(q * static_cast<double>(millis.size())))];
  }
  double max() const { return millis.empty() ? 0.0 : millis.back(); }
};

Latencies report_latencies(benchmark::State& state, std::vector<double> millis, int lost) {
  std::sort(millis.begin(), millis.end());
  Latencies l{std::move(millis)};
  state.SetIterationTime(l.millis.empty() ? 0.0 : l.at(0.5) / 1000.0);
  state.counters["median_ms"] = l.at(0.5);
  state.counters["p99_ms"] = l.at(0.99);
  state.counters["max_ms"] = l.max();
  state.counters["keystrokes"] = static_cast<double>(l.millis.size());
  state.counters["lost"] = lost;
  return l;
}

void BM_ViewedSession100MB(benchmark::State& state) {
  constexpr long kBytes = 100L * 1024 * 1024;
  for (auto _ : state) {
    Agent agent;
    std::atomic<long> outputs{0};
    std::atomic<bool> done{false};
    Clock::time_point last_diff_at{};
    std::mutex mutex;
    std::condition_variable finished;
    agent.service.set_frame_hook([&](const std::string& text) {
      if (text.find(R"("type":"output")") == std::string::npos) return;
      ++outputs;
      if (text.find("END-OF-BENCH") != std::string::npos) {
        std::lock_guard lock(mutex);
        last_diff_at = Clock::now();
        done = true;
        finished.notify_all();
      }
    });
    agent.service.send({{"type", "view_start"}});
    std::this_thread::sleep_for(300ms);

    const double cpu_before = process_cpu_seconds() - agent.service.cpu_seconds();
    const auto started = Clock::now();
    agent.service.send(
        {{"type", "start"},
         {"dir_id", "bench"},
         {"command", "yes 'the quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJ' | head -c " +
                         std::to_string(kBytes) + "; echo; echo END-OF-BENCH; sleep 30"}});
    {
      std::unique_lock lock(mutex);
      finished.wait_for(lock, 170s, [&] { return done.load(); });
    }
    const double wall = std::chrono::duration<double>(last_diff_at - started).count();
    const double cpu = process_cpu_seconds() - agent.service.cpu_seconds() - cpu_before;
    state.SetIterationTime(wall);
    state.counters["completed"] = done ? 1 : 0;
    state.counters["agent_cpu_s_per_100MB"] = cpu;
    state.counters["wall_s_to_last_diff"] = wall;
    state.counters["MB_per_s"] = wall > 0 ? 100.0 / wall : 0;
    state.counters["output_msgs"] = static_cast<double>(outputs.load());
    state.counters["output_msgs_per_s"] = wall > 0 ? static_cast<double>(outputs.load()) / wall : 0;
    agent.service.set_frame_hook(nullptr);
  }
}
BENCHMARK(BM_ViewedSession100MB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Arg 0: each key after a random part of a tick period; arg 1: keys back to back.
void BM_KeystrokeRoundTrip(benchmark::State& state) {
  constexpr int kKeystrokes = 200;
  const bool back_to_back = state.range(0) == 1;
  for (auto _ : state) {
    Agent agent;
    agent.service.send({{"type", "view_start"}});
    agent.service.send({{"type", "start"}, {"dir_id", "keys"}, {"command", "sh"}, {"cols", 250}, {"rows", 40}});
    agent.service.wait_for_type("pty_status");
    std::this_thread::sleep_for(1s);  // the prompt is out

    std::mutex mutex;
    std::condition_variable seen;
    std::string expected;  // the typed text so far, as the echo must end the prompt line
    bool matched = false;
    agent.service.set_frame_hook([&](const std::string& text) {
      auto value = nlohmann::json::parse(text, nullptr, false);
      if (!value.is_object() || value.value("type", "") != "output" || value.value("canvas", "") != "diff") return;
      std::lock_guard lock(mutex);
      for (const auto& [index, row] : value["rows"].items()) {
        const std::string line = row.get<std::string>();
        if (line.size() >= expected.size() &&
            line.compare(line.size() - expected.size(), expected.size(), expected) == 0) {
          matched = true;
          seen.notify_all();
        }
      }
    });

    std::vector<double> millis;
    int lost = 0;
    // A person's keystrokes are not in step with the tick: each one waits a random part of a tick
    // first, so the figures cover every phase rather than always the worst one.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> phase_ms(0, static_cast<int>(kTickPeriod.count()) - 1);
    for (int i = 0; i < kKeystrokes; ++i) {
      if (!back_to_back) std::this_thread::sleep_for(std::chrono::milliseconds(phase_ms(random)));
      const char key = static_cast<char>('a' + (i % 26));
      {
        std::lock_guard lock(mutex);
        expected += key;
        matched = false;
      }
      const auto sent = Clock::now();
      agent.service.send({{"type", "input"}, {"dir_id", "keys"}, {"data", std::string(1, key)}});
      std::unique_lock lock(mutex);
      if (seen.wait_for(lock, 5s, [&] { return matched; })) {
        millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      } else {
        ++lost;
      }
    }
    agent.service.set_frame_hook(nullptr);
    report_latencies(state, std::move(millis), lost);
  }
}
BENCHMARK(BM_KeystrokeRoundTrip)
    ->ArgName("back_to_back")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The window's keystrokes while another session floods: each key is typed through the page's command
// layer and timed until its echo reaches the drain (where the window's forwarder takes it).
// Arg 0: 0 through the command layer, 1 under the core's lock (the old way); arg 1: 1 for the heavy flood.
void BM_KeystrokeDuringFlood(benchmark::State& state) {
  constexpr int kKeystrokes = 200;
  const bool under_core_lock = state.range(0) == 1;
  const bool heavy = state.range(1) == 1;
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable seen;
    char awaited = 0;  // the key whose echo is awaited
    bool matched = false;
    std::atomic<long long> flood_bytes{0};
    Agent agent([&](const AppEvent& event) {
      const auto* output = std::get_if<events::PtyOutput>(&event);
      if (!output) return;
      if (output->dir_id == "flood") {
        flood_bytes += static_cast<long long>(output->data.size());
        return;
      }
      std::lock_guard lock(mutex);
      if (awaited != 0 && output->data.find(awaited) != std::string::npos) {
        matched = true;
        seen.notify_all();
      }
    });
    // No forwarder of its own: the agent's drain stands in for it.
    UiCommands commands(agent.holder(), std::make_shared<EventRxState>(), [](EventReceiver) {});
    agent.service.send({{"type", "start"}, {"dir_id", "keys"}, {"command", "cat"}, {"cols", 120}, {"rows", 40}});
    if (heavy) agent.service.send({{"type", "view_start"}});
    const std::string flood_command =
        heavy ? "stty -echo; yes \"$(printf '\\033[32mok\\033[0m the quick brown fox jumps over the lazy dog "
                "0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz')\""
              : "stty -echo; seq 1 1000000000";
    agent.service.send(
        {{"type", "start"}, {"dir_id", "flood"}, {"command", flood_command}, {"cols", 120}, {"rows", 40}});
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline && flood_bytes.load() < (1 << 20);)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(500ms);
    const long long flood_before = flood_bytes.load();
    const auto flood_started = Clock::now();

    std::vector<double> millis;
    int lost = 0;
    std::mt19937 random(4242);
    std::uniform_int_distribution<int> phase_ms(0, static_cast<int>(kTickPeriod.count()) - 1);
    for (int i = 0; i < kKeystrokes; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(phase_ms(random)));
      const char key = static_cast<char>('a' + (i % 26));
      {
        std::lock_guard lock(mutex);
        awaited = key;
        matched = false;
      }
      const auto sent = Clock::now();
      if (under_core_lock) {
        (void)agent.holder()->with([&](AppCore& core) { core.send_input("keys", std::string(1, key)); });
      } else {
        commands.invoke("send_input", Json{{"data", std::string(1, key)}, {"dirId", "keys"}},
                        [](Result<OrderedJson>) {});
      }
      std::unique_lock lock(mutex);
      if (seen.wait_for(lock, 5s, [&] { return matched; })) {
        millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      } else {
        ++lost;
      }
      awaited = 0;
    }
    const double flood_seconds = std::chrono::duration<double>(Clock::now() - flood_started).count();
    const double flood_mb_per_s = static_cast<double>(flood_bytes.load() - flood_before) / 1e6 / flood_seconds;
    const Latencies latencies = report_latencies(state, std::move(millis), lost);
    state.counters["flood_MB_per_s"] = flood_mb_per_s;
    std::printf(
        "\nkeystroke during a %s flood, %s: median %.1f ms, p99 %.1f ms, max %.1f ms, %d lost (goal: p99 <= 20 ms); "
        "flood %.1f MB/s\n",
        heavy ? "heavy" : "plain", under_core_lock ? "under the core's lock" : "through the command layer",
        latencies.at(0.5), latencies.at(0.99), latencies.max(), lost, flood_mb_per_s);
  }
}
BENCHMARK(BM_KeystrokeDuringFlood)
    ->ArgNames({"under_core_lock", "heavy"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Checks that a session's output, as the window receives it, is the lines "1", "2", ... in order.
class LineOrder {
 public:
  void feed(const std::string& data) {
    bytes_ += static_cast<long long>(data.size());
    for (char c : data) {
      if (c == '\r') continue;
      if (c != '\n') {
        partial_ += c;
        continue;
      }
      if (partial_ != std::to_string(next_)) {
        if (++faults_ <= 3) std::fprintf(stderr, "out of order: expected %lld, got '%s'\n", next_, partial_.c_str());
        next_ = std::atoll(partial_.c_str());
      }
      ++next_;
      partial_.clear();
    }
  }
  long long lines() const { return next_ - 1; }
  long long faults() const { return faults_; }
  long long bytes() const { return bytes_; }

 private:
  long long next_ = 1;
  long long faults_ = 0;
  long long bytes_ = 0;
  std::string partial_;
};

// Arg 1: the window's events are drained all along; arg 0: nobody drains them for the 30 s, then
// draining resumes for a few seconds to see every line arrive.
void BM_TenSessionsFlooding(benchmark::State& state) {
  constexpr int kSessions = 10;
  constexpr auto kFlood = 30s;
  const bool drained = state.range(0) == 1;
  for (auto _ : state) {
    std::mutex mutex;
    std::map<std::string, LineOrder> orders;  // filled only by the drain thread while it runs
    Agent agent([&](const AppEvent& event) {
      if (const auto* output = std::get_if<events::PtyOutput>(&event)) {
        std::lock_guard lock(mutex);
        orders[output->dir_id].feed(output->data);
      }
    });
    agent.service.send({{"type", "view_start"}});
    for (int i = 0; i < kSessions; ++i) {
      agent.service.send({{"type", "start"},
                          {"dir_id", "flood" + std::to_string(i)},
                          {"command", "stty -echo; seq 1 1000000000"},
                          {"cols", 120},
                          {"rows", 40}});
    }
    // Every session floods before the window stops taking events.
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
      {
        std::lock_guard lock(mutex);
        if (orders.size() == kSessions) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    agent.draining = drained;
    long peak_kb = 0;
    const auto started = Clock::now();
    while (Clock::now() - started < kFlood) {
      peak_kb = std::max(peak_kb, resident_kb());
      std::this_thread::sleep_for(100ms);
    }
    long long lines_before_resume = 0;
    {
      std::lock_guard lock(mutex);
      for (const auto& [id, order] : orders)
        lines_before_resume += order.lines();
    }
    agent.draining = true;
    const auto resumed = Clock::now();
    while (Clock::now() - resumed < 5s) {
      peak_kb = std::max(peak_kb, resident_kb());
      std::this_thread::sleep_for(100ms);
    }
    agent.with_core([](AppCore& core) { core.stop_project(std::nullopt); });
    std::lock_guard lock(mutex);
    long long lines = 0, faults = 0, bytes = 0;
    for (const auto& [id, order] : orders) {
      lines += order.lines();
      faults += order.faults();
      bytes += order.bytes();
    }
    state.counters["peak_rss_MB"] = static_cast<double>(peak_kb) / 1024.0;
    state.counters["sessions_seen"] = static_cast<double>(orders.size());
    state.counters["lines_in_window"] = static_cast<double>(lines);
    state.counters["lines_after_resume"] = static_cast<double>(lines - lines_before_resume);
    state.counters["window_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["order_faults"] = static_cast<double>(faults);
    std::printf("\nflood (%s): peak resident memory %.1f MB, %lld lines in order to the window (%lld faults)\n",
                drained ? "drained" : "not drained", static_cast<double>(peak_kb) / 1024.0, lines, faults);
  }
}
BENCHMARK(BM_TenSessionsFlooding)->ArgName("drained")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace corvel

BENCHMARK_MAIN();
