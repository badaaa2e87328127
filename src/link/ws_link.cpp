// The link thread: the connection loop, the per-connection reader, writer and relay tasks, and the
// bridge thread that carries the core's texts onto the link's runtime.
//
// Everything here except the bridge thread runs on the link thread's io_context; the tasks
// interleave only where they wait.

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
#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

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

// Wakes one waiting task. Each wait has a bell of its own, registered with the queue for as long
// as it waits, so no ring can go to a waiter that has gone or been given up. Only a hint: a woken
// task looks at its queue again.
using Bell = asio::experimental::concurrent_channel<void(error_code)>;

// Tells the connection loop that a task has finished.
using DoneSignal = asio::experimental::channel<void(error_code)>;

// An unbounded first-in-first-out queue of outgoing texts. Senders may be on any thread and never
// wait; the one receiver waits on the link's runtime.
// Thread safety: every member may be called from any thread. Bells are rung only under the lock
// and are removed under the same lock before their owners destroy them.
class TextQueue {
 public:
  enum class Take { Item, Empty, Closed };

  // Queues one item; false (the item dropped) once the receiving end is gone.
  bool push(OutgoingText item) {
    std::lock_guard lock(mutex_);
    if (!receiver_open_) return false;
    if (!item) ++stops_queued_;
    items_.push_back(std::move(item));
    ring_locked();
    return true;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    std::lock_guard lock(mutex_);
    if (--senders_ == 0) ring_locked();  // a waiting receiver must see the queue close
  }

  // Takes the oldest item without waiting. Closed: no sender is left and nothing is queued.
  Take try_take(OutgoingText& out) {
    std::lock_guard lock(mutex_);
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      if (!out) --stops_queued_;
      return Take::Item;
    }
    return senders_ == 0 ? Take::Closed : Take::Empty;
  }

  bool stop_queued() {
    std::lock_guard lock(mutex_);
    return stops_queued_ != 0;
  }

  enum class Awaited { Anything, Stop };

  // Registers a waiter's bell unless what it waits for is there already (any item or the close;
  // or a queued stop value); false then, and the caller looks again instead of waiting.
  bool add_waiter(Bell* bell, Awaited awaited) {
    std::lock_guard lock(mutex_);
    if (awaited == Awaited::Anything && (!items_.empty() || senders_ == 0)) return false;
    if (awaited == Awaited::Stop && stops_queued_ != 0) return false;
    waiters_.push_back(bell);
    return true;
  }

  void remove_waiter(Bell* bell) {
    std::lock_guard lock(mutex_);
    std::erase(waiters_, bell);
  }

  // Wakes every waiter, so that it looks again.
  void ring() {
    std::lock_guard lock(mutex_);
    ring_locked();
  }

  void close_receiver() {
    std::deque<OutgoingText> dropped;
    std::lock_guard lock(mutex_);
    receiver_open_ = false;
    waiters_.clear();
    dropped.swap(items_);
    stops_queued_ = 0;
  }

 private:
  void ring_locked() {
    for (Bell* bell : waiters_) (void)bell->try_send(error_code{});
  }

  std::mutex mutex_;
  std::deque<OutgoingText> items_;
  std::size_t senders_ = 0;
  std::size_t stops_queued_ = 0;
  bool receiver_open_ = true;
  std::vector<Bell*> waiters_;
};

// One sending end of a TextQueue; the queue closes when the last one is gone.
class TextSender {
 public:
  explicit TextSender(std::shared_ptr<TextQueue> queue) : queue_(std::move(queue)) {
    if (queue_) queue_->add_sender();
  }
  TextSender(const TextSender& other) : TextSender(other.queue_) {}
  TextSender(TextSender&& other) noexcept : queue_(std::move(other.queue_)) {}
  TextSender& operator=(const TextSender&) = delete;
  TextSender& operator=(TextSender&&) = delete;
  ~TextSender() { reset(); }

  bool push(OutgoingText item) const { return queue_ && queue_->push(std::move(item)); }

  void reset() {
    if (queue_) queue_->drop_sender();
    queue_.reset();
  }

 private:
  std::shared_ptr<TextQueue> queue_;
};

