// Beast servers on loopback for the link's tests and benchmark.

#include "ws_test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <variant>

namespace corvel::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr auto nothrow_awaitable = asio::as_tuple(asio::use_awaitable);

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

struct WsTestServer::Impl {
  explicit Impl(ServerOptions opts) : options(std::move(opts)), acceptor(io), reading(options.reading) {
    if (!options.cert_file.empty()) {
      tls.emplace(asio::ssl::context::tls_server);
      tls->use_certificate_chain_file(options.cert_file.string());
      tls->use_private_key_file(options.key_file.string(), asio::ssl::context::pem);
    }
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
  }

  void changed() {
    { std::lock_guard lock(mutex); }
    cv.notify_all();
  }

  // What this connection does, decided in order of arrival.
  ServerMode mode_for(int index) {
    if (options.mode != ServerMode::Record) return options.mode;
    if (index < options.reject_first) return ServerMode::Reject;
    if (index < options.reject_first + options.close_first) return ServerMode::CloseAtOnce;
    return ServerMode::Record;
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(nothrow_awaitable);
      if (ec) co_return;
      int index = 0;
      {
        std::lock_guard lock(mutex);
        index = accepted++;
      }
      changed();
      asio::co_spawn(io, serve(std::move(socket), mode_for(index)), asio::detached);
    }
  }

  awaitable<void> serve(tcp::socket socket, ServerMode mode) {
    if (mode == ServerMode::Silent) {
      silent.push_back(std::move(socket));  // held open, never read
      co_return;
    }
    if (!tls) {
      auto ws = std::make_shared<PlainWs>(std::move(socket));
      co_await serve_ws(ws, mode);
      co_return;
    }
    auto ws = std::make_shared<TlsWs>(std::move(socket), *tls);
    auto [ec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server, nothrow_awaitable);
    if (ec) co_return;
    co_await serve_ws(ws, mode);
  }

  template <class Ws>
  awaitable<void> serve_ws(std::shared_ptr<Ws> ws, ServerMode mode) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_ec, read_n] = co_await http::async_read(ws->next_layer(), buffer, request, nothrow_awaitable);
    if (read_ec) co_return;
    if (mode == ServerMode::Reject) {
      http::response<http::string_body> response(http::status::forbidden, request.version());
      response.set(http::field::content_type, "text/plain");
      response.body() = "forbidden";
      response.keep_alive(false);
      response.prepare_payload();
      co_await http::async_write(ws->next_layer(), response, nothrow_awaitable);
      co_return;
    }
    auto [accept_ec] = co_await ws->async_accept(request, nothrow_awaitable);
    if (accept_ec) co_return;
    if (mode != ServerMode::CloseAtOnce) {
      // Beast allows one write in flight: texts from send_text queue up behind it.
      auto outbox = std::make_shared<std::deque<std::string>>();
      auto write_next = std::make_shared<std::function<void()>>();
      *write_next = [ws, outbox, weak = std::weak_ptr<std::function<void()>>(write_next)] {
        ws->text(true);
        ws->async_write(asio::buffer(outbox->front()), [outbox, weak](error_code, std::size_t) {
          outbox->pop_front();
          auto again = weak.lock();
          if (again && !outbox->empty()) (*again)();
        });
      };
      newest = [outbox, write_next](std::string text) {
        outbox->push_back(std::move(text));
        if (outbox->size() == 1) (*write_next)();
      };
    }
    {
      std::lock_guard lock(mutex);
      ++handshakes;
    }
    changed();
    if (mode == ServerMode::CloseAtOnce) {
      co_await ws->async_close(websocket::close_code::normal, nothrow_awaitable);
      co_return;
    }
    for (const auto& frame : options.script) {
      error_code ec;
      switch (frame.kind) {
        case ServerFrame::Kind::Text:
        case ServerFrame::Kind::Binary: {
          ws->text(frame.kind == ServerFrame::Kind::Text);
          auto [write_ec, n] = co_await ws->async_write(asio::buffer(frame.data), nothrow_awaitable);
          ec = write_ec;
          break;
        }
        case ServerFrame::Kind::Ping: {
          auto [ping_ec] = co_await ws->async_ping(websocket::ping_data(frame.data), nothrow_awaitable);
          ec = ping_ec;
          break;
        }
        case ServerFrame::Kind::Close: {
          // Read on until the client answers, as the closing handshake needs.
          ws->async_close(websocket::close_code::normal, [ws](error_code) {});
          break;
        }
      }
      if (ec) co_return;
    }
    ws->read_message_max(64 * 1024 * 1024);
    for (;;) {
      buffer.consume(buffer.size());
      while (!reading) {
        auto gate = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
        gates.push_back(gate);
        co_await gate->async_wait(nothrow_awaitable);
      }
      auto [ec, n] = co_await ws->async_read(buffer, nothrow_awaitable);
      if (ec) {
        if (ec == websocket::error::closed) {
          std::lock_guard lock(mutex);
          ++client_closes;
        }
        changed();
        co_return;
      }
      {
        std::lock_guard lock(mutex);
        received.push_back(beast::buffers_to_string(buffer.cdata()));
      }
      changed();
    }
  }

  ServerOptions options;
  asio::io_context io;
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::vector<tcp::socket> silent;                       // server thread only
  std::function<void(std::string)> newest;               // server thread only
  bool reading = true;                                   // server thread only
  std::vector<std::weak_ptr<asio::steady_timer>> gates;  // server thread only: paused readers
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  int accepted = 0;
  int handshakes = 0;
  int client_closes = 0;
  std::vector<std::string> received;
};

