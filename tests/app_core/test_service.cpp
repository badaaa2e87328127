// The loopback WebSocket service used by the core's end-to-end tests and benchmark. All Beast code
// of these tests lives in this one file: it compiles slowly.
#include "test_service.hpp"

#include <pthread.h>
#include <time.h>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace corvel::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
constexpr auto kNoThrow = net::experimental::as_tuple(net::use_awaitable);

struct Connection {
  explicit Connection(tcp::socket socket, int number_in) : ws(std::move(socket)), number(number_in) {}
  websocket::stream<beast::tcp_stream> ws;
  int number;
  std::deque<std::string> outbox;
  bool writing = false;
  bool open = true;
};

}  // namespace

struct TestService::Impl {
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<ReceivedFrame> frames;
  int connections = 0;
  std::shared_ptr<Connection> latest;                   // touched only on the I/O thread
  bool reading = true;                                  // I/O thread only
  std::vector<std::weak_ptr<net::steady_timer>> gates;  // I/O thread only: paused readers
  std::size_t read_rate = 0;                            // I/O thread only: bytes a second, 0 unlimited
  bool drop_inside_output = false;                      // I/O thread only
  int dropped_inside_output = 0;
  std::function<void(const std::string&)> hook;

  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      if (ec) co_return;
      // As a service that answers keystrokes would: small frames go out at once.
      boost::system::error_code ignored;
      socket.set_option(net::ip::tcp::no_delay(true), ignored);
      int number = 0;
      {
        std::lock_guard lock(mutex);
        number = ++connections;
      }
      auto connection = std::make_shared<Connection>(std::move(socket), number);
      net::co_spawn(io, serve(connection), net::detached);
    }
  }

  net::awaitable<void> serve(std::shared_ptr<Connection> connection) {
    auto [ec] = co_await connection->ws.async_accept(kNoThrow);
    if (ec) co_return;
    connection->ws.read_message_max(64 * 1024 * 1024);
    latest = connection;
    changed.notify_all();
    beast::flat_buffer buffer;
    for (;;) {
      while (!reading) {
        auto gate = std::make_shared<net::steady_timer>(io, net::steady_timer::time_point::max());
        gates.push_back(gate);
        co_await gate->async_wait(kNoThrow);
      }
      error_code read_ec;
      if (read_rate == 0 && !drop_inside_output) {
        auto [ec_whole, bytes] = co_await connection->ws.async_read(buffer, kNoThrow);
        (void)bytes;
        read_ec = ec_whole;
      } else {
        read_ec = co_await read_in_pieces(*connection, buffer);
      }
      if (read_ec) break;
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      std::function<void(const std::string&)> on_frame;
      {
        std::lock_guard lock(mutex);
        on_frame = hook;
      }
      if (on_frame) on_frame(text);
      {
        std::lock_guard lock(mutex);
        frames.push_back({connection->number, std::move(text), std::chrono::steady_clock::now()});
      }
      changed.notify_all();
    }
    connection->open = false;
    if (latest == connection) latest.reset();
  }

  // One message, read in small pieces: at most `read_rate` bytes a second, and closing the connection
  // inside a screen message when that is asked for.
  net::awaitable<error_code> read_in_pieces(Connection& connection, beast::flat_buffer& buffer) {
    constexpr std::size_t kPiece = 16 * 1024;
    constexpr std::string_view kScreen = R"({"canvas":)";  // keys are written in byte order
    net::steady_timer pace(io);
    do {
      // The start of each message alone first, to tell a screen message by it.
      const std::size_t limit =
          drop_inside_output && buffer.size() < kScreen.size() ? kScreen.size() - buffer.size() : kPiece;
      auto [ec, bytes] = co_await connection.ws.async_read_some(buffer, limit, kNoThrow);
      if (ec) co_return ec;
      if (drop_inside_output && buffer.size() >= kScreen.size() && !connection.ws.is_message_done()) {
        std::string_view start(static_cast<const char*>(buffer.data().data()), kScreen.size());
        if (start == kScreen) {
          drop_inside_output = false;
          {
            std::lock_guard lock(mutex);
            ++dropped_inside_output;
          }
          error_code ignored;
          beast::get_lowest_layer(connection.ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
          beast::get_lowest_layer(connection.ws).socket().close(ignored);
          co_return net::error::connection_aborted;
        }
      }
      if (read_rate != 0) {
        pace.expires_after(std::chrono::microseconds(bytes * 1000000 / read_rate));
        co_await pace.async_wait(kNoThrow);
      }
    } while (!connection.ws.is_message_done());
    co_return error_code{};
  }

  net::awaitable<void> drain(std::shared_ptr<Connection> connection) {
    connection->writing = true;
    while (!connection->outbox.empty() && connection->open) {
      std::string text = std::move(connection->outbox.front());
      connection->outbox.pop_front();
      connection->ws.text(true);
      auto [ec, bytes] = co_await connection->ws.async_write(net::buffer(text), kNoThrow);
      (void)bytes;
      if (ec) break;
    }
    connection->writing = false;
  }
};

