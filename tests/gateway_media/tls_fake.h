/*
 * Builds a fresh CA and a leaf certificate in the constructor, writes the CA to ca_file for the
 * client to trust, binds a loopback listener and starts a serving thread. serve() accepts one
 * connection at a time, and handle() completes the TLS handshake, reads the request head and
 * replies with a copy of the current Answer taken under the mutex. Tests change the reply with
 * answer() and count connections. The destructor shuts the listener down so the thread's accept
 * fails, then joins it before freeing the TLS objects.
 */
#pragma once
// A result host on loopback over TLS, with a certificate for "media.test"
// signed by a test CA made for this run: downloads run through the
// product's own client exactly as they would against a real host.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/loopback.h"

namespace media_testing {

class TlsResultHost {
 public:
  // Content-Length is the size of body plus rest, "Connection: close" is always sent, and the
  // custom headers follow.
  struct Answer {
    std::string status_line = "200 OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When set, runs after `body` went out and before `rest` does (same Content-Length).
    std::function<void()> midway;
    // Sent only when midway is set.
    std::string rest;
  };

  explicit TlsResultHost(const std::filesystem::path& ca_file) : ca_file_(ca_file) {
    // Both keys are P-256 EC keys. The CA key and certificate are freed once the leaf is signed
    // and the CA is written out, since only the leaf is served.
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    X509* ca = make_cert(ca_key, "Tavo Test CA", nullptr, ca_key, true);
    key_ = EVP_EC_gen("P-256");
    cert_ = make_cert(key_, "media.test", ca, ca_key, false);
    FILE* f = std::fopen(ca_file.c_str(), "w");
    PEM_write_X509(f, ca);
    std::fclose(f);
    X509_free(ca);
    EVP_PKEY_free(ca_key);

    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);
    // The listener is bound to loopback and its port is read back for url().
    listener_ = support::bind_loopback_listener().value();
    port_ = support::local_port(listener_).value();
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the socket down first makes a blocked accept4 fail, so serve() returns and the join
  // can finish before the SSL context it uses is freed.
  ~TlsResultHost() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }

  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return fmt::format("https://media.test:{}{}", port_, path); }
  void answer(Answer a) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(a);
  }
  int connections() const { return connections_.load(); }

 private:
  // Version 2 means an X.509 v3 certificate. The serial is 1 for the CA and 2 for the leaf.
  // Validity runs from an hour ago to a day ahead. With no issuer the certificate is self-signed:
  // the issuer name is its own subject and the v3 context uses itself as issuer.
  static X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), ca ? 1 : 2);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer ? issuer : x, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    };
    add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add(NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    add(NID_subject_key_identifier, "hash");
    // Only the leaf gets server-auth usage and names: "media.test" and the punycode form of
    // "média.test".
    if (!ca) {
      add(NID_ext_key_usage, "serverAuth");
      add(NID_subject_alt_name, "DNS:media.test,DNS:xn--mdia-bpa.test");  // and "média.test"
    }
    X509_sign(x, issuer_key, EVP_sha256());
    return x;
  }

  // EINTR retries the accept. Any other failure, including the destructor's shutdown, ends the
  // thread. Connections are served one after another, so a midway hook that blocks holds up later
  // connections.
  void serve() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      ++connections_;
      handle(fd);
      ::close(fd);
    }
  }

  // If the handshake fails, nothing is sent. The request is read only up to the blank line ending
  // the head, or until a read fails, and its content is ignored. The answer is copied under the
  // lock so answer() can change it meanwhile.
  void handle(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      Answer a;
      {
        std::lock_guard lock(mutex_);
        a = answer_;
      }
      std::string head = fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\nConnection: close\r\n", a.status_line,
                                     a.body.size() + a.rest.size());
      for (const auto& [k, v] : a.headers) head += fmt::format("{}: {}\r\n", k, v);
      head += "\r\n";
      bool sent = send(ssl, head + a.body);
      if (sent && a.midway) {
        a.midway();
        sent = send(ssl, a.rest);
      }
      // close_notify is sent only after every byte went out.
      if (sent) SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }

  // SSL_write takes an int length, so the data is written in chunks of at most 64 KiB, looping on
  // partial writes and returning false on the first failure.
  static bool send(SSL* ssl, const std::string& all) {
    for (size_t off = 0; off < all.size();) {
      int n = SSL_write(ssl, all.data() + off, static_cast<int>(std::min<size_t>(all.size() - off, 65536)));
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  std::filesystem::path ca_file_;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  Answer answer_;
  // Atomic because the test thread reads it while the serving thread counts.
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace media_testing
