// The loopback test service as a program that a Python test drives over standard input and output,
// one JSON object per line.
//
// On start it prints {"port": P, "url": "ws://127.0.0.1:P/ws"}. Requests and their answers:
//   {"cmd": "send", "frame": <JSON value>}          -> {"ok": bool}
//   {"cmd": "frames", "from": N}                    -> {"frames": [text...], "count": total}
//   {"cmd": "wait_type", "type": T, "from": N, "timeout_ms": M}
//                                                   -> {"index": i, "frame": <JSON>} or {"index": null}
//   {"cmd": "connections"}                          -> {"connections": n}
//   {"cmd": "drop"}                                 -> {"ok": true}
//   {"cmd": "quit"} or end of input                 -> the program ends
#include <chrono>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "test_service.hpp"

int main() {
  using nlohmann::json;
  corvel::testing::TestService service;
  std::cout << json{{"port", service.port()}, {"url", service.url()}}.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    json request = json::parse(line, nullptr, false);
    if (!request.is_object()) {
      std::cout << json{{"error", "not a JSON object"}}.dump() << std::endl;
      continue;
    }
    const std::string cmd = request.value("cmd", "");
    json answer;
    if (cmd == "send") {
      answer = {{"ok", service.send_text(request["frame"].dump())}};
    } else if (cmd == "frames") {
      auto frames = service.frames();
      std::size_t from = request.value("from", std::size_t{0});
      json texts = json::array();
      for (std::size_t i = from; i < frames.size(); ++i) texts.push_back(frames[i].text);
      answer = {{"frames", texts}, {"count", frames.size()}};
    } else if (cmd == "wait_type") {
      auto found = service.wait_for_type(request.value("type", ""), request.value("from", std::size_t{0}),
                                         std::chrono::milliseconds(request.value("timeout_ms", 10000)));
      answer = found ? json{{"index", found->first}, {"frame", found->second}} : json{{"index", nullptr}};
    } else if (cmd == "connections") {
      answer = {{"connections", service.connections()}};
    } else if (cmd == "drop") {
      service.drop_connection();
      answer = {{"ok", true}};
    } else if (cmd == "quit") {
      break;
    } else {
      answer = {{"error", "unknown command " + cmd}};
    }
    std::cout << answer.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
  }
  return 0;
}
