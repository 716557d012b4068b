// Log lines, redaction and the recent-output ring.
#include <gtest/gtest.h>

#include <string>

#include "zel_server/output_log.h"
#include "zel_server/recent_output.h"

namespace zel_server {
namespace {

// The replacement text that stands in for a whole line once redaction applies.
const std::string kHidden = "[已隐藏可能包含凭据的输出]";

TEST(HarnessLogLine, ReadyLinesShowOnlyThePortAndCredentialsAreHidden) {
  struct Case {
    std::string label, line, logged;
  };
  const Case cases[] = {
      {"zel", "zel web: http://127.0.0.1:43127", "[zel] ready on http://127.0.0.1:43127 (access query hidden)"},
      {"zel", "zel web: http://127.0.0.1:43127/?token=secret", "[zel] ready on http://127.0.0.1:43127 (access query hidden)"},
      {"zel:stderr", "zel web: http://127.0.0.1:5/?token=x", "[zel:stderr] ready on http://127.0.0.1:5 (access query hidden)"},
      {"zel", "Authorization: abc", "[zel] " + kHidden},
      {"zel", "AUTHORIZATION", "[zel] " + kHidden},
      {"zel", "set API_KEY=1", "[zel] " + kHidden},
      {"zel", "ApiKey 1", "[zel] " + kHidden},
      {"zel", "BeArEr xyz", "[zel] " + kHidden},
      {"zel", "Access_Token=1", "[zel] " + kHidden},
      {"zel:stderr", "GET /cb?TOKEN=1", "[zel:stderr] " + kHidden},
      {"zel", "x=1&token=2", "[zel] " + kHidden},
      {"zel", "zel web: http://localhost:5/?token=x", "[zel] " + kHidden},
      {"zel", "db password=hunter2", "[zel] " + kHidden},
      {"zel:stderr", "PassWord: hunter2", "[zel:stderr] " + kHidden},
      {"zel", "client_secret=abc", "[zel] " + kHidden},
      {"zel", "SECRET loaded", "[zel] " + kHidden},
      {"zel", "pass word secre t", "[zel] pass word secre t"},
      {"zel", "X-Api-Key: 123", "[zel] X-Api-Key: 123"},
      {"zel", "the scheme is bearer", "[zel] the scheme is bearer"},
      {"zel", "Token=1 alone", "[zel] Token=1 alone"},
      {"zel", "Mixed Case Line", "[zel] Mixed Case Line"},
      {"zel", "", "[zel] "},
  };
  for (const auto& c : cases) EXPECT_EQ(format_harness_log_line(c.label, c.line), c.logged) << c.line;
}

TEST(RecentOutput, KeepsTheLastTwelveRedactedEntries) {
  RecentOutput ring;
  for (int i = 1; i <= 13; ++i) remember_output_line(ring, "stderr", "line " + std::to_string(i));
  ASSERT_EQ(ring.size(), 12u);
  EXPECT_EQ(ring.entries().front(), "[stderr] line 2");
  EXPECT_EQ(ring.entries().back(), "[stderr] line 13");

  RecentOutput mixed;
  remember_output_line(mixed, "stdout", "zel web: http://127.0.0.1:1/?token=t");
  remember_output_line(mixed, "stderr", "api_key=1");
  remember_output_line(mixed, "stdout", "");
  // Entries are redacted as they are stored, including a ready line that carries a token. text()
  // joins them with newlines and adds no trailing one, and an empty line keeps its prefix.
  EXPECT_EQ(mixed.text(), "[stdout] " + kHidden + "\n[stderr] " + kHidden + "\n[stdout] ");
}

}  // namespace
}  // namespace zel_server
