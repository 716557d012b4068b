#pragma once
#include <string_view>

namespace support {

// Whole-line writes, so lines of different threads never mix within a line.
// The line feed is added here.
void print_stdout_line(std::string_view line);
void write_stderr_line(std::string_view line);

}  // namespace support
