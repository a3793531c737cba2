// The two live streams of the gateway and the fan-out of stored rows.
//
// GET /events is the web UI's feed: every stored action reaches every open
// stream as one "data: <row JSON>\n\n" message. GET /mcp is the MCP
// endpoint's keep-alive stream: comment pings only, ending after an hour.
// Both are written by the server's poller (poller.h); this module holds
// what they send and the channels between the broadcasts and the poller.
//
// A broadcast never writes to a socket: it puts the message into each
// stream's channel and wakes the poller, so a slow client never delays the
// request that stored the row. The message text is built once and shared,
// read-only, by every channel: a large row costs its size once, however
// many streams are open. A channel is bounded; a stream whose client reads
// too slowly to stay within the bound is cut off (the web UI reconnects
// and reloads, as after any stream error).
#ifndef QUILLFEN_GATEWAY_EVENTS_H
#define QUILLFEN_GATEWAY_EVENTS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen {

struct AgentLog;
struct McpServerContext;

// How far one /events client may fall behind: messages queued for it and
// not yet written to its socket. One message is always taken when nothing
// is pending, however large. The queued texts are shared with the other
// streams; what a stream holds of its own is at most one chunk.
struct StreamLimits {
  std::size_t max_queued_bytes = 16 * 1024 * 1024;
  std::size_t max_queued_messages = 8192;
};

// Timing of the GET /mcp stream: 720 pings at 5 s make one hour.
struct KeepaliveTiming {
  std::chrono::milliseconds interval{5000};
  int max_pings = 720;
};

// One event message, shared by every stream that has it queued.
using SharedText = std::shared_ptr<const std::string>;

// How much of the queued messages the stream side takes at a time into a
// buffer of its own.
inline constexpr std::size_t kStreamChunkBytes = 64 * 1024;

// The messages from the broadcasts to one /events stream.
class MessageChannel {
 public:
  // `on_ready` is called (outside the channel's lock, never while the
  // stream side holds it) when a message arrives in an empty channel that
  // the stream side has not been told about yet, and when the stream is
  // cut off; it must not block. `on_filling`, when given, is called the
  // same way once the messages not yet written reach half of a bound, at
  // most once between two takes: a stream side that takes its news late
  // then takes it at once, before the bound cuts the stream off.
  MessageChannel(StreamLimits limits, std::function<void()> on_ready,
                 std::function<void()> on_filling = nullptr);

  // Queues the message for the stream (the text is shared, not copied);
  // never blocks. False when the stream has ended, or when this message
  // would take it past its bound: then the stream is cut off and its queue
  // dropped.
  bool send(SharedText message);

  // The stream side. Appends the next bytes of the queued messages, at
  // most kStreamChunkBytes (a message may end up split over several
  // takes), to `out` and returns how many messages it finished. What was
  // taken counts against the bound until written() reports it sent.
  std::size_t take_next(std::string& out);
  void written(std::size_t bytes, std::size_t messages);
  // True once the stream was cut off for falling behind.
  bool cut_off();
  // The stream has ended: later sends fail. Returns the bytes of the
  // messages it still held for the stream.
  std::size_t drop_receiver();

 private:
  StreamLimits limits_;
  std::function<void()> on_ready_;
  std::function<void()> on_filling_;
  std::mutex mutex_;
  std::deque<SharedText> messages_;
  std::size_t front_taken_ = 0;    // bytes of the first message already taken
  std::size_t pending_bytes_ = 0;  // queued, taken and not yet written
  std::size_t pending_messages_ = 0;
  bool told_ = false;   // on_ready was called and take_next has not run since
  bool urged_ = false;  // on_filling was called and take_next has not run since
  bool gone_ = false;
  bool cut_off_ = false;
};

// The /events subscribers of one server.
class SubscriberList {
 public:
  // A message's place in the order the streams get messages in: taken
  // where that order is decided (as a row is committed, on the store's
  // writer), filled where the message is made (on the thread that stored
  // the row), so that the writer, which every insert waits for, does not
  // build a large row's text. Messages go out in the order their places
  // were taken; one waits for the places before it to be filled or given
  // up. A place not filled is given up when it ends.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    ~Place();
    // False when there was no stream to send to as it was taken.
    explicit operator bool() const { return list_ != nullptr; }
    // Sends `message` in its turn; once only.
    void fill(SharedText message);

   private:
    friend class SubscriberList;
    Place(SubscriberList* list, std::uint64_t number) : list_(list), number_(number) {}
    SubscriberList* list_ = nullptr;
    std::uint64_t number_ = 0;
  };

  // Registers a new /events stream; none once the server has stopped.
  std::shared_ptr<MessageChannel> subscribe(StreamLimits limits, std::function<void()> on_ready,
                                            std::function<void()> on_filling = nullptr);
  // Entries, including streams that ended but were not yet dropped by a
  // broadcast.
  std::size_t size();
  // Queues `message` for every subscriber after the messages of the
  // places taken before, and drops the streams that have ended or were
  // cut off. The lock is held only to hand out the shared text.
  void broadcast(const SharedText& message);
  // The next place in the order; an empty one when no stream is open (no
  // message needs making) or the server has stopped. The list must
  // outlive its places.
  Place take_place();
  // The server stops: every channel ends, places not yet filled are
  // dropped, and no stream registers again.
  void close_all();

 private:
  // Fills (or, with no message, gives up) a place, then sends every
  // message whose turn has come.
  void settle(std::uint64_t number, SharedText message);
  void send_to_all(const SharedText& message);

  std::mutex mutex_;
  std::vector<std::shared_ptr<MessageChannel>> channels_;
  // The places from `first_place_` on that are not sent yet: a message,
  // or nothing while its place is neither filled nor given up.
  struct Waiting {
    bool settled = false;
    SharedText message;
  };
  std::deque<Waiting> waiting_;
  std::uint64_t first_place_ = 0;
  bool closed_ = false;
};

// The heads of the two streams, written as they are (not by the answer
// writer): no Content-Length, "Connection: keep-alive", then ": connected".
std::string events_stream_head(std::string_view allow_origin);
std::string mcp_stream_head(std::string_view allow_origin);
inline constexpr std::string_view kKeepalivePing = ": ping\n\n";

// Fills a stored row's place among the /events messages of the server
// (taken with take_place by the log writer as the row is committed, in
// commit order) with the row's message. Called by the thread that stored
// the row, before the client is answered. Neither fails nor waits for a
// client.
void send_log_event(SubscriberList::Place& place, const AgentLog& row);

// Writes the "log recorded" debug line unless the row's level is "safe".
// Called by the handler once its row is stored, before it answers: the
// file's I/O stays off the log writer, which every insert waits for.
void note_log_recorded(const McpServerContext& context, const AgentLog& row);

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_EVENTS_H
