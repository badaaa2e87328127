// The loopback test service as a program that a Python test drives over standard input and output,
// one JSON object per line.
//
// On start it prints {"port": P, "url": "ws://127.0.0.1:P/ws"}. Requests and their answers:
//   {"cmd": "send", "frame": <JSON value>}          -> {"ok": bool}
//   {"cmd": "frames", "from": N}                    -> {"frames": [text...], "count": total}
//   {"cmd": "wait_type", "type": T, "from": N, "timeout_ms": M}
//                                                   -> {"index": i, "frame": <JSON>} or {"index": null}
//   {"cmd": "echo", "frame": <JSON>, "dir_id": D, "expect": X, "timeout_ms": M}
//                                                   -> {"ms": t} or {"ms": null}
//       sends the frame and times it until an "output" frame of session D arrives with a line that
//       ends with X (the echo is typed at the end of its line; "" takes any output of D)
//   {"cmd": "connections"}                          -> {"connections": n}
//   {"cmd": "drop"}                                 -> {"ok": true}
//   {"cmd": "quit"} or end of input                 -> the program ends
#include <chrono>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "test_service.hpp"

namespace {

// Whether an "output" frame, a diff ("rows") or a whole screen ("lines"), holds a line that ends
// with `tail`.
bool has_line_ending_with(const nlohmann::json& frame, const std::string& tail) {
  auto ends_with = [&](const nlohmann::json& line) {
    return line.is_string() && line.get_ref<const std::string&>().ends_with(tail);
  };
  for (const char* key : {"rows", "lines"}) {
    auto it = frame.find(key);
    if (it == frame.end()) continue;
    for (const auto& line : *it)
      if (ends_with(line)) return true;
  }
  return false;
}

}  // namespace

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
      for (std::size_t i = from; i < frames.size(); ++i)
        texts.push_back(frames[i].text);
      answer = {{"frames", texts}, {"count", frames.size()}};
    } else if (cmd == "wait_type") {
      auto found = service.wait_for_type(request.value("type", ""), request.value("from", std::size_t{0}),
                                         std::chrono::milliseconds(request.value("timeout_ms", 10000)));
      answer = found ? json{{"index", found->first}, {"frame", found->second}} : json{{"index", nullptr}};
    } else if (cmd == "echo") {
      std::size_t from = 0;
      (void)service.wait_until(
          [&](const std::vector<corvel::testing::ReceivedFrame>& frames) {
            from = frames.size();
            return true;
          },
          std::chrono::milliseconds(0));
      const std::string dir_id = request.value("dir_id", "");
      const std::string expect = request.value("expect", "");
      const auto sent = std::chrono::steady_clock::now();
      std::size_t looked = from;
      std::chrono::steady_clock::time_point at;
      bool arrived = service.send_text(request["frame"].dump()) &&
                     service.wait_until(
                         [&](const std::vector<corvel::testing::ReceivedFrame>& frames) {
                           // Only frames not looked at yet: a flood's frames are never parsed twice.
                           for (; looked < frames.size(); ++looked) {
                             const std::string& text = frames[looked].text;
                             if (text.find(expect) == std::string::npos) continue;
                             json frame = json::parse(text, nullptr, false);
                             if (frame.is_object() && frame.value("type", "") == "output" &&
                                 frame.value("dir_id", "") == dir_id && has_line_ending_with(frame, expect)) {
                               at = frames[looked].at;
                               return true;
                             }
                           }
                           return false;
                         },
                         std::chrono::milliseconds(request.value("timeout_ms", 10000)));
      const double ms = std::chrono::duration<double, std::milli>(at - sent).count();
      answer = arrived ? json{{"ms", ms}} : json{{"ms", nullptr}};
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
