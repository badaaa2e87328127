// End-to-end figures of the core as the agent runs it: a real core with its tick, a real link to a
// loopback WebSocket service, real programs in pseudo-terminals, and the window's side of the events
// without GTK: each session's events on a lane of their own, encoded by the forwarder into the
// web-view layer's event flow (the window's bounds), taken by a stand-in page that reads every batch.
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
//    session while another session floods, timed until the page reads its echo from a batch of the
//    session's lane; 200 keys, each after a random part of a tick period. Goal: p99 at most 20 ms.
//    The flood is either plain (`seq`, not viewed) or heavy (long lines that the phone views, so
//    that each pass of the tick also builds diffs). For comparison (no goal), the same keys typed
//    the way the command worker typed them before: under the core's lock.
//  - Flood: 10 viewed sessions each printing numbered lines as fast as it can for 30 s, once with the
//    page taking its batches and once with the page taking none. The agent's resident memory (peak
//    of samples every 100 ms) must stay under 64 MB in both, and the page must get every line of
//    every session, in order, without a gap, also after it takes batches again.
//
// A missed goal or a fault (a lost keystroke, a line out of order, a run that did not finish) makes
// the program exit non-zero, after every benchmark has run, naming the goal and the figure.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "app_core/core_tick.hpp"
#include "commands/ui_commands.hpp"
#include "test_service.hpp"
#include "webview/event_flow.hpp"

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

// Where a text record's field ends: `units` UTF-16 code units (as the page's script counts a
// string) from `at`, a whole UTF-8 character at a time.
std::size_t field_end(std::string_view text, std::size_t at, std::size_t units) {
  for (; units > 0 && at < text.size(); --units) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (width == 4) --units;  // a surrogate pair
    at += width;
  }
  return std::min(at, text.size());
}

// The window's side of the core's events as the shell wires it, without GTK: each session's events
// go on a lane of their own, the rest through the UI event channel on the lane "", encoded by the
// forwarder and admitted to an event flow with the window's bounds, waiting for room as the
// window's emitting threads do. A stand-in page takes each batch as soon as it may go, reads its
// records as the page's script does, and answers it at once; while `taking` is false it takes
// none, so the flow fills up and the sessions' pumps wait, as behind a page that does not keep up.
//
// Thread safety: `lane` may be called from any thread; `observe` runs on the page's thread.
class WindowStandIn {
 public:
  // Sees each "pty:output" text the page reads, with its session's id.
  using Observe = std::function<void(const std::string& dir_id, std::string_view text)>;

  explicit WindowStandIn(Observe observe) : observe_(std::move(observe)) {
    for (std::size_t i = 0; i < std::variant_size_v<AppEvent>; ++i)
      flow_.listen(kWindow, event_name(event_of_kind(i)));
    page_ = std::jthread([this](std::stop_token stop) { run_page(stop); });
  }
  ~WindowStandIn() {
    close();
    page_.request_stop();
    schedule();
    page_.join();
    forwarder_.request_stop();
    if (forwarder_.joinable()) forwarder_.join();
  }

  // A session's lane, as the shell gives it to the core.
  SessionEvents lane(const std::string& dir_id) {
    return SessionEvents([this, lane = dir_id](AppEvent&& event, const std::stop_token& stop) {
      return emit(std::move(event), lane, stop);
    });
  }

  // Forwards everything else, on the lane "", until the channel ends or the stand-in goes.
  void forward(EventReceiver events) {
    forwarder_ = std::jthread([this, events = std::move(events)](std::stop_token stop) mutable {
      while (!stop.stop_requested()) {
        auto got = events.recv_timeout(50ms);
        if (got.status == RecvStatus::Disconnected) break;
        if (got.ok()) (void)emit(std::move(*got.value), "", stop);
      }
    });
  }

  // Every waiting and later emit fails: nothing of the core waits for the page any more.
  void close() { flow_.close(); }

  std::atomic<bool> taking{true};

  // Batches whose records the page could not read (a fault of the flow's encoding).
  long unreadable_batches() const { return unreadable_.load(); }

 private:
  static constexpr std::string_view kWindow = "main";

