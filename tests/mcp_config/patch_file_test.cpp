/*
 * Tests loading and rewriting the YAML patch file that holds the app's MCP server records.
 * load_mcp_patch splits the top-level sequence into PatchEntry values, either Insert or Other.
 * collect_mcp_servers picks the app's records out of them, is_preserved_patch_entry decides which
 * entries survive a rewrite, and write_mcp_patch writes the kept entries followed by one entry for
 * the given servers. Round trips are checked by reloading and, for some cases, by PyYAML through
 * read_with_pyyaml.
 */
#include "mcp_config/patch_file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <span>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pyyaml_reader.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace mcp_config {
namespace {

namespace fs = std::filesystem;

class PatchFileTest : public ::testing::Test {
 protected:
  // Mirrors the profiles/web/dovevi.patch.yml layout that the commands use, rooted in this test's
  // temp folder.
  fs::path path() const { return dir_.path() / "profiles" / "web" / "dovevi.patch.yml"; }
  void put(const std::string& text) {
    fs::create_directories(path().parent_path());
    // Binary mode keeps the bytes exactly, including \r\n and NUL.
    std::ofstream(path(), std::ios::binary) << text;
  }
  std::string contents() const { return support::read_file(path()).value_or("<missing>"); }
  std::vector<PatchEntry> load_ok() {
    auto r = load_mcp_patch(path());
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<PatchEntry>{};
  }

  // A hand-written file, and its value as PyYAML reads the file after a
  // rewrite with no records.
  struct IndependentCase {
    const char* name;
    std::string text;
    const char* pyyaml;
  };

  // Rewrites each case's file, checks that it reads back to the same values
  // and compares what PyYAML reads.
  void expect_rewrites_read_independently(std::span<const IndependentCase> cases) {
    std::vector<fs::path> written;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      put(c.text);
      auto entries = load_ok();
      auto before = entries;
      // Writes no servers, so the output holds only the preserved entries.
      auto rewritten = write_mcp_patch(path(), entries, {});
      EXPECT_TRUE(rewritten) << rewritten.error();
      EXPECT_TRUE(support::is_valid_utf8(contents())) << contents();
      // The rewrite must reload to entries equal to the ones loaded before.
      EXPECT_TRUE(load_ok() == before) << contents();
      // Each rewrite is copied to its own file because the next case overwrites path(). PyYAML
      // then reads them all in one run, and result i belongs to case i.
      written.push_back(dir_.path() / fmt::format("written-{}.yml", written.size()));
      std::ofstream(written.back(), std::ios::binary) << contents();
    }
    auto read = testing_support::read_with_pyyaml(written);
    for (size_t i = 0; i < cases.size(); ++i)
      EXPECT_EQ(read[i], cases[i].pyyaml) << cases[i].name << "\n" << support::read_file(written[i]).value_or("");
  }

  testing_support::TempDir dir_;
};

// Returns null for Other entries.
const PatchEntry::Insert* insert_of(const PatchEntry& e) { return std::get_if<PatchEntry::Insert>(&e.value); }

// The id is "mcp-" plus the name, the same as mcp_server_id derives.
McpServer server(std::string name) {
  McpServer s;
  s.id = "mcp-" + name;
  s.serverName = std::move(name);
  s.transport = "stdio";
  s.command = "run";
  return s;
}

