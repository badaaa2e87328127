// The link thread: the connection loop and the per-connection reader and writer tasks. The core's
// texts reach the writer through the link's outbox (outbox.hpp), which the core fills from its own
// thread.
//
// Everything here runs on the link thread's io_context; the tasks interleave only where they wait.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "link/ws_link.hpp"

namespace corvel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto nothrow_awaitable = asio::as_tuple(asio::use_awaitable);

// Wakes one waiting task. Each wait has a bell of its own, registered with the outbox for as long
// as it waits, so no ring can go to a waiter that has gone or been given up. Only a hint: a woken
// task looks at the outbox again.
using Bell = asio::experimental::concurrent_channel<void(error_code)>;

// Tells the connection loop that a task has finished.
using DoneSignal = asio::experimental::channel<void(error_code)>;

class BellWaiter final : public OutboxWaiter {
 public:
  explicit BellWaiter(const asio::any_io_executor& executor) : bell_(executor, 1) {}
  void wake() noexcept override { (void)bell_.try_send(error_code{}); }
  Bell& bell() { return bell_; }

 private:
  Bell bell_;
};

// Waits on the link's runtime until what is awaited holds; false when the wait was cancelled.
awaitable<bool> wait_for(Outbox& outbox, Outbox::Awaited awaited) {
  BellWaiter waiter(co_await asio::this_coro::executor);
  auto cancellation = co_await asio::this_coro::cancellation_state;
  for (;;) {
    // A cancellation that came between two waits reached no operation; it must still end the wait,
    // or a group of waits that gave up on this one would wait for it for ever.
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return false;
    if (!outbox.add_waiter(&waiter, awaited)) co_return true;
    struct Registration {
      Outbox& outbox;
      BellWaiter* waiter;
      ~Registration() { outbox.remove_waiter(waiter); }
    } registration{outbox, &waiter};
    auto [ec] = co_await waiter.bell().async_receive(nothrow_awaitable);
    if (ec) co_return false;
  }
}

// One open WebSocket connection, plain or over TLS. The reader and the writer share it: Beast
// allows one read and one write (or close) in flight at the same time.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  virtual awaitable<error_code> write_text(const std::string& text) = 0;
  // One whole message into `buffer`; the flag tells a text message from a binary one.
  virtual awaitable<std::tuple<error_code, bool>> read(beast::flat_buffer& buffer) = 0;
  // Starts the closing handshake and waits for it, within the handshake time-out.
  virtual awaitable<void> close() = 0;
  // Drops the connection at once, without a closing handshake: a service that reads nothing would
  // never answer one. Pending reads and writes end with an error.
  virtual void abort() = 0;
  // True once this side has started to close; a read cut short by it is no failure.
  bool closing() const { return closing_; }

 protected:
  bool closing_ = false;
};

