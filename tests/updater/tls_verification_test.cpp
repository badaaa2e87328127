#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "test_environment.hpp"
#include "updater/update_check.hpp"

namespace {

using corvel::testing::ScopedEnv;

// A TLS server on 127.0.0.1 with a freshly made self-signed certificate for 127.0.0.1 that no
// system store trusts. It takes one connection, tries the handshake and, should the handshake
// succeed, answers a manifest; it records what the handshake came to.
class UntrustedTlsServer {
 public:
  UntrustedTlsServer() {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(ctx_.get(), cert);
    SSL_CTX_use_PrivateKey(ctx_.get(), key);
    X509_free(cert);
    EVP_PKEY_free(key);

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listen_fd_, 4);
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve_one(); });
  }

  ~UntrustedTlsServer() {
    finish();
    ::close(listen_fd_);
  }

  int port() const { return port_; }

  // Waits until the one connection has been served (or none came); the flags below are final then.
  void finish() {
    if (!thread_.joinable()) return;
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes a poll that never saw a connection
    thread_.join();
  }
  bool handshake_tried() const { return tried_.load(); }
  bool handshake_succeeded() const { return succeeded_.load(); }

 private:
  void serve_one() {
    pollfd wait{listen_fd_, POLLIN, 0};
    if (::poll(&wait, 1, 30000) <= 0 || (wait.revents & POLLIN) == 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    tried_ = true;
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      succeeded_ = true;
      char buffer[4096];
      (void)SSL_read(ssl, buffer, sizeof buffer);
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Length: 19\r\nConnection: close\r\n\r\n{\"version\":\"9.9.9\"}";
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
    }
    SSL_free(ssl);
    ::close(fd);
  }

  struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> tried_{false};
  std::atomic<bool> succeeded_{false};
  std::thread thread_;
};

TEST(UpdateCheckTls, AnUntrustedCertificateGivesNoResult) {
  ScopedEnv env;
  env.clear_proxies();
  UntrustedTlsServer server;
  env.set("UPDATE_URL", "https://127.0.0.1:" + std::to_string(server.port()) + "/corvel/version.json");
  EXPECT_FALSE(corvel::check_update("0.1.2").has_value());
  server.finish();
  EXPECT_TRUE(server.handshake_tried());       // the check did reach the server ...
  EXPECT_FALSE(server.handshake_succeeded());  // ... and refused its certificate
}

}  // namespace
