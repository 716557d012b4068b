/*
 * Provides the inputs the updater tests build on. TestKey signs messages in the minisign file
 * layout. make_tarball and make_install_package write gzip pax tarballs into memory. TestServer
 * answers HTTP requests from a table of Routes, with its accept loop running on its own thread
 * from construction. set, hits and release share routes_, hits_ and released_ with that thread
 * under one mutex, and the destructor stops the loop.
 */
#pragma once
// Test material for the updater: a throwaway minisign key made with
// libsodium, gzip tarballs made with libarchive, and a loopback HTTP server.
#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace update_testing {

// sodium_base64_ENCODED_LEN counts a terminating NUL, so the string is trimmed to the encoded text
// after encoding.
inline std::string to_base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A minisign key pair that lives only in memory.
struct TestKey {
  // This random 8-byte id goes into both the public key and every signature line, and tests change
  // it to forge a mismatch.
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

  // sodium_init must succeed before any other libsodium call. Each TestKey gets a fresh key pair
  // and id.
  TestKey() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(key_id.data(), key_id.size());
  }

  // The key line is "Ed", the key id, then the 32-byte Ed25519 public key, encoded as base64 on
  // the second line after an untrusted comment.
  std::string public_file() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
    raw.append(reinterpret_cast<const char*>(pk.data()), pk.size());
    return "untrusted comment: minisign public key\n" + to_base64(raw) + "\n";
  }
  std::string public_base64() const { return to_base64(public_file()); }

  // Returns the detached Ed25519 signature of message, crypto_sign_BYTES (64) long.
  std::string raw_sign(std::string_view message) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk.data());
    return sig;
  }

  // The .minisig file text.
  std::string sign(std::string_view message, std::string_view trusted_comment, bool prehashed = true) const {
    // The prehashed form signs a 64-byte BLAKE2b digest of the message and is tagged ED. The
    // legacy form signs the message itself and is tagged Ed.
    std::string signature;
    if (prehashed) {
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), nullptr, 0);
      signature = raw_sign(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    } else {
      signature = raw_sign(message);
    }
    std::string line = prehashed ? "ED" : "Ed";
    line.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
    line += signature;
    // The global signature covers the signature bytes followed by the trusted comment text, so
    // editing the comment line breaks it.
    std::string global = raw_sign(signature + std::string(trusted_comment));
    return "untrusted comment: signature from a test key\n" + to_base64(line) + "\ntrusted comment: " +
           std::string(trusted_comment) + "\n" + to_base64(global) + "\n";
  }
};

// content doubles as the link target for links, and mode applies to every kind except folders.
struct TarEntry {
  std::string name;
  std::string content;  // file content, or link target for links
  enum Kind { kFile, kDir, kSymlink, kHardlink, kFifo } kind = kFile;
  int mode = 0644;
};

// Writes into one 4 MiB buffer (1 << 22 bytes). used receives the byte count produced, so the
// result holds only the written archive.
inline std::string make_tarball(const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  std::vector<char> buffer(1 << 22);
  size_t used = 0;
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    switch (e.kind) {
      case TarEntry::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::kDir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case TarEntry::kFifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
      // A hard link is written as a regular entry that names its target and carries no data.
      case TarEntry::kHardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
    }
    // Folders always get 0755, whatever mode says.
    archive_entry_set_perm(entry, e.kind == TarEntry::kDir ? 0755 : e.mode);
    archive_write_header(a, entry);
    // Data is written only for regular files; links, folders and FIFOs carry none.
    if (e.kind == TarEntry::kFile && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the gzip stream into the buffer, so used is final only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// A package of the install tree's shape.
inline std::string make_install_package(const std::string& marker) {
  // The shape install_package expects: an executable program under bin and a marker file whose
  // text tells versions apart.
  return make_tarball({{"bin", "", TarEntry::kDir},
                       {"bin/tavo-rizo", "#!/bin/sh\necho " + marker + "\n", TarEntry::kFile, 0755},
                       {"resources", "", TarEntry::kDir},
                       {"resources/marker.txt", marker}});
}

// One route of the loopback server.
struct Route {
  // By default a route answers 200 with a Content-Length header.
  int status = 200;
  std::string reason = "OK";
  std::string body;
  // When false, no Content-Length is sent, and the client must read the body until the server
  // closes the connection.
  bool content_length = true;
  bool hold = false;  // answer only once release() was called
  // When set, the body goes out `trickle_bytes` at a time, each after
  // `trickle_pause`.
  size_t trickle_bytes = 0;
  std::chrono::milliseconds trickle_pause{0};
};

// A blocking HTTP/1.1 server on 127.0.0.1, one connection at a time.
class TestServer {
 public:
  // Binds port 0, since addr is zeroed, so the kernel picks a free port that getsockname reads
  // back. The serving thread starts last, after port_ is set.
  TestServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: stopping_ is set first so the loop exits, release wakes any handler waiting
  // on a held route, and shutdown makes the blocked accept4 return.
  ~TestServer() {
    stopping_ = true;
    release();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Routes may be changed while the server runs, because handle copies the route under the same
  // lock.
  void set(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
  }
  // Counts every request for the path, including ones answered 404 and ones still held.
  int hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    return hits_[path];
  }
  // Releases every held route, now and later, since released_ is never reset.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  // Each connection is handled fully before the next accept, so a held route blocks all later
  // requests.
  void serve() {
    while (!stopping_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      handle(c);
      ::close(c);
    }
  }

  void handle(int c) {
    std::string request;
    char buf[4096];
    // Reads only up to the end of the headers, and any request body is ignored.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    // The path is the text between the first two spaces of the request line; for example, "GET
    // /pkg HTTP/1.1" gives "/pkg".
    size_t sp1 = request.find(' ');
    size_t sp2 = request.find(' ', sp1 + 1);
    std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
    // Unknown paths get a 404 with a short body.
    Route route{404, "Not Found", "no such file", true, false};
    {
      std::unique_lock lock(mutex_);
      ++hits_[path];
      if (auto it = routes_.find(path); it != routes_.end()) route = it->second;
      // The wait drops mutex_ while blocked, so set, hits and release keep working.
      if (route.hold) cv_.wait(lock, [this] { return released_; });
    }
    // Each connection carries one answer and is then closed.
    std::string head = "HTTP/1.1 " + std::to_string(route.status) + " " + route.reason + "\r\nConnection: close\r\n";
    if (route.content_length) head += "Content-Length: " + std::to_string(route.body.size()) + "\r\n";
    head += "\r\n";
    send_all(c, head);
    // Several writes, so that the client sees several chunks.
    const size_t piece = route.trickle_bytes ? route.trickle_bytes : 16384;
    // The body goes out in 16384-byte pieces by default. Trickling instead sends trickle_bytes
    // after each pause, and stopping_ cuts the loop short.
    for (size_t at = 0; at < route.body.size() && !stopping_; at += piece) {
      if (route.trickle_bytes) std::this_thread::sleep_for(route.trickle_pause);
      if (!send_all(c, route.body.substr(at, piece))) return;  // the client gave up
    }
  }

  static bool send_all(int c, std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed client into an error return instead of SIGPIPE.
      ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  // The serving thread reads this flag without holding the mutex, so it is atomic.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
};

}  // namespace update_testing
