// The gateway's local HTTP server: start and stop.
//
// One thread, the poller (poller.h), accepts connections and does all
// socket work without blocking: it reads requests, writes answers and
// drives the two streams. A fixed pool of workers (workers.h) runs the
// route handlers on complete requests. No thread is started per
// connection, and no client, however slow, holds a thread.
#ifndef QUILLFEN_GATEWAY_SERVER_H
#define QUILLFEN_GATEWAY_SERVER_H

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "gateway/context.h"
#include "gateway/events.h"
#include "gateway/http.h"
#include "gateway/poller.h"
#include "store/log_store.h"

namespace quillfen {

// What a start may choose beyond port, project root and LAN flag. The
// defaults are the production values.
// The bounds and times of connections are the poller's (poller.h).
struct ServerOptions : PollerOptions {
  // Browser origins allowed to call the server (the web UI's own origin).
  std::vector<std::string> allowed_origins;
  // Request handler threads; 0 chooses by the number of cores.
  std::size_t workers = 0;
  // Given to the store's upkeep (LogUpkeepOptions::before_step): tests
  // hold the upkeep at one of its steps with it.
  std::function<void(std::string_view step)> before_upkeep_step;
  // The event store the server records into and answers from (the
  // program's, kept across restarts); none: the server opens the data
  // home's logs.db for its own life.
  std::shared_ptr<LogStore> store;
};

struct ServerState;  // shared by the handle and the poller thread

struct McpServerHandle {
  pthread_t listener{};
  std::uint16_t port = 0;  // the bound port (the real one when 0 was asked)
  std::shared_ptr<ServerState> state;
};

// Prepares the data home folder and logs.db, or the store given (only what
// costs little however large the file is: ensure_log_schema), binds 127.0.0.1 (0.0.0.0
// with `lan_access`) on `port` and starts the poller and the workers; once
// the server listens, the store's upkeep (log_store.h) fills in what the
// file lacks and re-assesses the stored rows in the background. Port 0
// binds a free port, reported in the handle. The error is the failed
// step's own text; nothing keeps running after a failure.
Result<McpServerHandle> start_mcp_server(std::uint16_t port,
                                         const std::filesystem::path& project_root, bool lan_access,
                                         const ServerOptions& options = {});

// Stops the store's upkeep (within milliseconds; what it did stays, and
// the next start goes on from there), stops accepting and ends the open
// streams. Requests already with a
// worker are answered (a request still queued, not yet started, is
// answered 503 without being routed); their handlers are asked to end
// early, and one that fails because of it is answered 503. Answers being
// written get the stop grace; requests still arriving are answered 503 and
// never routed with a body cut short. Returns when every connection is
// closed: within the grace plus the handler stop time (poller.h), a
// handler still running then being given up with its client cut off.
// Afterwards the port can be bound again at once.
void stop_mcp_server(McpServerHandle handle);

// The context of a running server (for tests and diagnostics).
const McpServerContext& server_context(const McpServerHandle& handle);

// Connections the server holds now, in any state.
std::size_t live_connections(const McpServerHandle& handle);

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_SERVER_H
