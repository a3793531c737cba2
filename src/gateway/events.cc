/*
 * Carries event text to the streams that clients read. A Place taken from SubscriberList fixes a
 * message's turn before its text is built; settle releases finished messages in that order, and
 * send_to_all hands them to each open MessageChannel. The channel's reader is told by a callback,
 * copies chunks out with take_next and reports them with written, which frees room under the
 * limits. List and channel have a mutex each, the list's taken first.
 */
#include "gateway/events.h"

#include <utility>

#include <algorithm>

#include "gateway/context.h"
#include "settings/debug_log.h"
#include "store/agent_log.h"

namespace quillfen {
namespace {

std::string stream_head(std::string_view allow_origin, bool expose_mcp_headers) {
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
  // The empty line ends the headers; the line after it is an event-stream comment, which clients
  // ignore.
  head += "\r\n: connected\n";
  return head;
}

}  // namespace

std::string events_stream_head(std::string_view allow_origin) {
  return stream_head(allow_origin, false);
}

std::string mcp_stream_head(std::string_view allow_origin) {
  return stream_head(allow_origin, true);
}

MessageChannel::MessageChannel(StreamLimits limits, std::function<void()> on_ready,
                               std::function<void()> on_filling)
    : limits_(limits), on_ready_(std::move(on_ready)), on_filling_(std::move(on_filling)) {}

bool MessageChannel::send(SharedText message) {
  bool tell = false;
  bool urge = false;
  bool accepted = true;
  {
    std::lock_guard lock(mutex_);
    if (gone_) return false;
    // Pending counts include text taken but not yet reported through written. A message above the
    // byte limit still passes when nothing is pending, or it could never be sent.
    bool over = pending_bytes_ + message->size() > limits_.max_queued_bytes ||
                pending_messages_ + 1 > limits_.max_queued_messages;
    if (pending_messages_ > 0 && over) {
      // The client reads too slowly: holding more for it would let one
      // reader grow the server without end. It reloads after reconnecting.
      gone_ = true;
      cut_off_ = true;
      messages_.clear();
      front_taken_ = 0;
      accepted = false;
      tell = true;
    } else {
      pending_bytes_ += message->size();
      messages_.push_back(std::move(message));
      ++pending_messages_;
      // One on_ready per take_next, however many messages come between. on_filling waits for a
      // later message and half of either limit: with 100 messages allowed, the 50th pending one
      // calls it.
      tell = !told_;
      urge = on_filling_ && !tell && !urged_ &&
             (2 * pending_bytes_ >= limits_.max_queued_bytes ||
              2 * pending_messages_ >= limits_.max_queued_messages);
    }
    if (tell) told_ = true;
    if (urge) urged_ = true;
  }
  // The channel's mutex is free here, so a callback may use the channel. Under send_to_all the
  // list's mutex is still held, so a callback must not call the list.
  if (tell && on_ready_) on_ready_();
  if (urge) on_filling_();
  return accepted;
}

std::size_t MessageChannel::take_next(std::string& out) {
  std::lock_guard lock(mutex_);
  // Cleared under the same lock as the copying, so a message queued afterwards gives a new notice.
  // Text left behind by a full chunk gives none by itself: the caller has to come back for it.
  told_ = false;
  urged_ = false;
  std::size_t finished = 0;
  std::size_t room = kStreamChunkBytes;
  while (!messages_.empty() && room > 0) {
    const std::string& text = *messages_.front();
    // With room for 10 bytes and messages of 6 and 8, this takes 6 and 4, leaves front_taken_ at 4
    // and returns 1.
    const std::size_t part = std::min(room, text.size() - front_taken_);
    out.append(text, front_taken_, part);
    room -= part;
    front_taken_ += part;
    if (front_taken_ < text.size()) break;
    messages_.pop_front();
    front_taken_ = 0;
    ++finished;
  }
  return finished;
}

void MessageChannel::written(std::size_t bytes, std::size_t messages) {
  std::lock_guard lock(mutex_);
  // drop_receiver may have zeroed the count before this report came; the clamp keeps the unsigned
  // value from wrapping.
  pending_bytes_ -= std::min(bytes, pending_bytes_);
  pending_messages_ -= std::min(messages, pending_messages_);
}

bool MessageChannel::cut_off() {
  std::lock_guard lock(mutex_);
  return cut_off_;
}

std::size_t MessageChannel::drop_receiver() {
  std::lock_guard lock(mutex_);
  gone_ = true;
  messages_.clear();
  front_taken_ = 0;
  return std::exchange(pending_bytes_, 0);
}

std::shared_ptr<MessageChannel> SubscriberList::subscribe(StreamLimits limits,
                                                          std::function<void()> on_ready,
                                                          std::function<void()> on_filling) {
  std::lock_guard lock(mutex_);
  if (closed_) return nullptr;
  auto channel =
      std::make_shared<MessageChannel>(limits, std::move(on_ready), std::move(on_filling));
  channels_.push_back(channel);
  return channel;
}

std::size_t SubscriberList::size() {
  std::lock_guard lock(mutex_);
  return channels_.size();
}

void SubscriberList::broadcast(const SharedText& message) {
  std::lock_guard lock(mutex_);
  if (waiting_.empty()) {
    send_to_all(message);
    return;
  }
  // An unsettled place is ahead, so this message queues behind it, already settled.
  waiting_.push_back(Waiting{true, message});
}

SubscriberList::Place SubscriberList::take_place() {
  std::lock_guard lock(mutex_);
  if (closed_ || channels_.empty()) return Place();
  waiting_.emplace_back();
  return Place(this, first_place_ + waiting_.size() - 1);
}

void SubscriberList::settle(std::uint64_t number, SharedText message) {
  std::lock_guard lock(mutex_);
  if (number < first_place_ || number - first_place_ >= waiting_.size()) return;  // dropped
  Waiting& place = waiting_[number - first_place_];
  place.settled = true;
  place.message = std::move(message);
  // If place 6 settles before 5, nothing goes out; once 5 settles, both do, in order. A place
  // given up has a null message and is skipped.
  while (!waiting_.empty() && waiting_.front().settled) {
    if (waiting_.front().message) send_to_all(waiting_.front().message);
    waiting_.pop_front();
    ++first_place_;
  }
}

void SubscriberList::send_to_all(const SharedText& message) {
  // Callers hold mutex_. A channel that refuses is cut off or has lost its receiver, and leaves
  // the list here.
  std::erase_if(channels_, [&](const std::shared_ptr<MessageChannel>& channel) {
    return !channel->send(message);
  });
}

void SubscriberList::close_all() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& channel : channels_) channel->drop_receiver();
  channels_.clear();
  // Moves past the numbers already given out, so a Place settled later is ignored.
  first_place_ += waiting_.size();
  waiting_.clear();
}

SubscriberList::Place::Place(Place&& other) noexcept
    : list_(std::exchange(other.list_, nullptr)), number_(other.number_) {}

SubscriberList::Place& SubscriberList::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    // Gives up the old turn, or the messages behind it would keep waiting.
    if (list_ != nullptr) list_->settle(number_, nullptr);
    list_ = std::exchange(other.list_, nullptr);
    number_ = other.number_;
  }
  return *this;
}

SubscriberList::Place::~Place() {
  if (list_ != nullptr) list_->settle(number_, nullptr);
}

void SubscriberList::Place::fill(SharedText message) {
  // Emptying list_ first makes a second fill, and the destructor, do nothing.
  if (SubscriberList* list = std::exchange(list_, nullptr))
    list->settle(number_, std::move(message));
}

void send_log_event(SubscriberList::Place& place, const AgentLog& row) {
  // No stream, no message: a large row's text is not built for nobody, nor
  // during a stop, which has ended the streams.
  if (!place) return;
  std::string message = "data: ";
  append_agent_log_event_text(message, row);
  message += "\n\n";
  place.fill(std::make_shared<const std::string>(std::move(message)));
}

void note_log_recorded(const McpServerContext& context, const AgentLog& row) {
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
