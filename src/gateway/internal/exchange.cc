// The HTTP exchange of one connection: the request read without blocking
// and screened, its body admitted to the budget, the request handed to a
// worker (or to a stream), failure answers, the answer written and the
// connection drained before it is closed.
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/ascii.h"
#include "base/memory_return.h"
#include "base/os_error.h"
#include "gateway/request_screen.h"
#include "gateway/routes.h"
#include "internal/core.h"

namespace quillfen {
namespace {

using namespace std::chrono_literals;

// What one connection whose request is arriving may take of a turn, so
// that one fast upload does not take it all.
constexpr std::size_t kMaxReadPerTurn = 256 * 1024;
// A request up to this size is read past the turn's bound (on_readable).
constexpr std::size_t kSmallRequestBytes = 16 * 1024;
// After an answer, bytes the client sent that were not read (the rest of a
// refused body, a pipelined request, a trailing line end) would make
// close() reset the connection and could destroy the answer's tail before
// the client reads it. So every answer ends with a half-close, and what
// arrives is read and dropped until the client closes, for at most this
// long.
constexpr auto kDrainTime = 1s;
// An answer that comes from a worker during a stop still gets this long to
// be written, within the stop's end.
constexpr auto kStopWriteTime = 250ms;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::size_t kKeptStreamBuffer = 1024 * 1024;
constexpr const char* kNoRoomForBodies = "Too many request bodies are arriving; retry later";

RequestFailure timed_out() { return RequestFailure{400, "Bad Request", os_error_text(EAGAIN)}; }

RequestFailure unavailable(std::string error) {
  return RequestFailure{503, "Service Unavailable", std::move(error)};
}

// The reads behind the web UI's pages take their own share of the
// workers, so a burst of page loads never leaves the hook calls waiting.
WorkLane lane_for(RouteKind kind, const RequestReader::Pieces& request, const BodyBudget& budget) {
  if (budget.is_large(request.body_size())) return WorkLane::kLarge;
  return kind == RouteKind::kRead ? WorkLane::kRead : WorkLane::kCall;
}

}  // namespace

void Poller::Loop::on_request_input(Client& c, std::uint32_t, Clock::time_point now) {
  on_readable(c, now);
}

void Poller::Loop::read_request(Client& c, Clock::time_point now) { on_readable(c, now); }

void Poller::Loop::on_readable(Client& c, Clock::time_point now) {
  // A request that is small so far, as the agents' calls are, is read even
  // in a turn whose reading is used up: it costs the turn little, and it
  // must not wait behind large uploads for turns on end. Each connection
  // is small only for its first few KiB, so this adds little to a turn
  // however many connections there are.
  const bool small = c.reader.most_buffered() < kSmallRequestBytes &&
                     (c.reader.state() == RequestReader::State::kHead ||
                      c.reader.content_length() <= kSmallRequestBytes);
  const std::size_t share =
      reads_.share(c.reading, c.id, kMaxReadPerTurn, small ? kSmallRequestBytes : 0);
  std::size_t taken = 0;
  while (!c.closed && c.phase == Phase::kReading && taken < share) {
    ssize_t n = recv(c.fd, receive_buffer_.data(), std::min(receive_buffer_.size(), share - taken),
                     MSG_DONTWAIT);
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
      reads_.read(static_cast<std::size_t>(n));
      c.last_progress = now;
      if (!charge_body(c, static_cast<std::size_t>(n), now)) {
        c.reader.refuse(unavailable(kNoRoomForBodies));
        advance_request(c, now);
        return;
      }
      c.reader.feed(std::string_view(receive_buffer_.data(), static_cast<std::size_t>(n)));
      if (c.body_started == kNever && c.reader.body_received() > 0) c.body_started = now;
      advance_request(c, now);
      continue;
    }
    if (n == 0) {
      c.reader.end_of_input();
      advance_request(c, now);
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    c.reader.refuse(RequestFailure{400, "Bad Request", os_error_text(errno)});
    advance_request(c, now);
    return;
  }
  if (!c.closed && c.phase == Phase::kReading) refresh_deadline(c);
}

void Poller::Loop::request_timed_out(Client& c, Clock::time_point now) {
  c.reader.refuse(body_rate_deadline(c) <= now
                      ? RequestFailure{408, "Request Timeout", "request body arriving too slowly"}
                      : timed_out());
  advance_request(c, now);
}

Clock::time_point Poller::Loop::body_rate_deadline(const Client& c) const {
  const RequestLimits& limits = options_.limits;
  if (c.body_started == kNever || limits.slowest_body_rate == 0) return kNever;
  return c.body_started + limits.body_rate_grace +
         std::chrono::milliseconds(c.reader.body_received() * 1000 / limits.slowest_body_rate);
}

Clock::time_point Poller::Loop::reading_deadline(const Client& c) const {
  // Silence ends a request at once; the whole request may take longer the
  // more of its body has come, so a large body arriving steadily is read
  // to its end.
  const RequestLimits& limits = options_.limits;
  auto allowance = limits.request_deadline;
  if (limits.min_body_rate > 0) {
    allowance += std::chrono::milliseconds(c.reader.body_received() * 1000 / limits.min_body_rate);
  }
  return std::min(
      {c.started + allowance, c.last_progress + limits.receive_timeout, body_rate_deadline(c)});
}

void Poller::Loop::advance_request(Client& c, Clock::time_point now) {
  for (;;) {
    switch (c.reader.state()) {
      case RequestReader::State::kHead:
      case RequestReader::State::kBody: return;
      case RequestReader::State::kHeadParsed: {
        auto screened = screen_request(context_, c.reader.head());
        if (auto* failure = std::get_if<RequestFailure>(&screened)) {
          c.reader.refuse(*failure);
        } else if (!c.remote_peer.empty() &&
                   !classify_route(c.reader.head().method, c.reader.head().path)
                        .from_other_computers) {
          // Refused before any of its body is kept.
          c.origin = std::move(std::get<std::string>(screened));
          c.reader.refuse(RequestFailure{403, "Forbidden", "Not available from other computers"});
        } else {
          c.origin = std::move(std::get<std::string>(screened));
          c.reader.begin_body();
          admit_body(c);
        }
        continue;
      }
      case RequestReader::State::kFailed: {
        RequestFailure failure = c.reader.failure();
        answer_failure(c, failure, now);
        return;
      }
      case RequestReader::State::kComplete: request_complete(c, now); return;
    }
  }
}

// A body about to be read takes its place in the budget first; one that
// finds no room is refused before any more of it is kept. A client that
// waits for leave to send its body gets it here.
void Poller::Loop::admit_body(Client& c) {
  RequestReader::State state = c.reader.state();
  if (state != RequestReader::State::kBody && state != RequestReader::State::kComplete) return;
  const Clock::time_point now = Clock::now();
  if (std::size_t length = c.reader.content_length(); length > 0) {
    if (bodies_->is_tiny(length)) {
      if (!admission_.peer_body_room(c.remote_peer, length)) {
        c.reader.refuse(unavailable(kNoRoomForBodies));
        return;
      }
      admission_.add_peer_body(c.remote_peer, length);
      c.peer_body = length;
    }
    c.body_place = BodyBudget::admit(bodies_, length);
    // A call small enough to be charged whole at once is worth more than
    // the slowest body still trickling in.
    while (!c.body_place && bodies_->is_tiny(length) && refuse_slower_body(c, now)) {
      c.body_place = BodyBudget::admit(bodies_, length);
    }
    if (!c.body_place || !charge_body(c, 0, now)) {
      c.reader.refuse(unavailable(kNoRoomForBodies));
      return;
    }
  }
  if (c.reader.body_received() > 0) c.body_started = now;
  const std::string* expect = c.reader.head().header("expect");
  if (state == RequestReader::State::kBody && expect != nullptr &&
      ascii::equals_ignoring_case(*expect, "100-continue")) {
    // Nothing else has been sent on this connection, so the line fits in
    // the send buffer; were it cut short, the client sends its body after
    // its own wait all the same.
    (void)!send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

// Charges a body arriving with the memory its buffer will take once
// `more` bytes have been added. When the budget is full, the body arriving
// the slowest is the one refused: this one, or another slower than it.
bool Poller::Loop::charge_body(Client& c, std::size_t more, Clock::time_point now) {
  // A tiny body was charged whole when it was admitted.
  if (!c.body_place || c.reader.state() != RequestReader::State::kBody ||
      bodies_->is_tiny(c.reader.content_length())) {
    return true;
  }
  const std::size_t wanted = c.reader.body_capacity_for(more);
  if (wanted <= c.body_place.charged()) return true;
  const std::size_t added = wanted - c.body_place.charged();
  if (!admission_.peer_body_room(c.remote_peer, added)) return false;
  while (!c.body_place.grow_to(wanted)) {
    // When the large bodies' share is what is full, only another large
    // body gives room.
    const bool large_only = c.body_place.large() && !bodies_->large_share_has_room(added);
    if (!refuse_slower_body(c, now, large_only)) return false;
  }
  admission_.add_peer_body(c.remote_peer, added);
  c.peer_body += added;
  // Its memory is noted as its place is given back.
  c.body_noted = c.body_place.charged() >= kLargeTextBytes;
  return true;
}

// Refuses the body arriving at the lowest rate, when it is slower than
// `c`'s (a body not begun yet counts as the slowest of all), of the large
// bodies only when `large_only`; false when none is.
bool Poller::Loop::refuse_slower_body(const Client& c, Clock::time_point now, bool large_only) {
  auto rate = [now](const Client& x) {
    if (x.body_started == kNever) return 0.0;
    double seconds = std::chrono::duration<double>(now - x.body_started).count();
    return static_cast<double>(x.reader.body_received()) / std::max(seconds, 1e-3);
  };
  const double own = c.reader.state() == RequestReader::State::kBody ? rate(c) : 1e300;
  Client* slowest = nullptr;
  double slowest_rate = own;
  for (auto& [id, connection] : connections_) {
    Client& x = *connection;
    if (&x == &c || x.closed || x.phase != Phase::kReading || !x.body_place ||
        x.body_place.charged() == 0 || x.reader.state() != RequestReader::State::kBody ||
        (bodies_->is_tiny(x.reader.content_length()) &&
         !bodies_->is_tiny(c.reader.content_length())) ||
        (large_only && !x.body_place.large())) {
      // What it holds would not make room for `c`.
      continue;
    }
    double r = rate(x);
    if (r < slowest_rate) {
      slowest = &x;
      slowest_rate = r;
    }
  }
  if (slowest == nullptr) return false;
  slowest->reader.refuse(unavailable(kNoRoomForBodies));
  advance_request(*slowest, now);
  return true;
}

void Poller::Loop::request_complete(Client& c, Clock::time_point now) {
  const RouteKind kind = classify_route(c.reader.head().method, c.reader.head().path).kind;
  const Phase next = kind == RouteKind::kEventStream ? Phase::kEventStream
                     : kind == RouteKind::kMcpStream ? Phase::kMcpStream
                                                     : Phase::kWorking;
  if (next != Phase::kWorking && c.remote_peer.empty() &&
      !admission_.has_room(phase_rule(next).group)) {
    evict_idlest_stream(next, now);
  }
  if (!admission_.has_room(phase_rule(next).group, c.remote_peer)) {
    if (next == Phase::kWorking) {
      // It keeps its arriving place and waits for a served one.
      if (c.phase != Phase::kWaitingForPlace) {
        enter(c, Phase::kWaitingForPlace);
        c.last_progress = now;
        want(c, phase_rule(Phase::kWaitingForPlace).interest);
        refresh_deadline(c);
      }
      waiting_for_place_.push_back(c.id);
      // Entries of connections closed meanwhile go once they outnumber
      // the places that can wait, so the queue stays within its bound.
      if (waiting_for_place_.size() > 2 * options_.max_arriving + 16) {
        std::erase_if(waiting_for_place_, [this](std::uint64_t id) {
          const Client* x = find(id);
          return x == nullptr || x->phase != Phase::kWaitingForPlace;
        });
      }
      return;
    }
    answer_failure(c, unavailable("Too many streams"), now);
    return;
  }
  RequestReader::Pieces request = c.reader.take_pieces();
  if (next != Phase::kWorking) drop_peer_body(c);
  if (next == Phase::kMcpStream) {
    start_mcp_stream(c, now);
    return;
  }
  if (next == Phase::kEventStream) {
    start_event_stream(c, now);
    return;
  }
  WorkLane lane = lane_for(kind, request, *bodies_);
  // Its body counts in its peer's share until the job has answered.
  auto body_place = std::make_shared<BodyBudget::Ticket>(std::move(c.body_place));
  c.stop_signal = std::make_shared<StopSignal>();
  c.stop_on_hang_up = request.request.method == "GET";
  bool queued = workers_->submit(
      [handler = handler_, inbox = inbox_, stopped = stopped_, answers = answers_, id = c.id,
       origin = c.origin, body_place, signal = c.stop_signal,
       pieces = std::move(request)]() mutable {
        // A request still queued at a stop is not routed: its client learns
        // that nothing was done and may send it again.
        HttpResponse response;
        if (stopped->load()) {
          response = failure_response(503, "Service Unavailable", "Server is stopping");
        } else {
          StopScope scope(signal.get());
          // A large body is made one text here, not on the loop's thread.
          HttpRequest request = std::move(pieces).join();
          parse_query(request);
          response = (*handler)(std::move(request));
        }
        // A handler that failed because the server stops (its statements
        // cut short) did nothing the client cannot send again.
        if (stopped->load() && signal->raised() && response.status >= 500) {
          response = failure_response(503, "Service Unavailable", "Server is stopping");
        }
        pieces = RequestReader::Pieces{};
        body_place->release();
        std::string bytes = http_response_bytes(std::move(response), origin);
        if (!answers->take(bytes.size())) {
          note_large_text(bytes.size());
          bytes = http_response_bytes(failure_response(503, "Service Unavailable", kTooManyAnswers),
                                      origin);
        }
        inbox->post_answer(id, std::move(bytes));
      },
      lane);
  if (!queued) {
    // Counted as served while it is answered.
    enter(c, Phase::kWorking);
    answer_failure(c, unavailable("Too many requests are waiting; retry later"), now);
    return;
  }
  enter(c, Phase::kWorking);
  c.deadline = kNever;
  want(c, phase_rule(Phase::kWorking).interest);
}

// The client has ended its side, or its connection has failed, while a
// worker has its request. A reset or a hang-up means it has gone; the end
// of its sending side alone may be a client that still waits for the
// answer, so it stops only a GET. Either way it is not watched again:
// level-triggered, it would wake the loop again and again.
void Poller::Loop::on_worker_client_gone(Client& c, std::uint32_t events, Clock::time_point) {
  const bool gone = (events & (EPOLLERR | EPOLLHUP)) != 0;
  if (c.stop_signal && (gone || c.stop_on_hang_up)) c.stop_signal->raise();
  forget_interest(c);
}

// Complete requests take the served places that came free in this turn,
// oldest first; one whose peer's share is still full waits on.
void Poller::Loop::serve_waiting(Clock::time_point now) {
  std::size_t left = waiting_for_place_.size();
  while (left-- > 0 && admission_.has_room(Group::kServed)) {
    const std::uint64_t id = waiting_for_place_.front();
    waiting_for_place_.pop_front();
    Client* c = find(id);
    if (c != nullptr && c->phase == Phase::kWaitingForPlace) request_complete(*c, now);
  }
}

Clock::time_point Poller::Loop::place_deadline(const Client& c) const {
  return c.last_progress + options_.place_wait;
}

void Poller::Loop::no_place_came(Client& c, Clock::time_point now) {
  c.reader.refuse(unavailable("Too many connections"));
  advance_request(c, now);
}

// A client gone while its request waits: nothing was done for it, and its
// place goes at once. The end of its sending side alone may be a client
// that still waits for the answer.
void Poller::Loop::on_waiting_client_gone(Client& c, std::uint32_t events, Clock::time_point) {
  if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
    close_connection(c);
    return;
  }
  forget_interest(c);
}

// Every failure answer holds a served place while it is written and
// drained, so a flood of bad requests cannot use up the descriptors; with
// no place left it is sent as far as it goes and the connection closed.
void Poller::Loop::answer_failure(Client& c, const RequestFailure& failure, Clock::time_point now) {
  c.body_place.release();
  drop_peer_body(c);
  if (c.group != Group::kServed && !admission_.has_room(Group::kServed, c.remote_peer)) {
    refuse_at_once(c, failure);
    return;
  }
  start_writing(c,
                http_response_bytes(failure_response(failure.status, failure.reason, failure.error),
                                    c.origin),
                now);
}

void Poller::Loop::refuse_at_once(Client& c, const RequestFailure& failure) {
  // A short answer fits in any socket's send buffer, so this never waits.
  std::string bytes = http_response_bytes(
      failure_response(failure.status, failure.reason, failure.error), c.origin);
  // Sent once the connection is let go (through a second descriptor of the
  // socket, when one is to be had), so that a client holding its answer
  // never finds its connection still counted among those held.
  const int fd = ::dup(c.fd);
  if (fd < 0) (void)!send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  close_connection(c);
  if (fd >= 0) {
    (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
  }
}

void Poller::Loop::start_writing(Client& c, std::string bytes, Clock::time_point now) {
  enter(c, Phase::kWriting);
  c.out = std::move(bytes);
  c.sent = 0;
  c.last_progress = now;
  c.write_started = now;
  if (stopping_) c.cut_at = std::min(std::max(grace_end_, now + kStopWriteTime), stop_end_);
  flush(c, now);
}

// The rate counts what the client has taken: what was sent less what the
// system still holds for it unacknowledged, since a send buffer of a few
// MiB takes the start of any answer however slowly the client reads.
Clock::time_point Poller::Loop::answer_deadline(const Client& c) const {
  const RequestLimits& limits = options_.limits;
  Clock::time_point by_rate = kNever;
  if (limits.slowest_answer_rate > 0 && !c.out.empty()) {
    int queued = 0;
    std::size_t taken = c.sent;
    if (ioctl(c.fd, SIOCOUTQ, &queued) == 0 && queued > 0) {
      taken -= std::min(taken, static_cast<std::size_t>(queued));
    }
    by_rate = c.write_started + limits.answer_rate_grace +
              std::chrono::milliseconds(taken * 1000 / limits.slowest_answer_rate);
  }
  return std::min(writing_deadline(c), by_rate);
}

// Its client may have taken more since the deadline was set, without the
// loop hearing of it: only a client that is really too slow is given up.
void Poller::Loop::answer_due(Client& c, Clock::time_point now) {
  if (c.cut_at > now && answer_deadline(c) > now) {
    refresh_deadline(c);
    return;
  }
  close_connection(c);
}

void Poller::Loop::on_answer_room(Client& c, std::uint32_t events, Clock::time_point now) {
  if (events & (EPOLLERR | EPOLLHUP)) {
    close_connection(c);
  } else if (events & EPOLLOUT) {
    flush(c, now);
  }
}

void Poller::Loop::flush(Client& c, Clock::time_point now) {
  // An answer is followed at once by the end of our side (answer_written):
  // its last bytes wait in the system for that end and go out with it in
  // one segment, so the client reads the answer and its end in one wake-up.
  const int more = c.phase == Phase::kWriting ? MSG_MORE : 0;
  while (c.sent < c.out.size()) {
    // Past its share of the turn, the rest goes in a later one: the
    // socket has room, so it is reported ready again at once.
    const std::size_t share = writes_.share(c.writing, c.out.size() - c.sent);
    ssize_t n = share == 0
                    ? -1
                    : send(c.fd, c.out.data() + c.sent, share, MSG_NOSIGNAL | MSG_DONTWAIT | more);
    if (n > 0) {
      writes_.sent(c.writing, static_cast<std::size_t>(n));
      c.sent += static_cast<std::size_t>(n);
      c.last_progress = now;
      continue;
    }
    if (n < 0 && share > 0 && errno == EINTR) continue;
    if (share == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
      want(c, phase_rule(c.phase).interest_sending);
      refresh_deadline(c);
      return;
    }
    // The client has gone; a stream ends, an answer is lost with it.
    close_connection(c);
    return;
  }
  if (c.out.capacity() > kKeptStreamBuffer) {
    // A large answer (a page of large rows) has gone out: memory to give
    // back as after a large text.
    note_large_text(c.out.capacity());
    std::string().swap(c.out);
  } else {
    c.out.clear();
  }
  c.sent = 0;
  if (auto on_written = phase_rule(c.phase).on_written) (this->*on_written)(c, now);
}

void Poller::Loop::drop_peer_body(Client& c) {
  admission_.remove_peer_body(c.remote_peer, std::exchange(c.peer_body, 0));
}

void Poller::Loop::give_back_answer(Client& c) {
  answers_->give_back(std::exchange(c.answer_held, 0));
  admission_.remove_peer_answer(c.remote_peer, std::exchange(c.peer_answer, 0));
}

void Poller::Loop::answer_written(Client& c, Clock::time_point now) {
  give_back_answer(c);
  shutdown(c.fd, SHUT_WR);
  enter(c, Phase::kDraining);
  c.drain_until = now + kDrainTime;
  // Level-triggered: a client that has closed already, or bytes it sent,
  // wake the loop at once.
  want(c, phase_rule(Phase::kDraining).interest);
  refresh_deadline(c);
}

void Poller::Loop::on_drain_input(Client& c, std::uint32_t, Clock::time_point now) {
  drain(c, now);
}

void Poller::Loop::drain(Client& c, Clock::time_point now) {
  if (!discard_input(c)) return;
  if (now >= c.drain_until) close_connection(c);
}

}  // namespace quillfen
