// Linked into every test and benchmark program: before any test runs, the
// usage-statistics and release endpoints point at a loopback port that
// refuses connections, so no run reaches the real hosts. A test that serves
// them sets its own address over these (the children of the program inherit
// them too).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// Bound and never listening: a connection is refused at once, and no other
// program can take the port while this one runs.
int refusing_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 1;  // port 1: nothing listens there either
  return ntohs(addr.sin_port);  // fd stays open for the life of the program
}

const bool endpoints_closed = [] {
  std::string base = "http://127.0.0.1:" + std::to_string(refusing_port());
  ::setenv("TAVO_TELEMETRY_ENDPOINT", (base + "/api/v1/events").c_str(), 0);
  ::setenv("TAVO_UPDATE_ENDPOINT", (base + "/latest.json").c_str(), 0);
  return true;
}();

}  // namespace
