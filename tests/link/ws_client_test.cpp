// The service link against real WebSocket servers on 127.0.0.1.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "link/ws_client.hpp"
#include "link/ws_link.hpp"
#include "ws_test_server.hpp"

namespace corvel {
namespace {

using namespace std::chrono_literals;
using testing::ServerFrame;
using testing::ServerMode;
using testing::ServerOptions;
using testing::WsTestServer;

// Short pauses so that a link spends its ten attempts in well under a second; a handshake limit
// that a loaded machine (or a sanitizer build) still meets on loopback.
WsLinkOptions fast_options() {
  WsLinkOptions options;
  options.pause_floor = 5ms;
  options.pause_spread = 5ms;
  options.handshake_timeout = 5s;
  return options;
}

// An address on 127.0.0.1 whose port nothing listens on (bound once by the system, then let go), so
// that every dial fails at once without a name lookup.
std::string closed_loopback_url() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return "ws://127.0.0.1:" + std::to_string(port) + "/ws";
}

// Generous guard against a hang; never a timing assertion.
constexpr auto kGuard = 20s;

std::string describe(const WsEvent& event) {
  struct Visitor {
    std::string operator()(const ws::Connected&) const { return "connected"; }
    std::string operator()(const ws::Disconnected&) const { return "disconnected"; }
    std::string operator()(const ws::Message& m) const { return "message[" + m.type + "] " + m.value.dump(); }
    std::string operator()(const ws::Error& e) const { return "error: " + e.text; }
  };
  return std::visit(Visitor{}, event);
}

// The next event as text; "timeout" or "closed" when there is none.
std::string next_event(Receiver<WsEvent>& events, std::chrono::milliseconds timeout = kGuard) {
  auto got = events.recv_timeout(timeout);
  if (got.status == RecvStatus::Timeout) return "timeout";
  if (!got.ok()) return "closed";
  return describe(*got.value);
}

// Every event until the link has ended and dropped its senders.
std::vector<std::string> events_until_end(Receiver<WsEvent>& events) {
  std::vector<std::string> seen;
  for (;;) {
    std::string event = next_event(events);
    if (event == "closed" || event == "timeout") {
      seen.push_back(event);
      return seen;
    }
    seen.push_back(event);
  }
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

ServerOptions serving(ServerMode mode) {
  ServerOptions options;
  options.mode = mode;
  return options;
}

ServerOptions refusing_then_closing(int reject_first, int close_first) {
  ServerOptions options;
  options.reject_first = reject_first;
  options.close_first = close_first;
  return options;
}

ServerOptions scripted(std::vector<ServerFrame> script) {
  ServerOptions options;
  options.script = std::move(script);
  return options;
}

// A started link and the means to wait until its thread is done.
struct Link {
  WorkerThread thread;  // first: joined last, after the client is gone
  WsClient client;
  Receiver<WsEvent> events;
  std::shared_ptr<std::promise<void>> thread_end;
};

Link start(const std::string& url, WsLinkOptions options = fast_options()) {
  auto thread_end = std::make_shared<std::promise<void>>();
  options.on_thread_end = [thread_end] { thread_end->set_value(); };
  auto started = start_ws_client(url, options);
  if (!started.ok()) {
    ADD_FAILURE() << started.error();
    std::abort();
  }
  return Link{std::move(started->thread), std::move(started->client), std::move(started->events), thread_end};
}

void wait_for_thread(Link& link) {
  EXPECT_EQ(link.thread_end->get_future().wait_for(kGuard), std::future_status::ready);
}

// Every event until the link has ended, once its thread is done.
std::vector<std::string> ended(Link& link) {
  auto seen = events_until_end(link.events);
  wait_for_thread(link);
  return seen;
}

// Stops the link and waits until it has let go of everything, so that no link outlives its test.
void finish(Link& link) {
  { WsClient dropped = std::move(link.client); }
  auto seen = ended(link);
  EXPECT_EQ(seen.back(), "closed");
}

// ---- Address checks ---------------------------------------------------------------------------

TEST(WsAddress, SchemeCheckFollowsTheBrowserParser) {
  struct Case {
    const char* url;
    const char* expected;  // the scheme, or the start of the error
  } cases[] = {
      {"ws://127.0.0.1:9000/ws", "ws"},
      {"wss://service.invalid/ws", "wss"},
      {"WS://127.0.0.1:9000/", "ws"},  // the parser lower-cases the scheme
      {"  ws://host/\n", "ws"},        // outer blanks and line breaks are dropped
      {"ws://[::1]:80/", "ws"},        // an IPv6 literal
      {"ws://0x7f.1/", "ws"},          // a short hexadecimal IPv4 form
      {"tcp://127.0.0.1:9000", "tcp"},
      {"localhost:8080", "localhost"},  // a host and port read as a scheme and a path
      {"http://example.invalid/", "http"},
      {"", "Invalid URL: "},
      {"127.0.0.1:8080", "Invalid URL: "},  // a scheme must begin with a letter
      {"ws", "Invalid URL: "},
      {"ws://", "Invalid URL: "},  // empty host
      {"ws://host:65536/", "Invalid URL: "},
      {"ws://host:8a/", "Invalid URL: "},
      {"ws://1.2.3.256/", "Invalid URL: "},
      {"ws://[::1/", "Invalid URL: "},
      {"ws://ho st/", "Invalid URL: "},
      {"ws://user@/", "Invalid URL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto scheme = parse_url_scheme(c.url);
    if (starts_with(c.expected, "Invalid URL: ")) {
      ASSERT_FALSE(scheme.ok());
      EXPECT_TRUE(starts_with(scheme.error(), "Invalid URL: ")) << scheme.error();
    } else {
      ASSERT_TRUE(scheme.ok()) << scheme.error();
      EXPECT_EQ(*scheme, c.expected);
    }
  }
}

TEST(WsAddress, StartRefusesWhatIsNoWebSocketAddress) {
  struct Case {
    const char* url;
    const char* error;  // exact text, or the start of it when it ends in ": "
  } cases[] = {
      {"tcp://127.0.0.1:9000", "Unsupported scheme: tcp"},
      {"localhost:8080", "Unsupported scheme: localhost"},
      {"HTTPS://example.invalid/", "Unsupported scheme: https"},
      {"", "Invalid URL: "},
      {"127.0.0.1:8080", "Invalid URL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto started = start_ws_client(c.url);
    ASSERT_FALSE(started.ok());
    std::string expected = c.error;
    if (expected.back() == ' ') {
      EXPECT_TRUE(starts_with(started.error(), expected)) << started.error();
    } else {
      EXPECT_EQ(started.error(), expected);
    }
  }
}

TEST(WsAddress, DialTargetIsReadFromTheTextAsWritten) {
  struct Case {
    const char* url;
    bool ok;
    bool secure;
    const char* host;
    const char* port;
    const char* host_header;
    const char* target;
  } cases[] = {
      {"ws://h.invalid", true, false, "h.invalid", "80", "h.invalid", "/"},
      {"wss://h.invalid", true, true, "h.invalid", "443", "h.invalid", "/"},
      {"ws://h.invalid:8080/a/b?x=1#frag", true, false, "h.invalid", "8080", "h.invalid:8080", "/a/b?x=1"},
      {"ws://h.invalid?q", true, false, "h.invalid", "80", "h.invalid", "/?q"},
      {"ws://user:pw@h.invalid:1/", true, false, "h.invalid", "1", "h.invalid:1", "/"},
      {"ws://[::1]:9/x", true, false, "::1", "9", "[::1]:9", "/x"},
      {"WS://h.invalid/", false, false, "", "", "", ""},  // the scheme is taken as written
      {"http://h.invalid/", false, false, "", "", "", ""},
      {"ws://h.invalid:99999/", false, false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto target = parse_dial_target(c.url);
    ASSERT_EQ(target.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(target->secure, c.secure);
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
    EXPECT_EQ(target->host_header, c.host_header);
    EXPECT_EQ(target->target, c.target);
  }
  EXPECT_EQ(parse_dial_target("WS://h.invalid/").error(), "URL error: URL scheme not supported");
}

// ---- The random pause -------------------------------------------------------------------------

TEST(WsPause, PauseStaysBetweenFiveAndTenSeconds) {
  WsLinkOptions defaults;
  struct Case {
    std::uint64_t r;
    std::int64_t ms;
  } cases[] = {{0, 5000}, {4999, 9999}, {5000, 5000}, {UINT64_MAX, 5000 + 1615}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.r);
    EXPECT_EQ(reconnect_pause(c.r, defaults).count(), c.ms);
  }
  for (int i = 0; i < 1000; ++i) {
    auto pause = reconnect_pause(random_u64(), defaults);
    ASSERT_GE(pause, 5000ms);
    ASSERT_LT(pause, 10000ms);
  }
}

// ---- Connection loop --------------------------------------------------------------------------

std::vector<std::string> repeated(const std::vector<std::string>& block, int times) {
  std::vector<std::string> out;
  for (int i = 0; i < times; ++i)
    out.insert(out.end(), block.begin(), block.end());
  return out;
}

TEST(WsLoop, UnreachableServiceSpendsTenAttemptsThenEnds) {
  auto link = start(closed_loopback_url());
  auto seen = ended(link);
  ASSERT_EQ(seen.size(), 12u);
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(starts_with(seen[i], "error: connect: ")) << seen[i];
  EXPECT_EQ(seen[10], "error: Max reconnect attempts reached");
  EXPECT_EQ(seen[11], "closed");  // the link thread has ended and let go of its sender
}

TEST(WsLoop, ServerThatClosesAtOnceGetsNoAttemptBack) {
  WsTestServer server(serving(ServerMode::CloseAtOnce));
  auto link = start(server.url());
  auto seen = ended(link);
  auto expected = repeated({"connected", "disconnected"}, 10);
  expected.push_back("error: Max reconnect attempts reached");
  expected.push_back("closed");
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(server.handshakes(), 10);
}

TEST(WsLoop, FailedHandshakesAreConnectErrors) {
  struct Case {
    const char* name;
    ServerMode mode;
    bool capital_scheme;
  } cases[] = {
      {"status 403", ServerMode::Reject, false},
      // A service that accepts and never answers must not hold the link: each handshake is bounded.
      {"silent service", ServerMode::Silent, false},
      {"capital-letter scheme", ServerMode::Record, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsTestServer server(serving(c.mode));
    std::string url = server.url();
    if (c.capital_scheme) url.replace(0, 2, "WS");
    auto options = fast_options();
    if (c.mode == ServerMode::Silent) options.handshake_timeout = 300ms;
    auto link = start(url, options);
    auto seen = ended(link);
    ASSERT_EQ(seen.size(), 12u);
    for (int i = 0; i < 10; ++i)
      EXPECT_TRUE(starts_with(seen[i], "error: connect: ")) << seen[i];
    EXPECT_EQ(seen[10], "error: Max reconnect attempts reached");
    EXPECT_EQ(server.handshakes(), 0);
    EXPECT_EQ(server.accepted(), c.capital_scheme ? 0 : 10);
  }
}

TEST(WsLoop, ReaderTurnsFramesIntoEvents) {
  std::string depth127 = std::string(127, '[') + std::string(127, ']');
  std::string depth128 = std::string(128, '[') + std::string(128, ']');
  using K = ServerFrame::Kind;
  WsTestServer server(scripted({
      {K::Text, "{not json"},
      {K::Text, "{\"type\":\"a\"} x"},  // trailing garbage
      {K::Text, " {\"type\":\"ok\",\"n\":1}\r\n\t "},
      {K::Text, "[1,2]"},
      {K::Text, "{\"type\":5}"},
      {K::Text, "null"},
      {K::Text, depth127},
      {K::Text, depth128},
      {K::Binary, "{\"type\":\"binary\"}"},
      {K::Ping, "p"},
      {K::Text, "{\"type\":\"last\"}"},
      {K::Close, ""},
  }));
  auto link = start(server.url());
  std::vector<std::string> seen;
  while (seen.empty() || seen.back() != "disconnected") {
    seen.push_back(next_event(link.events));
    ASSERT_NE(seen.back(), "timeout");
  }
  std::vector<std::string> expected = {
      "connected",          "error: parse error",
      "error: parse error", "message[ok] {\"n\":1,\"type\":\"ok\"}",
      "message[] [1,2]",    "message[] {\"type\":5}",
      "message[] null",     "message[] " + depth127,
      "error: parse error", "message[last] {\"type\":\"last\"}",
      "disconnected",
  };
  EXPECT_EQ(seen, expected);
  finish(link);
}

TEST(WsLoop, OutgoingTextsKeepTheirOrderAcrossFailedAndEndedConnections) {
  // Two refused handshakes, then one connection closed at once, then a lasting one.
  WsTestServer server(refusing_then_closing(2, 1));
  auto link = start(server.url());
  link.client.send_text("one");
  send_ws_json(link.client, Json{{"type", "pty_status"}, {"status", "running"}, {"dir_id", "d1"}});
  ASSERT_TRUE(starts_with(next_event(link.events), "error: connect: "));
  link.client.send_text("");  // an empty text is an ordinary message
  ASSERT_TRUE(starts_with(next_event(link.events), "error: connect: "));
  ASSERT_EQ(next_event(link.events), "connected");
  // Whatever was queued went out on the connection that was closed at once; it may be lost.
  ASSERT_EQ(next_event(link.events), "disconnected");
  link.client.send_text("after");
  send_ws_json(link.client, Json::object());
  ASSERT_EQ(next_event(link.events), "connected");
  link.client.send_text("auth");  // the core's answer to Connected
  ASSERT_TRUE(server.wait_until([&] { return server.received_count() >= 3; }, kGuard));
  EXPECT_EQ(server.received(), (std::vector<std::string>{"after", "{}", "auth"}));
  finish(link);
}

TEST(WsLoop, TextsQueuedBeforeTheFirstConnectionGoFirst) {
  WsTestServer server(refusing_then_closing(3, 0));
  auto link = start(server.url());
  send_ws_json(link.client, Json{{"type", "pty_status"}, {"status", "running"}, {"dir_id", "d1"}});
  link.client.send_text("");
  for (int i = 0; i < 3; ++i) {
    std::string event = next_event(link.events);
    ASSERT_TRUE(starts_with(event, "error: connect: ")) << event;
    link.client.send_text("after failure " + std::to_string(i));
  }
  ASSERT_EQ(next_event(link.events), "connected");
  link.client.send_text("auth");
  ASSERT_TRUE(server.wait_until([&] { return server.received_count() >= 6; }, kGuard))
      << ::testing::PrintToString(server.received());
  EXPECT_EQ(server.received(),
            (std::vector<std::string>{"{\"dir_id\":\"d1\",\"status\":\"running\",\"type\":\"pty_status\"}", "",
                                      "after failure 0", "after failure 1", "after failure 2", "auth"}));
  finish(link);
}

TEST(WsLoop, StopDuringAConnectionWritesWhatCameBeforeAndClosesIt) {
  // A stopped link used to leave its connection open and dial again with its remaining attempts.
  WsTestServer server;
  auto link = start(server.url());
  ASSERT_EQ(next_event(link.events), "connected");
  link.client.send_text("a");
  link.client.send_text("b");
  { WsClient dropped = std::move(link.client); }
  // A link stopped on purpose has not given up: it reports no "Max reconnect attempts reached".
  auto seen = ended(link);
  EXPECT_EQ(seen, (std::vector<std::string>{"disconnected", "closed"}));
  EXPECT_EQ(server.received(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(server.wait_until([&] { return server.client_closes() == 1; }, kGuard));
  EXPECT_EQ(server.accepted(), 1);
}

TEST(WsLoop, StopWhileNoConnectionIsUpEndsWithoutWaitingOutThePause) {
  // A stop during the pause used to wait the pause out and dial once more before ending.
  auto options = fast_options();
  options.pause_floor = 1h;
  auto link = start(closed_loopback_url(), options);
  ASSERT_TRUE(starts_with(next_event(link.events), "error: connect: "));
  link.client.send_text("never sent");
  { WsClient dropped = std::move(link.client); }
  auto seen = ended(link);
  EXPECT_EQ(seen, (std::vector<std::string>{"closed"}));  // stopped, not given up
}

ServerOptions not_reading() {
  ServerOptions options;
  options.reading = false;
  return options;
}

// A service that stopped reading used to make the link hold every text sent to it, without end;
// now stale state is replaced by the newest while every one-off waits, in order.
TEST(WsLoop, StalledServiceGetsTheNewestStateAndEveryOneOffWhenItReadsAgain) {
  WsTestServer server(not_reading());
  auto options = fast_options();
  options.outgoing_limit = 1 << 20;
  auto link = start(server.url(), options);
  ASSERT_EQ(next_event(link.events), "connected");
  const std::string padding(64 * 1024, 'p');  // 19 MB of project lists in all
  std::vector<std::string> one_offs;
  std::string newest_status[3];
  for (int i = 0; i < 300; ++i) {
    send_ws_json(link.client, Json{{"type", "dirs"}, {"dirs", Json::array({i, padding})}});
    Json status{{"type", "pty_status"}, {"status", i % 2 ? "running" : "stopped"}, {"dir_id", std::to_string(i % 3)}};
    send_ws_json(link.client, status);
    newest_status[i % 3] = status.dump();
    if (i % 10 == 0) {
      one_offs.push_back(R"({"n":)" + std::to_string(i) + R"(,"type":"add_quick_cmd"})");
      link.client.send_text(one_offs.back());
    }
  }
  one_offs.emplace_back("last");
  link.client.send_text(one_offs.back());
  server.resume_reading();
  ASSERT_TRUE(server.wait_until([&] { return server.last_received_is("last"); }, kGuard));

  auto received = server.received();
  std::vector<std::string> got_one_offs;
  std::string newest_dirs;
  std::string got_status[3];
  for (const auto& text : received) {
    auto value = Json::parse(text, nullptr, false);
    if (!value.is_object()) {
      got_one_offs.push_back(text);  // "last"
      continue;
    }
    if (value.value("type", "") == "add_quick_cmd") got_one_offs.push_back(text);
    if (value.value("type", "") == "dirs") newest_dirs = text;
    if (value.value("type", "") == "pty_status") got_status[std::stoi(value["dir_id"].get<std::string>())] = text;
  }
  EXPECT_EQ(got_one_offs, one_offs);
  EXPECT_EQ(newest_dirs, write_message(Json{{"type", "dirs"}, {"dirs", Json::array({299, padding})}}));
  for (int id = 0; id < 3; ++id)
    EXPECT_EQ(got_status[id], newest_status[id]);
  finish(link);
}

// With only texts that must all go out waiting, a service that reads nothing used to make the link
// hold them without end; now the connection is dropped at the bound and dialled again.
TEST(WsLoop, StalledServiceWithNothingLeftToDropIsDialledAgain) {
  WsTestServer server(not_reading());
  auto options = fast_options();
  options.outgoing_limit = 256 * 1024;
  auto link = start(server.url(), options);
  ASSERT_EQ(next_event(link.events), "connected");
  const std::string block(16 * 1024, 'o');
  std::string event = "timeout";
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (event == "timeout" && std::chrono::steady_clock::now() < deadline) {
    link.client.send_text(block);
    event = next_event(link.events, 1ms);
  }
  EXPECT_EQ(event, "error: write: the service stopped reading; connection dropped");
  EXPECT_EQ(next_event(link.events), "disconnected");
  EXPECT_EQ(next_event(link.events), "connected");
  EXPECT_TRUE(server.wait_until([&] { return server.handshakes() == 2; }, kGuard));

  finish(link);
}

// A WebSocket server written by hand on 127.0.0.1 that answers the handshake and reports the first
// frame's header as it came over the wire, which a WebSocket library would hide.
class FrameHeaderServer {
 public:
  struct Header {
    bool fin = false;
    int opcode = -1;
    std::uint64_t length = 0;
  };

  FrameHeaderServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(address.sin_port);
    header_ = std::async(std::launch::async, [this] { return serve(); });
  }
  ~FrameHeaderServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
  std::optional<Header> first_header() {
    if (header_.wait_for(kGuard) != std::future_status::ready) return std::nullopt;
    return header_.get();
  }

 private:
  static bool read_exact(int fd, unsigned char* out, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::recv(fd, out, size, 0);
      if (n <= 0) return false;
      out += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  std::optional<Header> serve() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string request;
    char ch = 0;
    while (request.find("\r\n\r\n") == std::string::npos && ::recv(fd, &ch, 1, 0) == 1)
      request += ch;
    const std::string name = "Sec-WebSocket-Key: ";
    auto at = request.find(name);
    std::optional<Header> header;
    if (at != std::string::npos) {
      std::string key = request.substr(at + name.size(), request.find("\r\n", at) - at - name.size());
      key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
      unsigned char digest[SHA_DIGEST_LENGTH];
      ::SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
      unsigned char accept[64] = {};
      ::EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
      const std::string answer =
          std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n") +
          "Connection: Upgrade\r\nSec-WebSocket-Accept: " + reinterpret_cast<const char*>(accept) + "\r\n\r\n";
      (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      unsigned char bytes[8];
      if (read_exact(fd, bytes, 2)) {
        Header got;
        got.fin = (bytes[0] & 0x80) != 0;
        got.opcode = bytes[0] & 0x0F;
        got.length = bytes[1] & 0x7F;
        std::size_t extra = got.length == 126 ? 2 : got.length == 127 ? 8 : 0;
        if (extra == 0 || read_exact(fd, bytes, extra)) {
          if (extra != 0) got.length = 0;
          for (std::size_t i = 0; i < extra; ++i)
            got.length = (got.length << 8) | bytes[i];
          header = got;
        }
      }
    }
    ::close(fd);
    return header;
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::future<std::optional<Header>> header_;
};

// A long text used to go out split into continuation frames (the library fragments by default).
TEST(WsLoop, LongTextGoesOutAsOneFrame) {
  FrameHeaderServer server;
  auto link = start(server.url());
  const std::string text(100000, 'x');
  link.client.send_text(text);
  auto header = server.first_header();
  ASSERT_TRUE(header.has_value());
  EXPECT_TRUE(header->fin);
  EXPECT_EQ(header->opcode, 1);  // text
  EXPECT_EQ(header->length, text.size());
  { WsClient dropped = std::move(link.client); }
  (void)ended(link);
}

TEST(WsLoop, HandleOutlivesItsLink) {
  auto link = start(closed_loopback_url());
  auto seen = ended(link);
  ASSERT_EQ(seen.back(), "closed");
  send_ws_json(link.client, Json{{"type", "late"}});  // lost without a report
  link.events = Receiver<WsEvent>();                  // the core lets go of its receiver first
}

// ---- TLS --------------------------------------------------------------------------------------

class WsTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::random_device random;
    dir_ = std::filesystem::temp_directory_path() / ("corvel-link-tls-" + std::to_string(random()));
    std::filesystem::create_directories(dir_);
    pki_ = testing::make_test_pki(dir_);
    ::setenv("SSL_CERT_FILE", pki_.ca_cert.c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  static inline std::filesystem::path dir_;
  static inline testing::TestPki pki_;
};

TEST_F(WsTls, VerifiedServerCarriesTextsBothWays) {
  auto options = scripted({{ServerFrame::Kind::Text, "{\"type\":\"hello\"}"}});
  options.cert_file = pki_.server_cert;
  options.key_file = pki_.server_key;
  WsTestServer server(options);
  auto link = start(server.url());
  link.client.send_text("queued");
  ASSERT_EQ(next_event(link.events), "connected");
  EXPECT_EQ(next_event(link.events), "message[hello] {\"type\":\"hello\"}");
  ASSERT_TRUE(server.wait_until([&] { return server.received_count() >= 1; }, kGuard));
  EXPECT_EQ(server.received(), std::vector<std::string>{"queued"});
  { WsClient dropped = std::move(link.client); }
  EXPECT_EQ(ended(link), (std::vector<std::string>{"disconnected", "closed"}));
}

TEST_F(WsTls, CertificateForAnotherHostIsRefused) {
  ServerOptions options;
  options.cert_file = pki_.other_cert;
  options.key_file = pki_.other_key;
  WsTestServer server(options);
  auto link = start(server.url());
  auto seen = ended(link);
  ASSERT_EQ(seen.size(), 12u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(starts_with(seen[i], "error: connect: ")) << seen[i];
    EXPECT_NE(seen[i].find("certificate verify failed"), std::string::npos) << seen[i];
  }
  EXPECT_EQ(server.handshakes(), 0);
}

}  // namespace
}  // namespace corvel
