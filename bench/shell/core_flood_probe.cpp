// The core under an output flood, its events on the window's path without the window: each
// session's events go through the forwarder into the window's event flow on a lane of their own, as
// in the desktop agent, and a stand-in for the main loop and the page takes every batch as soon as
// the flow offers it. What the web view adds (the script call that hands a batch over, the page's
// own work) is left out. The window benchmark runs this beside the desktop application to show
// what the web view and the page add.
//
//   core_flood_probe <project name>
// The configuration comes from CONFIG_PATH. Prints one JSON line:
//   {"cpu_seconds": s, "bytes": n, "seconds": s, "peak_rss_kib": n}
// "bytes": of the batch text handed to the page (the output with its records' framing).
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
#include "webview/event_flow.hpp"
#include "webview/script_arguments.hpp"

namespace {

using namespace corvel;
using webview::EventFlow;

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

// The window's event flow with one page that listens to a session's output and end, and takes each
// batch at once. Emits as webview::App does: from any thread, waiting for room.
class PageStandIn {
 public:
  PageStandIn() {
    flow_.listen("main", "pty:output");
    flow_.listen("main", "pty:exit");
    page_ = std::jthread([this](const std::stop_token& stop) { take_batches(stop); });
  }

  bool emit(std::string_view name, const std::string& payload_json, std::string_view lane,
            const std::stop_token& stop) {
    return sent(flow_.admit(name, payload_json, EventFlow::Wait::kForRoom, lane, stop));
  }
  bool emit_text(std::string_view name, std::string_view fields_json, std::string_view key, std::string_view text,
                 std::string_view lane, const std::stop_token& stop) {
    return sent(flow_.admit_text(name, fields_json, key, text, EventFlow::Wait::kForRoom, lane, stop));
  }

  // After the session's end was emitted: waits until the page has taken everything; the batch
  // text's bytes it took.
  std::size_t wait_for_the_end() {
    std::unique_lock lock(mutex_);
    ended_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return all_taken_; });
    return bytes_;
  }

 private:
  bool sent(const Result<EventFlow::Send>& admitted) {
    if (!admitted) return false;
    if (*admitted == EventFlow::Send::kSchedule) {
      std::lock_guard lock(mutex_);
      take_ = true;
      changed_.notify_all();
    }
    return true;
  }

  void take_batches(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    while (changed_.wait(lock, stop, [&] { return take_ || ended_; })) {
      take_ = false;
      lock.unlock();
      std::size_t bytes = 0;
      for (auto batches = flow_.take(); !batches.empty(); batches = flow_.take()) {
        for (const auto& batch : batches) {
          bytes += batch.text.size();
          (void)flow_.taken(batch.ticket);
        }
      }
      lock.lock();
      bytes_ += bytes;
      if (ended_ && flow_.events_on_their_way() == 0) {
        all_taken_ = true;
        changed_.notify_all();
        return;
      }
    }
  }

  EventFlow flow_{EventFlow::Limits{}, webview::argument_prefix("batch")};
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool take_ = false;
  bool ended_ = false;
  bool all_taken_ = false;
  std::size_t bytes_ = 0;
  std::jthread page_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: core_flood_probe <project name>\n");
    return 2;
  }
  auto page = std::make_shared<PageStandIn>();
  auto [core, events] = AppCore::create(build_info::kVersion);
  std::mutex mutex;
  std::condition_variable exited_cv;
  bool exited = false;
  // Each session's events on its lane, from its output pump's thread, as the desktop agent sends them.
  core.set_session_event_lanes([&, page](const std::string& dir_id) {
    return SessionEvents([&, page, lane = dir_id](AppEvent&& event, const std::stop_token& stop) {
      const bool exit = std::holds_alternative<events::PtyExit>(event);
      bool delivered = false;
      forward_event(
          std::move(event),
          [&](std::string_view name, std::string payload_json) {
            delivered = page->emit(name, payload_json, lane, stop);
          },
          [&](std::string_view name, std::string_view fields_json, std::string_view key, std::string_view text) {
            delivered = page->emit_text(name, fields_json, key, text, lane, stop);
          });
      if (exit) {
        std::lock_guard lock(mutex);
        exited = true;
        exited_cv.notify_all();
      }
      return delivered;
    });
  });
  auto holder = std::make_shared<CoreHolder>(std::move(core));
  std::jthread tick([holder](std::stop_token stop) { run_core_ticks(*holder, stop); });
  // The rest of the events on the lane "", as the desktop agent's forwarder sends them.
  std::thread forwarder([page, events = std::move(events)]() mutable {
    ui_event_forwarder(
        std::move(events),
        [&](std::string_view name, std::string payload_json) { (void)page->emit(name, payload_json, {}, {}); },
        [&](std::string_view name, std::string_view fields_json, std::string_view key, std::string_view text) {
          (void)page->emit_text(name, fields_json, key, text, {}, {});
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
    exited_cv.wait(lock, [&] { return exited; });
  }
  const std::size_t bytes = page->wait_for_the_end();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("{\"cpu_seconds\": %.3f, \"bytes\": %zu, \"seconds\": %.3f, \"peak_rss_kib\": %ld}\n",
              cpu_seconds() - cpu0, bytes, seconds, peak_rss_kib());
  platform::exit_process(0);
}