// Blank, whitespace-only, an empty document or [] load as zero entries. A file of only comments
// fails to parse, as do several documents, a non-sequence root, a repeated key at any depth, and a
// raw NUL. Invalid UTF-8 fails at the reading step instead.
TEST_F(PatchFileTest, LoadTable) {
  struct Case {
    const char* name;
    std::string text;
    int entries;          // -1: the load fails
    const char* failure;  // start of the message after the path
  } cases[] = {
      {"blank", "", 0, ""},
      {"whitespace", "  \n\t\r\n\xE3\x80\x80\n", 0, ""},
      {"explicit empty document", "---\n", 0, ""},
      {"empty sequence", "[]\n", 0, ""},
      {"two entries", "- a\n- {b: 1}\n", 2, ""},
      {"comments only", "# one\n# two\n", -1, "解析"},
      {"several documents", "- a\n---\n- b\n", -1, "解析"},
      {"mapping root", "a: 1\n", -1, "解析"},
      {"scalar root", "hello\n", -1, "解析"},
      {"repeated key", "- insert: []\n  insert: []\n", -1, "解析"},
      {"repeated key deep inside", "- x:\n    y: 1\n    y: 2\n", -1, "解析"},
      {"syntax error", "- [a, b\n", -1, "解析"},
      {"invalid UTF-8", "- \xff\xfe\n", -1, "读取"},
      {"raw NUL in a plain scalar", std::string("- a\0b\n", 6), -1, "解析"},
      {"raw NUL in a quoted scalar", std::string("- \"a\0b\"\n", 8), -1, "解析"},
  };
  for (const auto& c : cases) {
    put(c.text);
    auto r = load_mcp_patch(path());
    if (c.entries >= 0) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->size(), static_cast<size_t>(c.entries)) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // Messages have the form "<step> <path> 失败: <detail>".
      EXPECT_TRUE(r.error().starts_with(fmt::format("{} {} 失败: ", c.failure, path().string()))) << c.name << ": "
                                                                                              << r.error();
    }
  }
  put("- \xff\n");
  EXPECT_EQ(load_mcp_patch(path()).error(),
            fmt::format("读取 {} 失败: stream did not contain valid UTF-8", path().string()));
}

