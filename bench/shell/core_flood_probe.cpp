// The core alone under an output flood: the same project, the same events and payloads as the
// window gets, but the UI event forwarder hands them to nothing. The window benchmark runs this
// beside the desktop application to show what the window adds.
//
//   core_flood_probe <project name>
// The configuration comes from CONFIG_PATH. Prints one JSON line:
//   {"cpu_seconds": s, "bytes": n, "seconds": s, "peak_rss_kib": n} ("bytes": of the output events' JSON text)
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

#include "app_core/app_core.hpp"
#include "app_core/core_tick.hpp"
#include "commands/ui_commands.hpp"
#include "platform/process_exit.hpp"
#include "util/build_info.hpp"

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvel;
  if (argc < 2) {
    std::fprintf(stderr, "usage: core_flood_probe <project name>\n");
    return 2;
  }
  auto [core, events] = AppCore::create(build_info::kVersion);
  auto holder = std::make_shared<CoreHolder>(std::move(core));
  std::jthread tick([holder](std::stop_token stop) { run_core_ticks(*holder, stop); });

  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::atomic<std::size_t> bytes{0};
  std::thread forwarder([&, events = std::move(events)]() mutable {
    // The payload text is what the window would be handed; its size stands for the output's.
    ui_event_forwarder(std::move(events), [&](std::string_view name, std::string payload_json) {
      if (name == "pty:output") bytes += payload_json.size();
      if (name == "pty:exit") {
        std::lock_guard lock(mutex);
        done = true;
        done_cv.notify_all();
      }
    });
  });
  forwarder.detach();

  (void)holder->with([](AppCore& c) { c.init(); });
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  auto started = holder->with([&](AppCore& c) { return c.start_project(argv[1], 80, 24); });
  if (!started || !*started) {
    std::fprintf(stderr, "the project did not start\n");
    platform::exit_process(1);
  }
  {
    std::unique_lock lock(mutex);
    done_cv.wait(lock, [&] { return done; });
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("{\"cpu_seconds\": %.3f, \"bytes\": %zu, \"seconds\": %.3f, \"peak_rss_kib\": %ld}\n",
              cpu_seconds() - cpu0, bytes.load(), seconds, peak_rss_kib());
  platform::exit_process(0);
}
