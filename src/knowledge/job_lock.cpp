/*
 * Keeps one process-wide state (free, held or broken) that try_lock_knowledge_jobs moves from free
 * to held in one compare-and-swap. The guard it returns frees the state in its destructor, or
 * marks it broken when destroyed during stack unwinding.
 */
#include "knowledge/job_lock.h"

#include <atomic>
#include <exception>
#include <string>

namespace knowledge {
namespace {

enum class LockState { Free, Held, Broken };

std::atomic<LockState> lock_state{LockState::Free};

}  // namespace

KnowledgeJobGuard::KnowledgeJobGuard() : exceptions_at_start_(std::uncaught_exceptions()) {}

KnowledgeJobGuard::KnowledgeJobGuard(KnowledgeJobGuard&& other) noexcept
    : exceptions_at_start_(other.exceptions_at_start_), held_(other.held_) {
  other.held_ = false;
}

KnowledgeJobGuard::~KnowledgeJobGuard() {
  if (!held_) return;
  // More uncaught exceptions now than at construction means the guard is dying during unwinding,
  // so the state stays broken until reset.
  lock_state.store(std::uncaught_exceptions() > exceptions_at_start_ ? LockState::Broken : LockState::Free);
}

support::Result<KnowledgeJobGuard> try_lock_knowledge_jobs() {
  LockState expected = LockState::Free;
  if (!lock_state.compare_exchange_strong(expected, LockState::Held))
    return support::fail(std::string(expected == LockState::Broken ? kKnowledgeBrokenText : kKnowledgeBusyText));
  return KnowledgeJobGuard();
}

void reset_knowledge_jobs_for_testing() { lock_state.store(LockState::Free); }

}  // namespace knowledge