TestService::TestService() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  net::co_spawn(impl_->io, impl_->accept_loop(), net::detached);
  impl_->thread = std::thread([impl = impl_.get()] {
    try {
      impl->io.run();
    } catch (...) {
    }
  });
}

TestService::~TestService() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t TestService::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string TestService::url() const {
  return "ws://127.0.0.1:" + std::to_string(port()) + "/ws";
}

bool TestService::send_text(const std::string& text) {
  auto queued = std::make_shared<std::promise<bool>>();
  auto result = queued->get_future();
  net::post(impl_->io, [impl = impl_.get(), text, queued] {
    auto connection = impl->latest;
    if (!connection || !connection->open) {
      queued->set_value(false);
      return;
    }
    connection->outbox.push_back(text);
    if (!connection->writing) net::co_spawn(impl->io, impl->drain(connection), net::detached);
    queued->set_value(true);
  });
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
  return result.get();
}

void TestService::drop_connection() {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  net::post(impl_->io, [impl = impl_.get(), done] {
    if (auto connection = impl->latest) {
      beast::error_code ec;
      connection->open = false;
      beast::get_lowest_layer(connection->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(connection->ws).socket().close(ec);
      impl->latest.reset();
    }
    done->set_value();
  });
  finished.wait_for(std::chrono::seconds(10));
}

namespace {

// Runs `change` on the service's thread and waits until it has run.
template <class Change>
void run_on_service_thread(net::io_context& io, Change change) {
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  net::post(io, [change = std::move(change), done]() mutable {
    change();
    done->set_value();
  });
  ran.wait_for(std::chrono::seconds(10));
}

}  // namespace

void TestService::pause_reading() {
  run_on_service_thread(impl_->io, [impl = impl_.get()] { impl->reading = false; });
}

void TestService::resume_reading() {
  net::post(impl_->io, [impl = impl_.get()] {
    impl->reading = true;
    for (auto& weak : impl->gates) {
      if (auto gate = weak.lock()) gate->cancel();
    }
    impl->gates.clear();
  });
}

void TestService::set_read_rate(std::size_t bytes_per_second) {
  net::post(impl_->io, [impl = impl_.get(), bytes_per_second] { impl->read_rate = bytes_per_second; });
}

void TestService::drop_inside_next_output() {
  run_on_service_thread(impl_->io, [impl = impl_.get()] { impl->drop_inside_output = true; });
}

int TestService::dropped_inside_output() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->dropped_inside_output;
}

int TestService::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

std::vector<ReceivedFrame> TestService::frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}

bool TestService::wait_until(const std::function<bool(const std::vector<ReceivedFrame>&)>& done,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return done(impl_->frames); });
}

std::optional<std::pair<std::size_t, nlohmann::json>> TestService::wait_for_type(
    const std::string& type, std::size_t from, std::chrono::milliseconds timeout) const {
  std::optional<std::pair<std::size_t, nlohmann::json>> found;
  std::size_t next = from;  // frames before it are already looked at
  wait_until(
      [&](const std::vector<ReceivedFrame>& frames) {
        for (; next < frames.size(); ++next) {
          auto value = nlohmann::json::parse(frames[next].text, nullptr, false);
          if (value.is_object() && value.value("type", std::string()) == type) {
            found.emplace(next, std::move(value));
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

void TestService::set_frame_hook(std::function<void(const std::string&)> on_frame) {
  std::lock_guard lock(impl_->mutex);
  impl_->hook = std::move(on_frame);
}

double TestService::cpu_seconds() const {
  clockid_t clock = 0;
  if (::pthread_getcpuclockid(impl_->thread.native_handle(), &clock) != 0) return 0.0;
  timespec spent{};
  if (::clock_gettime(clock, &spent) != 0) return 0.0;
  return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
}

std::vector<nlohmann::json> frames_of_type(const std::vector<ReceivedFrame>& frames, const std::string& type) {
  std::vector<nlohmann::json> out;
  for (const auto& frame : frames) {
    auto value = nlohmann::json::parse(frame.text, nullptr, false);
    if (value.is_object() && value.value("type", std::string()) == type) out.push_back(std::move(value));
  }
  return out;
}

std::size_t FrameTypeCounter::operator()(const std::vector<ReceivedFrame>& frames) {
  for (; seen_ < frames.size(); ++seen_) {
    auto value = nlohmann::json::parse(frames[seen_].text, nullptr, false);
    if (value.is_object() && value.value("type", std::string()) == type_) ++count_;
  }
  return count_;
}

}  // namespace corvel::testing
