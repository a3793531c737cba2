// The gateway's local HTTP server: start, listener thread, one thread per
// connection, stop.
//
// The listener waits for connections with poll() and a 30 ms time-out, so it
// sees the stop flag within 30 ms and accepts a waiting connection at once.
// Each accepted connection is served by handle_connection on its own
// detached thread with a 512 KiB stack.
#ifndef QUILLFEN_GATEWAY_SERVER_H
#define QUILLFEN_GATEWAY_SERVER_H

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "gateway/context.h"
#include "gateway/http.h"

namespace quillfen {

// What a start may choose beyond port, project root and LAN flag. The
// defaults are the production values.
struct ServerOptions {
  // Browser origins allowed to call the server (the web UI's own origin).
  std::vector<std::string> allowed_origins;
  // Connections served at once, streams included; more are answered 503.
  std::size_t max_connections = 512;
  RequestLimits limits;
  KeepaliveTiming keepalive;
};

struct ServerState;  // shared by the handle, the listener and connections

struct McpServerHandle {
  std::shared_ptr<std::atomic<bool>> stop_flag;
  pthread_t listener{};
  std::uint16_t port = 0;  // the bound port (the real one when 0 was asked)
  std::shared_ptr<ServerState> state;
};

// Prepares the data home folder and logs.db, re-assesses the stored rows,
// binds 127.0.0.1 (0.0.0.0 with `lan_access`) on `port` and starts the
// listener. Port 0 binds a free port, reported in the handle. The error is
// the failed step's own text; nothing keeps running after a failure.
Result<McpServerHandle> start_mcp_server(std::uint16_t port,
                                         const std::filesystem::path& project_root,
                                         bool lan_access,
                                         const ServerOptions& options = {});

// Sets the stop flag, wakes and joins the listener, ends the open streams
// and waits for the server's connection threads to finish. Afterwards the
// port can be bound again at once.
void stop_mcp_server(McpServerHandle handle);

// The context of a running server (for tests and diagnostics).
const McpServerContext& server_context(const McpServerHandle& handle);

// Connection threads of the server that have not finished yet.
std::size_t live_connections(const McpServerHandle& handle);

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_SERVER_H