TEST_F(PatchFileTest, AMappingOfSixtyThousandKeysIsReadWholeAndARepeatAnywhereFails) {
  std::string text = "- insert: []\n- settings:\n";
  for (int i = 0; i < 60'000; ++i) text += fmt::format("    key-{}: {}\n", i, i);
  put(text);
  auto entries = load_ok();
  ASSERT_EQ(entries.size(), 2u);
  const auto* other = std::get_if<PatchEntry::Other>(&entries[1].value);
  ASSERT_TRUE(other);
  const YamlValue* settings = other->value.get("settings");
  ASSERT_TRUE(settings && settings->is_mapping());
  ASSERT_EQ(settings->entries.size(), 60'000u);
  EXPECT_EQ(settings->entries.back().key.text, "key-59999");
  EXPECT_EQ(settings->entries.back().value.uint_value, 59'999u);

  // The last key repeats the first.
  put(text + "    key-0: again\n");
  EXPECT_EQ(load_mcp_patch(path()).error(),
            fmt::format("解析 {} 失败: duplicate entry with key \"key-0\" at line 60003 column 5", path().string()));
}

TEST_F(PatchFileTest, MissingFileIsEmptyAndNotCreated) {
  EXPECT_TRUE(load_ok().empty());
  // Loading a missing file must not create its folder.
  EXPECT_FALSE(fs::exists(path().parent_path()));
}

TEST_F(PatchFileTest, UnreadablePathReportsTheSystemError) {
  fs::create_directories(path());
  auto r = load_mcp_patch(path());
  ASSERT_FALSE(r);
  // A folder at the file's path gives the OS message with its error number.
  EXPECT_EQ(r.error(), fmt::format("读取 {} 失败: Is a directory (os error 21)", path().string()));
}

// Only a mapping with a sequence under insert, and an id that is null, absent or text, is an
// Insert. A numeric id, a mapping insert, no insert, a non-mapping, or a tagged mapping makes an
// Other. Items inside insert are not checked, so [a] still counts.
TEST_F(PatchFileTest, EntryShapes) {
  put("- {id: null, insert: []}\n"
      "- insert: [a]\n"
      "- {id: user, insert: []}\n"
      "- {id: 5, insert: []}\n"
      "- {insert: {a: 1}}\n"
      "- {id: user}\n"
      "- scalar\n"
      "- [1, 2]\n"
      "- !keep {insert: []}\n");
  auto entries = load_ok();
  ASSERT_EQ(entries.size(), 9u);
  bool is_insert[] = {true, true, true, false, false, false, false, false, false};
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(insert_of(entries[i]) != nullptr, is_insert[i]) << i;
  // A null id loads as an absent id.
  EXPECT_FALSE(insert_of(entries[0])->id);
  EXPECT_EQ(insert_of(entries[2])->id, "user");
}

// Hand-written entries around two app entries, one of which also carries an
// item of another plugin.
const char* kMixedFile =
    "# hand header\n"
    "- id: user-insert\n"
    "  insert:\n"
    "    - id: mcp-theirs\n"
    "      name: \"@quorvane-ai/zel-mcp-client\"\n"
    "      config: {serverName: theirs, transport: stdio, command: x}\n"
    "- insert:\n"
    "    - id: mcp-a\n"
    "      name: \"@quorvane-ai/zel-mcp-client\"\n"
    "      config: {serverName: a, command: run}\n"
    "    - id: other-plugin\n"
    "      name: some-other\n"
    "- some: other\n"
    "  value: [1, \"2\", &n {deep: true}, *n]\n"
    "- insert:\n"
    "    - id: plugin-only\n"
    "      name: \"@quorvane-ai/zel-mcp-client-extra\"\n"
    "- insert:\n"
    "    - id: mcp-b\n"
    "      name: \"@quorvane-ai/zel-mcp-client\"\n"
    "      config: {serverName: b, transport: streamable-http, url: \"http://x\", toolCallTimeoutMs: -5}\n"
    "- {insert: {a: 1}}\n"
    "- {id: kept, insert: [z], extra: dropped}\n"
    "- \"123\"\n";

// Entries without an id that hold app records are dropped whole, including other plugins' items in
// them. Entries with an id are kept, but their app records are not collected: mcp-theirs is
// missing from servers. The entry whose item is only from a differently named plugin is kept.
TEST_F(PatchFileTest, HandWrittenEntriesSurviveInOrderWithTheAppEntryLast) {
  put(kMixedFile);
  auto entries = load_ok();
  ASSERT_EQ(entries.size(), 8u);
  bool preserved[] = {true, false, true, true, false, true, true, true};
  for (size_t i = 0; i < std::size(preserved); ++i) EXPECT_EQ(is_preserved_patch_entry(entries[i]), preserved[i]) << i;

  auto servers = collect_mcp_servers(entries);
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].id, "mcp-a");
  // A missing transport reads as stdio, and a negative timeout as absent.
  EXPECT_EQ(servers[0].transport, "stdio");
  EXPECT_EQ(servers[1].id, "mcp-b");
  EXPECT_FALSE(servers[1].toolCallTimeoutMs);

  std::vector<PatchEntry> expected_kept;
  for (const auto& e : entries)
    if (is_preserved_patch_entry(e)) expected_kept.push_back(e);
  // The id "kept" entry. Its extra member is not written back, yet it still compares equal after
  // the rewrite.
  auto extra = std::get<PatchEntry::Insert>(entries[6].value);

  ASSERT_TRUE(write_mcp_patch(path(), entries, servers));
  std::string text = contents();
  EXPECT_TRUE(text.starts_with("# hand header\n-")) << text;
  EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
  EXPECT_EQ(text.find("other-plugin"), std::string::npos) << text;

  auto back = load_ok();
  // All kept entries come back in order, followed by one app entry holding the servers.
  ASSERT_EQ(back.size(), expected_kept.size() + 1);
  for (size_t i = 0; i < expected_kept.size(); ++i) EXPECT_TRUE(back[i] == expected_kept[i]) << i << "\n" << text;
  EXPECT_TRUE(std::get<PatchEntry::Insert>(back[4].value) == extra);
  EXPECT_FALSE(is_preserved_patch_entry(back.back()));
  EXPECT_EQ(collect_mcp_servers(back), servers);
  // The default transport is now written out.
  EXPECT_EQ(std::get<PatchEntry::Insert>(back.back().value).insert[0].get("config")->get("transport")->text, "stdio");
}

// Twelve records give seven servers. Records are skipped when they have no config, a non-text
// serverName, a plugin name differing in case, or an id of just "mcp" or with an upper-case
// prefix. Inside kept records, a timeout that is not a non-negative integer reads as absent,
// non-text args items are skipped, args or env of the wrong type read as absent, and tags are
// ignored.
TEST_F(PatchFileTest, RecordsAreReadLeniently) {
  put("- insert:\n"
      "  - {id: mcp-t1, name: \"@quorvane-ai/zel-mcp-client\", config: {serverName: t1, toolCallTimeoutMs: 30000}}\n"
      "  - {id: mcp-t2, name: \"@quorvane-ai/zel-mcp-client\", config: {serverName: t2, toolCallTimeoutMs: 2.5}}\n"
      "  - {id: mcp-t3, name: \"@quorvane-ai/zel-mcp-client\", config: {serverName: t3, toolCallTimeoutMs: \"30\"}}\n"
      "  - {id: mcp-args, name: \"@quorvane-ai/zel-mcp-client\", config: {serverName: a, args: [x, 1, y], env: {K: 1}}}\n"
      "  - {id: mcp-empty, name: \"@quorvane-ai/zel-mcp-client\", config: {serverName: e, transport: \"\", args: []}}\n"
      "  - {id: mcp-other, name: \"@quorvane-ai/zel-mcp-client\", config: {serverName: name, args: x, env: x}}\n"
      "  - {id: !t mcp-tag, name: \"@quorvane-ai/zel-mcp-client\", config: !c {serverName: tagged}}\n"
      "  - {id: mcp-noconfig, name: \"@quorvane-ai/zel-mcp-client\"}\n"
      "  - {id: mcp-badname, name: \"@quorvane-ai/zel-mcp-client\", config: {serverName: 5}}\n"
      "  - {id: mcp-case, name: \"@Quorvane-ai/zel-mcp-client\", config: {serverName: c}}\n"
      "  - {id: mcp, name: \"@quorvane-ai/zel-mcp-client\", config: {serverName: short}}\n"
      "  - {id: MCP-x, name: \"@quorvane-ai/zel-mcp-client\", config: {serverName: upper}}\n");
  auto servers = collect_mcp_servers(load_ok());
  ASSERT_EQ(servers.size(), 7u);
  EXPECT_EQ(servers[0].toolCallTimeoutMs, 30000u);
  EXPECT_FALSE(servers[1].toolCallTimeoutMs);
  EXPECT_FALSE(servers[2].toolCallTimeoutMs);
  EXPECT_EQ(servers[3].args, (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(servers[3].env);
  EXPECT_EQ(servers[3].env->entries.at(0).value.uint_value, 1u);
  EXPECT_EQ(servers[4].transport, "");
  EXPECT_EQ(servers[4].args, std::vector<std::string>{});
  EXPECT_EQ(servers[5].id, "mcp-other");
  EXPECT_EQ(servers[5].serverName, "name");
  EXPECT_FALSE(servers[5].args);
  EXPECT_FALSE(servers[5].env);
  EXPECT_EQ(servers[6].id, "mcp-tag");
  EXPECT_EQ(servers[6].serverName, "tagged");
}

TEST_F(PatchFileTest, HeaderTable) {
  const std::string def(kDefaultPatchHeader);
  // Pins the default header's length, so an edit to it shows up here.
  ASSERT_EQ(def.size(), 152u);
  struct Case {
    const char* name;
    std::optional<std::string> old_text;  // none: no file
    // Leading comment lines are kept up to the first blank line, and CRLF becomes LF. A document
    // marker or a whitespace-only first line gets the default header instead. An old default
    // header is not repeated.
    std::string header;
  } cases[] = {
      {"no file", std::nullopt, def},
      {"no comment", "- a\n", def},
      {"comment, indented comment, blank, comment", "# one\n  # two\n\n# three\n- a\n", "# one\n  # two\n"},
      {"CRLF line ends", "# one\r\n# two\r\n- a\r\n", "# one\n# two\n"},
      {"document marker first", "---\n# c\n- a\n", def},
      {"whitespace-only first line", "  \n# c\n- a\n", def},
      {"comment without a space", "#tight\n- a\n", "#tight\n"},
      {"old default header", def + "- a\n", def},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Each case starts with no profiles folder.
    fs::remove_all(dir_.path() / "profiles", ec);
    if (c.old_text) put(*c.old_text);
    std::vector<PatchEntry> entries;
    ASSERT_TRUE(write_mcp_patch(path(), entries, {server("s")})) << c.name;
    std::string text = contents();
    EXPECT_EQ(text.substr(0, c.header.size()), c.header) << c.name;
    // Entries must begin right after the header, with nothing in between.
    EXPECT_EQ(text[c.header.size()], '-') << c.name << "\n" << text;
    EXPECT_EQ(collect_mcp_servers(load_ok()), std::vector<McpServer>{server("s")}) << c.name;
  }
}

TEST_F(PatchFileTest, FirstWriteCreatesFoldersOwnerOnly) {
  std::vector<PatchEntry> entries;
  ASSERT_TRUE(write_mcp_patch(path(), entries, {server("a")}));
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // A newly created file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(contents().starts_with(std::string(kDefaultPatchHeader) + "- id: null\n  insert:\n"));
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(PatchFileTest, WritingNoRecordsLeavesAnEmptySequence) {
  std::vector<PatchEntry> entries;
  ASSERT_TRUE(write_mcp_patch(path(), entries, {server("a")}));
  entries = load_ok();
  ASSERT_TRUE(write_mcp_patch(path(), entries, {}));
  // With no servers the app entry disappears, and an empty sequence is written as [].
  EXPECT_EQ(contents(), std::string(kDefaultPatchHeader) + "[]\n");
  EXPECT_TRUE(load_ok().empty());
}

TEST_F(PatchFileTest, TextsThatLookLikeOtherTypesSurviveRewrites) {
  // The quoted entries must stay text and the plain ones keep their types. Every server field uses
  // look-alikes such as "null", "~", "0x10" and "yes", which must come back as text.
  put("- \"123\"\n- 'true'\n- \"~\"\n- 123\n- true\n- ~\n");
  std::vector<McpServer> servers;
  for (const char* name : {"123", "true", "null", "1.5", "~", "0x10", "yes"}) {
    McpServer s = server(name);
    s.command = name;
    s.args = std::vector<std::string>{"true", "~", "null", "-1", ""};
    s.cwd = "1.5";
    s.url = "null";
    s.env = YamlValue::mapping({{YamlValue::from_text("123"), YamlValue::from_text("456")},
                                {YamlValue::from_text("TRUE"), YamlValue::from_text("false")},
                                {YamlValue::from_uint(7), YamlValue::from_bool(true)}});
    servers.push_back(s);
  }
  // The second round rewrites an already rewritten file, so quoting must be stable, not just right
  // once.
  for (int round = 0; round < 2; ++round) {
    auto entries = load_ok();
    auto before = entries;
    ASSERT_TRUE(write_mcp_patch(path(), entries, servers));
    auto back = load_ok();
    ASSERT_EQ(back.size(), 7u) << contents();
    for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(back[i] == before[i]) << i << "\n" << contents();
    EXPECT_EQ(std::get<PatchEntry::Other>(back[0].value).value.text, "123");
    EXPECT_EQ(std::get<PatchEntry::Other>(back[3].value).value.uint_value, 123u);
    EXPECT_EQ(collect_mcp_servers(back), servers) << contents();
  }
}

TEST_F(PatchFileTest, FolderThatIsAFileFailsBeforeWriting) {
  std::ofstream(dir_.path() / "profiles") << "not a folder";
  std::vector<PatchEntry> entries;
  auto r = write_mcp_patch(path(), entries, {server("a")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(fmt::format("创建目录 {} 失败: ", path().parent_path().string()))) << r.error();
  // The OS error is appended in parentheses.
  EXPECT_TRUE(r.error().ends_with(")")) << r.error();
}

TEST_F(PatchFileTest, FailedWriteLeavesTheOldFileWhole) {
  // Root ignores the mode bits, so the read-only folder would not block the write.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  put(kMixedFile);
  auto entries = load_ok();
  ::chmod(path().parent_path().c_str(), 0500);
  auto r = write_mcp_patch(path(), entries, {server("a")});
  ::chmod(path().parent_path().c_str(), 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("写入 {} 失败: Permission denied (os error 13)", path().string()));
  EXPECT_EQ(contents(), kMixedFile);
}

TEST_F(PatchFileTest, WriteCutShortLeavesTheOldFileWhole) {
  put(kMixedFile);
  auto entries = load_ok();
  // A file size limit below the new content makes the write fail part-way,
  // for root too.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Ignoring SIGXFSZ makes exceeding the limit return an error instead of killing the test
  // process.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write_mcp_patch(path(), entries, {server("a")});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("写入 {} 失败: File too large (os error 27)", path().string()));
  EXPECT_EQ(contents(), kMixedFile);
  // The partial temporary file must be removed too.
  EXPECT_EQ(std::distance(fs::directory_iterator(path().parent_path()), fs::directory_iterator()), 1);
}

// Escaped characters read in must be written so that PyYAML reads the same characters back.
TEST_F(PatchFileTest, EscapedCharactersAreWrittenBackAsTheSameText) {
  const IndependentCase cases[] = {
      {"no-break space escape", R"(- "a\_b")" "\n", R"(["a\u00a0b"])"},
      {"next line escape", R"(- "a\Nb")" "\n", R"(["a\u0085b"])"},
      {"escapes as a key", R"(- {"k\_\N": v})" "\n", R"([{"k\u00a0\u0085": "v"}])"},
      {"line and paragraph separators", R"(- "a\Lb\Pc")" "\n", R"(["a\u2028b\u2029c"])"},
      {"bare carriage return", R"(- "a\rb")" "\n", R"(["a\rb"])"},
      {"DEL", R"(- "a\x7Fb")" "\n", R"(["a\u007fb"])"},
      {"U+FFFE", R"(- "a\uFFFEb")" "\n", R"(["a\ufffeb"])"},
      {"byte order mark", R"(- "\uFEFFa")" "\n", R"(["\ufeffa"])"},
      {"C0 and C1 controls", R"(- "\x01\e\x9F\t")" "\n", R"(["\u0001\u001b\u009f\t"])"},
      {"raw no-break space and CJK", "- a\xC2\xA0\xE4\xB8\xAD\n", R"(["a\u00a0\u4e2d"])"},
  };
  expect_rewrites_read_independently(cases);
}

// Merge keys are resolved for PyYAML the same way as in the original, while a quoted "<<" stays a
// plain key. Integers beyond 64 bits keep their exact value, and texts that other readers might
// take as numbers, times or syntax stay strings.
TEST_F(PatchFileTest, MeaningIsKeptForOtherReaders) {
  const IndependentCase cases[] = {
      {"merge key", "- base: &b {x: 1, y: 2}\n  derived:\n    <<: *b\n    y: 3\n",
       R"([{"base": {"x": 1, "y": 2}, "derived": {"x": 1, "y": 3}}])"},
      {"merge of a list", "- a: &a {x: 1}\n  b: &b {y: 2}\n  c: {<<: [*a, *b], z: 3}\n",
       R"([{"a": {"x": 1}, "b": {"y": 2}, "c": {"x": 1, "y": 2, "z": 3}}])"},
      {"explicitly tagged merge key", "- {!!merge <<: {x: 1}}\n", R"([{"x": 1}])"},
      {"quoted << stays a text key", "- {\"<<\": {x: 1}}\n", R"([{"<<": {"x": 1}}])"},
      {"integer beyond 64 bits", "- 123456789012345678901234567890\n", "[123456789012345678901234567890]"},
      {"negative, leading zeros", "- -00018446744073709551616\n", "[-18446744073709551616]"},
      {"big integer key", "- {18446744073709551616: x}\n", R"([{"18446744073709551616": "x"}])"},
      {"explicit float tag", "- !!float 1\n", "[1.0]"},
      {"float without a dot", "- 1e20\n", "[1e+20]"},
      {"texts that other readers type or parse differently",
       R"(- ["-y", "?x", ":x", "- x", "-", "a: b", "a #b", "y", "on", "0755", "1_000", "12:30", "---x", "@x"])" "\n",
       R"([["-y", "?x", ":x", "- x", "-", "a: b", "a #b", "y", "on", "0755", "1_000", "12:30", "---x", "@x"]])"},
  };
  expect_rewrites_read_independently(cases);
}

TEST_F(PatchFileTest, LongDigitRunsAreKept) {
  const std::string digits(50000, '7');
  struct Case {
    const char* name;
    std::string text;
    // When false, the fraction is a float: its digits are lost when rewritten, but reloading still
    // gives an equal value.
    bool digits_kept;  // false: a float, read to the nearest double
  } cases[] = {
      {"plain element", "- " + digits + "\n", true},
      {"negative element", "- -" + digits + "\n", true},
      {"fraction", "- 0." + digits + "\n", false},
      {"saved server's env",
       "- insert:\n    - id: mcp-a\n      name: \"@quorvane-ai/zel-mcp-client\"\n"
       "      config: {serverName: a, transport: stdio, env: {K: " + digits + "}}\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.text);
    auto entries = load_ok();
    auto before = entries;
    auto servers = collect_mcp_servers(entries);
    ASSERT_TRUE(write_mcp_patch(path(), entries, servers));
    // Integer digit runs, including inside a collected server's env, are written back in full.
    EXPECT_EQ(contents().find(digits) != std::string::npos, c.digits_kept);
    EXPECT_TRUE(load_ok() == before);
  }
}

TEST_F(PatchFileTest, LinkedFileIsWrittenThroughAndStaysALink) {
  const fs::path dotfiles = dir_.path() / "dotfiles";
  struct Case {
    const char* name;
    fs::path link_to;  // what the patch path links to
    fs::path target;   // the file that must receive the content
    std::optional<fs::path> hop;  // a link in between
  } cases[] = {
      {"absolute link", dotfiles / "patch.yml", dotfiles / "patch.yml", std::nullopt},
      {"relative link", "../../dotfiles/patch.yml", dotfiles / "patch.yml", std::nullopt},
      {"chain of links", dotfiles / "hop.yml", dotfiles / "patch.yml", dotfiles / "hop.yml"},
      {"link to a file not yet made", dotfiles / "new.yml", dotfiles / "new.yml", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(dir_.path() / "profiles", ec);
    fs::remove_all(dotfiles, ec);
    fs::create_directories(dotfiles);
    fs::create_directories(path().parent_path());
    // The target is filled in advance except in the not-yet-made case, which tests writing through
    // a dangling link.
    if (c.target.filename() != "new.yml") std::ofstream(c.target) << "# mine\n- kept\n";
    // A relative link resolves inside dotfiles, so the hop points at patch.yml there.
    if (c.hop) fs::create_symlink("patch.yml", *c.hop);
    fs::create_symlink(c.link_to, path());

    auto entries = load_ok();
    ASSERT_TRUE(write_mcp_patch(path(), entries, {server("s")}));
    // The write goes through every link to the final file and leaves each link in place.
    EXPECT_TRUE(fs::is_symlink(path()));
    if (c.hop) {
      EXPECT_TRUE(fs::is_symlink(*c.hop));
    }
    EXPECT_FALSE(fs::is_symlink(c.target));
    auto written = support::read_file(c.target);
    ASSERT_TRUE(written);
    EXPECT_EQ(collect_mcp_servers(load_ok()), std::vector<McpServer>{server("s")});
    if (c.target.filename() != "new.yml") {
      EXPECT_TRUE(written->starts_with("# mine\n- kept\n")) << *written;
    }
    // No temporary file is left in either folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(path().parent_path()), fs::directory_iterator()), 1);
    // dotfiles holds the target plus the hop link, if any, and no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dotfiles), fs::directory_iterator()), c.hop ? 2 : 1);
  }

  fs::remove(path());
  // A link to itself can never resolve, so the write fails with the OS loop error.
  fs::create_symlink(path().filename(), path());
  std::vector<PatchEntry> entries;
  auto looped = write_mcp_patch(path(), entries, {server("s")});
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error(),
            fmt::format("写入 {} 失败: Too many levels of symbolic links (os error 40)", path().string()));
}

}  // namespace
}  // namespace mcp_config
