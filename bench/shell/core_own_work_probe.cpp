// The core's own work under an output flood, and nothing of the window's: the project's program
// writes into its pseudo-terminal, the session's threads read it, and the core's tick feeds it into
// the session's canvas. Each session's events for the page are taken as they come and dropped,
// neither encoded nor copied, so nothing here escapes, frames or queues a byte for a window. The
// window benchmark holds the desktop application's CPU against this.
//
//   core_own_work_probe <project name>
// The configuration comes from CONFIG_PATH. Prints one JSON line:
//   {"cpu_seconds": s, "bytes": n, "seconds": s, "peak_rss_kib": n} ("bytes": of the session's output)
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>

#include "app_core/app_core.hpp"
#include "app_core/core_tick.hpp"
#include "util/build_info.hpp"

namespace {

struct Usage {
  double cpu_seconds = 0;
  long peak_rss_kib = 0;
};

Usage usage_so_far() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto user = usage.ru_utime, system = usage.ru_stime;
  return {static_cast<double>(user.tv_sec + system.tv_sec) + static_cast<double>(user.tv_usec + system.tv_usec) / 1e6,
          usage.ru_maxrss};
}

// Where the session's events go instead of the page: counted, then dropped.
class Sink {
 public:
  corvel::SessionEvents lane() {
    return corvel::SessionEvents([this](corvel::AppEvent&& event, const std::stop_token&) {
      if (const auto* output = std::get_if<corvel::events::PtyOutput>(&event)) {
        bytes_ += output->data.size();
      } else if (std::holds_alternative<corvel::events::PtyExit>(event)) {
        std::lock_guard lock(mutex_);
        ended_ = true;
        ended_cv_.notify_all();
      }
      return true;
    });
  }

  void wait_for_exit() {
    std::unique_lock lock(mutex_);
    ended_cv_.wait(lock, [&] { return ended_; });
  }

  std::size_t bytes() const { return bytes_.load(); }

 private:
  std::atomic<std::size_t> bytes_{0};
  std::mutex mutex_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
};

// The flood of `project` through a core whose sessions' events go to `sink`; prints the figures.
int measure(const char* project, Sink& sink) {
  using namespace corvel;
  auto [fresh, events] = AppCore::create(build_info::kVersion);
  fresh.set_session_event_lanes([&sink](const std::string&) { return sink.lane(); });
  // The core's other events (its link's state, the projects) are taken and dropped likewise.
  std::jthread others([events = std::move(events)](std::stop_token stop) mutable {
    while (!stop.stop_requested()) {
      if (events.recv_timeout(std::chrono::milliseconds(50)).status == RecvStatus::Disconnected) break;
    }
  });
  auto holder = std::make_shared<CoreHolder>(std::move(fresh));
  std::jthread tick([holder](std::stop_token stop) { run_core_ticks(*holder, stop); });

  (void)holder->with([](AppCore& core) { core.init(); });
  const Usage before = usage_so_far();
  const auto t0 = std::chrono::steady_clock::now();
  if (auto started = holder->with([&](AppCore& core) { return core.start_project(project, 80, 24); });
      !started || !*started) {
    std::fprintf(stderr, "the project did not start\n");
    return 1;
  }
  sink.wait_for_exit();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const Usage after = usage_so_far();
  std::printf("{\"cpu_seconds\": %.3f, \"bytes\": %zu, \"seconds\": %.3f, \"peak_rss_kib\": %ld}\n",
              after.cpu_seconds - before.cpu_seconds, sink.bytes(), seconds, after.peak_rss_kib);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: core_own_work_probe <project name>\n");
    return 2;
  }
  Sink sink;
  return measure(argv[1], sink);
}
