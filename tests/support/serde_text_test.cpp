/*
 * Checks the error text of the readers in support/serde_text: each failure names the kind of JSON
 * value found, quoting its value for integers, floats, booleans and strings, and the type that was
 * expected. A value of the right kind but out of range is reported as "invalid value" rather than
 * "invalid type", and the edges of the u64 and i64 ranges are read back exactly.
 */
#include "support/serde_text.h"

#include <gtest/gtest.h>

namespace {

using support::Json;

TEST(SerdeText, ReadersReportFoundValueAndExpectedType) {
  struct Case {
    const char* json;
    std::string error;
  } string_cases[] = {
      {"5", "invalid type: integer `5`, expected a string"},
      {"-3", "invalid type: integer `-3`, expected a string"},
      {"1.5", "invalid type: floating point `1.5`, expected a string"},
      {"null", "invalid type: null, expected a string"},
      {"true", "invalid type: boolean `true`, expected a string"},
      {"[1]", "invalid type: sequence, expected a string"},
      {"{}", "invalid type: map, expected a string"},
  };
  // The input rides along with each check, so a failure shows which JSON text gave the wrong
  // message.
  for (const auto& c : string_cases) EXPECT_EQ(support::read_string(Json::parse(c.json)).error(), c.error) << c.json;

  // "1e3" parses as a floating point and prints as 1000.0, so it is a wrong type although it is
  // whole, while "-1" is an integer outside u64 and so a wrong value.
  struct U64Case {
    const char* json;
    std::string error;
  } u64_cases[] = {
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"1.5", "invalid type: floating point `1.5`, expected u64"},
      {"1e3", "invalid type: floating point `1000.0`, expected u64"},
      {"\"7\"", "invalid type: string \"7\", expected u64"},
  };
  for (const auto& c : u64_cases) EXPECT_EQ(support::read_u64(Json::parse(c.json)).error(), c.error) << c.json;
  // 2^64 - 1 is the top of u64 and must come back exactly.
  EXPECT_EQ(*support::read_u64(Json::parse("18446744073709551615")), 18446744073709551615ull);

  EXPECT_EQ(*support::read_i64(Json::parse("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(*support::read_i64(Json::parse("9223372036854775807")), INT64_MAX);
  // One past INT64_MAX is still an integer, so it is reported as a wrong value, not a wrong type.
  EXPECT_EQ(support::read_i64(Json::parse("9223372036854775808")).error(),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(support::read_i64(Json::parse("null")).error(), "invalid type: null, expected i64");
}

TEST(SerdeText, OptionalStringAndLists) {
  // Null reads as an empty optional, not as an error.
  EXPECT_EQ(*support::read_optional_string(Json(nullptr)), std::nullopt);
  EXPECT_EQ(*support::read_optional_string(Json("x")), "x");
  // A bad element gives that element's own error, with no index in the text.
  EXPECT_EQ(support::read_string_list(Json::parse("[\"a\", 2]")).error(),
            "invalid type: integer `2`, expected a string");
  EXPECT_EQ(support::read_string_list(Json("a")).error(), "invalid type: string \"a\", expected a sequence");
  // The struct name passed in appears in the expected part of the message.
  EXPECT_EQ(support::read_struct(Json("x"), "UiRuntimeReport").error(),
            "invalid type: string \"x\", expected struct UiRuntimeReport");
}

}  // namespace
