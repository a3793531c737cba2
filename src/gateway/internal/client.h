// One client connection and the table of its phases. Each phase says, in
// one place, which group the connection counts against, what it is
// watched for, when it is due and what a readiness, a turn of reading
// left for it, its deadline, the end of what it was sending and a stop do
// to it; the loop looks a connection's phase up and does no switching of
// its own.
#ifndef QUILLFEN_GATEWAY_INTERNAL_CLIENT_H
#define QUILLFEN_GATEWAY_INTERNAL_CLIENT_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/stop_signal.h"
#include "gateway/body_budget.h"
#include "gateway/events.h"
#include "gateway/http.h"
#include "gateway/poller.h"
#include "internal/admission.h"
#include "internal/read_turns.h"
#include "internal/write_turns.h"

namespace quillfen {

using Clock = std::chrono::steady_clock;
inline constexpr Clock::time_point kNever = Clock::time_point::max();

enum class Phase {
  kReading,          // the request is arriving
  kWaitingForPlace,  // complete, waiting for a served place to come free
  kWorking,          // a worker has the request
  kWriting,          // the answer is going out
  kDraining,         // answered and half-closed; what the client still sends is dropped
  kEventStream,      // GET /events
  kMcpStream,        // GET /mcp
};

struct Client {
  Client(int fd, std::uint64_t id, const RequestLimits& limits, Clock::time_point now)
      : fd(fd), id(id), reader(limits), started(now), last_progress(now) {}

  int fd;
  std::uint64_t id;
  Phase phase = Phase::kReading;
  Group group = Group::kNone;
  bool closed = false;
  RequestReader reader;
  std::string origin = "*";  // Access-Control-Allow-Origin of the answer
  // Another computer's address; empty for this machine's own clients.
  std::string remote_peer;
  // What its body is charged with in its peer's share.
  std::size_t peer_body = 0;
  Clock::time_point started;
  Clock::time_point last_progress;          // the last byte received or sent
  Clock::time_point body_started = kNever;  // its body's first byte came
  Clock::time_point deadline = kNever;
  Clock::time_point drain_until = kNever;
  Clock::time_point cut_at = kNever;  // during a stop: given up then
  std::string out;                    // bytes still to send
  std::size_t sent = 0;
  std::size_t answer_held = 0;               // what `out` holds of the answer budget
  std::size_t peer_answer = 0;               // what of it is charged in its peer's share
  Clock::time_point write_started = kNever;  // the answer began to go out
  bool end_after_write = false;
  BodyBudget::Ticket body_place;
  // Its body's place was large enough for the budget to note the body's
  // memory when the place is given back.
  bool body_noted = false;
  ReadSlot reading;
  WriteSlot writing;
  bool registered = false;  // with the event loop
  std::uint32_t interest = 0;
  // While a worker has its request: the signal that asks its handler to end
  // early, and whether the client's end of its sending side may raise it
  // (a GET changes nothing, so nothing is lost if it is cut short).
  std::shared_ptr<StopSignal> stop_signal;
  bool stop_on_hang_up = false;
  // GET /events: the channel and what of it `out` holds.
  std::shared_ptr<MessageChannel> channel;
  std::size_t batch_bytes = 0;
  std::size_t batch_messages = 0;
  // GET /mcp.
  int pings = 0;
  Clock::time_point next_ping = kNever;
};

struct PhaseRule {
  using Loop = Poller::Loop;
  Group group;
  // What the connection is watched for while nothing waits to be sent,
  // and while output waits for room in the socket.
  std::uint32_t interest;
  std::uint32_t interest_sending;
  // The socket is ready (EPOLL* bits).
  void (Loop::*on_ready)(Client&, std::uint32_t events, Clock::time_point now);
  // A turn has reading left for a connection an earlier turn did not reach.
  void (Loop::*on_read_turn)(Client&, Clock::time_point now);
  // Its deadline has come.
  void (Loop::*on_deadline)(Client&, Clock::time_point now);
  // All it had to send has gone out.
  void (Loop::*on_written)(Client&, Clock::time_point now);
  // The server begins to stop.
  void (Loop::*on_stop)(Client&, Clock::time_point now);
  // When it is next due, before a stop's cut-off.
  Clock::time_point (Loop::*deadline)(const Client&) const;
};

const PhaseRule& phase_rule(Phase phase);

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_INTERNAL_CLIENT_H
