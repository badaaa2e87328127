// Session throughput and memory.
//
// Throughput: a child writes 200 MB in lines of 80 characters; measured from the child's start to
// the last piece on the core's output channel, with the window's event channel drained alongside.
// In the same run the same command runs under `script -q -c ... /dev/null`, writing to /dev/null:
// the bare pseudo-terminal limit of this machine. Both figures and their ratio are reported.
//
// Memory: the agent's resident set with 10 idle sessions (sleeping children) running.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/app_event.hpp"
#include "sessions/output_pump.hpp"
#include "sessions/pty_session.hpp"

namespace corvel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long long kPayloadBytes = 200'000'000;

std::string writer_command() {
  return "yes '" + std::string(79, 'x') + "' | head -c " + std::to_string(kPayloadBytes);
}

double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Run {
  double seconds = 0;
  long long bytes = 0;      // bytes that arrived (the terminal adds a carriage return per line)
  long long pieces = 0;     // output texts that arrived
  double agent_cpu = 0;     // this process: session, reader and pump threads and the drains
  double children_cpu = 0;  // the writing programs (and `script` for the bare run)
};

// The session path: spawn, session and reader threads, output pump, core's output channel.
Run run_session() {
  auto [events_tx, events_rx] = unbounded_channel<PtyEvent>();
  auto [ui_tx, ui_rx] = make_ui_event_channel();
  auto [out_tx, out_rx] = unbounded_channel<SessionOutput>();
  auto [exit_tx, exit_rx] = unbounded_channel<SessionExit>();

  // The window's side: take every event as the forwarder would.
  std::thread ui_drain([rx = std::move(ui_rx)]() mutable {
    while (rx.recv()) {
    }
  });

  ProjectDir project;
  project.name = "bench";
  project.command = writer_command();
  const double self_before = cpu_seconds(RUSAGE_SELF);
  const double children_before = cpu_seconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  PtyHandle handle = spawn_shell_command(writer_command(), std::nullopt, 80, 24, std::move(events_tx));
  WorkerThread pump = start_output_pump(std::move(events_rx), ui_tx, out_tx, exit_tx, "bench", 1, project);
  ui_tx.reset();
  out_tx.reset();
  exit_tx.reset();

  Run run;
  bool ended = false;
  while (!ended) {
    if (auto got = out_rx.recv_timeout(std::chrono::milliseconds(20))) {
      run.bytes += static_cast<long long>(got.value->text.size());
      ++run.pieces;
    }
    if (exit_rx.try_recv().ok()) ended = true;
  }
  // The pump sends every output before the exit notice.
  while (auto got = out_rx.try_recv()) {
    run.bytes += static_cast<long long>(got.value->text.size());
    ++run.pieces;
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  handle = PtyHandle{};
  ui_drain.join();
  run.agent_cpu = cpu_seconds(RUSAGE_SELF) - self_before;
  run.children_cpu = cpu_seconds(RUSAGE_CHILDREN) - children_before;
  return run;
}

// The bare limit: `script` copies the terminal's output to /dev/null.
Run run_bare() {
  std::string command = "script -q -c \"" + writer_command() + "\" /dev/null > /dev/null < /dev/null";
  const double children_before = cpu_seconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  int status = std::system(command.c_str());  // NOLINT(concurrency-mt-unsafe): no other thread runs now
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.children_cpu = cpu_seconds(RUSAGE_CHILDREN) - children_before;
  run.bytes = status == 0 ? kPayloadBytes + kPayloadBytes / 80 : 0;
  return run;
}

void BM_SessionThroughputVersusBarePty(benchmark::State& state) {
  Run session_total, bare_total;
  for (auto _ : state) {
    Run session = run_session();
    Run bare = run_bare();
    state.SetIterationTime(session.seconds);
    session_total.seconds += session.seconds;
    session_total.bytes += session.bytes;
    session_total.pieces += session.pieces;
    session_total.agent_cpu += session.agent_cpu;
    session_total.children_cpu += session.children_cpu;
    bare_total.seconds += bare.seconds;
    bare_total.bytes += bare.bytes;
    bare_total.children_cpu += bare.children_cpu;
  }
  const double mb = 1e6;
  const double session_mbps = static_cast<double>(session_total.bytes) / mb / session_total.seconds;
  const double bare_mbps = static_cast<double>(bare_total.bytes) / mb / bare_total.seconds;
  const double per_100mb_session = 100.0 * mb / static_cast<double>(session_total.bytes);
  const double per_100mb_bare = 100.0 * mb / static_cast<double>(bare_total.bytes);
  state.counters["session_MB_per_s"] = session_mbps;
  state.counters["bare_MB_per_s"] = bare_mbps;
  state.counters["ratio_pct"] = 100.0 * session_mbps / bare_mbps;
  state.counters["session_agent_cpu_s_per_100MB"] = session_total.agent_cpu * per_100mb_session;
  state.counters["session_total_cpu_s_per_100MB"] =
      (session_total.agent_cpu + session_total.children_cpu) * per_100mb_session;
  state.counters["bare_total_cpu_s_per_100MB"] = bare_total.children_cpu * per_100mb_bare;
  state.counters["session_bytes_per_piece"] =
      static_cast<double>(session_total.bytes) / static_cast<double>(session_total.pieces);
  state.counters["session_MB_delivered"] =
      static_cast<double>(session_total.bytes) / mb / static_cast<double>(state.iterations());
  std::printf(
      "\nsession: %.1f MB/s, agent CPU %.3f s/100MB (with the writer %.3f s/100MB)\n"
      "bare pty (script > /dev/null): %.1f MB/s, CPU %.3f s/100MB (script and the writer)\n"
      "ratio: %.1f %% of the bare limit\n",
      session_mbps, session_total.agent_cpu * per_100mb_session,
      (session_total.agent_cpu + session_total.children_cpu) * per_100mb_session, bare_mbps,
      bare_total.children_cpu * per_100mb_bare, 100.0 * session_mbps / bare_mbps);
}

long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

void BM_ResidentMemoryWithTenIdleSessions(benchmark::State& state) {
  for (auto _ : state) {
    const long before = resident_kb();
    auto [ui_tx, ui_rx] = make_ui_event_channel();
    auto [out_tx, out_rx] = unbounded_channel<SessionOutput>();
    auto [exit_tx, exit_rx] = unbounded_channel<SessionExit>();
    std::vector<PtyHandle> handles;
    std::vector<WorkerThread> pumps;
    for (int i = 0; i < 10; ++i) {
      auto [events_tx, events_rx] = unbounded_channel<PtyEvent>();
      ProjectDir project;
      project.id = "idle" + std::to_string(i);
      handles.push_back(spawn_shell_command("echo ready; exec sleep 600", std::nullopt, 80, 24, std::move(events_tx)));
      pumps.push_back(start_output_pump(std::move(events_rx), ui_tx, out_tx, exit_tx, *project.id,
                                        static_cast<SessionSerial>(i), project));
    }
    // Idle: every session has started and printed its line.
    int ready = 0;
    std::string seen;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (ready < 10 && Clock::now() < deadline) {
      if (auto got = out_rx.recv_timeout(std::chrono::milliseconds(50))) {
        if (got.value->text.find("ready") != std::string::npos) ++ready;
      }
      while (ui_rx.try_recv()) {
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long with_sessions = resident_kb();
    state.counters["rss_kB_10_idle_sessions"] = static_cast<double>(with_sessions);
    state.counters["rss_kB_before"] = static_cast<double>(before);
    state.counters["rss_kB_added"] = static_cast<double>(with_sessions - before);
    std::printf("\nresident memory: %ld kB with 10 idle sessions (%ld kB before, %ld kB added)\n", with_sessions,
                before, with_sessions - before);
    for (auto& handle : handles)
      (void)handle.kill_tx.post(KillRequest{});
    handles.clear();  // joins the session threads: their children are gone before the next run
    pumps.clear();
  }
}
// Memory first, before the throughput run has grown the heap.
BENCHMARK(BM_ResidentMemoryWithTenIdleSessions)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionThroughputVersusBarePty)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvel

BENCHMARK_MAIN();
