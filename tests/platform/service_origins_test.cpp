// Service origins from the environment: only https, or plain http to this machine.
#include <gtest/gtest.h>

#include "config/services.h"
#include "support/env_var_guard.h"

namespace {

TEST(ServiceOrigins, TheGatewayOriginTakesOnlyASafeOverride) {
  struct Case {
    std::optional<std::string> variable;
    std::string origin;
  } cases[] = {
      {std::nullopt, "https://gateway.tavowork.com"},
      {"https://gw.example.net/", "https://gw.example.net"},
      {"http://127.0.0.1:8123//", "http://127.0.0.1:8123"},
      {"http://localhost:9", "http://localhost:9"},
      {"http://gw.example.net", "https://gateway.tavowork.com"},
      {"http://127.0.0.1.evil.example", "https://gateway.tavowork.com"},
      {"", "https://gateway.tavowork.com"},
  };
  for (const auto& c : cases) {
    testing_support::EnvVarGuard guard("TAVO_GATEWAY_ORIGIN", c.variable);
    EXPECT_EQ(config::gateway_service_origin(), c.origin) << c.variable.value_or("(unset)");
  }
}

}  // namespace
