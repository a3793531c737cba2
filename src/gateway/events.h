// The two live streams of the gateway and the fan-out of stored rows.
//
// GET /events is the web UI's feed: every stored action reaches every open
// stream as one "data: <row JSON>\n\n" message. GET /mcp is the MCP
// endpoint's keep-alive stream: comment pings only, ending after an hour.
//
// A broadcast never writes to a socket: it puts the message into each
// stream's unbounded channel, and the stream's own thread writes it, so a
// slow client never delays the request that stored the row.
#ifndef QUILLFEN_GATEWAY_EVENTS_H
#define QUILLFEN_GATEWAY_EVENTS_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen {

struct AgentLog;
struct McpServerContext;

// A first-in first-out queue of messages from the broadcasts to one stream.
class MessageChannel {
 public:
  // False when the receiving stream has ended; never blocks.
  bool send(const std::string& message);
  // Waits for the next message; none once the channel was closed.
  std::optional<std::string> receive();
  // The stream is gone: later sends fail.
  void drop_receiver();
  // No sender is left: receive ends at once.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> messages_;
  bool receiver_gone_ = false;
  bool closed_ = false;
};

// The open streams of one server: the /events subscribers and, so that a
// stop can end them, the sockets of both kinds of stream and of every
// connection still being served.
class SubscriberList {
 public:
  // Registers a new /events stream; none when the server is stopping.
  std::shared_ptr<MessageChannel> subscribe();
  // Entries, including streams that ended but were not yet dropped by a
  // broadcast.
  std::size_t size();
  // Sends a copy of `message` to every subscriber in order and drops those
  // whose stream has ended.
  void broadcast(const std::string& message);

  // A stream's socket, shut down by close_all. False when already stopping.
  bool add_stream_socket(int socket);
  void remove_stream_socket(int socket);

  // A connection's socket for as long as it is served; it must be removed
  // before the socket is closed, so that close_all never touches a number
  // the system has handed out again.
  void add_connection_socket(int socket);
  void remove_connection_socket(int socket);

  // Ends every stream of the server: channels closed, stream sockets shut
  // down, sleeping keep-alive streams woken; later streams end at once.
  // Connections still receiving their request see its end at once (they
  // answer "empty request"); answers being written are not disturbed.
  void close_all();
  // Sleeps up to `duration`; true when the server stops meanwhile.
  bool wait_closed_for(std::chrono::milliseconds duration);

 private:
  std::mutex mutex_;
  std::condition_variable stopped_;
  std::vector<std::shared_ptr<MessageChannel>> channels_;
  std::set<int> sockets_;             // streams
  std::set<int> connection_sockets_;  // every connection being served
  bool closed_ = false;
};

// Timing of the GET /mcp stream: 720 pings at 5 s make one hour.
struct KeepaliveTiming {
  std::chrono::milliseconds interval{5000};
  int max_pings = 720;
};

// GET /events on `socket` until a write fails or the server stops.
// `allow_origin` is the Access-Control-Allow-Origin value of the head.
void serve_event_stream(const McpServerContext& context, int socket,
                        std::string_view allow_origin);

// GET /mcp on `socket`: the head, then a ping per interval.
void serve_mcp_keepalive_stream(const McpServerContext& context, int socket,
                                std::string_view allow_origin);

// Sends a stored row to every /events stream of the server, then writes
// the "log recorded" debug line unless the row's level is "safe". Called
// after every successful insert, before the client is answered; never fails.
void broadcast_log_event(const McpServerContext& context, const AgentLog& row);

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_EVENTS_H
