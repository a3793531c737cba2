// The server loop: its turns, the mail from other threads, the stop, and
// the life of a connection from accept to close. What one request or one
// stream does is in internal/exchange.cc and internal/streams.cc; what
// each phase of a connection does is in the phase table (internal/client.cc).
#include "gateway/poller.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/memory_return.h"
#include "base/os_error.h"
#include "internal/core.h"
#include "settings/debug_log.h"

namespace quillfen {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kListenerId = 0;
constexpr std::uint64_t kInboxId = 1;
constexpr std::uint64_t kFirstConnectionId = 2;

// What a connection being drained, or a stream, may take of a turn. Its
// bytes are dropped unread and nothing waits for them but the close, so it
// needs less than a request still arriving; small shares let many such
// connections take their turns while the rest of the loop is not kept
// waiting for long.
constexpr std::size_t kMaxDiscardPerTurn = 16 * 1024;
// Descriptors kept for what is not a connection: the database and its
// readers, the debug log, the program's own files.
constexpr std::size_t kReservedDescriptors = 128;

RequestFailure unavailable(std::string error) {
  return RequestFailure{503, "Service Unavailable", std::move(error)};
}

// Raises the soft descriptor limit to the hard one (the soft one is often
// 1024, far below what the hard one allows) and fills in the connection
// bounds not given, so that together they stay within what is available.
void derive_bounds(PollerOptions& options) {
  rlimit limit{};
  std::size_t available = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    if (limit.rlim_cur < limit.rlim_max) {
      rlimit raised = limit;
      raised.rlim_cur = limit.rlim_max;
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur != RLIM_INFINITY) available = static_cast<std::size_t>(limit.rlim_cur);
    else available = SIZE_MAX;
  }
  available =
      available > 2 * kReservedDescriptors ? available - kReservedDescriptors : available / 2;
  auto derive = [&](std::size_t& bound, std::size_t share, std::size_t low, std::size_t high) {
    if (bound == 0) bound = std::clamp(available / share, low, high);
  };
  derive(options.max_arriving, 4, 4, 256);
  derive(options.max_served, 2, 4, 512);
  derive(options.max_streams, 16, 2, 64);
}

GroupBounds group_bounds(const PollerOptions& options) {
  return GroupBounds{options.max_arriving, options.max_served, options.max_streams,
                     options.bodies.total_bytes, options.answer_bytes};
}

bool is_loopback(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// The peer's address without its port: its connections share one share.
std::string address_text(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text, sizeof text);
  }
  return text[0] != '\0' ? std::string(text) : std::string("?");
}

}  // namespace

Poller::Loop::Loop(int listen_socket, std::unique_ptr<EventLoop> events,
                   std::shared_ptr<Inbox> inbox, const McpServerContext& context,
                   std::shared_ptr<WorkerPool> workers, RequestHandler handler,
                   PollerOptions options)
    : events_(std::move(events)),
      listener_(listen_socket, *events_, kListenerId, context.debug_log_path, options.max_arriving),
      inbox_(std::move(inbox)),
      context_(context),
      workers_(std::move(workers)),
      handler_(std::make_shared<const RequestHandler>(std::move(handler))),
      options_(options),
      bodies_(std::make_shared<BodyBudget>(options.bodies)),
      answers_(std::make_shared<AnswerBudget>(options.answer_bytes)),
      receive_buffer_(kReceiveChunk),
      next_id_(kFirstConnectionId),
      admission_(group_bounds(options)) {}

Poller::Loop::~Loop() {
  for (auto& [id, connection] : connections_) {
    if (!connection->closed) ::close(connection->fd);
  }
  listener_.close();
}

