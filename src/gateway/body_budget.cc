/*
 * Charges request bodies against two atomic counters, the total and the large bodies' share,
 * without a mutex. reserve and admit make a ticket and fix its size class from the stated length;
 * grow_to raises the charge, and release subtracts exactly what the ticket recorded.
 */
#include "gateway/body_budget.h"

#include <algorithm>
#include <utility>

#include "base/memory_return.h"

namespace quillfen {
namespace {

// Adds `bytes` to `counter` unless that would pass `bound`.
bool take(std::atomic<std::size_t>& counter, std::size_t bytes, std::size_t bound) {
  std::size_t now = counter.load();
  // The test subtracts instead of adding, so a huge `bytes` cannot wrap around. A failed exchange
  // reloads `now`, and the bound is checked again.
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
    tiny_ = std::exchange(other.tiny_, false);
  }
  return *this;
}

void BodyBudget::Ticket::release() {
  if (!budget_) return;
  // Comes before the reset below, since this ticket may hold the last reference to the budget.
  budget_->give_back(bytes_, large_);
  // The body's buffers go with its place, whether it was handled or
  // refused: memory to give back once the requests have quietened down.
  note_large_text(bytes_);
  budget_.reset();
  bytes_ = 0;
  large_ = false;
  tiny_ = false;
}

bool BodyBudget::Ticket::grow_to(std::size_t bytes) {
  if (!budget_ || bytes <= bytes_) return true;
  const std::size_t more = bytes - bytes_;
  if (large_ && !take(budget_->large_, more, budget_->limits_.large_bytes)) return false;
  if (!budget_->take_total(more, tiny_)) {
    // All or nothing: the large share was charged first and is undone when the total refuses.
    if (large_) budget_->large_ -= more;
    return false;
  }
  bytes_ = bytes;
  return true;
}

bool BodyBudget::take_total(std::size_t bytes, bool tiny) {
  // The reserve never eats into what the large bodies' share allows.
  std::size_t bound = limits_.total_bytes;
  const std::size_t beside_large = bound > limits_.large_bytes ? bound - limits_.large_bytes : 0;
  // With the default limits min(8, 128 - 96) is 8 MiB, so bodies that are not tiny stop at 120 MiB
  // and tiny ones at 128.
  if (!tiny) bound -= std::min(limits_.small_reserve_bytes, beside_large);
  return take(total_, bytes, bound);
}

BodyBudget::Ticket BodyBudget::reserve(const std::shared_ptr<BodyBudget>& budget,
                                       std::size_t bytes) {
  Ticket ticket = admit(budget, bytes);
  if (ticket && !ticket.grow_to(bytes)) ticket.release();
  return ticket;
}

BodyBudget::Ticket BodyBudget::admit(const std::shared_ptr<BodyBudget>& budget,
                                     std::size_t stated) {
  Ticket ticket;
  ticket.budget_ = budget;
  ticket.large_ = budget->is_large(stated);
  ticket.tiny_ = budget->is_tiny(stated);
  if (ticket.tiny_ && !ticket.grow_to(stated)) ticket.release();
  return ticket;
}

bool BodyBudget::large_share_has_room(std::size_t bytes) const {
  // Only a snapshot: another body may take the room before grow_to asks for it.
  const std::size_t used = large_.load();
  return bytes <= limits_.large_bytes && used <= limits_.large_bytes - bytes;
}

void BodyBudget::give_back(std::size_t bytes, bool large) {
  total_ -= bytes;
  if (large) large_ -= bytes;
}

}  // namespace quillfen
