// The phase table of a client connection.
#include "internal/client.h"

#include <sys/epoll.h>

#include "internal/core.h"

namespace quillfen {
namespace {

using Loop = Poller::Loop;

constexpr std::uint32_t kIn = EPOLLIN;
constexpr std::uint32_t kOut = EPOLLOUT;
// A stream client never sends and never ends its side while it still
// listens: either means it has gone. A connection being drained waits for
// the client's close the same way.
constexpr std::uint32_t kHangUp = EPOLLIN | EPOLLRDHUP;
// Without EPOLLIN: what a client sends while its request is handled (the
// rest of a body past its length) is not wanted, and must not wake the loop.
constexpr std::uint32_t kHangUp_only = EPOLLRDHUP;

// Indexed by Phase.
const PhaseRule kRules[] = {
    // kReading
    {Group::kArriving, kIn, kIn, &Loop::on_request_input, &Loop::read_request,
     &Loop::request_timed_out, nullptr, &Loop::refuse_stopping, &Loop::reading_deadline},
    // kWaitingForPlace: still counted as arriving; only the client going
    // away matters; refused when no place has come free in time.
    {Group::kArriving, kHangUp_only, kHangUp_only, &Loop::on_waiting_client_gone, &Loop::ignore,
     &Loop::no_place_came, nullptr, &Loop::refuse_stopping, &Loop::place_deadline},
    // kWorking: only the client going away matters (it is watched for until
    // it is seen once); at a stop the handler is asked to end, and given up
    // at its cut-off.
    {Group::kServed, kHangUp_only, kHangUp_only, &Loop::on_worker_client_gone, &Loop::ignore,
     &Loop::give_up, nullptr, &Loop::stop_handler, &Loop::no_deadline},
    // kWriting
    {Group::kServed, kOut, kOut, &Loop::on_answer_room, &Loop::ignore, &Loop::answer_due,
     &Loop::answer_written, &Loop::cut_at_grace, &Loop::answer_deadline},
    // kDraining
    {Group::kServed, kHangUp, kHangUp, &Loop::on_drain_input, &Loop::drain, &Loop::give_up, nullptr,
     &Loop::cut_at_grace, &Loop::drain_deadline},
    // kEventStream
    {Group::kEventStream, kHangUp, kHangUp | kOut, &Loop::on_stream_ready,
     &Loop::discard_stream_input, &Loop::give_up, &Loop::events_written, &Loop::end_stream,
     &Loop::writing_deadline},
    // kMcpStream
    {Group::kMcpStream, kHangUp, kHangUp | kOut, &Loop::on_stream_ready,
     &Loop::discard_stream_input, &Loop::mcp_stream_due, &Loop::mcp_stream_written,
     &Loop::end_stream, &Loop::mcp_stream_deadline},
};

}  // namespace

const PhaseRule& phase_rule(Phase phase) { return kRules[static_cast<int>(phase)]; }

}  // namespace quillfen
