// One budget for the bytes of answers the server holds for its clients
// until they have read them. An answer too large for what is left is not
// held: its client is told to retry. Answers up to `kSmallAnswerBytes`,
// which the agents' calls get, are never refused and not counted; the
// served places bound what they can hold together.
#ifndef QUILLFEN_GATEWAY_INTERNAL_ANSWER_BUDGET_H
#define QUILLFEN_GATEWAY_INTERNAL_ANSWER_BUDGET_H

#include <atomic>
#include <cstddef>

namespace quillfen {

class AnswerBudget {
 public:
  static constexpr std::size_t kSmallAnswerBytes = 64 * 1024;

  explicit AnswerBudget(std::size_t bound) : bound_(bound) {}

  // True when an answer of `bytes` is counted against the budget.
  static bool counted(std::size_t bytes) { return bytes > kSmallAnswerBytes; }
  // Takes room for an answer of `bytes`; false when there is none. Any
  // thread.
  bool take(std::size_t bytes);
  void give_back(std::size_t bytes);
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  std::size_t bound_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_INTERNAL_ANSWER_BUDGET_H
