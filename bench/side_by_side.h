#pragma once
// Timing the product beside a command-line reference: wall and CPU time of
// each side, runs alternated, commands run one after another or N at once.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"

namespace bench_sides {

struct Cost {
  double wall = 0;  // seconds
  double cpu = 0;   // user + system seconds: of the reaped children, or of this process and the children it reaped
};

inline double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// The work's cost; false from the work fails the whole program.
inline Cost measure(bool in_children, const std::function<bool()>& work) {
  // In-process work may hand steps to a worker process (text extraction).
  auto spent = [in_children] {
    return cpu_seconds(RUSAGE_CHILDREN) + (in_children ? 0.0 : cpu_seconds(RUSAGE_SELF));
  };
  double cpu = spent();
  auto start = std::chrono::steady_clock::now();
  if (!work()) {
    std::fprintf(stderr, "a measured step failed\n");
    std::exit(1);
  }
  Cost cost;
  cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cost.cpu = spent() - cpu;
  return cost;
}

using Command = std::vector<std::string>;  // program and arguments

// Runs the commands, at most `at_once` at a time; true when every one exits 0.
inline bool run_commands(const std::vector<Command>& commands, size_t at_once) {
  std::map<pid_t, bool> running;
  bool ok = true;
  auto reap_one = [&] {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, 0);
    if (pid <= 0) return false;
    running.erase(pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
    return true;
  };
  for (const auto& command : commands) {
    while (running.size() >= at_once)
      if (!reap_one()) return false;
    support::ProcessSpec spec;
    spec.program = command[0];
    spec.args.assign(command.begin() + 1, command.end());
    spec.stdin_null = true;
    auto child = support::spawn_process(spec);
    if (!child) return false;
    running[child->pid] = true;
  }
  while (!running.empty())
    if (!reap_one()) return false;
  return ok;
}

// Each named side measured `runs` times, the order of the sides turned round
// on every run so that neither always goes first.
struct Side {
  std::string name;
  bool in_children;
  std::function<bool()> work;
  std::vector<Cost> costs;
};

inline void alternate(std::vector<Side>& sides, int runs) {
  for (int run = 0; run < runs; ++run)
    for (size_t k = 0; k < sides.size(); ++k) {
      auto& side = sides[(k + static_cast<size_t>(run)) % sides.size()];
      side.costs.push_back(measure(side.in_children, side.work));
    }
}

inline Cost median(std::vector<Cost> costs) {
  auto mid = [&](auto field) {
    std::vector<double> v;
    for (const auto& c : costs) v.push_back(c.*field);
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  return {mid(&Cost::wall), mid(&Cost::cpu)};
}

// Median wall and CPU time of each side, `units` of work per second of wall
// time, and each side's times as multiples of the first side's: above 1 the
// first side is the faster.
inline void print_sides(const std::vector<Side>& sides, double units, const char* unit) {
  Cost base = median(sides.front().costs);
  for (const auto& side : sides) {
    Cost m = median(side.costs);
    std::printf("  %-44s wall %8.3f s  cpu %8.3f s  %9.1f %s/s  time x%.2f  cpu x%.2f\n", side.name.c_str(), m.wall,
                m.cpu, units / m.wall, unit, m.wall / base.wall, m.cpu / base.cpu);
  }
}

inline void print_load() {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3)
    std::printf("machine load average %.2f %.2f %.2f on %u cores\n", load[0], load[1], load[2],
                static_cast<unsigned>(::sysconf(_SC_NPROCESSORS_ONLN)));
}

}  // namespace bench_sides
