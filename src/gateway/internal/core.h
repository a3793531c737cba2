// The server loop's state and its work, shared by the files that each
// hold one concern of it: the turn, the stop and the connections' life
// (poller.cc), the HTTP exchange of one request (exchange.cc), the two
// streams (streams.cc). What a phase does is looked up in the phase table
// (client.cc), which names the functions below.
#ifndef QUILLFEN_GATEWAY_INTERNAL_CORE_H
#define QUILLFEN_GATEWAY_INTERNAL_CORE_H

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "gateway/body_budget.h"
#include "gateway/context.h"
#include "gateway/poller.h"
#include "gateway/workers.h"
#include "internal/admission.h"
#include "internal/answer_budget.h"
#include "internal/client.h"
#include "internal/event_loop.h"
#include "internal/inbox.h"
#include "internal/listener.h"
#include "internal/read_turns.h"
#include "internal/write_turns.h"

namespace quillfen {

class Poller::Loop {
 public:
  Loop(int listen_socket, std::unique_ptr<EventLoop> events, std::shared_ptr<Inbox> inbox,
       const McpServerContext& context, std::shared_ptr<WorkerPool> workers, RequestHandler handler,
       PollerOptions options);
  ~Loop();

  void run();
  void stop() { inbox_->post_stop(); }
  std::size_t count() const { return count_.load(); }
  std::size_t most_read_in_one_turn() const { return reads_.most_read_in_one_turn(); }
  std::size_t most_sent_in_one_turn() const { return writes_.most_sent_in_one_turn(); }
  std::uint64_t turns() const { return reads_.turns(); }
  std::size_t answers_held() const { return answers_->held(); }

  // --- What the phases do (named by the phase table) ---------------------
  // Readiness.
  void on_request_input(Client& c, std::uint32_t events, Clock::time_point now);
  void on_drain_input(Client& c, std::uint32_t events, Clock::time_point now);
  void on_answer_room(Client& c, std::uint32_t events, Clock::time_point now);
  void on_stream_ready(Client& c, std::uint32_t events, Clock::time_point now);
  void on_worker_client_gone(Client& c, std::uint32_t events, Clock::time_point now);
  void on_waiting_client_gone(Client& c, std::uint32_t events, Clock::time_point now);
  // A turn with reading left.
  void read_request(Client& c, Clock::time_point now);
  void drain(Client& c, Clock::time_point now);
  void discard_stream_input(Client& c, Clock::time_point) { discard_input(c); }
  void ignore(Client&, Clock::time_point) {}
  // Deadlines.
  void request_timed_out(Client& c, Clock::time_point now);
  void no_place_came(Client& c, Clock::time_point now);
  void mcp_stream_due(Client& c, Clock::time_point now);
  void give_up(Client& c, Clock::time_point) { close_connection(c); }
  void answer_due(Client& c, Clock::time_point now);
  // All sent.
  void answer_written(Client& c, Clock::time_point now);
  void events_written(Client& c, Clock::time_point now);
  void mcp_stream_written(Client& c, Clock::time_point now);
  // The stop.
  void refuse_stopping(Client& c, Clock::time_point now);
  void end_stream(Client& c, Clock::time_point) { close_connection(c); }
  void cut_at_grace(Client& c, Clock::time_point now);
  void stop_handler(Client& c, Clock::time_point now);
  // When a phase is due.
  Clock::time_point reading_deadline(const Client& c) const;
  Clock::time_point place_deadline(const Client& c) const;
  Clock::time_point no_deadline(const Client&) const { return kNever; }
  Clock::time_point writing_deadline(const Client& c) const;
  Clock::time_point answer_deadline(const Client& c) const;
  Clock::time_point drain_deadline(const Client& c) const { return c.drain_until; }
  Clock::time_point mcp_stream_deadline(const Client& c) const;