// The receiving end of a TextQueue, waiting on the link's runtime. Dropping it closes the queue
// for its senders. Thread safety: link thread only.
class TextReceiver {
 public:
  explicit TextReceiver(std::shared_ptr<TextQueue> queue) : queue_(std::move(queue)) {}
  TextReceiver(const TextReceiver&) = delete;
  TextReceiver& operator=(const TextReceiver&) = delete;
  ~TextReceiver() { queue_->close_receiver(); }

  TextQueue::Take try_take(OutgoingText& out) { return queue_->try_take(out); }
  bool stop_queued() { return queue_->stop_queued(); }

  // Wakes whichever task waits on this queue, so that it looks again.
  void ring() { queue_->ring(); }

  // Waits until there may be something to take (or, for Awaited::Stop, until a stop value may
  // have been queued); false when the wait was cancelled.
  awaitable<bool> wait(TextQueue::Awaited awaited = TextQueue::Awaited::Anything) {
    Bell bell(co_await asio::this_coro::executor, 1);
    if (!queue_->add_waiter(&bell, awaited)) co_return true;
    struct Registration {
      TextQueue& queue;
      Bell* bell;
      ~Registration() { queue.remove_waiter(bell); }
    } registration{*queue_, &bell};
    auto [ec] = co_await bell.async_receive(nothrow_awaitable);
    co_return !ec;
  }

  // The next item; nothing once the queue is closed and empty.
  awaitable<std::optional<OutgoingText>> receive() {
    for (;;) {
      OutgoingText item;
      auto took = try_take(item);
      if (took == TextQueue::Take::Item) {
        std::optional<OutgoingText> got;
        got.emplace(std::move(item));
        co_return got;
      }
      if (took == TextQueue::Take::Closed) co_return std::nullopt;
      if (!co_await wait()) co_return std::nullopt;
    }
  }

 private:
  std::shared_ptr<TextQueue> queue_;
};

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

// What the loop and the relay of one connection tell each other.
struct RelayControl {
  bool aborted = false;         // set by the loop: the relay must not take another item
  bool stop_forwarded = false;  // set by the relay: the stop value went to the writer
};

// Carries the core's texts from its blocking queue onto the link's shared outgoing queue.
void ws_outgoing_bridge_thread(const std::stop_token& halt, Receiver<OutgoingText> outgoing, TextSender shared_tx) {
  try {
    while (auto item = outgoing.recv(halt)) {
      bool stop = !item->has_value();
      (void)shared_tx.push(std::move(*item));  // dropped once the loop has ended
      if (stop) break;
    }
  } catch (...) {
    // Nothing may leave the thread; the link then sends nothing more.
  }
}

// Moves items from the shared outgoing queue to this connection's writer queue until the stop
// value, the queue's close or the loop's abort. Taking an item and pushing it has no waiting point
// in between, so an abort never loses an item.
awaitable<void> ws_relay_task(std::shared_ptr<TextReceiver> shared, TextSender writer_tx,
                              std::shared_ptr<RelayControl> control) {
  for (;;) {
    if (control->aborted) co_return;
    OutgoingText item;
    auto took = shared->try_take(item);
    if (took == TextQueue::Take::Closed) co_return;
    if (took == TextQueue::Take::Item) {
      bool stop = !item;
      (void)writer_tx.push(std::move(item));  // dropped when the writer is gone
      if (stop) {
        control->stop_forwarded = true;
        co_return;
      }
      continue;
    }
    if (!co_await shared->wait()) co_return;
  }
}

