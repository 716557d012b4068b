/*
 * Checks the YAML value layer from both sides: plain scalars resolved to typed values, documents
 * parsed into YamlValue trees, and trees written back out by emit_yaml. The scalar tests call
 * resolve_plain_scalar directly, and the document tests go through parse_yaml_document. parse_ok
 * wraps parse_yaml_document for inputs that are expected to succeed. The round-trip test feeds
 * emit_yaml output straight into the parser and compares each item with ==. Other tests cover
 * duplicate keys, the number of documents, aliases and a bound on alias expansion.
 */
#include "mcp_config/yaml_value.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace mcp_config {
namespace {

using Kind = YamlValue::Kind;

// Turns a parse error into a test failure but keeps going with a null value, and an empty document
// also gives null without a failure.
YamlValue parse_ok(const std::string& text) {
  auto r = parse_yaml_document(text);
  // The ternary calls error() only when the result holds an error, so a successful parse never
  // reads it.
  EXPECT_TRUE(r.has_value()) << text << " -> " << (r ? "" : r.error());
  if (!r || !*r) return YamlValue::null();
  return **r;
}

// "yes" and mixed-case "tRue" stay text, and only 0x and 0o prefixes count as hex and octal.
TEST(YamlScalarTyping, PlainScalarsResolvePerCoreSchema) {
  struct Case {
    const char* text;
    Kind kind;
  } cases[] = {
      {"123", Kind::UInt},     {"+7", Kind::UInt},      {"-5", Kind::Int},        {"0x1f", Kind::UInt},
      {"0o17", Kind::UInt},    {"1.5", Kind::Float},    {"1e3", Kind::Float},     {".5", Kind::Float},
      {".inf", Kind::Float},   {"-.Inf", Kind::Float},  {".NaN", Kind::Float},    {"~", Kind::Null},
      {"", Kind::Null},        {"null", Kind::Null},    {"NULL", Kind::Null},     {"true", Kind::Bool},
      {"False", Kind::Bool},   {"yes", Kind::String},   {"abc", Kind::String},    {"0x", Kind::String},
      {"1.2.3", Kind::String}, {"tRue", Kind::String},  {"99999999999999999999", Kind::BigInt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_plain_scalar(c.text).kind, c.kind) << c.text;
  EXPECT_EQ(resolve_plain_scalar("0x1f").uint_value, 31u);
  EXPECT_EQ(resolve_plain_scalar("0o17").uint_value, 15u);
  // The most negative 64-bit value still fits Int, even though its magnitude is one past
  // INT64_MAX.
  EXPECT_EQ(resolve_plain_scalar("-9223372036854775808").int_value, INT64_MIN);
  EXPECT_EQ(resolve_plain_scalar("18446744073709551615").uint_value, UINT64_MAX);
}

// Inputs of 50000 characters stress the scalar typing on very long text.
TEST(YamlScalarTyping, LongScalarsAreTypedWithoutRecursion) {
  const std::string digits(50000, '7');
  struct Case {
    std::string text;
    Kind kind;
  } cases[] = {
      {digits, Kind::BigInt},         {"-" + digits, Kind::BigInt},  {"+" + digits, Kind::BigInt},
      {"1." + digits, Kind::Float},   {digits + "e5", Kind::Float},  {"." + digits, Kind::Float},
      {"0x" + digits, Kind::String},  {"0o" + digits, Kind::String}, {digits + "x", Kind::String},
      {digits + ".5.", Kind::String}, {digits + "e", Kind::String},
  };
  // Only the first three characters go into failure messages, to keep them readable.
  for (const auto& c : cases) EXPECT_EQ(resolve_plain_scalar(c.text).kind, c.kind) << c.text.substr(0, 3);
  // BigInt text drops a leading plus, and below it leading zeros are dropped while the minus is
  // kept.
  EXPECT_EQ(resolve_plain_scalar("+" + digits).text, digits);
  EXPECT_EQ(resolve_plain_scalar("-000" + digits).text, "-" + digits);
  // 18446744073709551616 is UINT64_MAX plus one, so it becomes BigInt with its digits unchanged.
  EXPECT_EQ(resolve_plain_scalar("18446744073709551616").text, "18446744073709551616");
}

TEST(YamlScalarTyping, QuotedScalarsStayTexts) {
  // Quoting, an explicit !!str tag and a literal block scalar each keep numeric-, boolean- or
  // null-looking content as text.
  auto v = parse_ok("- 123\n- \"123\"\n- '123'\n- true\n- \"true\"\n- ~\n- \"~\"\n- null\n- 'null'\n- 1.5\n- \"1.5\"\n"
                    "- !!str 42\n- |\n  7\n");
  ASSERT_EQ(v.items.size(), 13u);
  Kind want[] = {Kind::UInt, Kind::String, Kind::String, Kind::Bool, Kind::String, Kind::Null, Kind::String,
                 Kind::Null, Kind::String, Kind::Float, Kind::String, Kind::String, Kind::String};
  for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(v.items[i].kind, want[i]) << i;
  EXPECT_EQ(v.items[1].text, "123");
  // Index 11 is "!!str 42", and the tag is not part of the text.
  EXPECT_EQ(v.items[11].text, "42");
}

TEST(YamlScalarTyping, EveryValueReadsBackAfterWriting) {
  auto seq = YamlValue::sequence();
  // These strings look like other types, start with YAML indicators, carry edge whitespace or
  // control, line-separator, BOM or non-breaking characters, so the emitter must quote or escape
  // each one to read back the same.
  for (const char* s : {"123", "true", "null", "1.5", "~", "", "yes", "No", "0755", "12:30", "1_000", " lead",
                        "trail ", "a: b", "a #b", "#x", "!x", "&a", "*a", "- x", "-", "multi\nline", "é中文",
                        "\t", "<<", "=", "@x", "`x", "%x", "|", ">", "'", "\"", "-.inf", ".nan", "0x10", "[a]",
                        "{a}", "?", ":", "---", "...", "a\\b", "\x01", "a\rb", "x\n", "\n", " ", "a\"b'c",
                        "key: ", "\xF0\x9F\x98\x80", "\xC2\x85", "a\xE2\x80\xA8" "b", "\xEF\xBB\xBF" "bom", "\xC2\xA0"})
    seq.items.push_back(YamlValue::from_text(s));
  // Negative zero and both infinities must survive the round trip, and NaN is checked apart at the
  // end with std::isnan.
  for (double d : {0.0, -0.0, 1.0, 1.5, 0.1, 1e20, 1e-7, -2.5e300, double(INFINITY), -double(INFINITY)})
    seq.items.push_back(YamlValue::from_float(d));
  seq.items.push_back(YamlValue::from_uint(UINT64_MAX));
  seq.items.push_back(YamlValue::from_int(INT64_MIN));
  seq.items.push_back(YamlValue::from_bool(false));
  seq.items.push_back(YamlValue::null());
  seq.items.push_back(YamlValue::sequence());
  seq.items.push_back(YamlValue::mapping());
  // A null key, the integer 1, the text "1", a sequence key and a 2000-character key must all stay
  // distinct and intact.
  auto map = YamlValue::mapping();
  map.entries.push_back({YamlValue::null(), YamlValue::from_text("null key")});
  map.entries.push_back({YamlValue::from_uint(1), YamlValue::from_text("int key")});
  map.entries.push_back({YamlValue::from_text("1"), YamlValue::from_text("text key")});
  map.entries.push_back({YamlValue::sequence({YamlValue::from_uint(1)}), YamlValue::from_text("seq key")});
  map.entries.push_back({YamlValue::from_text(std::string(2000, 'k')), YamlValue::from_text("long key")});
  seq.items.push_back(map);
  auto tagged = YamlValue::mapping({{YamlValue::from_text("a"), YamlValue::from_uint(1)}});
  // A custom tag on a mapping must be written and read back.
  tagged.tag = "!custom";
  seq.items.push_back(tagged);

  auto text = emit_yaml(seq);
  ASSERT_TRUE(text) << text.error();
  auto back = parse_ok(*text);
  ASSERT_EQ(back.items.size(), seq.items.size()) << *text;
  for (size_t i = 0; i < seq.items.size(); ++i) EXPECT_TRUE(back.items[i] == seq.items[i]) << i << "\n" << *text;
  EXPECT_TRUE(std::isnan(parse_ok("- .nan\n").items[0].float_value));
}

// Keys count as equal after resolution, so 1 and 0x1, 0.0 and -0.0, and .nan and .NaN collide, as
// do nested keys with the same structure and keys with the same tag.
TEST(YamlDocuments, RepeatedKeysFailAnywhere) {
  for (const char* text : {"a: 1\na: 2\n", "- {x: 1, x: 1}\n", "- a:\n    b: 1\n    b: 2\n", "1: a\n0x1: b\n",
                           "? [1]\n: a\n? [1]\n: b\n", "0.0: a\n-0.0: b\n", ".nan: a\n.NaN: b\n",
                           "? {a: [1, {b: c}]}\n: x\n? {a: [1, {b: c}]}\n: y\n", "!t k: a\n!t k: b\n"}) {
    auto r = parse_yaml_document(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find("duplicate"), std::string::npos) << r.error();
  }
  // Different kinds, tags or contents are different keys.
  EXPECT_EQ(parse_ok("1: a\n\"1\": b\n~: c\n\"\": d\n1.0: e\n!t 1: f\n? [1]\n: g\n? [1, 1]\n: h\n").entries.size(), 8u);
}

// A comment-only input parses to an empty optional, two documents are rejected, and a syntax error
// names a line.
TEST(YamlDocuments, DocumentCountAndSyntax) {
  auto none = parse_yaml_document("# only a comment\n");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(parse_yaml_document("a\n---\nb\n"));
  auto syntax = parse_yaml_document("[1, 2\n");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().find("line"), std::string::npos) << syntax.error();
  EXPECT_TRUE(parse_ok("---\n").is_null());
}

// An alias reads as an equal copy, and the emitted text has no anchor or alias markers.
TEST(YamlDocuments, AliasesAreWrittenOutInFull) {
  auto v = parse_ok("- &x {a: 1, b: [2]}\n- *x\n");
  ASSERT_EQ(v.items.size(), 2u);
  EXPECT_TRUE(v.items[0] == v.items[1]);
  auto text = emit_yaml(v);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find('*'), std::string::npos) << *text;
  EXPECT_EQ(text->find('&'), std::string::npos) << *text;
}

// Each of ten anchored lists holds ten references to the previous one, so a has 10 items, b has
// 100, and full expansion of j would reach 10^10, which the parser must refuse.
TEST(YamlDocuments, AliasExpansionIsBounded) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string ref = std::string("*") + static_cast<char>(c - 1);
    bomb += std::string(1, c) + ": &" + c + " [" + ref;
    for (int i = 1; i < 10; ++i) bomb += ", " + ref;
    bomb += "]\n";
  }
  auto r = parse_yaml_document(bomb);
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace mcp_config
