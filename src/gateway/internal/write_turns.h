// Fair writing across connections. One turn of the loop sends at most
// kMaxWritePerLoopTurn to clients, all connections together, beyond a
// small piece each connection may always send: a hook call's answer waits
// for the sends ahead of it in its turn, and the loop sends until a
// socket is full, so without a bound one turn that fed a few dozen /events
// streams a row of tens of MiB, or a few hundred listings to clients that
// do not read, copied hundreds of MiB into their sockets while every
// request waited. A connection that did not get its whole send is watched
// for room (epoll, level-triggered, reports it again in the next turn) and
// goes on then.
#ifndef QUILLFEN_GATEWAY_INTERNAL_WRITE_TURNS_H
#define QUILLFEN_GATEWAY_INTERNAL_WRITE_TURNS_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quillfen {

// A connection's sends in the turn it last sent in.
struct WriteSlot {
  std::uint64_t turn = 0;
  std::size_t sent = 0;
};

class WriteTurns {
 public:
  // The turn `turn` begins; turns are numbered by the reading's count.
  void begin_turn(std::uint64_t turn);
  // The turn has ended: its figure counts towards the most written.
  void end_turn();
  // How much of `wanted` the connection may send now; 0 when it has had
  // its share of this turn.
  std::size_t share(WriteSlot& slot, std::size_t wanted);
  // Counts bytes sent.
  void sent(WriteSlot& slot, std::size_t bytes);

  // For other threads: the most one turn has sent.
  std::size_t most_sent_in_one_turn() const { return most_.load(std::memory_order_relaxed); }

 private:
  std::uint64_t turn_ = 0;
  std::size_t budget_sent_ = 0;  // sent this turn beyond the pieces always allowed
  std::size_t sent_this_turn_ = 0;
  std::atomic<std::size_t> most_{0};
};

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_INTERNAL_WRITE_TURNS_H
