// The opener's verdict: a failure is told whether it comes within the settle
// time (as the result) or after it (to the late-failure callback), never
// taken for a browser that opened.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "support/env_var_guard.h"
#include "support/open_in_browser.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace {

using namespace std::chrono_literals;

TEST(OpenInBrowser, AFailureIsToldWhenItComes) {
  struct Case {
    const char* name;
    int exit_code;
    bool waits_for_gate;  // still running when the settle time ends
    std::optional<std::string> result_error;
    std::optional<std::string> late_error;
  };
  const Case cases[] = {
      {"opened at once", 0, false, std::nullopt, std::nullopt},
      {"failed at once", 3, false, "xdg-open exit status: 3", std::nullopt},
      {"failed after the settle time", 3, true, std::nullopt, "xdg-open exit status: 3"},
      {"killed after the settle time", -9, true, std::nullopt, "xdg-open signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    auto gate = dir / "gate";
    std::string finish = c.exit_code < 0 ? "kill -9 $$" : "exit " + std::to_string(c.exit_code);
    // The wait for the gate is bounded, so a failed test leaves no opener behind.
    std::string wait = c.waits_for_gate
                           ? "i=0; while [ ! -e '" + gate.string() + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                           : "";
    testing_support::write_text(dir / "xdg-open", "#!/bin/sh\n" + wait + finish + "\n");
    ::chmod((dir / "xdg-open").c_str(), 0755);
    testing_support::EnvVarGuard path("PATH", dir.path().string() + ":" + std::getenv("PATH"));

    auto late = std::make_shared<std::promise<std::string>>();
    auto told = late->get_future();
    // A short settle for the gated opener; a long one for the others, which
    // end it by exiting.
    auto settle = c.waits_for_gate ? 200ms : 20000ms;
    auto opened = support::open_in_browser("https://example.test/login?x=1", settle,
                                           [late](std::string error) { late->set_value(std::move(error)); });
    if (c.result_error) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), *c.result_error);
    } else {
      EXPECT_TRUE(opened) << opened.error();
    }
    testing_support::write_text(gate, "");
    if (c.late_error) {
      ASSERT_EQ(told.wait_for(20s), std::future_status::ready);
      EXPECT_EQ(told.get(), *c.late_error);
    } else if (!c.waits_for_gate) {
      // Settled within the wait: nothing is left to report later.
      EXPECT_EQ(told.wait_for(0s), std::future_status::timeout);
    }
  }
}

}  // namespace
