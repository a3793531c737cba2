// One budget for the request bodies the server holds at once: arriving,
// queued for a worker and being handled. A body is charged with the memory
// its bytes take as they arrive, not with the length its client states,
// so a client that announces a large body and sends little holds little;
// its place is given back when its handler has answered. A body that finds
// no room is refused, so nothing already accepted is ever dropped to make
// room by the budget itself (the server may choose to refuse the slowest
// body arriving instead of a new one).
//
// Two shares keep the agents' hook calls going whatever else arrives:
// - large bodies (over `small_body_bytes`) together may take at most
//   `large_bytes`, charged like the rest with what has arrived, so that a
//   few large uploads cannot take the whole budget, and one that is
//   announced and never sent holds none of it;
// - the last `small_reserve_bytes` of the total (at most what the large
//   share leaves of it) are for bodies of at most `tiny_body_bytes`, which
//   are charged at their stated length at once, so that a crowd of medium
//   uploads cannot lock the hook calls out.
#ifndef QUILLFEN_GATEWAY_BODY_BUDGET_H
#define QUILLFEN_GATEWAY_BODY_BUDGET_H

#include <atomic>
#include <cstddef>
#include <memory>

namespace quillfen {

struct BodyBudgetLimits {
  std::size_t total_bytes = 128 * 1024 * 1024;
  // Bodies longer than this are large; all large ones together may use at
  // most `large_bytes` of the total.
  std::size_t small_body_bytes = 1024 * 1024;
  std::size_t large_bytes = 96 * 1024 * 1024;
  // Bodies of at most this size may use the reserve at the top of the total.
  std::size_t tiny_body_bytes = 64 * 1024;
  std::size_t small_reserve_bytes = 8 * 1024 * 1024;
};

class BodyBudget {
 public:
  // A body's place in the budget, given back when the ticket goes. Any
  // thread may drop it.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept { *this = std::move(other); }
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket() { release(); }
    void release();
    explicit operator bool() const { return budget_ != nullptr; }
    // Charges the body with `bytes` in all, when that is more than it has;
    // false, with the charge unchanged, when there is no room.
    bool grow_to(std::size_t bytes);
    std::size_t charged() const { return bytes_; }
    // Whether it counts against the large bodies' share.
    bool large() const { return large_; }

   private:
    friend class BodyBudget;
    std::shared_ptr<BodyBudget> budget_;
    std::size_t bytes_ = 0;
    bool large_ = false;
    bool tiny_ = false;
  };

  explicit BodyBudget(BodyBudgetLimits limits) : limits_(limits) {}

  // A place for a body of `bytes`, charged whole now; an empty ticket when
  // there is no room.
  static Ticket reserve(const std::shared_ptr<BodyBudget>& budget, std::size_t bytes);
  // A place for a body of `stated` bytes still to arrive: a tiny body is
  // charged whole now, any other with grow_to as it arrives (a large one
  // in the large bodies' share as well). An empty ticket when there is no
  // room.
  static Ticket admit(const std::shared_ptr<BodyBudget>& budget, std::size_t stated);
  // True when the body is large enough to go to the large-request lane.
  bool is_large(std::size_t bytes) const { return bytes > limits_.small_body_bytes; }
  bool is_tiny(std::size_t bytes) const { return bytes <= limits_.tiny_body_bytes; }
  std::size_t in_use() const { return total_.load(); }
  // Whether the large bodies' share has `bytes` left.
  bool large_share_has_room(std::size_t bytes) const;

 private:
  bool take_total(std::size_t bytes, bool tiny);
  void give_back(std::size_t bytes, bool large);

  BodyBudgetLimits limits_;
  std::atomic<std::size_t> total_{0};
  std::atomic<std::size_t> large_{0};
};

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_BODY_BUDGET_H
