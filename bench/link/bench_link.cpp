// The link's throughput to a loopback service and its delivery latency from a service frame to the
// core's event receiver.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "link/ws_client.hpp"
#include "link/ws_link.hpp"
#include "ws_test_server.hpp"

namespace corvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 100'000;

// Starts a link to `server` and waits for its connection.
WsStart connect_to(const testing::WsTestServer& server) {
  auto started = start_ws_client(server.url());
  if (!started.ok()) throw std::runtime_error(started.error());
  auto event = started->events.recv_timeout(10s);
  if (!event.ok() || !std::holds_alternative<ws::Connected>(*event.value)) {
    throw std::runtime_error("link did not connect");
  }
  // The server may still be finishing its side of the handshake.
  if (!server.wait_until([&] { return server.handshakes() >= 1; }, 10s)) throw std::runtime_error("no handshake");
  return std::move(started).value();
}

Json sample_message(int seq) {
  return Json{{"type", "output"}, {"dir_id", "project-42"}, {"seq", seq}, {"data", std::string(150, 'x')}};
}

void BM_SendJsonThroughLink(benchmark::State& state) {
  testing::WsTestServer server;
  auto link = connect_to(server);
  std::size_t bytes_per_message = write_message(sample_message(0)).size();
  std::size_t delivered = 0;
  for (auto _ : state) {
    for (int i = 0; i < kMessages; ++i) send_ws_json(link.client, sample_message(i));
    delivered += kMessages;
    auto deadline = Clock::now() + 60s;
    while (server.received_count() < delivered && Clock::now() < deadline) std::this_thread::sleep_for(200us);
    if (server.received_count() < delivered) {
      state.SkipWithError("messages were not delivered");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
  state.SetBytesProcessed(static_cast<std::int64_t>(delivered * bytes_per_message));
  state.counters["bytes_per_message"] = static_cast<double>(bytes_per_message);
}
BENCHMARK(BM_SendJsonThroughLink)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ServerFrameToEvent(benchmark::State& state) {
  testing::WsTestServer server;
  auto link = connect_to(server);
  std::string frame = write_message(sample_message(0));
  std::vector<double> micros;
  for (auto _ : state) {
    auto sent = Clock::now();
    server.send_text(frame);
    auto event = link.events.recv_timeout(10s);
    auto got = Clock::now();
    if (!event.ok() || !std::holds_alternative<ws::Message>(*event.value)) {
      std::string what = !event.ok()                                       ? "no event"
                         : std::holds_alternative<ws::Error>(*event.value) ? std::get<ws::Error>(*event.value).text
                                                                            : "another event";
      state.SkipWithError(("no message event: " + what).c_str());
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(got - sent).count());
  }
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_ServerFrameToEvent)->Iterations(20'000)->UseRealTime();

}  // namespace
}  // namespace corvel

BENCHMARK_MAIN();
