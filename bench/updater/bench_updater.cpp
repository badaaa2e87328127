// The installer download from a loopback server into a real file: throughput, and how much the
// process's peak resident memory grows while bodies far larger than any buffer stream through it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#include "loopback_http_server.hpp"
#include "updater/update_commands.hpp"

namespace {

namespace fs = std::filesystem;
using corvel::testing::http_response_head;
using corvel::testing::HttpReply;
using corvel::testing::LoopbackHttpServer;

long peak_rss_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_DownloadToFile(benchmark::State& state) {
  const auto body = static_cast<std::uint64_t>(state.range(0)) << 20;
  std::random_device random;
  const fs::path folder = fs::temp_directory_path() / ("corvel-bench-updater-" + std::to_string(random()));
  fs::create_directories(folder);
  LoopbackHttpServer server(
      [body](const std::string&) { return HttpReply{.bytes = http_response_head(200, body), .filler = body}; });
  const long rss_before = peak_rss_kb();
  for (auto _ : state) {
    auto saved = corvel::download_update_into(server.url("/installer.exe"), folder);
    if (!saved) {
      state.SkipWithError(saved.error().c_str());
      break;
    }
    state.PauseTiming();
    fs::remove(*saved);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body));
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_rss_kb() - rss_before) / 1024.0;
  fs::remove_all(folder);
}
BENCHMARK(BM_DownloadToFile)->Arg(16)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
