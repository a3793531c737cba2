// The event loop over epoll.
#include "internal/event_loop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"

namespace quillfen {
namespace {

// Wraps one epoll instance: the owner's id travels in the kernel's event record, and a wait hands
// it back with the ready bits.
constexpr int kMostEventsPerWait = 256;

}  // namespace

Result<std::unique_ptr<EventLoop>> EventLoop::create() {
  int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) return fail(os_error_text(errno));
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<EventLoop>(new EventLoop(epoll_fd));
}

EventLoop::~EventLoop() { ::close(epoll_fd_); }

bool EventLoop::watch(int fd, std::uint64_t id, std::uint32_t interest) {
  epoll_event event{};
  event.events = interest;
  event.data.u64 = id;
  return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool EventLoop::change(int fd, std::uint64_t id, std::uint32_t interest) {
  epoll_event event{};
  event.events = interest;
  // EPOLL_CTL_MOD replaces the whole record, so the id is given again.
  event.data.u64 = id;
  return epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event) == 0;
}

void EventLoop::unwatch(int fd) { epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr); }

bool EventLoop::wait(int timeout_ms, std::vector<Ready>& ready) {
  epoll_event events[kMostEventsPerWait];
  ready.clear();
  // With 300 ready, 256 come back now and the other 44 in a later wait.
  int count = epoll_wait(epoll_fd_, events, kMostEventsPerWait, timeout_ms);
  // A signal counts as a wait that found nothing: true, with `ready` empty.
  if (count < 0) return errno == EINTR;
  for (int i = 0; i < count; ++i) ready.push_back({events[i].data.u64, events[i].events});
  return true;
}

}  // namespace quillfen
