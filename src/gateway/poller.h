// The server's event loop: one thread that accepts connections, reads
// requests, writes answers and drives the two streams, all on non-blocking
// sockets, so that a client that is slow to send, slow to read or idle
// holds no thread. Complete requests go to the worker pool; the worker's
// answer comes back to the loop, which writes it.
//
// Connections are held in groups, each with its own bound:
// - arriving: the request is still being received. At the bound, and when
//   the process runs out of descriptors, the connection that has been
//   silent the longest is dropped to make room, so clients that trickle
//   their requests cannot lock out the ones that send them whole.
// - served: the request is with a worker, or its answer (a failure
//   included) is being written and the connection drained. A request
//   completed while the bound is reached keeps its arriving place and
//   waits for a served one, oldest first; none within `place_wait`: 503.
// - streams: GET /events and GET /mcp, each kind with a bound of its own,
//   so that streams never take the places requests need.
// Request bodies are charged to one budget (body_budget.h) as they
// arrive, and large answers held for clients to another. A request must
// arrive without a silence longer than the receive time-out and at a sane
// rate overall, its body above a minimum rate; an answer must be taken
// above a minimum rate, and answer or stream output that the client does
// not take for the request deadline is given up.
#ifndef QUILLFEN_GATEWAY_POLLER_H
#define QUILLFEN_GATEWAY_POLLER_H

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "gateway/body_budget.h"
#include "gateway/context.h"
#include "gateway/events.h"
#include "gateway/http.h"
#include "gateway/workers.h"

namespace quillfen {

struct PollerOptions {
  // The bounds of the groups above; 0 derives each from the descriptors
  // the process may open (the soft limit is first raised to the hard one).
  std::size_t max_arriving = 0;
  std::size_t max_served = 0;
  std::size_t max_streams = 0;  // of each kind
  // A burst of short requests gives served places back within moments,
  // while a place held by a client that reads slowly comes free only at
  // its deadline.
  std::chrono::milliseconds place_wait{1000};
  RequestLimits limits;
  BodyBudgetLimits bodies;
  KeepaliveTiming keepalive;
  StreamLimits streams;
  // The answer bytes held for clients at once, all connections together;
  // an answer that would pass it is refused with 503.
  std::size_t answer_bytes = 128 * 1024 * 1024;
  // How long a stop lets answers already being written go out. Requests
  // still arriving are answered 503 and streams end at once. A stop asks
  // the handlers running to end early (base/stop_signal.h); their answers
  // are written as they come until `handler_stop_time` after the stop,
  // when a handler that has not answered is abandoned and every client
  // still held is cut off. So a stop takes at most the longer of the two,
  // which the program's exit must not wait for longer than a second.
  std::chrono::milliseconds stop_grace{500};
  std::chrono::milliseconds handler_stop_time{800};
  // Which peers are this machine's own clients; none given: the loopback
  // addresses. Requests from any other may reach only the routes an agent
  // that reports needs (routes.h), and each other address's connections,
  // streams, bodies (until they are answered) and answers held count
  // against a quarter of each bound, kept for that address alone.
  std::function<bool(const sockaddr_storage&)> is_local_peer;
  // A new stream of this machine's clients is always served: when its
  // kind is at its bound, the oldest stream open at least this long that
  // is not keeping up (silent as long, or with output not taken) gives up
  // its place.
  std::chrono::milliseconds stream_give_way_after{2000};
};

// Runs on a worker: the answer to a routed request. It runs under a stop
// signal (base/stop_signal.h) raised when the server stops, or when the
// client of a GET has gone, so that long work can end early; an error
// answer (5xx) given after a stop is answered 503 instead.
using RequestHandler = std::function<HttpResponse(HttpRequest)>;

class Poller {
 public:
  // Takes over the non-blocking listening socket, which is closed when
  // run() ends (on failure the caller keeps it). `context` must outlive the
  // poller; `handler` keeps alive what it needs itself, since a job may
  // still run after the poller has gone.
  static Result<std::unique_ptr<Poller>> create(int listen_socket, const McpServerContext& context,
                                                std::shared_ptr<WorkerPool> workers,
                                                RequestHandler handler, PollerOptions options);
  ~Poller();

  // The loop. Returns after stop(), once the requests with a worker are
  // answered and within the stop grace otherwise: by then the listening
  // socket and every connection are closed.
  void run();
  // From any thread.
  void stop();
  // Connections held now, in any state; from any thread.
  std::size_t connections() const;
  // The most bytes of client input one turn of the loop has read so far,
  // all connections together (for tests and diagnostics); from any thread.
  std::size_t most_read_in_one_turn() const;
  // The most bytes one turn has sent to clients, all connections together
  // (for tests and diagnostics); from any thread.
  std::size_t most_sent_in_one_turn() const;
  // Turns of the loop so far; from any thread.
  std::uint64_t turns() const;
  // The bytes of large answers held for clients now; from any thread.
  std::size_t answers_held() const;

  class Loop;

 private:
  explicit Poller(std::unique_ptr<Loop> loop);
  std::unique_ptr<Loop> loop_;
};

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_POLLER_H
