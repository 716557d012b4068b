#pragma once
// Test material for the updater: a throwaway minisign key made with
// libsodium, gzip tarballs made with libarchive, and a loopback HTTP server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/tarball_fixture.h"
#include "support/test_http_server.h"

namespace update_testing {

inline std::string to_base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A minisign key pair that lives only in memory.
struct TestKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

  TestKey() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(key_id.data(), key_id.size());
  }

  std::string public_file() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
    raw.append(reinterpret_cast<const char*>(pk.data()), pk.size());
    return "untrusted comment: minisign public key\n" + to_base64(raw) + "\n";
  }
  std::string public_base64() const { return to_base64(public_file()); }

  std::string raw_sign(std::string_view message) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk.data());
    return sig;
  }

  // The .minisig file text.
  std::string sign(std::string_view message, std::string_view trusted_comment, bool prehashed = true) const {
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
    std::string global = raw_sign(signature + std::string(trusted_comment));
    return "untrusted comment: signature from a test key\n" + to_base64(line) + "\ntrusted comment: " +
           std::string(trusted_comment) + "\n" + to_base64(global) + "\n";
  }
};

using testing_support::make_tarball;
using testing_support::Route;
using testing_support::TarEntry;
using testing_support::TestServer;

// A package of the install tree's shape.
inline std::string make_install_package(const std::string& marker) {
  return make_tarball({{"bin", "", TarEntry::kDir},
                       {"bin/tavo-rizo", "#!/bin/sh\necho " + marker + "\n", TarEntry::kFile, 0755},
                       {"resources", "", TarEntry::kDir},
                       {"resources/marker.txt", marker}});
}

}  // namespace update_testing
