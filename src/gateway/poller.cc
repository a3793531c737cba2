#include "gateway/poller.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/memory_return.h"
#include "base/os_error.h"
#include "gateway/body_budget.h"
#include "gateway/connection.h"
#include "settings/debug_log.h"

namespace quillfen {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t kListenerId = 0;
constexpr std::uint64_t kInboxId = 1;
constexpr std::uint64_t kFirstConnectionId = 2;

constexpr std::size_t kReceiveChunk = 64 * 1024;
// What one turn of the loop reads, all connections together. A hook call
// waits for the reads ahead of it in its turn, and its answer for those of
// the next; were every busy connection read its full share, a few hundred
// clients sending as fast as they can would make one turn copy tens of MiB
// and the hook call wait tens of milliseconds. With this bound a turn
// takes about a millisecond; the connections it did not reach are read
// first in the next turns, in the order they were left waiting, so that
// none starves.
constexpr std::size_t kMaxReadPerLoopTurn = 1024 * 1024;
// What one connection whose request is arriving may take of a turn, so
// that one fast upload does not take it all.
constexpr std::size_t kMaxReadPerTurn = 256 * 1024;
// What a connection being drained, or a stream, may take of a turn. Its
// bytes are dropped unread and nothing waits for them but the close, so it
// needs less than a request still arriving; small shares let many such
// connections take their turns while the rest of the loop is not kept
// waiting for long.
constexpr std::size_t kMaxDiscardPerTurn = 16 * 1024;
// A request up to this size is read past the turn's bound (on_readable).
constexpr std::size_t kSmallRequestBytes = 16 * 1024;
constexpr int kMaxAcceptsPerTurn = 64;
constexpr auto kAcceptPause = 30ms;
// After an answer, bytes the client sent that were not read (the rest of a
// refused body, a pipelined request, a trailing line end) would make
// close() reset the connection and could destroy the answer's tail before
// the client reads it. So every answer ends with a half-close, and what
// arrives is read and dropped until the client closes, for at most this
// long.
constexpr auto kDrainTime = 1s;
// An answer that comes from a worker during a stop still gets this long to
// be written.
constexpr auto kStopWriteTime = 250ms;
// Descriptors kept for what is not a connection: the database and its
// readers, the debug log, the program's own files.
constexpr std::size_t kReservedDescriptors = 128;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::size_t kKeptStreamBuffer = 1024 * 1024;

constexpr Clock::time_point kNever = Clock::time_point::max();

// Messages into the loop from other threads: answers from the workers,
// streams with new messages, the stop. An eventfd wakes the loop; it is
// written only when the loop has not been woken for earlier mail yet.
class Inbox {
 public:
  struct Mail {
    std::vector<std::pair<std::uint64_t, std::string>> answers;
    std::vector<std::uint64_t> ready_streams;
    bool stop = false;
  };

  explicit Inbox(int fd) : fd_(fd) {}
  ~Inbox() { ::close(fd_); }
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  int fd() const { return fd_; }

  void post_answer(std::uint64_t id, std::string bytes) {
    post([&](Mail& mail) { mail.answers.emplace_back(id, std::move(bytes)); });
  }
  void post_ready(std::uint64_t id) {
    post([&](Mail& mail) { mail.ready_streams.push_back(id); });
  }
  void post_stop() {
    stop_posted_.store(true);
    post([](Mail& mail) { mail.stop = true; });
  }
  // Read by the loop between connections, so a stop does not wait for the
  // rest of a busy turn.
  bool stop_posted() const { return stop_posted_.load(std::memory_order_relaxed); }

  Mail collect() {
    std::uint64_t count;
    (void)!::read(fd_, &count, sizeof count);
    std::lock_guard lock(mutex_);
    woken_ = false;
    return std::exchange(mail_, Mail{});
  }

  // The loop has ended: later mail is dropped.
  void shut() {
    Mail dropped;
    std::lock_guard lock(mutex_);
    shut_ = true;
    dropped = std::exchange(mail_, Mail{});
  }

 private:
  template <class Fill>
  void post(Fill fill) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (shut_) return;
      fill(mail_);
      wake = !woken_;
      woken_ = true;
    }
    if (wake) {
      std::uint64_t one = 1;
      (void)!::write(fd_, &one, sizeof one);
    }
  }

  int fd_;
  std::mutex mutex_;
  Mail mail_;
  bool woken_ = false;
  bool shut_ = false;
  std::atomic<bool> stop_posted_{false};
};

enum class Phase {
  kReading,    // the request is arriving
  kWorking,    // a worker has the request
  kWriting,    // the answer is going out
  kDraining,   // answered and half-closed; what the client still sends is dropped
  kEvents,     // GET /events
  kKeepalive,  // GET /mcp
};

