/*
 * Checks parse_ready_line, which picks a loopback HTTP address out of a harness line carrying the
 * "zel web: " marker. The first table pairs each line with the normalized href it should yield, or
 * with none when the line must be refused. The second test reads the parsed parts one by one.
 * Because every accepted address is compared through href(), the rows also fix how the host, port
 * and path are rewritten.
 */
#include "zel_server/ready_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zel_server {
namespace {

// One table row: an input line and the href it should produce.
struct ReadyCase {
  std::string line;
  std::optional<std::string> href;  // none: not a ready line
};

TEST(ParseReadyLine, AcceptsOnlyLoopbackHttpAddressesWithAPort) {
  const ReadyCase cases[] = {
      {"zel web: http://127.0.0.1:43127", "http://127.0.0.1:43127/"},
      {"zel web: http://127.0.0.1:43127/?token=abc", "http://127.0.0.1:43127/?token=abc"},
      {"2026-01-01 INFO zel web: http://127.0.0.1:5000/ui/?token=t#x (open this)", "http://127.0.0.1:5000/ui/?token=t#x"},
      {"zel web:   http://127.0.0.1:7\t(hint)", "http://127.0.0.1:7/"},
      {"zel web: http://127.0.0.1:7\u3000more", "http://127.0.0.1:7/"},
      {"zel web: http://127.1:43127/", "http://127.0.0.1:43127/"},
      {"zel web: http://0x7f.0.0.1:9/", "http://127.0.0.1:9/"},
      {"zel web: http://2130706433:9/", "http://127.0.0.1:9/"},
      {"zel web: http://127.0.0.1.:9/", "http://127.0.0.1:9/"},
      {"zel web: HTTP://127.0.0.1:9/", "http://127.0.0.1:9/"},
      {"zel web: http://127.0.0.1:0009/a/../b", "http://127.0.0.1:9/b"},
      {"zel web: http:\\\\127.0.0.1:9\\app", "http://127.0.0.1:9/app"},
      {"zel web: http://127.0.0.1:9/?", "http://127.0.0.1:9/?"},
      {"zel web: http://@127.0.0.1:9/", "http://127.0.0.1:9/"},
      {"zel web: http://localhost:43127/", std::nullopt},
      {"zel web: https://127.0.0.1:43127/", std::nullopt},
      {"zel web: http://127.0.0.1/", std::nullopt},
      {"zel web: http://127.0.0.1:80/", std::nullopt},
      {"zel web: http://127.0.0.1:080/", std::nullopt},
      {"zel web: http://user@127.0.0.1:9/", std::nullopt},
      {"zel web: http://:pw@127.0.0.1:9/", std::nullopt},
      {"zel web: http://127.0.0.2:9/", std::nullopt},
      {"zel web: http://127.0.0.1:70000/", std::nullopt},
      {"zel web: http://256.0.0.1:9/", std::nullopt},
      {"zel web: /relative", std::nullopt},
      {"zel web:    ", std::nullopt},
      {"zel web: ", std::nullopt},
      {"ZEL WEB: http://127.0.0.1:9/", std::nullopt},
      {"zel web:http://127.0.0.1:9/", std::nullopt},
      {"listening on http://127.0.0.1:9/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto address = parse_ready_line(c.line);
    if (!c.href) {
      EXPECT_FALSE(address) << c.line;
      continue;
    }
    ASSERT_TRUE(address) << c.line;
    EXPECT_EQ(address->href(), *c.href) << c.line;
  }
}

// query and fragment are optional and are stored without their "?" and "#", still percent-encoded,
// and without_query_and_fragment drops both. A bare address has neither, unlike the "/?" row,
// whose empty query is kept.
TEST(ParseReadyLine, KeepsPartsApart) {
  auto address = parse_ready_line("zel web: http://127.0.0.1:43127/ui?token=a%20b#frag");
  ASSERT_TRUE(address);
  EXPECT_EQ(address->port, 43127);
  EXPECT_EQ(address->path, "/ui");
  EXPECT_EQ(address->query, "token=a%20b");
  EXPECT_EQ(address->fragment, "frag");
  EXPECT_EQ(address->without_query_and_fragment(), "http://127.0.0.1:43127/ui");

  auto bare = parse_ready_line("zel web: http://127.0.0.1:1");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->query);
  EXPECT_FALSE(bare->fragment);
}

}  // namespace
}  // namespace zel_server