  static AppEvent event_of_kind(std::size_t index) {
    static const auto kinds = []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<AppEvent, sizeof...(I)>{AppEvent(std::in_place_index<I>)...};
    }(std::make_index_sequence<std::variant_size_v<AppEvent>>());
    return kinds.at(index);
  }

  bool emit(AppEvent&& event, std::string_view lane, const std::stop_token& stop) {
    bool delivered = false;
    auto admitted = [&](Result<webview::EventFlow::Send> result) {
      delivered = static_cast<bool>(result);
      if (result && *result == webview::EventFlow::Send::kSchedule) schedule();
    };
    forward_event(
        std::move(event),
        [&](std::string_view name, std::string payload_json) {
          admitted(flow_.admit(name, payload_json, webview::EventFlow::Wait::kForRoom, lane, stop));
        },
        [&](std::string_view name, std::string_view fields_json, std::string_view key, std::string_view text) {
          admitted(flow_.admit_text(name, fields_json, key, text, webview::EventFlow::Wait::kForRoom, lane, stop));
        });
    return delivered;
  }

  void schedule() {
    std::lock_guard lock(mutex_);
    scheduled_ = true;
    wake_.notify_all();
  }

  void run_page(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      {
        std::unique_lock lock(mutex_);
        // The flow says when a batch may go; the timeout only serves the return of `taking`.
        wake_.wait_for(lock, 20ms, [&] { return scheduled_; });
        scheduled_ = false;
      }
      if (!taking.load()) continue;
      for (bool more = true; more;) {
        more = false;
        for (auto& batch : flow_.take()) {
          try {
            read_batch(batch.text);
          } catch (const std::exception& e) {
            if (++unreadable_ <= 3) std::fprintf(stderr, "a batch the page cannot read: %s\n", e.what());
          }
          more = flow_.taken(batch.ticket) || more;
        }
      }
    }
  }

  // Reads the records of a batch (see webview/event_flow.hpp) and hands each output text to `observe`.
  void read_batch(std::string_view text) const {
    std::size_t at = 0;
    auto next_field = [&] {
      const std::size_t colon = text.find(':', at);
      if (colon == std::string_view::npos) throw std::runtime_error("a batch record without its length");
      const std::size_t end = field_end(text, colon + 1, std::stoul(std::string(text.substr(at, colon - at))));
      const std::string_view field = text.substr(colon + 1, end - colon - 1);
      at = end;
      return field;
    };
    while (at < text.size()) {
      const char kind = text[at++];
      if (kind == 'j') {
        const auto item = nlohmann::json::parse(next_field());
        if (item.at("event") != "pty:output" || !observe_) continue;
        const auto& payload = item.at("payload");
        observe_(payload.at("dir_id").get<std::string>(), payload.at("data").get<std::string>());
      } else if (kind == 't') {
        const std::string_view name = next_field();
        const std::string_view key = next_field();
        const auto fields = nlohmann::json::parse(next_field());
        const std::string_view value = next_field();
        if (name == "pty:output" && key == "data" && observe_) observe_(fields.at("dir_id").get<std::string>(), value);
      } else {
        throw std::runtime_error(std::string("a batch record of unknown kind ") + kind);
      }
    }
  }

  Observe observe_;
  webview::EventFlow flow_{webview::EventFlow::Limits{}};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool scheduled_ = false;
  std::atomic<long> unreadable_{0};
  std::jthread page_;
  std::jthread forwarder_;
};

