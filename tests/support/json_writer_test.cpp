// The fast writer must give exactly the library's text: files written by it
// are read back by older builds, and answers are compared by peers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/json.h"
#include "support/json_writer.h"

namespace {

// Builds named documents that cover empty containers, integer extremes, negative zero, control
// characters, multi-byte text, nesting, NaN and infinity, and invalid UTF-8.
template <class J>
std::vector<std::pair<std::string, J>> documents() {
  std::string controls;
  // Every byte from 0x00 to 0x1f, plus DEL, so each control-character escape is written.
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  controls += "\x7f";
  const std::string invalid[] = {
      "\xff",                       // never in UTF-8
      "ab\xc3",                     // cut short
      "\xc0\xaf",                   // overlong
      "\xed\xa0\x80",               // a surrogate
      "\xf4\x90\x80\x80",           // past U+10FFFF
      "ok \xe4\xb8 then \"quoted\"",  // cut short mid-text, escapes after it
  };
  std::vector<std::pair<std::string, J>> docs = {
      {"empty containers", J::parse(R"({"a":{},"b":[],"c":[{}, [], [[]]]})")},
      {"scalars", J::parse(R"([null,true,false,0,-1,18446744073709551615,-9223372036854775808,"",1.5,-0.0,1e300,0.1])")},
      {"escapes and controls", J{{"text", controls + "\"\\/"}, {"key \"\n\\", "v"}}},
      {"multi-byte text", J{{"中文", "知识库 — 検索 😀 é"}, {"mixed", "a\t中\n😀\"b"}}},
      {"nested", J::parse(R"({"z":[1,{"y":[2,{"x":null}]}],"a":{"b":{"c":"d"}}})")},
      {"not a number", J{{"nan", std::nan("")}, {"inf", std::numeric_limits<double>::infinity()}}},
  };
  // Each invalid string is used as a value and as a key. The case name is dumped with ensure_ascii
  // and the replace handler, so the name stays printable.
  for (const auto& text : invalid) docs.push_back({"invalid UTF-8 " + J(text).dump(-1, ' ', true, J::error_handler_t::replace), J{{"s", text}, {text, 1}}});
  return docs;
}

template <class J>
void expect_same_as_the_library() {
  using handler_t = typename J::error_handler_t;
  for (const auto& [name, doc] : documents<J>()) {
    // An indent of -1 is the compact form, and 0 gives newlines with no indentation.
    for (int indent : {-1, 0, 2, 4}) {
      for (handler_t handler : {handler_t::replace, handler_t::ignore, handler_t::strict}) {
        SCOPED_TRACE(name + ", indent " + std::to_string(indent) + ", handler " + std::to_string(static_cast<int>(handler)));
        std::string expected, expected_error, got, got_error;
        // Failures are kept as message text, so under the strict handler both sides must throw
        // with the same words. A throw on only one side fails both expectations.
        try {
          expected = doc.dump(indent, ' ', false, handler);
        } catch (const typename J::exception& e) {
          expected_error = e.what();
        }
        try {
          got = support::write_json(doc, indent, handler);
        } catch (const typename J::exception& e) {
          got_error = e.what();
        }
        EXPECT_EQ(got, expected);
        EXPECT_EQ(got_error, expected_error);
      }
    }
  }
}

TEST(JsonWriter, WritesWhatTheLibraryWritesForEveryKindOfValue) {
  expect_same_as_the_library<nlohmann::json>();
  // Both JSON types go through the same checks.
  expect_same_as_the_library<support::Json>();
}

TEST(JsonWriter, LongTextWithEscapesEverywhereIsWrittenWhole) {
  std::string text;
  // Quotes, newlines and a multi-byte character at uneven intervals: i=0 is a quote, i=5 is 文 and
  // i=11 is a newline, which spreads escapes over the whole text.
  for (int i = 0; i < 20000; ++i) text += i % 7 == 0 ? "\"" : i % 11 == 0 ? "\n" : i % 5 == 0 ? "文" : "x";
  const support::Json doc{{"text", text}};
  EXPECT_EQ(support::write_json(doc), doc.dump());
  EXPECT_EQ(support::write_json(doc, 2), doc.dump(2));
}

}  // namespace
