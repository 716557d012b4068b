#pragma once
// The text worker processes (tavo-rizo-parser). The document and OCR
// libraries live only there: the application does not load them at start,
// and a parser that crashes or runs out of memory ends its worker, not the
// application. A worker is started on first use, serves one request at a
// time, and is kept a while for the next one.
#include <chrono>
#include <cstddef>
#include <filesystem>

#include "knowledge_parsing/protocol/parser_protocol.h"

namespace knowledge_parsing {

// How long an idle worker waits for another request before it is ended.
inline constexpr std::chrono::seconds kParserIdleLife{30};

// TAVO_PARSER_BIN when set, else tavo-rizo-parser beside this program.
std::filesystem::path parser_program();

// TAVO_PARSER_BUDGET_SECONDS, when set to a positive number, stands for every
// request's budget (for tests, which cannot wait minutes).
std::chrono::seconds parser_budget(std::chrono::seconds usual);

// A request whose worker ended while the app itself was ending: the
// document is not at fault, whatever ended the worker.
inline constexpr std::string_view kStoppedByQuitText = "应用正在退出，文字提取已停止";

// The reply of an idle worker or a new one. A worker that cannot be started,
// dies, answers beyond the reply cap or out of form, or has not answered
// within the budget fails this request alone with its own text, and is
// ended; once the app is quitting, with kStoppedByQuitText.
[[nodiscard]] support::Result<Message> call_parser(const Message& request, std::chrono::seconds budget);

// Ends the idle workers now and waits for them to exit.
void end_idle_parsers();

// Workers started by this process so far.
size_t parsers_started();

}  // namespace knowledge_parsing
