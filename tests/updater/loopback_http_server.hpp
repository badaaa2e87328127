#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for the updater's tests: one thread, one connection at a time,
// each request answered by a handler with the raw bytes to send back (then the connection closes),
// or held open unanswered until the server stops.
//
// Thread safety: construct, query and destroy from the test thread; the handler runs on the
// server's thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvel::testing {

// What to do with one request.
struct HttpReply {
  std::string bytes;         // sent as they are
  bool hold = false;         // after sending, keep the connection open without closing it
  std::uint64_t filler = 0;  // after `bytes`, this many bytes of a repeating pattern, made piece by piece
};

// "HTTP/1.1 <status> ...", Content-Length and Connection: close, then the body.
std::string http_response(int status, const std::string& body, const std::string& extra_headers = "");

// The head alone, for a body of `content_length` bytes sent as filler.
std::string http_response_head(int status, std::uint64_t content_length, const std::string& extra_headers = "");

// The byte at `offset` of the filler pattern, for checking a received copy.
char filler_byte(std::uint64_t offset);

class LoopbackHttpServer {
 public:
  using Handler = std::function<HttpReply(const std::string& request_head)>;

  explicit LoopbackHttpServer(Handler handler);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>"
  std::string url(const std::string& path) const;
  // The request heads received so far (request line and headers), in order.
  std::vector<std::string> requests() const;
  // How many connections were accepted, whether or not a request came over them.
  int connections() const;

 private:
  void run();

  Handler handler_;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  int connections_ = 0;
  std::thread thread_;
};

}  // namespace corvel::testing