// A running agent core on a fresh temp folder, linked to a loopback service, with its tick and the
// window's side of its events.
class Agent {
 public:
  // `observe`, when given, sees every output text the page reads, on the page's thread.
  explicit Agent(WindowStandIn::Observe observe = nullptr) : window(std::move(observe)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvel-bench-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(dir_ / "home");
    ::setenv("APPDATA", dir_.c_str(), 1);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("CONFIG_PATH", (dir_ / "config.yaml").c_str(), 1);
    ::setenv("UPDATE_CHECK", "false", 1);
    std::ofstream(dir_ / "config.yaml") << "server:\n  url: \"" << service.url() << "\"\nupdate_check: false\n";

    auto [fresh, ui] = AppCore::create("0.1.2");
    fresh.set_session_event_lanes([this](const std::string& dir_id) { return window.lane(dir_id); });
    holder_ = std::make_shared<CoreHolder>(std::move(fresh));
    window.forward(std::move(ui));
    tick_ = std::jthread([holder = holder_](std::stop_token stop) { run_core_ticks(*holder, stop); });
    (void)holder_->with([](AppCore& core) { core.init(); });
    service.wait_for_type("auth", 1);  // the connection's own "auth": connected and introduced
  }
  ~Agent() {
    (void)holder_->with([](AppCore& core) { core.stop_project(std::nullopt); });
    tick_.request_stop();
    tick_.join();
    window.close();   // no pump waits for the page any more
    holder_.reset();  // the core and its sessions go before the lanes they emit into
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
  WindowStandIn window;

 private:
  std::filesystem::path dir_;
  std::shared_ptr<CoreHolder> holder_;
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
    state.counters["unreadable_batches"] = static_cast<double>(agent.window.unreadable_batches());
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
    state.counters["unreadable_batches"] = static_cast<double>(agent.window.unreadable_batches());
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
// layer and timed until the page reads its echo from a batch of the session's lane.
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
    Agent agent([&](const std::string& dir_id, std::string_view text) {
      if (dir_id == "flood") {
        flood_bytes += static_cast<long long>(text.size());
        return;
      }
      std::lock_guard lock(mutex);
      if (awaited != 0 && text.find(awaited) != std::string_view::npos) {
        matched = true;
        seen.notify_all();
      }
    });
    // The commands' own forwarder is never started: the agent's window stand-in takes the events.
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
    state.counters["unreadable_batches"] = static_cast<double>(agent.window.unreadable_batches());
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
  void feed(std::string_view data) {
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

// Arg 1: the page takes its batches all along; arg 0: it takes none for the 30 s, then takes them
// again for a few seconds to see every line arrive.
void BM_TenSessionsFlooding(benchmark::State& state) {
  constexpr int kSessions = 10;
  constexpr auto kFlood = 30s;
  const bool drained = state.range(0) == 1;
  for (auto _ : state) {
    std::mutex mutex;
    std::map<std::string, LineOrder> orders;  // filled only by the page's thread while it runs
    Agent agent([&](const std::string& dir_id, std::string_view text) {
      std::lock_guard lock(mutex);
      orders[dir_id].feed(text);
    });
    agent.service.send({{"type", "view_start"}});
    for (int i = 0; i < kSessions; ++i) {
      agent.service.send({{"type", "start"},
                          {"dir_id", "flood" + std::to_string(i)},
                          {"command", "stty -echo; seq 1 1000000000"},
                          {"cols", 120},
                          {"rows", 40}});
    }
    // Every session floods before the page stops taking batches.
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
      {
        std::lock_guard lock(mutex);
        if (orders.size() == kSessions) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    agent.window.taking = drained;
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
    agent.window.taking = true;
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
    state.counters["unreadable_batches"] = static_cast<double>(agent.window.unreadable_batches());
    std::printf("\nflood (%s): peak resident memory %.1f MB, %lld lines in order to the window (%lld faults)\n",
                drained ? "page taking" : "page not taking", static_cast<double>(peak_kb) / 1024.0, lines, faults);
  }
}
BENCHMARK(BM_TenSessionsFlooding)->ArgName("drained")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

// How a counter must stand to its limit.
struct Bound {
  std::string_view text;
  bool (*holds)(double value, double limit);
};
constexpr Bound kAtMost{"at most", [](double value, double limit) { return value <= limit; }};
constexpr Bound kBelow{"below", [](double value, double limit) { return value < limit; }};
constexpr Bound kAtLeast{"at least", [](double value, double limit) { return value >= limit; }};

// What each benchmark claims, checked on its counters once every benchmark has run. A run whose
// name starts with `benchmark` must have `counter` within `limit`.
struct Goal {
  std::string_view benchmark;
  std::string_view counter;
  const Bound& bound;
  double limit;
};

const Goal kGoals[] = {
    {"BM_", "unreadable_batches", kAtMost, 0},
    // The 100 MB reached the service as diffs within the wait.
    {"BM_ViewedSession100MB", "completed", kAtLeast, 1},
    {"BM_KeystrokeRoundTrip", "p99_ms", kAtMost, 60},
    {"BM_KeystrokeRoundTrip", "lost", kAtMost, 0},
    // The window's way of typing; the rows under the core's lock are for comparison only.
    {"BM_KeystrokeDuringFlood/under_core_lock:0/", "p99_ms", kAtMost, 20},
    {"BM_KeystrokeDuringFlood/under_core_lock:0/", "lost", kAtMost, 0},
    {"BM_TenSessionsFlooding", "peak_rss_MB", kBelow, 64},
    {"BM_TenSessionsFlooding", "order_faults", kAtMost, 0},
    {"BM_TenSessionsFlooding", "sessions_seen", kAtLeast, 10},
    // Lines reach the page again once it takes batches again.
    {"BM_TenSessionsFlooding/drained:0/", "lines_after_resume", kAtLeast, 1},
};

// The console's report, keeping every run for the goals.
class GoalReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    runs_.insert(runs_.end(), runs.begin(), runs.end());
    ConsoleReporter::ReportRuns(runs);
  }

  // One line per missed goal or failed run.
  std::vector<std::string> misses() const {
    std::vector<std::string> missed;
    for (const Run& run : runs_) {
      if (run.run_type == Run::RT_Aggregate) continue;
      const std::string name = run.benchmark_name();
      if (run.error_occurred) missed.push_back(name + ": failed: " + run.error_message);
      for (const Goal& goal : kGoals) {
        if (name.rfind(goal.benchmark, 0) != 0) continue;
        const auto counter = run.counters.find(std::string(goal.counter));
        char line[256];
        if (counter == run.counters.end()) {
          std::snprintf(line, sizeof line, "%s: no %.*s counter", name.c_str(), static_cast<int>(goal.counter.size()),
                        goal.counter.data());
        } else if (!goal.bound.holds(counter->second.value, goal.limit)) {
          std::snprintf(line, sizeof line, "%s: %.*s %g (goal: %.*s %g)", name.c_str(),
                        static_cast<int>(goal.counter.size()), goal.counter.data(), counter->second.value,
                        static_cast<int>(goal.bound.text.size()), goal.bound.text.data(), goal.limit);
        } else {
          continue;
        }
        missed.emplace_back(line);
      }
    }
    return missed;
  }

 private:
  std::vector<Run> runs_;
};

}  // namespace
}  // namespace corvel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  corvel::GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto missed = reporter.misses();
  if (missed.empty()) return 0;
  std::fprintf(stderr, "bench_core missed its goals:\n");
  for (const auto& line : missed)
    std::fprintf(stderr, "  %s\n", line.c_str());
  return 1;
}
