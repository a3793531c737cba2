// The budget of answer bytes held for clients.
#include "internal/answer_budget.h"

namespace quillfen {

bool AnswerBudget::take(std::size_t bytes) {
  if (!counted(bytes)) return true;
  std::size_t now = held_.load();
  do {
    if (bytes > bound_ || now > bound_ - bytes) return false;
  } while (!held_.compare_exchange_weak(now, now + bytes));
  return true;
}

void AnswerBudget::give_back(std::size_t bytes) {
  if (counted(bytes)) held_ -= bytes;
}

}  // namespace quillfen
