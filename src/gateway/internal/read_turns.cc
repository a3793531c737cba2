// The shares of each turn's reading.
#include "internal/read_turns.h"

#include <algorithm>

namespace quillfen {
namespace {

constexpr std::size_t kMaxReadPerLoopTurn = 1024 * 1024;

}  // namespace

void ReadTurns::begin_turn() {
  ++turn_;
  turns_.store(turn_, std::memory_order_relaxed);
  read_this_turn_ = 0;
}

void ReadTurns::end_turn() {
  if (read_this_turn_ > most_.load(std::memory_order_relaxed)) {
    most_.store(read_this_turn_, std::memory_order_relaxed);
  }
}

std::size_t ReadTurns::share(ReadSlot& slot, std::uint64_t id, std::size_t most,
                             std::size_t past_cap) {
  // Turns count from 1 after the first begin_turn(), so a fresh slot's 0 never reads as already
  // served.
  if (slot.read_turn == turn_) return 0;
  const std::size_t left =
      read_this_turn_ < kMaxReadPerLoopTurn ? kMaxReadPerLoopTurn - read_this_turn_ : 0;
  if (left == 0 && past_cap > 0) {
    slot.read_turn = turn_;
    return std::min(most, past_cap);
  }
  if (left == 0) {
    if (!slot.queued) {
      slot.queued = true;
      queue_.push_back(id);
    }
    return 0;
  }
  slot.read_turn = turn_;
  // With 1,000,000 bytes read this turn, 48,576 are left: a connection asking for 65,536 gets
  // 48,576.
  return std::min(most, left);
}

// Only the id is known here, so the slot's queued flag stays set; share() can queue the connection
// again only after the caller clears it.
std::optional<std::uint64_t> ReadTurns::next_waiting() {
  if (queue_.empty() || read_this_turn_ >= kMaxReadPerLoopTurn) return std::nullopt;
  std::uint64_t id = queue_.front();
  queue_.pop_front();
  return id;
}

}  // namespace quillfen
