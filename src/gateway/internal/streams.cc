// The two streams a connection may become: GET /events, which sends each
// stored row to the page as it is recorded, and GET /mcp, which sends
// pings until its count is reached.
#include <sys/epoll.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "gateway/events.h"
#include "internal/core.h"

namespace quillfen {
namespace {

using namespace std::chrono_literals;

// The shortest time between two pulls of the /events streams' news. Rows
// stored faster than this reach each stream together, in one write
// instead of one each: 2,000 small rows a second to 64 streams would
// otherwise be 128,000 writes a second on the loop thread, which every
// request waits for. A row after a quiet spell goes out at once, and so
// does a stream's news once it fills half of the stream's bound.
constexpr auto kStreamPullGap = 4ms;

}  // namespace

void Poller::Loop::start_event_stream(Client& c, Clock::time_point now) {
  enter(c, Phase::kEventStream);
  c.last_progress = now;
  if (!stopping_) {
    c.channel = context_.subscribers->subscribe(
        options_.streams, [inbox = inbox_, id = c.id] { inbox->post_ready(id); },
        [inbox = inbox_, id = c.id] { inbox->post_filling(id); });
  }
  // A stopping server still answers with the head, then ends the stream.
  c.end_after_write = c.channel == nullptr;
  c.out = events_stream_head(c.origin);
  c.sent = 0;
  flush(c, now);
}

void Poller::Loop::start_mcp_stream(Client& c, Clock::time_point now) {
  enter(c, Phase::kMcpStream);
  c.last_progress = now;
  c.end_after_write = stopping_;
  c.next_ping = now + options_.keepalive.interval;
  c.out = mcp_stream_head(c.origin);
  c.sent = 0;
  flush(c, now);
}

void Poller::Loop::on_stream_ready(Client& c, std::uint32_t events, Clock::time_point now) {
  // A stream client never sends and never ends its side while it still
  // listens: either means it has gone, and its place is freed now rather
  // than at the next write that fails.
  if (events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
    close_connection(c);
    return;
  }
  if ((events & EPOLLIN) && !discard_input(c)) return;
  if (events & EPOLLOUT) flush(c, now);
}

void Poller::Loop::note_stream_news(std::uint64_t id, Clock::time_point now) {
  streams_with_news_.push_back(id);
  if (now - last_stream_pull_ >= kStreamPullGap) {
    pull_streams_with_news(now);
  } else {
    stream_pull_at_ = std::min(stream_pull_at_, last_stream_pull_ + kStreamPullGap);
  }
}

void Poller::Loop::pull_streams_with_news(Clock::time_point now) {
  last_stream_pull_ = now;
  stream_pull_at_ = kNever;
  // A pull posts no news of its own, so the list is only read here.
  for (std::uint64_t id : streams_with_news_) pull_stream(id, now);
  streams_with_news_.clear();
}

void Poller::Loop::pull_stream(std::uint64_t id, Clock::time_point now) {
  Client* c = find(id);
  if (c != nullptr && c->phase == Phase::kEventStream && c->channel) pull_events(*c, now);
}

void Poller::Loop::pull_events(Client& c, Clock::time_point now) {
  if (c.channel->cut_off()) {
    close_connection(c);
    return;
  }
  if (!c.out.empty()) return;  // the batch being written pulls the next one
  c.batch_messages = c.channel->take_next(c.out);
  c.batch_bytes = c.out.size();
  c.sent = 0;
  if (c.out.empty()) return;
  c.last_progress = now;
  flush(c, now);
}

void Poller::Loop::events_written(Client& c, Clock::time_point now) {
  if (c.end_after_write) {
    close_connection(c);
    return;
  }
  c.channel->written(c.batch_bytes, c.batch_messages);
  c.batch_bytes = 0;
  c.batch_messages = 0;
  want(c, phase_rule(c.phase).interest);
  refresh_deadline(c);
  pull_events(c, now);
}

void Poller::Loop::mcp_stream_written(Client& c, Clock::time_point) {
  if (c.end_after_write || c.pings >= options_.keepalive.max_pings) {
    close_connection(c);
    return;
  }
  want(c, phase_rule(c.phase).interest);
  refresh_deadline(c);
}

void Poller::Loop::mcp_stream_due(Client& c, Clock::time_point now) {
  if (!c.out.empty() && now - c.last_progress >= options_.limits.request_deadline) {
    close_connection(c);
    return;
  }
  if (now >= c.next_ping && c.pings < options_.keepalive.max_pings) {
    if (c.out.empty()) c.last_progress = now;
    c.out += kKeepalivePing;
    ++c.pings;
    c.next_ping = now + options_.keepalive.interval;
    flush(c, now);
    return;
  }
  refresh_deadline(c);
}

Clock::time_point Poller::Loop::mcp_stream_deadline(const Client& c) const {
  return std::min(writing_deadline(c),
                  c.pings < options_.keepalive.max_pings ? c.next_ping : kNever);
}

}  // namespace quillfen
