#pragma once
// Processes as /proc tells of them: a field of a process's stat line, a
// process group's live members, the processes running a program.
#include <sys/types.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/text_files.h"

namespace testing_support {

// Field `n` (1-based, after the name) of /proc/<pid>/stat: 2 the parent,
// 3 the group, 4 the session; -1 when the process is gone.
inline long stat_field(pid_t pid, int n) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  for (int i = 1; i <= n; ++i)
    if (!(rest >> field)) return -1;
  return std::stol(field);
}

// The live processes (not zombies) of a process group.
inline std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_text(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long parent = 0, pgrp = 0;
    if (rest >> state >> parent >> pgrp && pgrp == group && state != 'Z' && state != 'X')
      out.push_back(std::stoi(name));
  }
  return out;
}

// The processes whose program is `binary` (a canonical path).
inline std::vector<pid_t> processes_running(const std::filesystem::path& binary) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path() / "exe", link_ec) == binary) out.push_back(std::stoi(name));
  }
  return out;
}

// Whether the process's environment holds this entry ("NAME=value").
inline bool environment_holds(pid_t pid, std::string_view entry) {
  std::string env = read_text("/proc/" + std::to_string(pid) + "/environ");
  for (size_t pos = 0; pos < env.size();) {
    size_t end = env.find('\0', pos);
    if (end == std::string::npos) end = env.size();
    if (std::string_view(env).substr(pos, end - pos) == entry) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace testing_support
