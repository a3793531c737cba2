#include "gateway/events.h"

#include <sys/socket.h>

#include <algorithm>

#include "core/agent_log.h"
#include "core/debug_log.h"
#include "gateway/context.h"
#include "gateway/http.h"

namespace quillfen {
namespace {

std::string event_stream_head(std::string_view allow_origin, bool expose_mcp_headers) {
  std::string head =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/event-stream\r\n"
      "Cache-Control: no-cache\r\n"
      "Connection: keep-alive\r\n"
      "Access-Control-Allow-Origin: ";
  head += allow_origin;
  head += "\r\n";
  if (expose_mcp_headers) {
    head += "Access-Control-Expose-Headers: mcp-session-id, mcp-protocol-version\r\n";
  }
  head += "\r\n: connected\n";
  return head;
}

// Keeps a stream's socket known to the server for as long as the stream
// runs, so that a stop can shut it down.
class StreamSocket {
 public:
  StreamSocket(SubscriberList& list, int socket)
      : list_(list), socket_(socket), registered_(list.add_stream_socket(socket)) {}
  ~StreamSocket() {
    if (registered_) list_.remove_stream_socket(socket_);
  }
  bool registered() const { return registered_; }

 private:
  SubscriberList& list_;
  int socket_;
  bool registered_;
};

}  // namespace

bool MessageChannel::send(const std::string& message) {
  {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return false;
    messages_.push_back(message);
  }
  ready_.notify_one();
  return true;
}

std::optional<std::string> MessageChannel::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || !messages_.empty(); });
  if (closed_) return std::nullopt;
  std::string message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

void MessageChannel::drop_receiver() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  messages_.clear();
}

void MessageChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::shared_ptr<MessageChannel> SubscriberList::subscribe() {
  std::lock_guard lock(mutex_);
  if (closed_) return nullptr;
  auto channel = std::make_shared<MessageChannel>();
  channels_.push_back(channel);
  return channel;
}

std::size_t SubscriberList::size() {
  std::lock_guard lock(mutex_);
  return channels_.size();
}

void SubscriberList::broadcast(const std::string& message) {
  std::lock_guard lock(mutex_);
  std::erase_if(channels_, [&](const std::shared_ptr<MessageChannel>& channel) {
    return !channel->send(message);
  });
}

bool SubscriberList::add_stream_socket(int socket) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  sockets_.insert(socket);
  return true;
}

void SubscriberList::remove_stream_socket(int socket) {
  std::lock_guard lock(mutex_);
  sockets_.erase(socket);
}

void SubscriberList::add_connection_socket(int socket) {
  std::lock_guard lock(mutex_);
  connection_sockets_.insert(socket);
  if (closed_) shutdown(socket, SHUT_RD);
}

void SubscriberList::remove_connection_socket(int socket) {
  std::lock_guard lock(mutex_);
  connection_sockets_.erase(socket);
}

void SubscriberList::close_all() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& channel : channels_) channel->close();
    channels_.clear();
    // The stream threads still own these sockets (they deregister before
    // closing them), so shutting them down here cannot hit a reused number.
    for (int socket : sockets_) shutdown(socket, SHUT_RDWR);
    for (int socket : connection_sockets_) shutdown(socket, SHUT_RD);
  }
  stopped_.notify_all();
}

bool SubscriberList::wait_closed_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  return stopped_.wait_for(lock, duration, [&] { return closed_; });
}

void serve_event_stream(const McpServerContext& context, int socket,
                        std::string_view allow_origin) {
  SubscriberList& list = *context.subscribers;
  StreamSocket registration(list, socket);
  std::shared_ptr<MessageChannel> channel =
      registration.registered() ? list.subscribe() : nullptr;
  // A stopping server still answers with the head, then ends the stream.
  if (!send_all(socket, event_stream_head(allow_origin, false)).ok() || !channel) {
    if (channel) channel->drop_receiver();
    return;
  }
  while (std::optional<std::string> message = channel->receive()) {
    if (!send_all(socket, *message).ok()) break;
  }
  channel->drop_receiver();
}

void serve_mcp_keepalive_stream(const McpServerContext& context, int socket,
                                std::string_view allow_origin) {
  SubscriberList& list = *context.subscribers;
  StreamSocket registration(list, socket);
  if (!send_all(socket, event_stream_head(allow_origin, true)).ok()) return;
  if (!registration.registered()) return;
  for (int i = 0; i < context.keepalive.max_pings; ++i) {
    if (list.wait_closed_for(context.keepalive.interval)) return;
    if (!send_all(socket, ": ping\n\n").ok()) return;
  }
}

void broadcast_log_event(const McpServerContext& context, const AgentLog& row) {
  context.subscribers->broadcast("data: " + agent_log_to_event_text(row) + "\n\n");
  if (row.risk_level == "safe") return;
  auto optional_text = [](const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json();
  };
  write_debug_log(context.debug_log_path, "log recorded",
                  {{"action_type", row.action_type},
                   {"agent_name", row.agent_name},
                   {"command", optional_text(row.command)},
                   {"id", row.id},
                   {"matched_pattern", optional_text(row.matched_pattern)},
                   {"risk_level", row.risk_level}});
}

}  // namespace quillfen
