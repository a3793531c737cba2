// The loop's inbox over an eventfd.
#include "internal/inbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"

namespace quillfen {

Result<std::shared_ptr<Inbox>> Inbox::create() {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  return std::make_shared<Inbox>(fd);
}

Inbox::~Inbox() { ::close(fd_); }

// Runs fill on mail_ under the lock, then writes to the eventfd once the lock is released, so the
// woken loop does not block on a mutex still held here.
template <class Fill>
void Inbox::post(Fill fill) {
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

void Inbox::post_answer(std::uint64_t id, std::string bytes) {
  post([&](Mail& mail) { mail.answers.emplace_back(id, std::move(bytes)); });
}

void Inbox::post_ready(std::uint64_t id) {
  post([&](Mail& mail) { mail.ready_streams.push_back(id); });
}

void Inbox::post_filling(std::uint64_t id) {
  post([&](Mail& mail) { mail.filling_streams.push_back(id); });
}

void Inbox::post_stop() {
  stop_posted_.store(true);
  post([](Mail& mail) { mail.stop = true; });
}

Inbox::Mail Inbox::collect() {
  // The read resets the eventfd's counter and must come before woken_ is cleared. The other way
  // round, it could swallow the wake of a post made in between, leaving woken_ true and that mail
  // unannounced.
  std::uint64_t count;
  (void)!::read(fd_, &count, sizeof count);
  std::lock_guard lock(mutex_);
  woken_ = false;
  return std::exchange(mail_, Mail{});
}

void Inbox::shut() {
  // Declared before the lock, so destroyed after it: the mail's strings are freed with the mutex
  // released.
  Mail dropped;
  std::lock_guard lock(mutex_);
  shut_ = true;
  dropped = std::exchange(mail_, Mail{});
}

}  // namespace quillfen
