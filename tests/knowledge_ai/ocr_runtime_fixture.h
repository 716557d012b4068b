#pragma once
// A fake OCR runtime: "venv/bin/python3" is a shell script that answers the
// version probe and runs "runner.py" as a shell script too.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace testing_support {

inline void write_executable(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

// `version` is what the probe prints; empty makes the probe fail.
inline void write_stub_python(const std::filesystem::path& runtime, const std::string& version) {
  std::string probe = version.empty() ? "exit 1" : "echo ' " + version + " '; exit 0";
  write_executable(runtime / "venv/bin/python3", "#!/bin/sh\nif [ \"$1\" = \"-c\" ]; then " + probe +
                                                     "; fi\nscript=\"$1\"; shift\nexec /bin/sh \"$script\" \"$@\"\n");
}

inline void write_stub_runner(const std::filesystem::path& runtime, const std::string& shell_body) {
  std::filesystem::create_directories(runtime);
  std::ofstream(runtime / "runner.py") << shell_body;
}

}  // namespace testing_support