void Poller::Loop::run() {
  std::vector<EventLoop::Ready> ready;
  const Listener::Owner owner = listener_owner();
  for (;;) {
    Clock::time_point before = Clock::now();
    // Connections left waiting with input to read keep the loop from
    // sleeping; the wait still reports what else is ready.
    if (!events_->wait(reads_.waiting() ? 0 : wait_milliseconds(before), ready)) {
      write_debug_log(context_.debug_log_path, "listener error", {{"error", os_error_text(errno)}});
      break;
    }
    Clock::time_point now = Clock::now();
    reads_.begin_turn();
    writes_.begin_turn(reads_.turn());
    read_waiting(now);
    // Connections already held are served before new ones are accepted,
    // and a turn accepts one slice only: a burst of hundreds of connects
    // is taken over several short turns (the listening socket stays ready
    // until its queue is empty), so a request that is ready is read within
    // a slice's work rather than behind the whole burst.
    bool accept_now = false;
    for (const EventLoop::Ready& event : ready) {
      if (event.id == kListenerId) {
        accept_now = true;
      } else if (event.id == kInboxId) {
        handle_mail(now);
      } else if (Client* c = find(event.id)) {
        (this->*phase_rule(c->phase).on_ready)(*c, event.events, now);
      }
      if (!stopping_ && inbox_->stop_posted()) handle_mail(Clock::now());
    }
    if (accept_now && !stopping_) listener_.accept_waiting(now, owner);
    if (!stopping_) listener_.resume_if_due(now, owner);
    if (now >= stream_pull_at_) pull_streams_with_news(now);
    if (now >= next_sweep_) sweep(now);
    serve_waiting(now);
    reads_.end_turn();
    writes_.end_turn();
    for (std::uint64_t id : closed_ids_) connections_.erase(id);
    closed_ids_.clear();
    // Requests with a worker keep the loop until their answers are written
    // (each within its cut-off), so no client whose request was handled
    // goes unanswered.
    if (stopping_ && connections_.empty()) break;
  }
  // Only when the loop itself failed is anything left here.
  for (auto& [id, connection] : connections_) {
    if (!connection->closed) close_connection(*connection);
  }
  connections_.clear();
  listener_.close();
  inbox_->shut();
  write_debug_log(context_.debug_log_path, "MCP server stopped", {{"port", context_.port}});
}

Client* Poller::Loop::find(std::uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end() || it->second->closed) return nullptr;
  return it->second.get();
}

