// The cost per byte of program output of turning a session's output into what its reader receives,
// for 16 KiB pieces of output (the reader's block) of three kinds: plain text lines, coloured
// terminal output (escape sequences), and text with Chinese characters. Bytes per second are bytes
// of program output.
//   BM_WindowOutput: the window's path. Each output event goes through the forwarder into the event
//     flow on its session's lane, as a session's events go to the window, and the pages' batches
//     are taken once the round is in; the counter batch_per_output_byte is the batch text handed to
//     the page per byte of output.
//   BM_HeadlessOutput: the headless agent's path, each event's payload written as JSON text;
//     json_per_output_byte is that text per byte of output.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "commands/ui_commands.hpp"
#include "webview/event_flow.hpp"
#include "webview/script_arguments.hpp"

namespace corvel {
namespace {

constexpr std::size_t kPieceBytes = 16 * 1024;
constexpr int kPiecesPerRound = 64;
constexpr std::string_view kSession = "project-1";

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

// One round's events, made outside the timing.
std::vector<AppEvent> round_of(benchmark::State& state, const std::string& piece) {
  state.PauseTiming();
  std::vector<AppEvent> round(kPiecesPerRound, events::PtyOutput{std::string(kSession), piece});
  state.ResumeTiming();
  return round;
}

void report(benchmark::State& state, const std::string& piece, const char* counter, std::size_t bytes) {
  const auto output_bytes =
      static_cast<std::int64_t>(state.iterations()) * kPiecesPerRound * static_cast<std::int64_t>(piece.size());
  state.SetBytesProcessed(output_bytes);
  state.counters[counter] = static_cast<double>(bytes) / static_cast<double>(output_bytes);
}

void BM_WindowOutput(benchmark::State& state) {
  const std::string piece = piece_of(static_cast<int>(state.range(0)));
  // The window's flow: its bound, its batch prefix (the script argument "batch"), one page listening.
  webview::EventFlow flow(webview::EventFlow::Limits{}, webview::argument_prefix("batch"));
  flow.listen("main", "pty:output");
  std::size_t batch_bytes = 0;
  for (auto _ : state) {
    for (auto& event : round_of(state, piece)) {
      forward_event(
          std::move(event),
          [&](std::string_view name, std::string payload_json) {
            (void)flow.admit(name, payload_json, webview::EventFlow::Wait::kNever, kSession);
          },
          [&](std::string_view name, std::string_view fields_json, std::string_view key, std::string_view text) {
            (void)flow.admit_text(name, fields_json, key, text, webview::EventFlow::Wait::kNever, kSession);
          });
    }
    // The page takes every batch of the round.
    for (auto batches = flow.take(); !batches.empty(); batches = flow.take()) {
      for (auto& batch : batches) {
        batch_bytes += batch.text.size();
        benchmark::DoNotOptimize(batch.text.data());
        flow.taken(batch.ticket);
      }
    }
  }
  report(state, piece, "batch_per_output_byte", batch_bytes);
}
BENCHMARK(BM_WindowOutput)->ArgName("kind")->Arg(0)->Arg(1)->Arg(2);

void BM_HeadlessOutput(benchmark::State& state) {
  const std::string piece = piece_of(static_cast<int>(state.range(0)));
  std::size_t json_bytes = 0;
  for (auto _ : state) {
    for (auto& event : round_of(state, piece)) {
      const std::string json = event_payload(std::move(event)).to_json();
      json_bytes += json.size();
      benchmark::DoNotOptimize(json.data());
    }
  }
  report(state, piece, "json_per_output_byte", json_bytes);
}
BENCHMARK(BM_HeadlessOutput)->ArgName("kind")->Arg(0)->Arg(1)->Arg(2);

}  // namespace
}  // namespace corvel

BENCHMARK_MAIN();
