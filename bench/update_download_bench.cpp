// Peak memory of an update download: a package larger than the size limit,
// sent without a Content-Length from loopback, is stored in a file and
// refused. Prints the growth of the peak resident size over the download.
// Usage: bench_update_download [MiB]   (default 1025: just over the limit)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app_updates/installer.h"
#include "app_updates/update_fixtures.h"
#include "app_updates/updater.h"
#include "support/temp_dir.h"

namespace {

long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1025;
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 1) != 0) return 1;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/pkg.tar.gz";

  // Generates the body as it goes, so the server costs no memory.
  std::thread server([&] {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char request[4096];
    (void)::recv(c, request, sizeof request, 0);
    std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    std::string block(1 << 20, '\0');
    for (uint64_t i = 0; i < mib; ++i)
      if (::send(c, block.data(), block.size(), MSG_NOSIGNAL) <= 0) break;
    ::close(c);
  });

  testing_support::TempDir dir;
  app_updates::set_install_tree_for_testing(dir / "tavo-rizo");
  update_testing::TestKey key;
  ::setenv(app_updates::kEndpointOverrideVar, url.c_str(), 1);
  auto updater = app_updates::Updater::build({url, key.public_base64()}, "0.6.3");
  if (!updater) {
    std::fprintf(stderr, "%s\n", updater.error().c_str());
    return 1;
  }
  app_updates::Release release;
  release.version = "0.7.0";
  release.url = url;
  release.signature = update_testing::to_base64(key.sign("other", "version:0.7.0"));

  long before = peak_kib();
  auto start = std::chrono::steady_clock::now();
  auto package = updater->download(release, nullptr, nullptr);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long after = peak_kib();
  server.join();
  ::close(listener);
  std::printf("%llu MiB without Content-Length: %s in %.2f s\n", static_cast<unsigned long long>(mib),
              package ? "accepted" : package.error().c_str(), seconds);
  std::printf("peak resident size grew by %.1f MiB (from %.1f MiB)\n", (after - before) / 1024.0, before / 1024.0);
  return 0;
}
