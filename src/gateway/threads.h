// Named threads with a fixed stack size. std::thread can set neither.
//
// Linux keeps at most 15 bytes of a thread name; the gateway's threads are
// named "qf-mcp-poller" (the event loop, which also accepts) and
// "qf-mcp-worker" (the request handlers) for that reason.
#ifndef QUILLFEN_GATEWAY_THREADS_H
#define QUILLFEN_GATEWAY_THREADS_H

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

#include "base/result.h"

namespace quillfen {

inline constexpr std::size_t kGatewayThreadStack = 512 * 1024;
inline constexpr const char* kPollerThreadName = "qf-mcp-poller";
inline constexpr const char* kWorkerThreadName = "qf-mcp-worker";

// Starts `body` on a new thread with the given name and stack size. A
// detached thread cleans up after itself; otherwise the caller must join the
// returned handle. The error text is the system's text for the failure.
Result<pthread_t> spawn_thread(const char* name, std::size_t stack_size, bool detached,
                               std::function<void()> body);

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_THREADS_H
