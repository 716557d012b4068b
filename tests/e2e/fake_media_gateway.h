/*
 * Serves a small fixed HTTP API on a loopback port from one background thread. Each connection
 * carries one request, which is logged as "METHOD target", answered with a JSON body chosen by
 * method and target, and then closed. The test thread and the server share two atomic flags and
 * the request log, which a mutex guards. finished_ switches the task query and the wallet from the
 * running state to the settled one. stopping_, together with a socket shutdown, lets the
 * destructor end the accept loop before joining the thread.
 */
#pragma once
// A loopback stand-in for the gateway's media interface: the catalog, one
// submission, its queries and the wallet. Queries answer "running" until
// finish() is called, then the settled task with one image.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/json.h"
#include "support/loopback.h"
#include "support/loopback_exchange.h"

namespace e2e {

class FakeMediaGateway {
 public:
  // Returned in every task answer, so the submission and the later queries name the same task.
  static constexpr const char* kReceipt = "5f0c2a7e9b1d4c3a8e6f0b2d4a6c8e0f1a3b5c7d9e1f3a5b7c9d1e3f5a7b9c1d";
  // A one-pixel PNG.
  static constexpr const char* kImage =
      "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

  // Binds before starting the thread, so origin() is usable as soon as the constructor returns.
  FakeMediaGateway() {
    listener_ = *support::bind_loopback_listener();
    port_ = *support::local_port(listener_);
    thread_ = std::thread([this] { serve(); });
  }
  // stopping_ is set before shutdown wakes accept4 with an error; otherwise serve would retry the
  // accept. The thread is joined before the descriptor is closed, so the number cannot be reused
  // while serve still holds it.
  ~FakeMediaGateway() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }
  void finish() { finished_ = true; }
  // "METHOD target" of every request, in arrival order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Prices are in millionths of a dollar: 40000 per image is $0.04 and the wallet's 12000000 is
  // $12, matching the test's "$0.040000" and "$12.000000".
  static support::Json catalog() {
    auto model = [](const char* id, const char* name, const char* type, bool supported, const char* unit,
                    support::Json price) {
      return support::Json{{"id", id}, {"display_name", name}, {"task_type", type}, {"test_supported", supported},
                           {"billing_unit", unit}, {"media_settlement_usd_micros_per_unit", price}};
    };
    return {{"data", {{{"name", "Lumen"},
                       {"models", {model("lumen-image", "Lumen Image", "image_generation", true, "image", 40000),
                                   model("lumen-video", "Lumen Video", "video_generation", true, "second", 10000),
                                   model("lumen-old", "Lumen Old", "image_generation", false, "image", 20000)}}}}},
            {"project_id", "proj-1"},
            {"project_name", "Personal"},
            {"wallet", {{"available_usd_micros", 12000000}, {"currency", "USD"}}}};
  }

  // The settled answer bills one image at 40000 micros, the catalog price of lumen-image.
  support::Json task(bool done) const {
    support::Json data = {{"task_receipt", kReceipt}, {"project_id", "proj-1"}, {"upstream_task_id", "up-7"}};
    if (done) {
      data.update({{"task_status", "succeeded"}, {"billing_status", "settled"}, {"billing_unit", "image"},
                   {"billing_units", 1}, {"cost_usd_micros", 40000}, {"available", true},
                   {"images", {{{"data_url", kImage}}}}});
    } else {
      data.update({{"task_status", "running"}, {"billing_status", "running"}});
    }
    return {{"request_id", "gw-req-9"}, {"data", data}};
  }

  support::Json answer(const support::LoopbackRequest& r) const {
    if (r.method == "GET" && r.target == "/gateway/v1/model-tests") return catalog();
    if (r.method == "POST" && r.target == "/gateway/v1/model-tests") return task(false);
    // The query state follows finished_: until finish() is called, every query reports running.
    if (r.method == "POST" && r.target == "/gateway/v1/model-tests/query") return task(finished_);
    if (r.method == "GET" && r.target.starts_with("/gateway/v1/wallet"))
      return {{"available_usd_micros", finished_ ? 11960000 : 12000000}, {"currency", "USD"}};
    // A null answer makes serve reply 404 with a not_found error body.
    return nullptr;
  }

  void serve() {
    for (;;) {
      // SOCK_CLOEXEC keeps accepted sockets out of child processes. A failed accept is retried
      // unless the destructor is stopping the server.
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      // A request that cannot be read is closed without an answer and is not logged.
      if (auto request = support::read_loopback_request(fd, support::kGatewayBridgeLimits)) {
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(request->method + " " + request->target);
        }
        auto body = answer(*request);
        std::string text = body.is_null() ? R"({"error":{"code":"not_found"}})" : body.dump();
        std::string reply = fmt::format(
            "HTTP/1.1 {}\r\nContent-Type: application/json\r\nX-Request-ID: http-req-3\r\n"
            "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
            body.is_null() ? "404 Not Found" : "200 OK", text.size(), text);
        for (size_t sent = 0; sent < reply.size();) {
          // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE. Partial
          // sends continue from where they stopped, and an error abandons the reply.
          auto n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
      }
      ::close(fd);
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::atomic<bool> finished_ = false;
  // Mutable so the const requests() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace e2e
