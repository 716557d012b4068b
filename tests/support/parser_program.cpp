// Linked into test and benchmark programs that extract text: a program here
// does not sit beside the text worker, so it names the one this build made
// (TAVO_PARSER_PROGRAM), unless the environment names another. The real
// binary the end-to-end tests start finds its own.
#include <cstdlib>

namespace {

const bool parser_program_named = [] {
  ::setenv("TAVO_PARSER_BIN", TAVO_PARSER_PROGRAM, 0);
  return true;
}();

}  // namespace