template <class NextLayer>
class BasicWsConnection : public WsConnection {
 public:
  template <class... Args>
  explicit BasicWsConnection(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  websocket::stream<NextLayer>& stream() { return ws_; }

  awaitable<error_code> write_text(const std::string& text) override {
    ws_.text(true);
    // One text, one frame: the service's peers read a message per frame, and Beast would split a
    // long text into continuation frames by default.
    ws_.auto_fragment(false);
    auto [ec, written] = co_await ws_.async_write(asio::buffer(text), nothrow_awaitable);
    co_return ec;
  }

  awaitable<std::tuple<error_code, bool>> read(beast::flat_buffer& buffer) override {
    auto [ec, length] = co_await ws_.async_read(buffer, nothrow_awaitable);
    co_return std::tuple<error_code, bool>{ec, ws_.got_text()};
  }

  awaitable<void> close() override {
    closing_ = true;
    auto [ec] = co_await ws_.async_close(websocket::close_code::normal, nothrow_awaitable);
    (void)ec;  // the connection ends either way
  }

  void abort() override {
    closing_ = true;
    beast::get_lowest_layer(ws_).close();
  }

 private:
  websocket::stream<NextLayer> ws_;
};

using PlainConnection = BasicWsConnection<beast::tcp_stream>;

// Verification against the system's default roots (OpenSSL honours SSL_CERT_FILE / SSL_CERT_DIR).
struct TlsSettings {
  TlsSettings() : context(asio::ssl::context::tls_client) {
    error_code ignored;
    context.set_default_verify_paths(ignored);  // without roots every handshake fails verification
  }
  asio::ssl::context context;
};

class TlsConnection : private TlsSettings, public BasicWsConnection<beast::ssl_stream<beast::tcp_stream>> {
 public:
  explicit TlsConnection(const asio::any_io_executor& executor)
      : TlsSettings(), BasicWsConnection(executor, TlsSettings::context) {}
};

template <class NextLayer>
awaitable<error_code> websocket_handshake(websocket::stream<NextLayer>& ws, const DialTarget& target,
                                          const WsLinkOptions& options) {
  // Beast's own time-outs take over from here; the TCP deadline must be off while they are on.
  beast::get_lowest_layer(ws).expires_never();
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
  timeouts.handshake_timeout = options.handshake_timeout;
  ws.set_option(timeouts);
  auto [ec] = co_await ws.async_handshake(target.host_header, target.target, nothrow_awaitable);
  co_return ec;
}

// Dials the address text: resolve, TCP connect, then for wss SNI, host-name verification and the
// A key's echo is one small frame after another: without this, the kernel holds a small frame
// back until the service acknowledges the one before (which it may delay by 40 ms).
void send_without_delay(tcp::socket& socket) {
  error_code ignored;  // a socket that refuses it only sends a little later
  socket.set_option(tcp::no_delay(true), ignored);
}

// TLS handshake, then the WebSocket handshake. Fails with the failing step's description.
awaitable<Result<std::shared_ptr<WsConnection>>> ws_connect(const std::string& url, const WsLinkOptions& options) {
  auto parsed = parse_dial_target(url);
  if (!parsed) co_return Error{parsed.error()};
  const DialTarget& target = *parsed;
  auto executor = co_await asio::this_coro::executor;

  tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(target.host, target.port, nothrow_awaitable);
  if (resolve_ec) co_return Error{resolve_ec.message()};
  if (endpoints.empty()) co_return Error{"could not resolve to any address"};

  if (!target.secure) {
    auto connection = std::make_shared<PlainConnection>(executor);
    auto& socket = beast::get_lowest_layer(connection->stream());
    socket.expires_after(options.handshake_timeout);
    auto [tcp_ec, endpoint] = co_await socket.async_connect(endpoints, nothrow_awaitable);
    if (tcp_ec) co_return Error{tcp_ec.message()};
    send_without_delay(socket.socket());
    auto ws_ec = co_await websocket_handshake(connection->stream(), target, options);
    if (ws_ec) co_return Error{ws_ec.message()};
    co_return std::shared_ptr<WsConnection>(std::move(connection));
  }

  auto connection = std::make_shared<TlsConnection>(executor);
  auto& tls = connection->stream().next_layer();
  auto& socket = beast::get_lowest_layer(connection->stream());
  socket.expires_after(options.handshake_timeout);
  auto [tcp_ec, endpoint] = co_await socket.async_connect(endpoints, nothrow_awaitable);
  if (tcp_ec) co_return Error{tcp_ec.message()};
  send_without_delay(socket.socket());

  error_code not_an_address;
  asio::ip::make_address(target.host, not_an_address);
  if (not_an_address && !SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str())) {
    co_return Error{error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()).message()};
  }
  tls.set_verify_mode(asio::ssl::verify_peer);
  tls.set_verify_callback(asio::ssl::host_name_verification(target.host));
  socket.expires_after(options.handshake_timeout);
  auto [tls_ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, nothrow_awaitable);
  if (tls_ec) co_return Error{tls_ec.message()};
  auto ws_ec = co_await websocket_handshake(connection->stream(), target, options);
  if (ws_ec) co_return Error{ws_ec.message()};
  co_return std::shared_ptr<WsConnection>(std::move(connection));
}

// What the loop and the writer of one connection tell each other.
struct WriterControl {
  bool ended = false;           // set by the loop: the connection is over, take nothing more
  bool stop_forwarded = false;  // set by the writer: it took the stop value
};

// Writes the outbox's texts as text frames, one at a time, until the stop value or the end of the
// connection. A failed write loses that text only. On the stop value it closes the connection with
// a close frame, so that a stopped link holds nothing open.
awaitable<void> ws_writer_task(std::shared_ptr<Outbox> outbox, std::shared_ptr<WsConnection> connection,
                               std::shared_ptr<WriterControl> control) {
  bool stop = false;
  while (!control->ended && !connection->closing()) {
    Outbox::Taken taken = outbox->take();
    if (taken.kind == Outbox::Taken::Kind::Text) {
      (void)co_await connection->write_text(taken.text);
      outbox->written(taken.ticket);
      continue;
    }
    if (taken.kind == Outbox::Taken::Kind::Stop) {
      control->stop_forwarded = true;
      stop = true;
      break;
    }
    if (taken.kind == Outbox::Taken::Kind::Closed) break;
    if (!co_await wait_for(*outbox, Outbox::Awaited::Item)) break;
  }
  if (stop) co_await connection->close();
}

// Turns received frames into events until a close frame or a read error.
// `on_message` runs after each message is queued (the core's wake-up).
awaitable<void> ws_reader_task(std::shared_ptr<WsConnection> connection, Sender<WsEvent> events,
                               std::function<void()> on_message) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, is_text] = co_await connection->read(buffer);
    // A close frame, or the end of our own close: the loop reports the end as Disconnected.
    if (ec == websocket::error::closed || (ec && connection->closing())) break;
    if (ec) {
      (void)events.post(ws::Error{"read: " + ec.message()});
      break;
    }
    if (is_text) {
      auto data = buffer.cdata();
      auto frame = read_frame(std::string_view(static_cast<const char*>(data.data()), data.size()));
      if (frame) {
        (void)events.post(ws::Message{std::move(frame->type), std::move(frame->value)});
        if (on_message) on_message();
      } else {
        (void)events.post(ws::Error{frame.error()});
      }
    }
    buffer.consume(buffer.size());  // binary frames are ignored; pings and pongs never get here
  }
}

