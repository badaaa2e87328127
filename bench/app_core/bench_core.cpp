// End-to-end figures of the core as the agent runs it: a real core with its tick, a real link to a
// loopback WebSocket service, and real programs in pseudo-terminals.
//
//  - Throughput: a viewed session whose child writes 100 MB in lines. Reports the agent's CPU
//    seconds per 100 MB (the process without the service's thread), the wall time until the last
//    diff reaches the service, and how many "output" messages the service received.
//  - Keystroke round trip: from an "input" frame at the service to the echoed character in an
//    "output" diff, over 200 keystrokes into a shell, each sent at a random point of the tick;
//    median and 99th percentile. The input is typed in one pass of the pump and its echo goes out
//    in the next, so a keystroke takes between one and two tick periods.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "app_core/core_tick.hpp"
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
  Agent() {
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
    drain_ = std::jthread([rx = std::move(ui)](std::stop_token stop) mutable {
      while (!stop.stop_requested()) {
        if (rx.recv_timeout(50ms).status == RecvStatus::Disconnected) break;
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

  testing::TestService service;

 private:
  std::filesystem::path dir_;
  std::shared_ptr<CoreHolder> holder_;
  std::jthread drain_;
  std::jthread tick_;
};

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

void BM_KeystrokeRoundTrip(benchmark::State& state) {
  constexpr int kKeystrokes = 200;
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
      std::this_thread::sleep_for(std::chrono::milliseconds(phase_ms(random)));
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
    std::sort(millis.begin(), millis.end());
    auto at = [&](double q) {
      if (millis.empty()) return 0.0;
      return millis[std::min(millis.size() - 1, static_cast<std::size_t>(q * static_cast<double>(millis.size())))];
    };
    state.SetIterationTime(millis.empty() ? 0.0 : at(0.5) / 1000.0);
    state.counters["median_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = millis.empty() ? 0.0 : millis.back();
    state.counters["keystrokes"] = static_cast<double>(millis.size());
    state.counters["lost"] = lost;
  }
}
BENCHMARK(BM_KeystrokeRoundTrip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvel

BENCHMARK_MAIN();