// Which bound a connection counts against. The two kinds of stream have
// bounds of their own, so that streams, which live long, never take the
// places that requests need, and one kind never locks out the other.
enum class Group { kNone, kArriving, kServed, kEventStream, kMcpStream };

struct Connection {
  Connection(int fd, std::uint64_t id, const RequestLimits& limits, Clock::time_point now)
      : fd(fd), id(id), reader(limits), started(now), last_progress(now) {}

  int fd;
  std::uint64_t id;
  Phase phase = Phase::kReading;
  Group group = Group::kNone;
  bool closed = false;
  RequestReader reader;
  std::string origin = "*";  // Access-Control-Allow-Origin of the answer
  Clock::time_point started;
  Clock::time_point last_progress;  // the last byte received or sent
  Clock::time_point deadline = kNever;
  Clock::time_point drain_until = kNever;
  Clock::time_point cut_at = kNever;  // during a stop: given up then
  std::string out;  // bytes still to send
  std::size_t sent = 0;
  bool end_after_write = false;
  BodyBudget::Ticket body_place;
  // Its body's place was large enough for the budget to note the body's
  // memory when the place is given back.
  bool body_noted = false;
  // The turn of the loop in which it was last read, and whether it waits
  // in the loop's queue for a turn with reading left.
  std::uint64_t read_turn = 0;
  bool queued_for_read = false;
  bool registered = false;  // with epoll
  std::uint32_t interest = 0;
  // GET /events: the channel and what of it `out` holds.
  std::shared_ptr<MessageChannel> channel;
  std::size_t batch_bytes = 0;
  std::size_t batch_messages = 0;
  // GET /mcp.
  int pings = 0;
  Clock::time_point next_ping = kNever;
};

// Accept errors that say nothing about the listening socket itself: the
// peer gave up, a signal came, a network error pending on the new
// connection was passed on (Linux does that). Running out of descriptors
// or memory is a pause; anything else ends accepting.
enum class AcceptOutcome { kNoneWaiting, kRetry, kOutOfResources, kFatal };

AcceptOutcome classify_accept_error(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return AcceptOutcome::kNoneWaiting;
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:  // refused by a firewall rule
      return AcceptOutcome::kRetry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptOutcome::kOutOfResources;
    default:
      return AcceptOutcome::kFatal;
  }
}

RequestFailure timed_out() { return RequestFailure{400, "Bad Request", os_error_text(EAGAIN)}; }

RequestFailure unavailable(std::string error) {
  return RequestFailure{503, "Service Unavailable", std::move(error)};
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

bool is_stream(Phase phase) { return phase == Phase::kEvents || phase == Phase::kKeepalive; }

// The reads behind the web UI's pages: they take their own share of the
// workers, so a burst of page loads never leaves the hook calls waiting.
WorkLane lane_for(const HttpRequest& request, const BodyBudget& budget) {
  if (budget.is_large(request.body.size())) return WorkLane::kLarge;
  if (request.method != "GET") return WorkLane::kCall;
  static constexpr std::string_view kReads[] = {
      "/logs",        "/logs/metrics",       "/logs/projects",
      "/logs/agents", "/logs/storage-stats", "/logs/cleanup/preview"};
  for (std::string_view path : kReads) {
    if (request.path == path) return WorkLane::kRead;
  }
  return WorkLane::kCall;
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
  available = available > 2 * kReservedDescriptors ? available - kReservedDescriptors
                                                   : available / 2;
  auto derive = [&](std::size_t& bound, std::size_t share, std::size_t low, std::size_t high) {
    if (bound == 0) bound = std::clamp(available / share, low, high);
  };
  derive(options.max_arriving, 4, 4, 256);
  derive(options.max_connections, 2, 4, 512);
  derive(options.max_streams, 16, 2, 64);
}

}  // namespace

class Poller::Loop {
 public:
  Loop(int listen_socket, int epoll_fd, std::shared_ptr<Inbox> inbox,
       const McpServerContext& context, std::shared_ptr<WorkerPool> workers,
       RequestHandler handler, PollerOptions options)
      : listen_socket_(listen_socket),
        epoll_fd_(epoll_fd),
        inbox_(std::move(inbox)),
        context_(context),
        workers_(std::move(workers)),
        handler_(std::make_shared<const RequestHandler>(std::move(handler))),
        options_(options),
        bodies_(std::make_shared<BodyBudget>(options.bodies)),
        receive_buffer_(kReceiveChunk) {}

  ~Loop() {
    for (auto& [id, connection] : connections_) {
      if (!connection->closed) ::close(connection->fd);
    }
    if (listen_socket_ >= 0) ::close(listen_socket_);
    ::close(epoll_fd_);
  }

