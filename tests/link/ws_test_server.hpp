#pragma once
// WebSocket servers on 127.0.0.1 for the link's tests and benchmark, each on a thread of its own.
//
// Thread safety: every member may be called from any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvel::testing {

struct ServerFrame {
  enum class Kind { Text, Binary, Ping, Close };
  Kind kind = Kind::Text;
  std::string data;
};

enum class ServerMode {
  Record,       // answer the handshake, send the script, then record every text until the client goes
  CloseAtOnce,  // answer the handshake, then close the WebSocket at once
  Silent,       // accept the TCP connection and never answer
  Reject,       // answer the handshake with 403
};

struct ServerOptions {
  ServerMode mode = ServerMode::Record;
  std::vector<ServerFrame> script;  // sent on every connection in Record mode
  int reject_first = 0;             // Record mode: the first n connections are answered with 403
  int close_first = 0;              // Record mode: the next n connections are closed at once
  std::filesystem::path cert_file;  // TLS when set: the server's certificate chain
  std::filesystem::path key_file;
  // Record mode: false reads nothing after the handshake until resume_reading(), so that what the
  // client writes piles up in the TCP buffers and then in the client.
  bool reading = true;
};

class WsTestServer {
 public:
  explicit WsTestServer(ServerOptions options = {});
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>/ws", or wss for a TLS server.
  std::string url() const;

  int accepted() const;       // TCP connections taken
  int handshakes() const;     // WebSocket handshakes answered with 101
  int client_closes() const;  // close frames received from clients
  std::vector<std::string> received() const;
  std::size_t received_count() const;
  // Whether the newest text received equals `text`; cheap enough to ask after every message.
  bool last_received_is(const std::string& text) const;

  // Waits until `done` holds (checked after every change) or the time-out passes.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

  // Sends one text frame on the newest open connection.
  void send_text(std::string text);

  // Every connection reads again (see ServerOptions::reading).
  void resume_reading();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A certificate authority and two server certificates, made with the openssl tool in `dir`:
// server.pem names 127.0.0.1, other.pem names only other.example.
struct TestPki {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert, server_key;
  std::filesystem::path other_cert, other_key;
};
TestPki make_test_pki(const std::filesystem::path& dir);

}  // namespace corvel::testing
