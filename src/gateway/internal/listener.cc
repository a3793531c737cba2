// Accepting connections.
#include "internal/listener.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/os_error.h"
#include "settings/debug_log.h"

namespace quillfen {
namespace {

using namespace std::chrono_literals;

constexpr auto kAcceptPause = 30ms;
// The most connections one turn accepts. Each costs the accept, usually
// the read and answer of its first request, and the watch; a slice this
// size takes a few milliseconds at most, so the connections already held
// wait no longer than that for their turn during a burst.
constexpr std::size_t kAcceptSlice = 64;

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
    case ENOMEM: return AcceptOutcome::kOutOfResources;
    default: return AcceptOutcome::kFatal;
  }
}

}  // namespace

Listener::Listener(int fd, EventLoop& loop, std::uint64_t id, std::filesystem::path debug_log_path,
                   std::size_t most_per_turn)
    : fd_(fd),
      loop_(loop),
      id_(id),
      debug_log_path_(std::move(debug_log_path)),
      most_per_turn_(std::clamp<std::size_t>(most_per_turn, 1, kAcceptSlice)) {}

void Listener::accept_waiting(Clock::time_point now, const Owner& owner) {
  for (std::size_t turn = 0; turn < most_per_turn_ && fd_ >= 0 && listening_; ++turn) {
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    int fd = accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &peer_length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      switch (classify_accept_error(error)) {
        case AcceptOutcome::kNoneWaiting: return;
        case AcceptOutcome::kRetry: continue;
        case AcceptOutcome::kOutOfResources:
          // accept() fails so before it looks for a waiting connection.
          // When one is waiting, a connection that gives way makes room;
          // otherwise accepting pauses a moment so the loop does not spin.
          if (connection_waiting() && owner.make_room()) continue;
          set_listening(false);
          resume_at_ = now + kAcceptPause;
          return;
        case AcceptOutcome::kFatal:
          write_debug_log(debug_log_path_, "listener error", {{"error", os_error_text(error)}});
          close();
          return;
      }
    }
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) {
      ::close(fd);
      write_debug_log(debug_log_path_, "listener error", {{"error", os_error_text(EINVAL)}});
      close();
      return;
    }
    if (!owner.has_room()) owner.make_room();
    owner.take(fd, peer);
  }
}

void Listener::resume_if_due(Clock::time_point now, const Owner& owner) {
  if (fd_ < 0 || listening_ || now < resume_at_) return;
  resume_at_ = Clock::time_point::max();
  set_listening(true);
  accept_waiting(now, owner);
}

bool Listener::connection_waiting() const {
  pollfd listener{fd_, POLLIN, 0};
  return poll(&listener, 1, 0) == 1 && (listener.revents & POLLIN) != 0;
}

void Listener::set_listening(bool on) {
  if (fd_ < 0) return;
  loop_.change(fd_, id_, on ? static_cast<std::uint32_t>(EPOLLIN) : 0u);
  listening_ = on;
}

void Listener::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  listening_ = false;
  resume_at_ = Clock::time_point::max();
}

}  // namespace quillfen
