// No test program reaches the real statistics or release hosts: both
// endpoints name a loopback port that refuses connections.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/http_client.h"

namespace {

TEST(ClosedEndpoints, StatisticsAndReleasesPointAtARefusingLoopbackPort) {
  for (const char* name : {"TAVO_TELEMETRY_ENDPOINT", "TAVO_UPDATE_ENDPOINT"}) {
    SCOPED_TRACE(name);
    const char* url = std::getenv(name);
    ASSERT_NE(url, nullptr);
    EXPECT_TRUE(std::string(url).starts_with("http://127.0.0.1:")) << url;
    support::HttpRequest request;
    request.url = url;
    request.no_proxy = true;
    request.total_timeout_ms = 5000;
    auto response = support::http_request(request);
    EXPECT_FALSE(response) << "answered with status " << response->status;
  }
}

}  // namespace
