#include "gateway/threads.h"

#include <memory>

#include "base/os_error.h"

namespace quillfen {
namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  pthread_setname_np(pthread_self(), start->name.c_str());
  start->body();
  return nullptr;
}

}  // namespace

Result<pthread_t> spawn_thread(const char* name, std::size_t stack_size, bool detached,
                               std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail(os_error_text(rc));
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  if (rc == 0 && detached) {
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  }
  pthread_t thread{};
  auto* start = new ThreadStart{name, std::move(body)};
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return fail(os_error_text(rc));
  }
  // A joinable thread is named here too, so the name is in place when the
  // caller goes on; a detached one may already be gone and names itself.
  if (!detached) pthread_setname_np(thread, name);
  return thread;
}

}  // namespace quillfen
