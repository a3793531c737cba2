// Fair reading across connections. One turn of the loop reads at most
// kMaxReadPerLoopTurn of client input, all connections together: a hook
// call waits for the reads ahead of it in its turn, and its answer for
// those of the next; were every busy connection read its full share, a
// few hundred clients sending as fast as they can would make one turn copy
// tens of MiB and the hook call wait tens of milliseconds. With this bound
// a turn takes about a millisecond; the connections it did not reach are
// read first in the next turns, in the order they were left waiting, so
// that none starves.
#ifndef QUILLFEN_GATEWAY_INTERNAL_READ_TURNS_H
#define QUILLFEN_GATEWAY_INTERNAL_READ_TURNS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace quillfen {

// A connection's standing in the reading of the turns.
struct ReadSlot {
  std::uint64_t read_turn = 0;  // the turn in which it was last read
  bool queued = false;          // waiting for a turn with reading left
};

class ReadTurns {
 public:
  // A new turn begins.
  void begin_turn();
  // The turn has ended: its figure counts towards the most read.
  void end_turn();
  std::uint64_t turn() const { return turn_; }
  bool waiting() const { return !queue_.empty(); }

  // How much of this turn's reading the connection `id` may take, at most
  // `most`. Nothing when it has been read this turn already (epoll,
  // level-triggered, reports it again for the next one), nor when the turn
  // has no reading left: it then waits in the queue, read before what
  // epoll reports next, unless it may read `past_cap` past the bound.
  std::size_t share(ReadSlot& slot, std::uint64_t id, std::size_t most, std::size_t past_cap = 0);
  // Counts bytes read.
  void read(std::size_t bytes) { read_this_turn_ += bytes; }
  // The next connection left waiting, while this turn has reading left.
  std::optional<std::uint64_t> next_waiting();

  // For other threads: turns so far and the most one turn has read.
  std::uint64_t turns() const { return turns_.load(std::memory_order_relaxed); }
  std::size_t most_read_in_one_turn() const { return most_.load(std::memory_order_relaxed); }

 private:
  std::uint64_t turn_ = 0;
  std::size_t read_this_turn_ = 0;
  std::deque<std::uint64_t> queue_;
  std::atomic<std::uint64_t> turns_{0};
  std::atomic<std::size_t> most_{0};
};

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_INTERNAL_READ_TURNS_H
