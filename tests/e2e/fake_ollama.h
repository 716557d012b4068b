#pragma once
// A loopback stand-in for a local model server: it lists one model, and its
// chat answers a card request with a draft that quotes `quote` from the
// material chunk holding it, and any other question with `answer`.
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/json.h"
#include "support/test_http.h"

namespace e2e {

class FakeOllama {
 public:
  static constexpr const char* kModel = "tiny-model";

  FakeOllama(std::string quote, std::string answer) : quote_(std::move(quote)), answer_(std::move(answer)) {
    listener_.start([this](int fd) { handle(fd); });
  }
  ~FakeOllama() { listener_.stop(); }

  std::string origin() const { return fmt::format("http://127.0.0.1:{}", listener_.port()); }
  // "METHOD target" of every request, in arrival order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // The draft for the material between the prompt's markers: one citation of
  // the chunk that holds the quote; no such chunk, no citation.
  support::Json card_draft(const std::string& prompt) const {
    support::Json citations = support::Json::array();
    auto open = prompt.find("<MATERIAL>\n");
    auto close = prompt.rfind("\n</MATERIAL>");
    if (open != std::string::npos && close != std::string::npos && close > open) {
      auto material = support::Json::parse(prompt.substr(open + 11, close - open - 11), nullptr, false);
      if (material.is_array())
        for (const auto& chunk : material)
          if (chunk.value("quote", std::string()).find(quote_) != std::string::npos) {
            citations.push_back({{"chunkId", chunk.value("chunkId", std::string())}, {"quote", quote_}});
            break;
          }
    }
    return {{"title", "读书笔记要点"},
            {"summary", "笔记说明知识库保留原始来源，并由本地结构化整理写出要点和引用。"},
            {"keyPoints", {"保留原始来源", "要点和引用写进卡片"}},
            {"tags", {"笔记"}},
            {"citations", citations}};
  }

  support::Json reply(const testing_support::TestHttpRequest& request) const {
    if (request.method == "GET" && request.target == "/api/tags") return {{"models", {{{"name", kModel}}}}};
    if (request.method != "POST" || request.target != "/api/chat") return nullptr;
    auto body = support::Json::parse(request.body, nullptr, false);
    std::string prompt;
    if (body.is_object() && body.contains("messages") && body["messages"].is_array() && !body["messages"].empty())
      prompt = body["messages"][0].value("content", std::string());
    std::string content = prompt.find("<MATERIAL>") != std::string::npos ? card_draft(prompt).dump() : answer_;
    return {{"model", kModel}, {"message", {{"role", "assistant"}, {"content", content}}}, {"done", true}};
  }

  void handle(int fd) {
    auto request = testing_support::read_test_request(fd);
    if (!request) return;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request->method + " " + request->target);
    }
    auto body = reply(*request);
    std::string text = body.is_null() ? "{}" : support::dump_json(body);
    testing_support::send_all(fd, fmt::format("HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                                              "Connection: close\r\n\r\n{}",
                                              body.is_null() ? "404 Not Found" : "200 OK", text.size(), text));
    testing_support::finish_exchange(fd);
  }

  std::string quote_;
  std::string answer_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  testing_support::TestHttpListener listener_;  // last: stopped before the members it reads go
};

}  // namespace e2e
