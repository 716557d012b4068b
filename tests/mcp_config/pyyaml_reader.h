#pragma once
// PyYAML (a YAML 1.1 reader) as an independent check of what the writer
// wrote: each file's value as JSON text with sorted keys, or "error: ...".
// One interpreter (Debian's, with python3-yaml) reads all the files of a
// table.
#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace testing_support {

inline std::vector<std::string> read_with_pyyaml(const std::vector<std::filesystem::path>& files) {
  static const char* const kScript =
      "import json, sys, yaml\n"
      "for name in sys.argv[1:]:\n"
      "    try:\n"
      "        with open(name, 'rb') as f:\n"
      "            data = yaml.safe_load(f)\n"
      "        print(json.dumps(data, sort_keys=True, ensure_ascii=True))\n"
      "    except Exception as e:\n"
      "        print('error: ' + type(e).__name__ + ': ' + str(e).replace('\\n', ' '))\n";
  std::vector<std::string> args = {"-c", kScript};
  for (const auto& f : files) args.push_back(f.string());
  auto run = support::run_and_capture("/usr/bin/python3", args);
  std::vector<std::string> lines;
  if (!run) return std::vector<std::string>(files.size(), "error: python3 did not start");
  EXPECT_TRUE(WIFEXITED(run->wait_status) && WEXITSTATUS(run->wait_status) == 0) << run->err;
  std::istringstream in(run->out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  lines.resize(files.size(), "error: no output");
  return lines;
}

}  // namespace testing_support
