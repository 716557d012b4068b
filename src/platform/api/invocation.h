#pragma once
#include <atomic>
#include <memory>
#include <string>

#include "support/json.h"

namespace platform {

class App;

// The single-use answer channel back to the calling page. Callable from any
// thread; only the first resolve or reject counts.
class Resolver {
 public:
  virtual ~Resolver() = default;
  void resolve(support::Json value) {
    if (!used_.exchange(true)) deliver(true, std::move(value));
  }
  void reject(support::Json error) {
    if (!used_.exchange(true)) deliver(false, std::move(error));
  }
  bool used() const { return used_.load(); }

 protected:
  virtual void deliver(bool ok, support::Json value) = 0;

 private:
  std::atomic<bool> used_{false};
};

// One page command as the bridge hands it over, after the invoke key and the
// grants were checked.
struct Invocation {
  App* app = nullptr;
  std::string window_label;
  std::string page_url;  // the calling top frame's address
  std::string command;
  support::Json args;    // the payload: normally an object
  std::shared_ptr<Resolver> resolver;
};

}  // namespace platform
