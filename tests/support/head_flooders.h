#pragma once
// Flooders of a loopback port in processes of their own (the fixture
// head_flooder): each holds connections that sent part of a head and never
// the rest, or, given a path, whole heads of nearly 64 KiB for a form post
// to it whose body never comes (ten thousand tiny lines, or ninety long
// ones: `kind` "tiny" or "long", else both in turn). Ended when this goes.
#include <signal.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace testing_support {

class HeadFlooders {
 public:
  HeadFlooders(const std::string& program, uint16_t port, int count, const std::string& path = "",
               const std::string& kind = "") {
    for (int i = 0; i < count; ++i) {
      support::ProcessSpec spec;
      spec.program = program;
      spec.args = {std::to_string(port)};
      if (!path.empty()) spec.args.insert(spec.args.end(), {"120", path});
      if (!path.empty() && !kind.empty()) spec.args.push_back(kind);
      spec.stdin_null = true;
      if (auto child = support::spawn_process(spec)) children_.push_back(*child);
    }
  }
  ~HeadFlooders() {
    for (auto& child : children_) {
      ::kill(child.pid, SIGKILL);
      support::wait_child(child);
    }
  }
  HeadFlooders(const HeadFlooders&) = delete;
  HeadFlooders& operator=(const HeadFlooders&) = delete;
  size_t running() const { return children_.size(); }

 private:
  std::vector<support::Child> children_;
};

}  // namespace testing_support