// Sleeps for `pause`, cut short when a stop value is queued.
awaitable<void> pause_unless_stopped(Outbox& outbox, std::chrono::milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  while (!outbox.stop_queued()) {
    auto woken = co_await (timer.async_wait(nothrow_awaitable) || wait_for(outbox, Outbox::Awaited::Stop));
    if (woken.index() == 0 || !std::get<1>(woken)) co_return;
  }
}

void signal_done(const std::shared_ptr<DoneSignal>& done) {
  (void)done->try_send(error_code{});
}

// The outbox outlives connections: what is queued while none is up, or is left when one ends, goes
// out on the next one, in order. Once the loop has ended it takes nothing more.
awaitable<void> ws_run_loop(std::string url, Sender<WsEvent> events, std::shared_ptr<Outbox> outbox,
                            WsLinkOptions options) {
  struct CloseOutbox {
    Outbox& outbox;
    ~CloseOutbox() { outbox.close(); }
  } close_outbox{*outbox};
  auto executor = co_await asio::this_coro::executor;

  bool stopped = false;  // told to stop: the link ends quietly, it did not give up
  for (std::uint32_t attempt = 0; attempt < kMaxConnectAttempts; ++attempt) {
    if (outbox->stop_queued()) {
      stopped = true;
      break;
    }
    if (attempt != 0) {
      co_await pause_unless_stopped(*outbox, reconnect_pause(random_u64(), options));
      if (outbox->stop_queued()) {  // told to stop while waiting: dial no more
        stopped = true;
        break;
      }
    }

    auto connected = co_await ws_connect(url, options);
    if (!connected) {
      (void)events.post(ws::Error{"connect: " + connected.error()});
      continue;
    }
    std::shared_ptr<WsConnection> connection = std::move(*connected);

    // The Connected event goes before the writer takes anything, and the core answers it only
    // later, so whatever was queued before goes out ahead of that answer.
    (void)events.post(ws::Connected{});
    if (options.on_event) options.on_event();
    outbox->connection_up();

    auto control = std::make_shared<WriterControl>();
    auto writer_done = std::make_shared<DoneSignal>(executor, 1);
    auto reader_done = std::make_shared<DoneSignal>(executor, 1);
    asio::co_spawn(executor, ws_writer_task(outbox, connection, control),
                   [writer_done](const std::exception_ptr&) { signal_done(writer_done); });
    asio::co_spawn(executor, ws_reader_task(connection, events, options.on_event),
                   [reader_done](const std::exception_ptr&) { signal_done(reader_done); });

    auto ended =
        co_await (writer_done->async_receive(nothrow_awaitable) || reader_done->async_receive(nothrow_awaitable) ||
                  wait_for(*outbox, Outbox::Awaited::Overflow));
    control->ended = true;
    if (ended.index() == 2 && outbox->overflowed()) {
      // The service takes nothing and only messages that must all go out are waiting: the
      // connection is dead. Dropped here, it is dialled again like any connection that ended.
      (void)events.post(ws::Error{"write: the service stopped reading; connection dropped"});
      connection->abort();
    }
    connection.reset();

    // The unfinished task runs on by itself: the writer ends at its next look at `control`, the
    // reader with its connection. What the writer had in flight is lost with the connection.
    outbox->connection_down();
    (void)events.post(ws::Disconnected{});
    if (control->stop_forwarded) {  // told to stop: the writer has closed the connection
      stopped = true;
      break;
    }
  }

  if (!stopped) (void)events.post(ws::Error{"Max reconnect attempts reached"});
}

}  // namespace

void ws_runtime_thread(std::string url, Sender<WsEvent> events, std::shared_ptr<Outbox> outbox, WsLinkOptions options) {
  try {
    asio::io_context runtime;
    asio::co_spawn(runtime, ws_run_loop(std::move(url), std::move(events), std::move(outbox), options),
                   [](const std::exception_ptr& failure) {
                     if (!failure) return;
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       write_error_line(std::string("[ws] link ended: ") + e.what());
                     } catch (...) {
                       write_error_line("[ws] link ended");
                     }
                   });
    runtime.run();
  } catch (const std::exception& e) {
    write_error_line(std::string("[ws] link ended: ") + e.what());
  } catch (...) {
    write_error_line("[ws] link ended");
  }
  OPENSSL_thread_stop();  // this thread's TLS error state goes with the link
  try {
    if (options.on_thread_end) options.on_thread_end();
  } catch (...) {
  }
}

}  // namespace corvel
