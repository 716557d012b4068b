#pragma once
// The real binary's loopback servers as another local program finds them:
// the knowledge MCP server and the relay from the harness's MCP patch, the
// gateway bridge by probing the process's other listening ports; and what
// the process holds meanwhile (its own threads, descriptors, memory).
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app_run.h"
#include "support/loopback_client.h"
#include "support/result.h"

namespace e2e {

struct LoopbackServer {
  std::string name;  // "knowledge", "relay", "bridge"
  uint16_t port = 0;
  std::string path;  // "/mcp/{token}"; the bridge: a route without its token
};

// Sends the bytes (`send_after` the connect, as a client that prepares its
// request once connected) and reads whatever comes back until the server
// closes or `wait` passes; the status line, or "" for none.
inline std::string status_after(uint16_t port, const std::string& bytes,
                                std::chrono::seconds wait = std::chrono::seconds(10),
                                std::chrono::milliseconds send_after = std::chrono::milliseconds(0)) {
  int fd = testing_support::connect_loopback(port);
  if (fd < 0) return "";
  timeval tv{static_cast<time_t>(wait.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (send_after.count() > 0) std::this_thread::sleep_for(send_after);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

// The threads the program's own code started: they keep the program's name,
// while WebKit, GLib and the software renderer name theirs and start and end
// them on their own schedule.
inline int thread_count(pid_t pid) {
  std::string own = read_text("/proc/" + std::to_string(pid) + "/comm");
  int count = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
    if (read_text(task.path() / "comm") == own) ++count;
  return count;
}

inline int open_descriptors(pid_t pid) {
  int count = 0;
  if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (::readdir(dir)) ++count;
    ::closedir(dir);
  }
  return count - 2;
}

// Resident memory in KiB, from /proc/{pid}/status.
inline long resident_kib(pid_t pid) {
  std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// The loopback ports the process listens on: its socket inodes matched
// against the kernel's TCP table.
inline std::set<uint16_t> listening_ports(pid_t pid) {
  std::set<std::string> inodes;
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(fd_dir.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      char target[256];
      ssize_t n = ::readlink((fd_dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string link(target, static_cast<size_t>(n));
      if (link.starts_with("socket:[")) inodes.insert(link.substr(8, link.size() - 9));
    }
    ::closedir(dir);
  }
  std::set<uint16_t> ports;
  std::istringstream table(read_text("/proc/" + std::to_string(pid) + "/net/tcp"));
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "0A" && inodes.contains(inode))
      ports.insert(static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
  }
  return ports;
}

// The three servers of a running binary whose harness home is `zel_home`:
// the knowledge MCP server, the relay and the bridge, in this order.
inline support::Result<std::vector<LoopbackServer>> find_loopback_servers(pid_t pid,
                                                                          const std::filesystem::path& zel_home) {
  std::vector<LoopbackServer> servers;
  std::string patch = read_text(zel_home / "profiles" / "web" / "dovevi.patch.yml");
  for (auto [name, server] : {std::pair{"knowledge", "tavo-local-knowledge"}, std::pair{"relay", "kestrum-vyra"}}) {
    size_t at = patch.find(std::string("serverName: ") + server);
    std::smatch url;
    std::string record = at == std::string::npos ? std::string() : patch.substr(at);
    if (!std::regex_search(record, url, std::regex(R"(url: http://127\.0\.0\.1:([0-9]+)(/mcp/[0-9a-f]{32})\n)")))
      return support::fail(std::string("no ") + server + " in the MCP patch: " + patch);
    servers.push_back({name, static_cast<uint16_t>(std::stoi(url[1])), url[2]});
  }
  for (uint16_t port : listening_ports(pid)) {
    if (port == servers[0].port || port == servers[1].port) continue;
    std::string probe = status_after(port, "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", std::chrono::seconds(5));
    if (probe == "HTTP/1.1 401 Unauthorized") servers.push_back({"bridge", port, "/gateway/v1/chat/completions"});
  }
  if (servers.size() != 3) return support::fail("the bridge's port was not found");
  return servers;
}

// Raises this process's soft descriptor limit to `wanted`, or as far as the
// hard limit allows; programs it starts inherit it. The limit now in force.
inline rlim_t raise_descriptor_limit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

}  // namespace e2e