  void run();
  void stop() { inbox_->post_stop(); }
  std::size_t count() const { return count_.load(); }
  std::size_t most_read_in_one_turn() const { return most_read_in_one_turn_.load(); }
  std::uint64_t turns() const { return turns_.load(std::memory_order_relaxed); }

 private:
  Connection* find(std::uint64_t id);
  void accept_waiting(Clock::time_point now);
  void add_connection(int fd, Clock::time_point now);
  bool evict_idlest_arriving();
  bool connection_waiting() const;
  void on_event(Connection& c, std::uint32_t events, Clock::time_point now);
  void on_readable(Connection& c, Clock::time_point now);
  bool discard_input(Connection& c);
  std::size_t read_share(Connection& c, std::size_t most, std::size_t past_cap = 0);
  void read_waiting(Clock::time_point now);
  void advance_request(Connection& c, Clock::time_point now);
  void admit_body(Connection& c);
  void request_complete(Connection& c, Clock::time_point now);
  void answer_failure(Connection& c, const RequestFailure& failure, Clock::time_point now);
  void refuse_at_once(Connection& c, const RequestFailure& failure);
  void start_writing(Connection& c, std::string bytes, Clock::time_point now);
  void start_events(Connection& c, Clock::time_point now);
  void start_keepalive(Connection& c, Clock::time_point now);
  void pull_events(Connection& c, Clock::time_point now);
  void flush(Connection& c, Clock::time_point now);
  void wrote_all(Connection& c, Clock::time_point now);
  void drain(Connection& c, Clock::time_point now);
  void on_deadline(Connection& c, Clock::time_point now);
  void handle_mail(Clock::time_point now);
  void begin_stop(Clock::time_point now);
  void sweep(Clock::time_point now);
  int wait_milliseconds(Clock::time_point now) const;

  bool has_room(Group group) const;
  std::size_t* group_count(Group group);
  void set_group(Connection& c, Group group);
  void want(Connection& c, std::uint32_t interest);
  void forget_interest(Connection& c);
  void refresh_deadline(Connection& c);
  void close_connection(Connection& c);
  void let_go(std::size_t bytes);
  void set_listening(bool on);
  void close_listener();

  int listen_socket_;
  int epoll_fd_;
  std::shared_ptr<Inbox> inbox_;
  const McpServerContext& context_;
  std::shared_ptr<WorkerPool> workers_;
  std::shared_ptr<const RequestHandler> handler_;  // shared with the jobs
  PollerOptions options_;
  std::shared_ptr<BodyBudget> bodies_;  // shared with the jobs
  // Set at a stop; a job that has not started by then answers 503
  // instead of being routed.
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<char> receive_buffer_;

  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  std::vector<std::uint64_t> closed_ids_;  // erased at the end of each turn
  std::uint64_t next_id_ = kFirstConnectionId;
  std::size_t arriving_ = 0;
  std::size_t served_ = 0;
  std::size_t event_streams_ = 0;
  std::size_t mcp_streams_ = 0;
  std::atomic<std::size_t> count_{0};
  // This turn of the loop, and what it has read.
  std::uint64_t turn_ = 0;
  std::size_t read_this_turn_ = 0;
  std::atomic<std::size_t> most_read_in_one_turn_{0};
  std::atomic<std::uint64_t> turns_{0};  // turn_, for other threads
  // Connections with input to read that a turn did not reach, the longest
  // waiting first.
  std::deque<std::uint64_t> read_queue_;
  // What closed connections let go of that has not been noted yet.
  std::size_t let_go_unnoted_ = 0;

  Clock::time_point next_sweep_ = kNever;
  Clock::time_point accept_resume_ = kNever;  // accepting paused until then
  bool listening_ = true;
  bool stopping_ = false;
  Clock::time_point grace_end_ = kNever;
};

void Poller::Loop::run() {
  std::vector<epoll_event> events(256);
  for (;;) {
    Clock::time_point before = Clock::now();
    // Connections left waiting with input to read keep the loop from
    // sleeping; epoll still reports what else is ready.
    int ready = epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()),
                           read_queue_.empty() ? wait_milliseconds(before) : 0);
    if (ready < 0 && errno != EINTR) {
      write_debug_log(context_.debug_log_path, "listener error", {{"error", os_error_text(errno)}});
      break;
    }
    Clock::time_point now = Clock::now();
    ++turn_;
    turns_.store(turn_, std::memory_order_relaxed);
    read_this_turn_ = 0;
    read_waiting(now);
    for (int i = 0; i < ready; ++i) {
      std::uint64_t id = events[i].data.u64;
      if (id == kListenerId) {
        accept_waiting(now);
      } else if (id == kInboxId) {
        handle_mail(now);
      } else if (Connection* c = find(id)) {
        on_event(*c, events[i].events, now);
      }
      if (!stopping_ && inbox_->stop_posted()) handle_mail(Clock::now());
    }
    if (!stopping_ && listen_socket_ >= 0 && !listening_ && now >= accept_resume_) {
      accept_resume_ = kNever;
      set_listening(true);
      accept_waiting(now);
    }
    if (now >= next_sweep_) sweep(now);
    if (read_this_turn_ > most_read_in_one_turn_.load(std::memory_order_relaxed)) {
      most_read_in_one_turn_.store(read_this_turn_, std::memory_order_relaxed);
    }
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
  close_listener();
  inbox_->shut();
  write_debug_log(context_.debug_log_path, "MCP server stopped", {{"port", context_.port}});
}