WsTestServer::WsTestServer(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] {
    try {
      impl->io.run();
    } catch (...) {
    }
  });
}

WsTestServer::~WsTestServer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t WsTestServer::port() const {
  return impl_->port;
}

std::string WsTestServer::url() const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port) + "/ws";
}

int WsTestServer::accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

int WsTestServer::handshakes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->handshakes;
}

int WsTestServer::client_closes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->client_closes;
}

std::vector<std::string> WsTestServer::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::size_t WsTestServer::received_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received.size();
}

bool WsTestServer::last_received_is(const std::string& text) const {
  std::lock_guard lock(impl_->mutex);
  return !impl_->received.empty() && impl_->received.back() == text;
}

bool WsTestServer::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(impl_->mutex);
  for (;;) {
    lock.unlock();
    if (done()) return true;
    lock.lock();
    if (impl_->cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      lock.unlock();
      return done();
    }
  }
}

void WsTestServer::send_text(std::string text) {
  asio::post(impl_->io, [impl = impl_.get(), text = std::move(text)]() mutable {
    if (impl->newest) impl->newest(std::move(text));
  });
}

void WsTestServer::resume_reading() {
  asio::post(impl_->io, [impl = impl_.get()] {
    impl->reading = true;
    for (auto& weak : impl->gates) {
      if (auto gate = weak.lock()) gate->cancel();
    }
    impl->gates.clear();
  });
}

namespace {

void run_openssl(const std::string& arguments) {
  std::string command = "openssl " + arguments + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed: " + command);
}

}  // namespace

TestPki make_test_pki(const std::filesystem::path& dir) {
  TestPki pki;
  auto path = [&](const char* name) { return (dir / name).string(); };
  pki.ca_cert = dir / "ca.pem";
  pki.server_cert = dir / "server.pem";
  pki.server_key = dir / "server.key";
  pki.other_cert = dir / "other.pem";
  pki.other_key = dir / "other.key";

  run_openssl(
      "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=Test-CA"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
      " -keyout " +
      path("ca.key") + " -out " + path("ca.pem"));
  auto issue = [&](const std::string& name, const std::string& san) {
    std::ofstream(dir / (name + ".ext")) << "subjectAltName=" << san << "\n"
                                         << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    run_openssl("req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + name + " -keyout " +
                path((name + ".key").c_str()) + " -out " + path((name + ".csr").c_str()));
    run_openssl("x509 -req -days 2 -in " + path((name + ".csr").c_str()) + " -CA " + path("ca.pem") + " -CAkey " +
                path("ca.key") + " -CAcreateserial -extfile " + path((name + ".ext").c_str()) + " -out " +
                path((name + ".pem").c_str()));
  };
  issue("server", "IP:127.0.0.1");
  issue("other", "DNS:other.example");
  return pki;
}

}  // namespace corvel::testing
