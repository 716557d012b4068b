// The text worker: started by tavo-rizo, it answers requests for document
// text and OCR on its standard input and output (one socket) until that ends.
#include <cstdio>
#include <string_view>

#include "knowledge_parsing/engines/parser_server.h"
#include "knowledge_parsing/engines/worker_memory.h"

int main(int argc, char** argv) {
  if (argc != 2 || argv[1] != knowledge_parsing::kParserProtocol) {
    std::fprintf(stderr, "tavo-rizo-parser: started by tavo-rizo only (protocol %.*s)\n",
                 static_cast<int>(knowledge_parsing::kParserProtocol.size()),
                 knowledge_parsing::kParserProtocol.data());
    return 2;
  }
  // A document that needs more than the limit the app started us under ends
  // this worker with a status that says so.
  knowledge_parsing::end_at_memory_limit();
  return knowledge_parsing::serve_parser_requests(0, 1);
}
