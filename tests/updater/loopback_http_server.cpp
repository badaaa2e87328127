#include "loopback_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace corvel::testing {
namespace {

const char* reason_for(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

bool send_all(int fd, const char* data, std::size_t left) {
  while (left > 0) {
    ssize_t n = ::send(fd, data, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the client went away; nothing to do
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

void send_filler(int fd, std::uint64_t count) {
  std::string piece;
  std::uint64_t offset = 0;
  while (offset < count) {
    std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(count - offset, 1 << 16));
    piece.resize(size);
    for (std::size_t i = 0; i < size; ++i)
      piece[i] = filler_byte(offset + i);
    if (!send_all(fd, piece.data(), piece.size())) return;
    offset += size;
  }
}

}  // namespace

std::string http_response(int status, const std::string& body, const std::string& extra_headers) {
  return http_response_head(status, body.size(), extra_headers) + body;
}

std::string http_response_head(int status, std::uint64_t content_length, const std::string& extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason_for(status) +
         "\r\nContent-Length: " + std::to_string(content_length) + "\r\nConnection: close\r\n" + extra_headers + "\r\n";
}

char filler_byte(std::uint64_t offset) {
  // A period that no power-of-two buffer size divides, so a piece written twice or skipped shows.
  return static_cast<char>('a' + offset % 23);
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind/listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("pipe");
  }
  thread_ = std::thread([this] { run(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  char byte = 1;
  (void)!::write(wake_fds_[1], &byte, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_fds_[0]);
  ::close(wake_fds_[1]);
}

std::string LoopbackHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int LoopbackHttpServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

void LoopbackHttpServer::run() {
  std::vector<int> held;
  bool stopping = false;
  while (!stopping) {
    pollfd waits[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (waits[1].revents != 0) break;
    if ((waits[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mutex_);
      ++connections_;
    }

    // Read the request head; the updater sends no body.
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd reads[2] = {{fd, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
      if (::poll(reads, 2, 10000) <= 0 || reads[1].revents != 0) {
        stopping = reads[1].revents != 0;
        break;
      }
      char buffer[4096];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    if (head.find("\r\n\r\n") == std::string::npos) {
      ::close(fd);
      continue;
    }
    head.resize(head.find("\r\n\r\n") + 4);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(head);
    }
    HttpReply reply = handler_(head);
    if (send_all(fd, reply.bytes.data(), reply.bytes.size())) send_filler(fd, reply.filler);
    if (reply.hold) {
      held.push_back(fd);
    } else {
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }
  for (int fd : held)
    ::close(fd);
}

}  // namespace corvel::testing