Connection* Poller::Loop::find(std::uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end() || it->second->closed) return nullptr;
  return it->second.get();
}

int Poller::Loop::wait_milliseconds(Clock::time_point now) const {
  Clock::time_point until = std::min(next_sweep_, accept_resume_);
  if (stopping_) until = std::min(until, grace_end_);
  if (until == kNever) return -1;
  if (until <= now) return 0;
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
  return static_cast<int>(std::min<std::int64_t>(wait.count(), 60'000));
}

void Poller::Loop::accept_waiting(Clock::time_point now) {
  for (int turn = 0; turn < kMaxAcceptsPerTurn && listen_socket_ >= 0 && listening_; ++turn) {
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    int fd = accept4(listen_socket_, reinterpret_cast<sockaddr*>(&peer), &peer_length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      switch (classify_accept_error(error)) {
        case AcceptOutcome::kNoneWaiting:
          return;
        case AcceptOutcome::kRetry:
          continue;
        case AcceptOutcome::kOutOfResources:
          // accept() fails so before it looks for a waiting connection.
          // When one is waiting, a connection still trickling its request
          // gives way; otherwise accepting pauses a moment so the loop
          // does not spin.
          if (connection_waiting() && evict_idlest_arriving()) continue;
          set_listening(false);
          accept_resume_ = now + kAcceptPause;
          return;
        case AcceptOutcome::kFatal:
          write_debug_log(context_.debug_log_path, "listener error",
                          {{"error", os_error_text(error)}});
          close_listener();
          return;
      }
    }
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) {
      ::close(fd);
      write_debug_log(context_.debug_log_path, "listener error", {{"error", os_error_text(EINVAL)}});
      close_listener();
      return;
    }
    if (!has_room(Group::kArriving)) evict_idlest_arriving();
    add_connection(fd, now);
  }
}

void Poller::Loop::add_connection(int fd, Clock::time_point now) {
  auto owned = std::make_unique<Connection>(fd, next_id_++, options_.limits, now);
  Connection& c = *owned;
  connections_.emplace(c.id, std::move(owned));
  count_.store(connections_.size() - closed_ids_.size());
  set_group(c, Group::kArriving);
  want(c, EPOLLIN);
  // The request has usually arrived with the connection.
  on_readable(c, now);
  if (!c.closed) refresh_deadline(c);
}

bool Poller::Loop::connection_waiting() const {
  pollfd listener{listen_socket_, POLLIN, 0};
  return poll(&listener, 1, 0) == 1 && (listener.revents & POLLIN) != 0;
}

bool Poller::Loop::evict_idlest_arriving() {
  Connection* idlest = nullptr;
  for (auto& [id, connection] : connections_) {
    Connection& c = *connection;
    if (c.closed || c.phase != Phase::kReading) continue;
    if (idlest == nullptr || c.last_progress < idlest->last_progress) idlest = &c;
  }
  if (idlest == nullptr) return false;
  refuse_at_once(*idlest, unavailable("Too many connections"));
  return true;
}

void Poller::Loop::on_event(Connection& c, std::uint32_t events, Clock::time_point now) {
  switch (c.phase) {
    case Phase::kReading:
      on_readable(c, now);
      return;
    case Phase::kDraining:
      drain(c, now);
      return;
    case Phase::kWorking:
      return;
    case Phase::kWriting:
      if (events & (EPOLLERR | EPOLLHUP)) {
        close_connection(c);
      } else if (events & EPOLLOUT) {
        flush(c, now);
      }
      return;
    case Phase::kEvents:
    case Phase::kKeepalive:
      // A stream client never sends and never ends its side while it still
      // listens: either means it has gone, and its place is freed now
      // rather than at the next write that fails.
      if (events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
        close_connection(c);
        return;
      }
      if ((events & EPOLLIN) && !discard_input(c)) return;
      if (events & EPOLLOUT) flush(c, now);
      return;
  }
}

void Poller::Loop::on_readable(Connection& c, Clock::time_point now) {
  // A request that is small so far, as the agents' calls are, is read even
  // in a turn whose reading is used up: it costs the turn little, and it
  // must not wait behind large uploads for turns on end. Each connection
  // is small only for its first few KiB, so this adds little to a turn
  // however many connections there are.
  const bool small = c.reader.most_buffered() < kSmallRequestBytes &&
                     (c.reader.state() == RequestReader::State::kHead ||
                      c.reader.content_length() <= kSmallRequestBytes);
  const std::size_t share = read_share(c, kMaxReadPerTurn, small ? kSmallRequestBytes : 0);
  std::size_t taken = 0;
  while (!c.closed && c.phase == Phase::kReading && taken < share) {
    ssize_t n = recv(c.fd, receive_buffer_.data(),
                     std::min(receive_buffer_.size(), share - taken), MSG_DONTWAIT);
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
      read_this_turn_ += static_cast<std::size_t>(n);
      c.last_progress = now;
      c.reader.feed(std::string_view(receive_buffer_.data(), static_cast<std::size_t>(n)));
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

// Reads and drops what a client sent (a stream's, or one whose answer is
// out and that is being drained). False, with the connection closed, when
// the client has gone.
bool Poller::Loop::discard_input(Connection& c) {
  const std::size_t share = read_share(c, kMaxDiscardPerTurn);
  std::size_t taken = 0;
  while (taken < share) {
    ssize_t n = recv(c.fd, receive_buffer_.data(),
                     std::min(receive_buffer_.size(), share - taken), MSG_DONTWAIT);
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
      read_this_turn_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    close_connection(c);
    return false;
  }
  return true;
}

// How much of this turn's reading `c` may take, at most `most`. Nothing
// when it has been read this turn already (epoll, level-triggered, reports
// it again for the next one), nor when the turn has no reading left: it
// then waits in the queue, read before what epoll reports next, unless it
// may read `past_cap` past the bound.
std::size_t Poller::Loop::read_share(Connection& c, std::size_t most, std::size_t past_cap) {
  if (c.read_turn == turn_) return 0;
  const std::size_t left =
      read_this_turn_ < kMaxReadPerLoopTurn ? kMaxReadPerLoopTurn - read_this_turn_ : 0;
  if (left == 0 && past_cap > 0) {
    c.read_turn = turn_;
    return std::min(most, past_cap);
  }
  if (left == 0) {
    if (!c.queued_for_read) {
      c.queued_for_read = true;
      read_queue_.push_back(c.id);
    }
    return 0;
  }
  c.read_turn = turn_;
  return std::min(most, left);
}

// The connections that earlier turns left waiting, as far as this turn's
// reading goes; the rest keep their places at the front.
void Poller::Loop::read_waiting(Clock::time_point now) {
  while (!read_queue_.empty() && read_this_turn_ < kMaxReadPerLoopTurn) {
    std::uint64_t id = read_queue_.front();
    read_queue_.pop_front();
    Connection* c = find(id);
    if (c == nullptr) continue;
    c->queued_for_read = false;
    switch (c->phase) {
      case Phase::kReading:
        on_readable(*c, now);
        break;
      case Phase::kDraining:
        drain(*c, now);
        break;
      case Phase::kEvents:
      case Phase::kKeepalive:
        discard_input(*c);
        break;
      case Phase::kWorking:
      case Phase::kWriting:
        break;  // nothing of its input is wanted now
    }
    if (!stopping_ && inbox_->stop_posted()) handle_mail(Clock::now());
  }
}

void Poller::Loop::advance_request(Connection& c, Clock::time_point now) {
  for (;;) {
    switch (c.reader.state()) {
      case RequestReader::State::kHead:
      case RequestReader::State::kBody:
        return;
      case RequestReader::State::kHeadParsed: {
        auto screened = screen_request(context_, c.reader.head());
        if (auto* failure = std::get_if<RequestFailure>(&screened)) {
          c.reader.refuse(*failure);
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
      case RequestReader::State::kComplete:
        request_complete(c, now);
        return;
    }
  }
}

// A body about to be read takes its place in the budget first; one that
// finds no room is refused before any of it is kept. A client that waits
// for leave to send its body gets it here.
void Poller::Loop::admit_body(Connection& c) {
  RequestReader::State state = c.reader.state();
  if (state != RequestReader::State::kBody && state != RequestReader::State::kComplete) return;
  if (std::size_t length = c.reader.content_length(); length > 0) {
    c.body_place = BodyBudget::reserve(bodies_, length);
    if (!c.body_place) {
      c.reader.refuse(unavailable("Too many request bodies are arriving; retry later"));
      return;
    }
    c.body_noted = length >= kLargeTextBytes;
  }
  const std::string* expect = c.reader.head().header("expect");
  if (state == RequestReader::State::kBody && expect != nullptr &&
      equals_ignoring_ascii_case(*expect, "100-continue")) {
    // Nothing else has been sent on this connection, so the line fits in
    // the send buffer; were it cut short, the client sends its body after
    // its own wait all the same.
    (void)!send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

void Poller::Loop::request_complete(Connection& c, Clock::time_point now) {
  bool events = c.reader.head().method == "GET" && c.reader.head().path == "/events";
  bool keepalive = c.reader.head().method == "GET" && c.reader.head().path == "/mcp";
  Group group = events ? Group::kEventStream : keepalive ? Group::kMcpStream : Group::kServed;
  if (!has_room(group)) {
    answer_failure(c, unavailable(group == Group::kServed ? "Too many connections"
                                                          : "Too many streams"),
                   now);
    return;
  }
  HttpRequest request = c.reader.take();
  set_group(c, group);
  if (keepalive) {
    start_keepalive(c, now);
    return;
  }
  if (events) {
    start_events(c, now);
    return;
  }
  WorkLane lane = lane_for(request, *bodies_);
  auto body_place = std::make_shared<BodyBudget::Ticket>(std::move(c.body_place));
  bool queued = workers_->submit(
      [handler = handler_, inbox = inbox_, stopped = stopped_, id = c.id, origin = c.origin,
       body_place, request = std::move(request)]() mutable {
        // A request still queued at a stop is not routed: its client learns
        // that nothing was done and may send it again.
        HttpResponse response =
            stopped->load() ? failure_response(503, "Service Unavailable", "Server is stopping")
                            : (*handler)(std::move(request));
        request = HttpRequest{};
        body_place->release();
        inbox->post_answer(id, http_response_bytes(std::move(response), origin));
      },
      lane);
  if (!queued) {
    answer_failure(c, unavailable("Too many requests are waiting; retry later"), now);
    return;
  }
  c.phase = Phase::kWorking;
  c.deadline = kNever;
  forget_interest(c);
}

// Every failure answer holds a served place while it is written and
// drained, so a flood of bad requests cannot use up the descriptors; with
// no place left it is sent as far as it goes and the connection closed.
void Poller::Loop::answer_failure(Connection& c, const RequestFailure& failure,
                                  Clock::time_point now) {
  c.body_place.release();
  if (c.group != Group::kServed) {
    if (!has_room(Group::kServed)) {
      refuse_at_once(c, failure);
      return;
    }
    set_group(c, Group::kServed);
  }
  start_writing(c,
                http_response_bytes(
                    failure_response(failure.status, failure.reason, failure.error), c.origin),
                now);
}

void Poller::Loop::refuse_at_once(Connection& c, const RequestFailure& failure) {
  // A short answer fits in any socket's send buffer, so this never waits.
  std::string bytes = http_response_bytes(
      failure_response(failure.status, failure.reason, failure.error), c.origin);
  (void)!send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  close_connection(c);
}

void Poller::Loop::start_writing(Connection& c, std::string bytes, Clock::time_point now) {
  c.phase = Phase::kWriting;
  c.out = std::move(bytes);
  c.sent = 0;
  c.last_progress = now;
  if (stopping_) c.cut_at = std::max(grace_end_, now + kStopWriteTime);
  flush(c, now);
}

void Poller::Loop::start_events(Connection& c, Clock::time_point now) {
  c.phase = Phase::kEvents;
  c.last_progress = now;
  if (!stopping_) {
    c.channel = context_.subscribers->subscribe(
        options_.streams, [inbox = inbox_, id = c.id] { inbox->post_ready(id); });
  }
  // A stopping server still answers with the head, then ends the stream.
  c.end_after_write = c.channel == nullptr;
  c.out = events_stream_head(c.origin);
  c.sent = 0;
  flush(c, now);
}

void Poller::Loop::start_keepalive(Connection& c, Clock::time_point now) {
  c.phase = Phase::kKeepalive;
  c.last_progress = now;
  c.end_after_write = stopping_;
  c.next_ping = now + options_.keepalive.interval;
  c.out = mcp_stream_head(c.origin);
  c.sent = 0;
  flush(c, now);
}

void Poller::Loop::pull_events(Connection& c, Clock::time_point now) {
  if (c.channel->cut_off()) {
    close_connection(c);
    return;
  }
  if (!c.out.empty()) return;  // the batch being written pulls the next one
  c.batch_messages = c.channel->take_next(c.out);
  c.batch_bytes = c.out.size();
  c.sent = 0;
  if (c.out.empty()) return;
  c.last_progress = now;
  flush(c, now);
}

void Poller::Loop::flush(Connection& c, Clock::time_point now) {
  while (c.sent < c.out.size()) {
    ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.sent += static_cast<std::size_t>(n);
      c.last_progress = now;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      want(c, is_stream(c.phase) ? EPOLLOUT | EPOLLIN | EPOLLRDHUP : EPOLLOUT);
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
  wrote_all(c, now);
}

void Poller::Loop::wrote_all(Connection& c, Clock::time_point now) {
  switch (c.phase) {
    case Phase::kWriting:
      shutdown(c.fd, SHUT_WR);
      c.phase = Phase::kDraining;
      c.drain_until = now + kDrainTime;
      // Level-triggered: a client that has closed already, or bytes it
      // sent, wake the loop at once.
      want(c, EPOLLIN | EPOLLRDHUP);
      refresh_deadline(c);
      return;
    case Phase::kEvents:
      if (c.end_after_write) {
        close_connection(c);
        return;
      }
      c.channel->written(c.batch_bytes, c.batch_messages);
      c.batch_bytes = 0;
      c.batch_messages = 0;
      want(c, EPOLLIN | EPOLLRDHUP);
      refresh_deadline(c);
      pull_events(c, now);
      return;
    case Phase::kKeepalive:
      if (c.end_after_write || c.pings >= options_.keepalive.max_pings) {
        close_connection(c);
        return;
      }
      want(c, EPOLLIN | EPOLLRDHUP);
      refresh_deadline(c);
      return;
    default:
      return;
  }
}

void Poller::Loop::drain(Connection& c, Clock::time_point now) {
  if (!discard_input(c)) return;
  if (now >= c.drain_until) close_connection(c);
}

void Poller::Loop::on_deadline(Connection& c, Clock::time_point now) {
  switch (c.phase) {
    case Phase::kReading:
      c.reader.refuse(timed_out());
      advance_request(c, now);
      return;
    case Phase::kKeepalive:
      if (!c.out.empty() && now - c.last_progress >= options_.limits.request_deadline) {
        close_connection(c);
        return;
      }
      if (now >= c.next_ping && c.pings < options_.keepalive.max_pings) {
        if (c.out.empty()) c.last_progress = now;
        c.out += kKeepalivePing;
        ++c.pings;
        c.next_ping = now + options_.keepalive.interval;
        flush(c, now);
        return;
      }
      refresh_deadline(c);
      return;
    case Phase::kWorking:
      return;
    case Phase::kWriting:
    case Phase::kDraining:
    case Phase::kEvents:
      close_connection(c);
      return;
  }
}

void Poller::Loop::handle_mail(Clock::time_point now) {
  Inbox::Mail mail = inbox_->collect();
  for (auto& [id, bytes] : mail.answers) {
    Connection* c = find(id);
    if (c == nullptr || c->phase != Phase::kWorking) continue;
    start_writing(*c, std::move(bytes), now);
  }
  for (std::uint64_t id : mail.ready_streams) {
    Connection* c = find(id);
    if (c != nullptr && c->phase == Phase::kEvents && c->channel) pull_events(*c, now);
  }
  if (mail.stop && !stopping_) begin_stop(now);
}

// Requests with a worker are answered; an answer being written gets the
// grace to go out; requests still arriving are refused whole (never routed
// with a body cut short) and streams end.
void Poller::Loop::begin_stop(Clock::time_point now) {
  stopping_ = true;
  stopped_->store(true);
  grace_end_ = now + options_.stop_grace;
  close_listener();
  std::vector<Connection*> open;
  for (auto& [id, connection] : connections_) {
    if (!connection->closed) open.push_back(connection.get());
  }
  for (Connection* c : open) {
    if (c->closed) continue;
    switch (c->phase) {
      case Phase::kReading:
        c->reader.refuse(unavailable("Server is stopping"));
        advance_request(*c, now);
        break;
      case Phase::kEvents:
      case Phase::kKeepalive:
        close_connection(*c);
        break;
      case Phase::kWriting:
      case Phase::kDraining:
        c->cut_at = grace_end_;
        refresh_deadline(*c);
        break;
      case Phase::kWorking:
        break;
    }
  }
}

void Poller::Loop::sweep(Clock::time_point now) {
  next_sweep_ = kNever;
  std::vector<Connection*> due;
  for (auto& [id, connection] : connections_) {
    Connection& c = *connection;
    if (c.closed) continue;
    if (c.deadline <= now) {
      due.push_back(&c);
    } else {
      next_sweep_ = std::min(next_sweep_, c.deadline);
    }
  }
  for (Connection* c : due) {
    if (!c->closed) on_deadline(*c, now);
  }
}

bool Poller::Loop::has_room(Group group) const {
  switch (group) {
    case Group::kArriving:
      return arriving_ < options_.max_arriving;
    case Group::kServed:
      return served_ < options_.max_connections;
    case Group::kEventStream:
      return event_streams_ < options_.max_streams;
    case Group::kMcpStream:
      return mcp_streams_ < options_.max_streams;
    case Group::kNone:
      return true;
  }
  return true;
}

std::size_t* Poller::Loop::group_count(Group group) {
  switch (group) {
    case Group::kArriving:
      return &arriving_;
    case Group::kServed:
      return &served_;
    case Group::kEventStream:
      return &event_streams_;
    case Group::kMcpStream:
      return &mcp_streams_;
    case Group::kNone:
      return nullptr;
  }
  return nullptr;
}

void Poller::Loop::set_group(Connection& c, Group group) {
  if (std::size_t* count = group_count(c.group)) --*count;
  c.group = group;
  if (std::size_t* count = group_count(group)) ++*count;
}

void Poller::Loop::want(Connection& c, std::uint32_t interest) {
  if (c.registered && c.interest == interest) return;
  epoll_event event{};
  event.events = interest;
  event.data.u64 = c.id;
  int op = c.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_ctl(epoll_fd_, op, c.fd, &event) == 0) {
    c.registered = true;
    c.interest = interest;
  }
}

// While a worker has the request, nothing of the socket matters; left in
// the set, a client that hangs up would wake the loop again and again.
void Poller::Loop::forget_interest(Connection& c) {
  if (!c.registered) return;
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
  c.registered = false;
  c.interest = 0;
}

void Poller::Loop::refresh_deadline(Connection& c) {
  const RequestLimits& limits = options_.limits;
  Clock::time_point writing =
      c.out.empty() ? kNever : c.last_progress + limits.request_deadline;
  switch (c.phase) {
    case Phase::kReading: {
      // Silence ends a request at once; the whole request may take longer
      // the more of its body has come, so a large body arriving steadily
      // is read to its end.
      auto allowance = limits.request_deadline;
      if (limits.min_body_rate > 0) {
        allowance += std::chrono::milliseconds(c.reader.body_received() * 1000 /
                                               limits.min_body_rate);
      }
      c.deadline = std::min(c.started + allowance, c.last_progress + limits.receive_timeout);
      break;
    }
    case Phase::kWorking:
      c.deadline = kNever;
      break;
    case Phase::kWriting:
    case Phase::kEvents:
      c.deadline = writing;
      break;
    case Phase::kDraining:
      c.deadline = c.drain_until;
      break;
    case Phase::kKeepalive:
      c.deadline = std::min(writing, c.pings < options_.keepalive.max_pings ? c.next_ping : kNever);
      break;
  }
  c.deadline = std::min(c.deadline, c.cut_at);
  next_sweep_ = std::min(next_sweep_, c.deadline);
}

void Poller::Loop::close_connection(Connection& c) {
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
  set_group(c, Group::kNone);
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

void Poller::Loop::set_listening(bool on) {
  if (listen_socket_ < 0) return;
  epoll_event event{};
  event.events = on ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
  event.data.u64 = kListenerId;
  epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_socket_, &event);
  listening_ = on;
}

void Poller::Loop::close_listener() {
  if (listen_socket_ < 0) return;
  ::close(listen_socket_);
  listen_socket_ = -1;
  listening_ = false;
  accept_resume_ = kNever;
}

Result<std::unique_ptr<Poller>> Poller::create(int listen_socket, const McpServerContext& context,
                                               std::shared_ptr<WorkerPool> workers,
                                               RequestHandler handler, PollerOptions options) {
  int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) return fail(os_error_text(errno));
  int event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (event_fd < 0) {
    int error = errno;
    ::close(epoll_fd);
    return fail(os_error_text(error));
  }
  auto inbox = std::make_shared<Inbox>(event_fd);
  epoll_event listener{};
  listener.events = EPOLLIN;
  listener.data.u64 = kListenerId;
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kInboxId;
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_socket, &listener) != 0 ||
      epoll_ctl(epoll_fd, EPOLL_CTL_ADD, event_fd, &wake) != 0) {
    int error = errno;
    ::close(epoll_fd);
    return fail(os_error_text(error));
  }
  derive_bounds(options);
  auto loop = std::make_unique<Loop>(listen_socket, epoll_fd, std::move(inbox), context,
                                     std::move(workers), std::move(handler), options);
  return std::unique_ptr<Poller>(new Poller(std::move(loop)));
}

Poller::Poller(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}

Poller::~Poller() = default;

void Poller::run() { loop_->run(); }

void Poller::stop() { loop_->stop(); }

std::size_t Poller::connections() const { return loop_->count(); }

std::size_t Poller::most_read_in_one_turn() const { return loop_->most_read_in_one_turn(); }

std::uint64_t Poller::turns() const { return loop_->turns(); }

}  // namespace quillfen
