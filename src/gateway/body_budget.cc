#include "gateway/body_budget.h"

#include <utility>

#include "base/memory_return.h"

namespace quillfen {
namespace {

// Adds `bytes` to `counter` unless that would pass `bound`.
bool take(std::atomic<std::size_t>& counter, std::size_t bytes, std::size_t bound) {
  std::size_t now = counter.load();
  do {
    if (bytes > bound || now > bound - bytes) return false;
  } while (!counter.compare_exchange_weak(now, now + bytes));
  return true;
}

}  // namespace

BodyBudget::Ticket& BodyBudget::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
    large_ = std::exchange(other.large_, false);
  }
  return *this;
}

void BodyBudget::Ticket::release() {
  if (!budget_) return;
  budget_->give_back(bytes_, large_);
  // The body's buffers go with its place, whether it was handled or
  // refused: memory to give back once the requests have quietened down.
  note_large_text(bytes_);
  budget_.reset();
  bytes_ = 0;
  large_ = false;
}

BodyBudget::Ticket BodyBudget::reserve(const std::shared_ptr<BodyBudget>& budget,
                                       std::size_t bytes) {
  Ticket ticket;
  const BodyBudgetLimits& limits = budget->limits_;
  bool large = budget->is_large(bytes);
  if (large && !take(budget->large_, bytes, limits.large_bytes)) return ticket;
  if (!take(budget->total_, bytes, limits.total_bytes)) {
    if (large) budget->large_ -= bytes;
    return ticket;
  }
  ticket.budget_ = budget;
  ticket.bytes_ = bytes;
  ticket.large_ = large;
  return ticket;
}

void BodyBudget::give_back(std::size_t bytes, bool large) {
  total_ -= bytes;
  if (large) large_ -= bytes;
}

}  // namespace quillfen