// Writes each text as one text frame. A failed write loses that text only. On the stop value it
// closes the connection with a close frame, so that a stopped link holds nothing open.
awaitable<void> ws_writer_task(std::unique_ptr<TextReceiver> queue, std::shared_ptr<WsConnection> connection) {
  bool stop = false;
  for (;;) {
    auto item = co_await queue->receive();
    if (!item) break;
    if (!item->has_value()) {
      stop = true;
      break;
    }
    (void)co_await connection->write_text(**item);
  }
  queue.reset();  // closes the writer queue; whatever is left in it is dropped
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

// Takes every waiting text into `pending` without waiting. True when the stop value was found.
bool collect_waiting(TextReceiver& shared, std::vector<std::string>& pending) {
  for (;;) {
    OutgoingText item;
    if (shared.try_take(item) != TextQueue::Take::Item) return false;
    if (!item) return true;
    pending.push_back(std::move(*item));
  }
}

// Sleeps for `pause`, cut short when a stop value arrives on the shared outgoing queue.
awaitable<void> pause_unless_stopped(TextReceiver& shared, std::chrono::milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  while (!shared.stop_queued()) {
    auto woken = co_await (timer.async_wait(nothrow_awaitable) || shared.wait(TextQueue::Awaited::Stop));
    if (woken.index() == 0 || !std::get<1>(woken)) co_return;
  }
}

void signal_done(const std::shared_ptr<DoneSignal>& done) {
  (void)done->try_send(error_code{});
}

awaitable<void> ws_run_loop(std::string url, Sender<WsEvent> events, Receiver<OutgoingText> outgoing,
                            WsLinkOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto shared_queue = std::make_shared<TextQueue>();
  auto shared = std::make_shared<TextReceiver>(shared_queue);
  // Stopped and joined when the loop ends (the frame goes), whether or not the core still holds its
  // client.
  std::jthread bridge;
  try {
    bridge = std::jthread(ws_outgoing_bridge_thread, std::move(outgoing), TextSender(shared_queue));
  } catch (const std::system_error& e) {
    std::cerr << "failed to spawn thread: " << e.what() << std::endl;
    co_return;  // the link ends at once, without an attempt and without an event
  }

  std::vector<std::string> pending;
  bool stopped = false;  // told to stop: the link ends quietly, it did not give up
  for (std::uint32_t attempt = 0; attempt < kMaxConnectAttempts; ++attempt) {
    if (collect_waiting(*shared, pending)) {
      stopped = true;
      break;
    }
    if (attempt != 0) {
      co_await pause_unless_stopped(*shared, reconnect_pause(random_u64(), options));
      if (shared->stop_queued()) {  // told to stop while waiting: dial no more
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

    // From the Connected event to the spawns nothing waits, so the waiting texts are in the writer
    // queue before anything the core sends in answer to Connected.
    (void)events.post(ws::Connected{});
    if (options.on_event) options.on_event();
    auto writer_queue = std::make_shared<TextQueue>();
    TextSender loop_tx(writer_queue);
    auto writer_rx = std::make_unique<TextReceiver>(writer_queue);
    for (auto& text : pending) (void)loop_tx.push(OutgoingText(std::move(text)));
    pending.clear();

    auto control = std::make_shared<RelayControl>();
    auto writer_done = std::make_shared<DoneSignal>(executor, 1);
    auto reader_done = std::make_shared<DoneSignal>(executor, 1);
    asio::co_spawn(executor, ws_relay_task(shared, loop_tx, control), asio::detached);
    asio::co_spawn(executor, ws_writer_task(std::move(writer_rx), connection),
                   [writer_done](const std::exception_ptr&) { signal_done(writer_done); });
    asio::co_spawn(executor, ws_reader_task(connection, events, options.on_event),
                   [reader_done](const std::exception_ptr&) { signal_done(reader_done); });
    connection.reset();

    co_await (writer_done->async_receive(nothrow_awaitable) || reader_done->async_receive(nothrow_awaitable));

    // The unfinished task runs on by itself: the writer ends once its queue has no sender left;
    // the reader ends with its connection.
    control->aborted = true;
    shared->ring();
    (void)events.post(ws::Disconnected{});
    loop_tx.reset();
    if (control->stop_forwarded) {  // told to stop: the writer has closed the connection
      stopped = true;
      break;
    }
  }

  if (!stopped) (void)events.post(ws::Error{"Max reconnect attempts reached"});
}

}  // namespace

void ws_runtime_thread(std::string url, Sender<WsEvent> events, Receiver<OutgoingText> outgoing,
                       WsLinkOptions options) {
  try {
    asio::io_context runtime;
    asio::co_spawn(runtime, ws_run_loop(std::move(url), std::move(events), std::move(outgoing), options),
                   [](const std::exception_ptr& failure) {
                     if (!failure) return;
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       std::cerr << "[ws] link ended: " << e.what() << std::endl;
                     } catch (...) {
                       std::cerr << "[ws] link ended" << std::endl;
                     }
                   });
    runtime.run();
  } catch (const std::exception& e) {
    std::cerr << "[ws] link ended: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "[ws] link ended" << std::endl;
  }
  OPENSSL_thread_stop();  // this thread's TLS error state goes with the link
  try {
    if (options.on_thread_end) options.on_thread_end();
  } catch (...) {
  }
}

}  // namespace corvel
