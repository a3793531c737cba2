#include "gateway/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/data_home.h"
#include "core/debug_log.h"
#include "core/log_db.h"
#include "core/reassess.h"
#include "gateway/connection.h"
#include "core/os_error.h"
#include "gateway/threads.h"

namespace quillfen {

struct ServerState {
  McpServerContext context;
  ServerOptions options;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  int listen_socket = -1;
  // The database file's writer and checkpointer, kept for the server's
  // life instead of being started by each insert.
  std::optional<LogDatabaseKeeper> keeper;

  std::mutex mutex;
  std::condition_variable idle;
  std::size_t connections = 0;  // connection threads not yet finished
};

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(30);

// The answer to a connection over the limit, written without blocking the
// listener: a 503 fits in any fresh socket's send buffer.
void refuse_busy(int socket) {
  std::string bytes = http_response_bytes(
      failure_response(503, "Service Unavailable", "Too many connections"));
  (void)send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(socket, SHUT_WR);
  char sink[4096];
  while (recv(socket, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  close(socket);
}

void connection_finished(ServerState& state) {
  std::lock_guard lock(state.mutex);
  if (--state.connections == 0) state.idle.notify_all();
}

void hand_off(const std::shared_ptr<ServerState>& state, int socket) {
  {
    std::lock_guard lock(state->mutex);
    if (state->connections >= state->options.max_connections) {
      refuse_busy(socket);
      return;
    }
    ++state->connections;
  }
  McpServerContext context = state->context;  // the thread's own copy
  auto started = spawn_thread(kRequestThreadName, kGatewayThreadStack, /*detached=*/true,
                              [state, context = std::move(context), socket] {
                                handle_connection(context, socket, state->options.limits);
                                connection_finished(*state);
                              });
  if (!started.ok()) {
    write_debug_log(state->context.debug_log_path, "request thread error",
                    {{"error", started.error()}});
    close(socket);
    connection_finished(*state);
  }
}

// Accept errors that say nothing about the listening socket itself: the
// peer gave up, a signal came, a network error pending on the new
// connection was passed on (Linux does that), or the process is out of
// descriptors or memory for a moment (those get a short pause so the loop
// does not spin).
enum class AcceptOutcome { kRetry, kPauseThenRetry, kFatal };

AcceptOutcome classify_accept_error(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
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
      return AcceptOutcome::kPauseThenRetry;
    default:
      return AcceptOutcome::kFatal;
  }
}

void listener_loop(const std::shared_ptr<ServerState>& state) {
  const McpServerContext& context = state->context;
  while (!state->stop_flag->load()) {
    pollfd waiting{state->listen_socket, POLLIN, 0};
    int ready = poll(&waiting, 1, static_cast<int>(kPollInterval.count()));
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      write_debug_log(context.debug_log_path, "listener error", {{"error", os_error_text(errno)}});
      break;
    }
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    int socket = accept4(state->listen_socket, reinterpret_cast<sockaddr*>(&peer), &peer_length,
                         SOCK_CLOEXEC);
    if (socket < 0) {
      int error = errno;
      AcceptOutcome outcome = classify_accept_error(error);
      if (outcome == AcceptOutcome::kRetry) continue;
      if (outcome == AcceptOutcome::kPauseThenRetry) {
        std::this_thread::sleep_for(kPollInterval);
        continue;
      }
      write_debug_log(context.debug_log_path, "listener error", {{"error", os_error_text(error)}});
      break;
    }
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) {
      close(socket);
      write_debug_log(context.debug_log_path, "listener error", {{"error", os_error_text(EINVAL)}});
      break;
    }
    hand_off(state, socket);
  }
  write_debug_log(context.debug_log_path, "MCP server stopped", {{"port", context.port}});
  close(state->listen_socket);
  state->listen_socket = -1;
}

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
  if (bind(socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(socket, 128) != 0) {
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

// The wake-up connection of a stop; every failure is ignored.
void poke(std::uint16_t port) {
  int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  (void)connect(socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  close(socket);
}

}  // namespace

Result<McpServerHandle> start_mcp_server(std::uint16_t port,
                                         const std::filesystem::path& project_root,
                                         bool lan_access, const ServerOptions& options) {
  Result<std::filesystem::path> home = prepare_data_home();
  if (!home.ok()) return fail(home.error());

  std::filesystem::path db_path = home.value() / "logs.db";
  if (Status schema = ensure_log_schema(db_path); !schema.ok()) return fail(schema.error());
  const std::string root_text = project_root.string();
  if (Status labels = reassess_stored_logs(db_path, root_text); !labels.ok()) {
    return fail(labels.error());
  }

  auto state = std::make_shared<ServerState>();
  state->options = options;
  McpServerContext& context = state->context;
  context.db_path = db_path;
  context.project_root = project_root;
  context.debug_log_path = home.value() / "mcp_debug.log";
  context.allowed_origins =
      std::make_shared<const std::vector<std::string>>(options.allowed_origins);
  context.keepalive = options.keepalive;

  Result<LogDatabaseKeeper> keeper = LogDatabaseKeeper::open(db_path);
  if (!keeper.ok()) return fail(keeper.error());
  state->keeper.emplace(std::move(keeper.value()));

  const char* address = lan_access ? "0.0.0.0" : "127.0.0.1";
  write_debug_log(context.debug_log_path, "MCP server starting",
                  {{"bindAddress", address}, {"port", port}});
  std::uint16_t bound_port = port;
  Result<int> socket = bind_listener(address, port, bound_port);
  if (!socket.ok()) return fail(socket.error());
  state->listen_socket = socket.value();
  context.port = bound_port;
  state->stop_flag = std::make_shared<std::atomic<bool>>(false);

  auto listener = spawn_thread(kListenerThreadName, kGatewayThreadStack, /*detached=*/false,
                               [state] { listener_loop(state); });
  if (!listener.ok()) {
    close(state->listen_socket);
    return fail(listener.error());
  }
  McpServerHandle handle;
  handle.stop_flag = state->stop_flag;
  handle.listener = listener.value();
  handle.port = bound_port;
  handle.state = std::move(state);
  return handle;
}

void stop_mcp_server(McpServerHandle handle) {
  if (!handle.state) return;
  handle.stop_flag->exchange(true);
  poke(handle.port);
  pthread_join(handle.listener, nullptr);
  ServerState& state = *handle.state;
  state.context.subscribers->close_all();
  std::unique_lock lock(state.mutex);
  state.idle.wait(lock, [&] { return state.connections == 0; });
}

const McpServerContext& server_context(const McpServerHandle& handle) {
  return handle.state->context;
}

std::size_t live_connections(const McpServerHandle& handle) {
  std::lock_guard lock(handle.state->mutex);
  return handle.state->connections;
}

}  // namespace quillfen