 private:
  // poller.cc: the turn, the mail, the stop, the connections' life.
  Client* find(std::uint64_t id);
  Listener::Owner listener_owner();
  void add_connection(int fd, const sockaddr_storage& peer, Clock::time_point now);
  bool evict_idlest_arriving();
  bool evict_idlest_stream(Phase kind, Clock::time_point now);
  void read_waiting(Clock::time_point now);
  void handle_mail(Clock::time_point now);
  void begin_stop(Clock::time_point now);
  void sweep(Clock::time_point now);
  int wait_milliseconds(Clock::time_point now) const;
  void enter(Client& c, Phase phase);
  void want(Client& c, std::uint32_t interest);
  void forget_interest(Client& c);
  void refresh_deadline(Client& c);
  void close_connection(Client& c);
  void let_go(std::size_t bytes);
  bool discard_input(Client& c);

  // exchange.cc: one request and its answer.
  void on_readable(Client& c, Clock::time_point now);
  void advance_request(Client& c, Clock::time_point now);
  void admit_body(Client& c);
  bool charge_body(Client& c, std::size_t more, Clock::time_point now);
  bool refuse_slower_body(const Client& c, Clock::time_point now, bool large_only = false);
  Clock::time_point body_rate_deadline(const Client& c) const;
  void request_complete(Client& c, Clock::time_point now);
  void serve_waiting(Clock::time_point now);
  void answer_failure(Client& c, const RequestFailure& failure, Clock::time_point now);
  void refuse_at_once(Client& c, const RequestFailure& failure);
  void start_writing(Client& c, std::string bytes, Clock::time_point now);
  void flush(Client& c, Clock::time_point now);
  void give_back_answer(Client& c);
  void drop_peer_body(Client& c);

  // streams.cc: GET /events and GET /mcp.
  void start_event_stream(Client& c, Clock::time_point now);
  void start_mcp_stream(Client& c, Clock::time_point now);
  void pull_events(Client& c, Clock::time_point now);
  // pull_events for the /events stream `id`, if it is still one.
  void pull_stream(std::uint64_t id, Clock::time_point now);
  void note_stream_news(std::uint64_t id, Clock::time_point now);
  void pull_streams_with_news(Clock::time_point now);

  std::unique_ptr<EventLoop> events_;
  Listener listener_;
  std::shared_ptr<Inbox> inbox_;
  const McpServerContext& context_;
  std::shared_ptr<WorkerPool> workers_;
  std::shared_ptr<const RequestHandler> handler_;  // shared with the jobs
  PollerOptions options_;
  std::shared_ptr<BodyBudget> bodies_;     // shared with the jobs
  std::shared_ptr<AnswerBudget> answers_;  // shared with the jobs
  // Set at a stop; a job that has not started by then answers 503
  // instead of being routed.
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<char> receive_buffer_;

  std::unordered_map<std::uint64_t, std::unique_ptr<Client>> connections_;
  std::vector<std::uint64_t> closed_ids_;  // erased at the end of each turn
  // What the bodies of other computers' requests whose clients have gone
  // still hold of their peers' shares, by connection, until their jobs
  // answer.
  struct PeerBody {
    std::string peer;
    std::size_t bytes;
  };
  std::unordered_map<std::uint64_t, PeerBody> bodies_with_jobs_;
  // Complete requests waiting for a served place, oldest first.
  std::deque<std::uint64_t> waiting_for_place_;
  std::uint64_t next_id_;
  Admission admission_;
  ReadTurns reads_;
  WriteTurns writes_;
  std::atomic<std::size_t> count_{0};
  // What closed connections let go of that has not been noted yet.
  std::size_t let_go_unnoted_ = 0;

  Clock::time_point next_sweep_ = kNever;
  // /events streams told of new messages whose pull waits for the next
  // pull time, and when the streams last took their news.
  std::vector<std::uint64_t> streams_with_news_;
  Clock::time_point last_stream_pull_{};
  Clock::time_point stream_pull_at_ = kNever;
  bool stopping_ = false;
  Clock::time_point grace_end_ = kNever;
  Clock::time_point stop_end_ = kNever;  // when every client still held is cut off
};

// Shared by the files of the loop.
inline constexpr std::size_t kReceiveChunk = 64 * 1024;
inline constexpr const char* kTooManyAnswers = "Too many answers waiting to be read; retry later";

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_INTERNAL_CORE_H
