// The UI event forwarder's cost per byte of program output: events taken off the channel and turned
// into the payload text that the window receives, for 16 KiB pieces of output (the reader's block)
// of three kinds: plain text lines, coloured terminal output (escape sequences), and text with
// Chinese characters. Bytes per second are bytes of program output.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "commands/ui_commands.hpp"

namespace corvel {
namespace {

constexpr std::size_t kPieceBytes = 16 * 1024;
constexpr int kPiecesPerRound = 64;

std::string piece_of(int kind) {
  std::string line;
  switch (kind) {
    case 0:
      line = "the quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJ\r\n";
      break;
    case 1:
      line = "\x1b[32mok\x1b[0m  src/core/app_event.cpp \x1b[1;34m[42/93]\x1b[0m Building CXX object\r\n";
      break;
    default:
      line = "编译完成: 目标 corvel_core (42/93) — 用时 1.5 s\r\n";
      break;
  }
  std::string piece;
  while (piece.size() + line.size() <= kPieceBytes)
    piece += line;
  return piece;
}

void BM_ForwardOutput(benchmark::State& state) {
  const std::string piece = piece_of(static_cast<int>(state.range(0)));
  std::size_t payload_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto [sender, receiver] = make_ui_event_channel();
    for (int i = 0; i < kPiecesPerRound; ++i)
      (void)sender.post(events::PtyOutput{"project-1", piece});
    sender.reset();
    state.ResumeTiming();
    ui_event_forwarder(std::move(receiver), [&](std::string_view, std::string payload_json) {
      payload_bytes += payload_json.size();
      benchmark::DoNotOptimize(payload_json.data());
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPiecesPerRound *
                          static_cast<std::int64_t>(piece.size()));
  state.counters["payload_per_output_byte"] =
      static_cast<double>(payload_bytes) / static_cast<double>(state.iterations() * kPiecesPerRound * piece.size());
}
BENCHMARK(BM_ForwardOutput)->ArgName("kind")->Arg(0)->Arg(1)->Arg(2);

}  // namespace
}  // namespace corvel

BENCHMARK_MAIN();
