#include "gateway/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "base/os_error.h"
#include "gateway/hooks.h"
#include "gateway/request_screen.h"
#include "gateway/poller.h"
#include "gateway/routes.h"
#include "gateway/threads.h"
#include "gateway/workers.h"
#include "settings/data_home.h"
#include "settings/debug_log.h"
#include "store/log_store.h"

namespace quillfen {

struct ServerState {
  // Shared with the handlers on the workers, which may outlive the server.
  std::shared_ptr<const McpServerContext> context;
  ServerOptions options;
  std::shared_ptr<WorkerPool> workers;
  std::unique_ptr<Poller> poller;
};

namespace {

Result<int> bind_listener(const char* address, std::uint16_t port, std::uint16_t& bound_port) {
  int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return fail(os_error_text(errno));
  int one = 1;
  // A restart on the same port must not wait for old connections in
  // TIME_WAIT; SO_REUSEADDR on Linux still refuses a port another listener
  // holds.
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, address, &addr.sin_addr);
  // The system's own backlog: a burst of connections waits in the accept
  // queue for the loop's next turn rather than for the client's SYN
  // retries, which are seconds apart.
  if (bind(socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(socket, SOMAXCONN) != 0) {
    int error = errno;
    close(socket);
    return fail(os_error_text(error));
  }
  int flags = fcntl(socket, F_GETFL);
  if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) {
    int error = errno;
    close(socket);
    return fail(os_error_text(error));
  }
  socklen_t length = sizeof addr;
  getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &length);
  bound_port = ntohs(addr.sin_port);
  return socket;
}

}  // namespace

Result<McpServerHandle> start_mcp_server(std::uint16_t port,
                                         const std::filesystem::path& project_root, bool lan_access,
                                         const ServerOptions& options) {
  Result<std::filesystem::path> home = prepare_data_home();
  if (!home.ok()) return fail(home.error());

  // Only what costs little before the server listens: the rest (and the
  // label pass of the stored rows) is the upkeep's, started below. A store
  // given is brought up to date again, as a file may have been deleted or
  // replaced since it was opened.
  std::shared_ptr<LogStore> store = options.store;
  if (store) {
    if (Status schema = ensure_log_schema(store->path()); !schema.ok()) return fail(schema.error());
  } else {
    Result<std::shared_ptr<LogStore>> opened = LogStore::open(home.value() / "logs.db");
    if (!opened.ok()) return fail(opened.error());
    store = std::move(opened.value());
  }

  auto state = std::make_shared<ServerState>();
  state->options = options;
  auto context = std::make_shared<McpServerContext>();
  context->store = store;
  context->project_root = project_root;
  context->debug_log_path = home.value() / "mcp_debug.log";
  context->allowed_origins =
      std::make_shared<const std::vector<std::string>>(options.allowed_origins);
  if (lan_access) {
    context->own_host_names = std::make_shared<const std::vector<std::string>>(own_host_names());
  }

  const char* address = lan_access ? "0.0.0.0" : "127.0.0.1";
  write_debug_log(context->debug_log_path, "MCP server starting",
                  {{"bindAddress", address}, {"port", port}});
  prepare_intake_rules();  // here, not in the first call, which would wait for it
  std::uint16_t bound_port = port;
  Result<int> socket = bind_listener(address, port, bound_port);
  if (!socket.ok()) return fail(socket.error());
  context->port = bound_port;
  state->context = context;

  std::size_t worker_count = options.workers > 0 ? options.workers : default_worker_count();
  auto workers = WorkerPool::start(worker_count, kWorkerThreadName);
  if (!workers.ok()) {
    close(socket.value());
    return fail(workers.error());
  }
  state->workers = workers.value();

  // The handler holds the context, not the server state: a job may still
  // run after the server has been stopped and dropped.
  std::shared_ptr<const McpServerContext> shared_context = context;
  RequestHandler handler = [shared_context](HttpRequest request) {
    return route_request(std::move(request), *shared_context);
  };
  auto poller = Poller::create(socket.value(), *context, state->workers, std::move(handler),
                               static_cast<const PollerOptions&>(options));
  if (!poller.ok()) {
    close(socket.value());
    state->workers->stop();
    return fail(poller.error());
  }
  state->poller = std::move(poller.value());

  auto listener = spawn_thread(kPollerThreadName, kGatewayThreadStack, /*detached=*/false,
                               [state] { state->poller->run(); });
  if (!listener.ok()) {
    state->poller.reset();  // closes the listening socket
    state->workers->stop();
    return fail(listener.error());
  }
  // The server listens; what reads the whole file goes on beside it.
  LogUpkeepOptions upkeep_options;
  upkeep_options.root = project_root.string();
  upkeep_options.debug_log_path = context->debug_log_path;
  upkeep_options.before_step = options.before_upkeep_step;
  if (Status upkeep = store->start_upkeep(std::move(upkeep_options)); !upkeep.ok()) {
    // The server answers right without it; the next start tries again.
    write_debug_log(context->debug_log_path, "Log upkeep not started", {{"error", upkeep.error()}});
  }
  McpServerHandle handle;
  handle.listener = listener.value();
  handle.port = bound_port;
  handle.state = std::move(state);
  return handle;
}

void stop_mcp_server(McpServerHandle handle) {
  if (!handle.state) return;
  ServerState& state = *handle.state;
  state.context->store->stop_upkeep();
  state.context->subscribers->close_all();
  state.poller->stop();
  pthread_join(handle.listener, nullptr);
  state.workers->stop();
  // The stop's own lines are in the file before the server is said stopped.
  flush_debug_log();
}

const McpServerContext& server_context(const McpServerHandle& handle) {
  return *handle.state->context;
}

std::size_t live_connections(const McpServerHandle& handle) {
  return handle.state->poller->connections();
}

}  // namespace quillfen
