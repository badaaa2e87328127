#pragma once
// A WebSocket service on 127.0.0.1 for driving a real core end to end: it accepts the agent's
// connections, records every text frame it receives and sends frames on the latest connection.
//
// Thread safety: every member may be called from any thread; the service runs its own I/O thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvel::testing {

struct ReceivedFrame {
  int connection = 0;  // 1 for the first connection, 2 for the next, ...
  std::string text;
  std::chrono::steady_clock::time_point at;
};

class TestService {
 public:
  TestService();
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>/ws"
  std::string url() const;

  // Sends one text frame on the latest connection; false when there is none.
  bool send_text(const std::string& text);
  bool send(const nlohmann::json& message) { return send_text(message.dump()); }

  // Closes the latest connection from the service's side.
  void drop_connection();

  // Stops reading every connection after the frame being read (what the agent writes then piles
  // up in the TCP buffers and in the agent), and reads again.
  void pause_reading();
  void resume_reading();

  // Reads at most this many bytes a second from every connection (0: as fast as they come), as a
  // service behind a slow network would.
  void set_read_rate(std::size_t bytes_per_second);

  // Closes the latest connection in the middle of the next screen message ("output") that it reads,
  // once part of it is read: that message never counts as received.
  void drop_inside_next_output();
  // How many connections drop_inside_next_output has closed so far.
  int dropped_inside_output() const;

  // How many connections were accepted so far.
  int connections() const;

  // Every frame received so far, in order.
  std::vector<ReceivedFrame> frames() const;

  // Waits until `done(frames)` holds or the time-out passes; answers whether it held.
  bool wait_until(const std::function<bool(const std::vector<ReceivedFrame>&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Waits for the first frame at or after index `from` whose "type" is `type`; its index and value.
  std::optional<std::pair<std::size_t, nlohmann::json>> wait_for_type(
      const std::string& type, std::size_t from = 0,
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Calls `on_frame` on the service's thread for every frame received from now on (before it is
  // recorded); used by the benchmark to time frames as they arrive.
  void set_frame_hook(std::function<void(const std::string&)> on_frame);

  // CPU seconds that the service's own thread has used so far (to tell it apart from the agent's).
  double cpu_seconds() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The parsed values of the frames whose "type" is `type`.
std::vector<nlohmann::json> frames_of_type(const std::vector<ReceivedFrame>& frames, const std::string& type);

// Counts the frames whose "type" is `type` as they arrive, for a wait's condition: that runs under
// the service's lock after every frame, so each frame is parsed once, not on every look.
class FrameTypeCounter {
 public:
  explicit FrameTypeCounter(std::string type) : type_(std::move(type)) {}
  std::size_t operator()(const std::vector<ReceivedFrame>& frames);

 private:
  std::string type_;
  std::size_t seen_ = 0;
  std::size_t count_ = 0;
};

}  // namespace corvel::testing
