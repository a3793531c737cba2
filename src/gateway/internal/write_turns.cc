// The shares of each turn's writing.
#include "internal/write_turns.h"

#include <algorithm>

namespace quillfen {
namespace {

// What a connection may always send in a turn: a whole ordinary answer,
// so that the answers of hook calls never wait for a later turn.
constexpr std::size_t kAlwaysPerConnection = 16 * 1024;
// Beyond that, what one connection may take of the turn's budget, so that
// one large answer does not take the turn from the others.
constexpr std::size_t kMostPerConnection = 256 * 1024;
constexpr std::size_t kMaxWritePerLoopTurn = 1024 * 1024;

}  // namespace

void WriteTurns::begin_turn(std::uint64_t turn) {
  turn_ = turn;
  budget_sent_ = 0;
  sent_this_turn_ = 0;
}

void WriteTurns::end_turn() {
  if (sent_this_turn_ > most_.load(std::memory_order_relaxed)) {
    most_.store(sent_this_turn_, std::memory_order_relaxed);
  }
}

std::size_t WriteTurns::share(WriteSlot& slot, std::size_t wanted) {
  if (slot.turn != turn_) {
    slot.turn = turn_;
    slot.sent = 0;
  }
  std::size_t allowed = 0;
  if (slot.sent < kAlwaysPerConnection) allowed = kAlwaysPerConnection - slot.sent;
  if (slot.sent < kMostPerConnection && budget_sent_ < kMaxWritePerLoopTurn) {
    allowed = std::max(
        allowed, std::min(kMostPerConnection - slot.sent, kMaxWritePerLoopTurn - budget_sent_));
  }
  return std::min(wanted, allowed);
}

void WriteTurns::sent(WriteSlot& slot, std::size_t bytes) {
  const std::size_t before = slot.sent;
  slot.sent += bytes;
  sent_this_turn_ += bytes;
  // What went past the piece always allowed is the budget's.
  const std::size_t free_part =
      before < kAlwaysPerConnection ? std::min(bytes, kAlwaysPerConnection - before) : 0;
  budget_sent_ += bytes - free_part;
}

}  // namespace quillfen
