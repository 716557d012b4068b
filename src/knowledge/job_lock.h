#pragma once
// The one busy lock of every job that changes the knowledge store. It is
// taken without waiting; a job that ends by an exception while holding it
// leaves it broken until the process restarts, since the store may be half
// changed.
#include <string_view>

#include "support/result.h"

namespace knowledge {

inline constexpr std::string_view kKnowledgeBusyText = "知识库正在处理其他任务，请完成后再试";
inline constexpr std::string_view kKnowledgeBrokenText = "知识库任务异常，请重启客户端后重试";

class KnowledgeJobGuard {
 public:
  KnowledgeJobGuard(KnowledgeJobGuard&& other) noexcept;
  KnowledgeJobGuard& operator=(KnowledgeJobGuard&&) = delete;
  ~KnowledgeJobGuard();

 private:
  friend support::Result<KnowledgeJobGuard> try_lock_knowledge_jobs();
  KnowledgeJobGuard();

  int exceptions_at_start_;
  bool held_ = true;
};

// The guard, or the busy or broken text at once.
[[nodiscard]] support::Result<KnowledgeJobGuard> try_lock_knowledge_jobs();

// Back to free, for tests that break the lock on purpose.
void reset_knowledge_jobs_for_testing();

}  // namespace knowledge
