// One budget for the request bodies the server holds at once: arriving,
// queued for a worker and being handled. A body's place is taken, at its
// stated length, when its head has been read, and given back when its
// handler has answered; a body that finds no room is refused at once, so
// nothing already accepted is ever dropped to make room.
//
// A share of the budget is kept for small bodies, so that a few clients
// uploading large bodies cannot lock the agents' hook calls out.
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

   private:
    friend class BodyBudget;
    std::shared_ptr<BodyBudget> budget_;
    std::size_t bytes_ = 0;
    bool large_ = false;
  };

  explicit BodyBudget(BodyBudgetLimits limits) : limits_(limits) {}

  // A place for a body of `bytes`; an empty ticket when there is no room.
  static Ticket reserve(const std::shared_ptr<BodyBudget>& budget, std::size_t bytes);
  // True when the body is large enough to go to the large-request lane.
  bool is_large(std::size_t bytes) const { return bytes > limits_.small_body_bytes; }
  std::size_t in_use() const { return total_.load(); }

 private:
  void give_back(std::size_t bytes, bool large);

  BodyBudgetLimits limits_;
  std::atomic<std::size_t> total_{0};
  std::atomic<std::size_t> large_{0};
};

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_BODY_BUDGET_H