int Poller::Loop::wait_milliseconds(Clock::time_point now) const {
  // After the grace, the loop waits for mail and the cut-offs only: a
  // handler still running must not make it spin.
  Clock::time_point until = std::min({next_sweep_, listener_.resume_at(), stream_pull_at_});
  if (stopping_ && grace_end_ > now) until = std::min(until, grace_end_);
  if (until == kNever) return -1;
  if (until <= now) return 0;
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
  return static_cast<int>(std::min<std::int64_t>(wait.count(), 60'000));
}

Listener::Owner Poller::Loop::listener_owner() {
  Listener::Owner owner;
  owner.take = [this](int fd, const sockaddr_storage& peer) {
    add_connection(fd, peer, Clock::now());
  };
  owner.has_room = [this] { return admission_.has_room(Group::kArriving); };
  owner.make_room = [this] { return evict_idlest_arriving(); };
  return owner;
}

void Poller::Loop::add_connection(int fd, const sockaddr_storage& peer, Clock::time_point now) {
  auto owned = std::make_unique<Client>(fd, next_id_++, options_.limits, now);
  Client& c = *owned;
  connections_.emplace(c.id, std::move(owned));
  count_.store(connections_.size() - closed_ids_.size());
  const bool local = options_.is_local_peer ? options_.is_local_peer(peer) : is_loopback(peer);
  if (!local) c.remote_peer = address_text(peer);
  if (!admission_.has_room(Group::kArriving, c.remote_peer)) {
    refuse_at_once(c, unavailable("Too many connections"));
    return;
  }
  enter(c, Phase::kReading);
  // The request has usually arrived with the connection. It is read before
  // the connection is watched, so that one answered and closed at once (a
  // refusal in a burst) costs no watch at all, and one that moves on is
  // watched once, for what its next phase needs.
  on_readable(c, now);
  if (c.closed) return;
  if (!c.registered) want(c, phase_rule(c.phase).interest);
  refresh_deadline(c);
}

// A connection still trickling its request gives way to a new one.
bool Poller::Loop::evict_idlest_arriving() {
  Client* idlest = nullptr;
  for (auto& [id, connection] : connections_) {
    Client& c = *connection;
    if (c.closed || (c.phase != Phase::kReading && c.phase != Phase::kWaitingForPlace)) continue;
    if (idlest == nullptr || c.last_progress < idlest->last_progress) idlest = &c;
  }
  if (idlest == nullptr) return false;
  refuse_at_once(*idlest, unavailable("Too many connections"));
  return true;
}

// The oldest stream of `kind` that is not keeping up gives way to a new
// one: open for a while, and either silent for as long or with output its
// client has not taken (in our buffer or still in the system's, which a
// client that never reads fills only slowly). False when there is none.
bool Poller::Loop::evict_idlest_stream(Phase kind, Clock::time_point now) {
  const auto a_while = options_.stream_give_way_after;
  auto not_keeping_up = [&](const Client& c) {
    if (!c.out.empty() || now - c.last_progress >= a_while) return true;
    int unread = 0;
    return ioctl(c.fd, SIOCOUTQ, &unread) == 0 && unread > 0;
  };
  Client* oldest = nullptr;
  for (auto& [id, connection] : connections_) {
    Client& c = *connection;
    if (c.closed || c.phase != kind || now - c.started < a_while || !not_keeping_up(c)) continue;
    if (oldest == nullptr || c.started < oldest->started) oldest = &c;
  }
  if (oldest == nullptr) return false;
  close_connection(*oldest);
  return true;
}

// The connections that earlier turns left waiting, as far as this turn's
// reading goes; the rest keep their places at the front.
void Poller::Loop::read_waiting(Clock::time_point now) {
  while (std::optional<std::uint64_t> id = reads_.next_waiting()) {
    Client* c = find(*id);
    if (c == nullptr) continue;
    c->reading.queued = false;
    (this->*phase_rule(c->phase).on_read_turn)(*c, now);
    if (!stopping_ && inbox_->stop_posted()) handle_mail(Clock::now());
  }
}

// Reads and drops what a client sent (a stream's, or one whose answer is
// out and that is being drained). False, with the connection closed, when
// the client has gone.
bool Poller::Loop::discard_input(Client& c) {
  const std::size_t share = reads_.share(c.reading, c.id, kMaxDiscardPerTurn);
  std::size_t taken = 0;
  while (taken < share) {
    ssize_t n = recv(c.fd, receive_buffer_.data(), std::min(receive_buffer_.size(), share - taken),
                     MSG_DONTWAIT);
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
      reads_.read(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    close_connection(c);
    return false;
  }
  return true;
}

void Poller::Loop::handle_mail(Clock::time_point now) {
  Inbox::Mail mail = inbox_->collect();
  for (auto& [id, bytes] : mail.answers) {
    // The job has let go of the request's body.
    if (auto orphan = bodies_with_jobs_.find(id); orphan != bodies_with_jobs_.end()) {
      admission_.remove_peer_body(orphan->second.peer, orphan->second.bytes);
      bodies_with_jobs_.erase(orphan);
    }
    Client* c = find(id);
    if (c == nullptr || c->phase != Phase::kWorking) {
      answers_->give_back(bytes.size());
      continue;
    }
    drop_peer_body(*c);
    if (AnswerBudget::counted(bytes.size()) && !c->remote_peer.empty()) {
      if (admission_.peer_answer_room(c->remote_peer, bytes.size())) {
        admission_.add_peer_answer(c->remote_peer, bytes.size());
        c->peer_answer = bytes.size();
      } else {
        answers_->give_back(bytes.size());
        note_large_text(bytes.size());
        bytes = http_response_bytes(failure_response(503, "Service Unavailable", kTooManyAnswers),
                                    c->origin);
      }
    }
    // Held until it has gone out or the connection has closed.
    c->answer_held = bytes.size();
    start_writing(*c, std::move(bytes), now);
  }
  for (std::uint64_t id : mail.ready_streams) note_stream_news(id, now);
  for (std::uint64_t id : mail.filling_streams) pull_stream(id, now);
  if (mail.stop && !stopping_) begin_stop(now);
}

// Requests with a worker are answered; an answer being written gets the
// grace to go out; requests still arriving are refused whole (never routed
// with a body cut short) and streams end.
void Poller::Loop::begin_stop(Clock::time_point now) {
  stopping_ = true;
  stopped_->store(true);
  grace_end_ = now + options_.stop_grace;
  stop_end_ = now + std::max(options_.stop_grace, options_.handler_stop_time);
  listener_.close();
  std::vector<Client*> open;
  for (auto& [id, connection] : connections_) {
    if (!connection->closed) open.push_back(connection.get());
  }
  for (Client* c : open) {
    if (c->closed) continue;
    if (auto on_stop = phase_rule(c->phase).on_stop) (this->*on_stop)(*c, now);
  }
}

void Poller::Loop::refuse_stopping(Client& c, Clock::time_point now) {
  c.reader.refuse(unavailable("Server is stopping"));
  advance_request(c, now);
}

void Poller::Loop::cut_at_grace(Client& c, Clock::time_point) {
  c.cut_at = grace_end_;
  refresh_deadline(c);
}

// The handler is asked to end; its answer, when it comes, is written until
// the stop's end; one that has not come by then never will.
void Poller::Loop::stop_handler(Client& c, Clock::time_point) {
  if (c.stop_signal) c.stop_signal->raise();
  c.cut_at = stop_end_;
  refresh_deadline(c);
}

void Poller::Loop::sweep(Clock::time_point now) {
  next_sweep_ = kNever;
  std::vector<Client*> due;
  for (auto& [id, connection] : connections_) {
    Client& c = *connection;
    if (c.closed) continue;
    if (c.deadline <= now) {
      due.push_back(&c);
    } else {
      next_sweep_ = std::min(next_sweep_, c.deadline);
    }
  }
  for (Client* c : due) {
    if (c->closed) continue;
    if (auto on_deadline = phase_rule(c->phase).on_deadline) (this->*on_deadline)(*c, now);
  }
}

void Poller::Loop::enter(Client& c, Phase phase) {
  c.phase = phase;
  Group group = phase_rule(phase).group;
  admission_.move(c.group, group, c.remote_peer);
  c.group = group;
}

void Poller::Loop::want(Client& c, std::uint32_t interest) {
  if (c.registered && c.interest == interest) return;
  bool done =
      c.registered ? events_->change(c.fd, c.id, interest) : events_->watch(c.fd, c.id, interest);
  if (done) {
    c.registered = true;
    c.interest = interest;
  }
}

void Poller::Loop::forget_interest(Client& c) {
  if (!c.registered) return;
  events_->unwatch(c.fd);
  c.registered = false;
  c.interest = 0;
}

void Poller::Loop::refresh_deadline(Client& c) {
  c.deadline = std::min((this->*phase_rule(c.phase).deadline)(c), c.cut_at);
  next_sweep_ = std::min(next_sweep_, c.deadline);
}

Clock::time_point Poller::Loop::writing_deadline(const Client& c) const {
  return c.out.empty() ? kNever : c.last_progress + options_.limits.request_deadline;
}

void Poller::Loop::close_connection(Client& c) {
  if (c.closed) return;
  // What the connection held (an answer cut off, what a stream's client
  // left unread, the request's head and body) is memory to give back as
  // after a large text. A body with a large place in the budget is noted
  // as its place is given back, and its buffer is not counted twice.
  std::size_t held = c.out.capacity();
  if (c.channel) held += c.channel->drop_receiver();
  if (!c.body_noted) held += c.reader.most_buffered();
  let_go(held);
  c.channel.reset();
  c.body_place.release();
  if (c.phase == Phase::kWorking && c.peer_body > 0) {
    // Its body stays with the job until the job answers.
    bodies_with_jobs_.emplace(c.id, PeerBody{c.remote_peer, std::exchange(c.peer_body, 0)});
  }
  drop_peer_body(c);
  give_back_answer(c);
  // A handler still running works for a client that will not hear of it.
  if (c.stop_signal) c.stop_signal->raise();
  admission_.move(c.group, Group::kNone, c.remote_peer);
  c.group = Group::kNone;
  ::close(c.fd);  // also takes it out of the epoll set
  c.closed = true;
  c.registered = false;
  std::string().swap(c.out);
  closed_ids_.push_back(c.id);
  count_.store(connections_.size() - closed_ids_.size());
}

// Notes memory a connection let go of. Amounts below the size of a large
// text, which note_large_text passes over, are summed over connections and
// noted once the sum is that large: a few hundred heads of a few hundred
// KiB each take as much memory as one large body, and it stays with the
// allocator as well. Less than one receive is the everyday size of a
// request or an answer, reused by the next ones, and is not counted.
void Poller::Loop::let_go(std::size_t bytes) {
  if (bytes < kReceiveChunk) return;
  if (bytes >= kLargeTextBytes) {
    note_large_text(bytes);
    return;
  }
  let_go_unnoted_ += bytes;
  if (let_go_unnoted_ >= kLargeTextBytes) note_large_text(std::exchange(let_go_unnoted_, 0));
}

Result<std::unique_ptr<Poller>> Poller::create(int listen_socket, const McpServerContext& context,
                                               std::shared_ptr<WorkerPool> workers,
                                               RequestHandler handler, PollerOptions options) {
  Result<std::unique_ptr<EventLoop>> events = EventLoop::create();
  if (!events.ok()) return fail(events.error());
  Result<std::shared_ptr<Inbox>> inbox = Inbox::create();
  if (!inbox.ok()) return fail(inbox.error());
  if (!events.value()->watch(listen_socket, kListenerId, EPOLLIN) ||
      !events.value()->watch(inbox.value()->fd(), kInboxId, EPOLLIN)) {
    return fail(os_error_text(errno));
  }
  derive_bounds(options);
  auto loop =
      std::make_unique<Loop>(listen_socket, std::move(events.value()), std::move(inbox.value()),
                             context, std::move(workers), std::move(handler), options);
  return std::unique_ptr<Poller>(new Poller(std::move(loop)));
}

Poller::Poller(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}

Poller::~Poller() = default;

void Poller::run() { loop_->run(); }

void Poller::stop() { loop_->stop(); }

std::size_t Poller::connections() const { return loop_->count(); }

std::size_t Poller::most_read_in_one_turn() const { return loop_->most_read_in_one_turn(); }

std::size_t Poller::most_sent_in_one_turn() const { return loop_->most_sent_in_one_turn(); }

std::uint64_t Poller::turns() const { return loop_->turns(); }

std::size_t Poller::answers_held() const { return loop_->answers_held(); }

}  // namespace quillfen
