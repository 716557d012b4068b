#pragma once
// The one-shot loopback server that receives a browser sign-in's result.
// It reads any number of connections at once for at most 600 s, and stops
// after the first callback that signs the user in.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "account/stored_session.h"
#include "support/loopback_exchange.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace account {

inline constexpr std::string_view kCallbackPath = "/tavo-work-auth";
inline constexpr std::chrono::seconds kCallbackLifetime{600};
inline constexpr size_t kMinTokenBytes = 24;

struct BrowserCallback {
  std::string state;
  std::string access_token;
  std::string refresh_token;
  AccountUser user;
};

// What the callback thread owns for one sign-in.
struct LoginCallbackContext {
  platform::App* app = nullptr;
  int listener = -1;           // non-blocking, closed when the server stops
  std::string expected_state;  // 64 lower-case hex digits
  uint64_t generation = 0;     // read when the sign-in started
  uint64_t login_ticket = 0;   // this sign-in's pending state
  std::string trusted_origin;  // the account service's origin
  std::chrono::milliseconds lifetime = kCallbackLifetime;
};

struct CallbackAnswer {
  std::string_view status;  // "200 OK"
  std::string_view content_type;
  std::string body;
  bool signed_in = false;  // the success answer: the server stops
};

// Reads the request's result (rules of the form and JSON bodies); the error
// is a fault text that stays inside the server.
[[nodiscard]] support::Result<BrowserCallback> read_browser_callback(const support::LoopbackRequest& request);

// Decides one request, signing in when every check passes.
CallbackAnswer answer_login_callback(const LoginCallbackContext& context, const support::LoopbackRequest& request);

// The head of one answer, with the cross-origin lines every answer of this
// server carries.
std::string callback_response_head(std::string_view trusted_origin, std::string_view status,
                                   std::string_view content_type, size_t body_size);

// Writes one answer: that head, then the body.
void write_callback_response(int socket, std::string_view trusted_origin, std::string_view status,
                             std::string_view content_type, std::string_view body);

// The callback thread's body.
void run_login_callback_server(LoginCallbackContext context);

// The page the browser shows after a successful sign-in.
std::string_view login_success_page();

}  // namespace account
