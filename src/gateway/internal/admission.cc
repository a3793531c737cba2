// The connection groups' counts against their bounds, over all and per
// peer on the LAN.
#include "internal/admission.h"

#include <algorithm>
#include <cstdint>

namespace quillfen {
namespace {

// The result subscripts both `counts_` and `PeerUse::groups`, which have five entries, so a new
// enumerator needs both arrays widened.
std::size_t index(Group group) { return static_cast<std::size_t>(group); }

}  // namespace

bool Admission::PeerUse::idle() const {
  return body_bytes == 0 && answer_bytes == 0 &&
         std::all_of(groups.begin(), groups.end(), [](std::size_t n) { return n == 0; });
}

// The two stream kinds get the same number but are counted in separate slots, so each may fill it
// alone.
std::size_t Admission::bound(Group group) const {
  switch (group) {
    case Group::kArriving: return bounds_.arriving;
    case Group::kServed: return bounds_.served;
    case Group::kEventStream:
    case Group::kMcpStream: return bounds_.streams;
    case Group::kNone: break;
  }
  return SIZE_MAX;
}

// Integer division would leave a bound below 4 with a share of 0 and shut every remote peer out;
// the floor of 1 prevents that. A bound of 10 gives 2, a bound of 3 gives 1.
std::size_t Admission::share(std::size_t bound) {
  return std::max<std::size_t>(1, bound / kPeerShareDivisor);
}

bool Admission::has_room(Group group, const std::string& remote_peer) const {
  if (group == Group::kNone) return true;
  if (counts_[index(group)] >= bound(group)) return false;
  if (remote_peer.empty()) return true;
  auto it = peers_.find(remote_peer);
  // A peer without an entry holds nothing, and a share is at least 1, so it has room.
  return it == peers_.end() || it->second.groups[index(group)] < share(bound(group));
}

// Checks no bound; has_room is the separate test. `from` must be the group the connection is
// counted in, under the same `remote_peer`, or the unsigned counts wrap below zero.
void Admission::move(Group from, Group to, const std::string& remote_peer) {
  if (from == to) return;
  if (from != Group::kNone) --counts_[index(from)];
  if (to != Group::kNone) ++counts_[index(to)];
  if (remote_peer.empty()) return;
  PeerUse& use = peers_[remote_peer];
  if (from != Group::kNone) --use.groups[index(from)];
  if (to != Group::kNone) ++use.groups[index(to)];
  // May erase the entry that `use` refers to, so it comes last.
  forget_if_idle(remote_peer);
}

bool Admission::peer_room(const std::string& remote_peer, std::size_t PeerUse::*held,
                          std::size_t bound, std::size_t more) const {
  if (remote_peer.empty()) return true;
  auto it = peers_.find(remote_peer);
  const std::size_t used = it == peers_.end() ? 0 : it->second.*held;
  const std::size_t peer_bound = share(bound);
  // Testing `more` first keeps the subtraction from wrapping, and no sum can overflow. With a
  // bound of 32 the share is 8: a peer holding 6 may add 2, but not 3.
  return more <= peer_bound && used <= peer_bound - more;
}

void Admission::add_peer(const std::string& remote_peer, std::size_t PeerUse::*held,
                         std::size_t bytes) {
  // Adding zero bytes would otherwise create an idle entry that nothing here erases.
  if (remote_peer.empty() || bytes == 0) return;
  peers_[remote_peer].*held += bytes;
}

void Admission::remove_peer(const std::string& remote_peer, std::size_t PeerUse::*held,
                            std::size_t bytes) {
  if (remote_peer.empty() || bytes == 0) return;
  auto it = peers_.find(remote_peer);
  if (it == peers_.end()) return;
  // Capped at what is held, so removing too much ends at zero instead of wrapping.
  it->second.*held -= std::min(bytes, it->second.*held);
  forget_if_idle(remote_peer);
}

bool Admission::peer_body_room(const std::string& remote_peer, std::size_t more) const {
  return peer_room(remote_peer, &PeerUse::body_bytes, bounds_.body_bytes, more);
}

void Admission::add_peer_body(const std::string& remote_peer, std::size_t bytes) {
  add_peer(remote_peer, &PeerUse::body_bytes, bytes);
}

void Admission::remove_peer_body(const std::string& remote_peer, std::size_t bytes) {
  remove_peer(remote_peer, &PeerUse::body_bytes, bytes);
}

bool Admission::peer_answer_room(const std::string& remote_peer, std::size_t more) const {
  return peer_room(remote_peer, &PeerUse::answer_bytes, bounds_.answer_bytes, more);
}

void Admission::add_peer_answer(const std::string& remote_peer, std::size_t bytes) {
  add_peer(remote_peer, &PeerUse::answer_bytes, bytes);
}

void Admission::remove_peer_answer(const std::string& remote_peer, std::size_t bytes) {
  remove_peer(remote_peer, &PeerUse::answer_bytes, bytes);
}

// Keeps `peers_` to peers that still hold a place or bytes, rather than every address ever seen.
void Admission::forget_if_idle(const std::string& remote_peer) {
  auto it = peers_.find(remote_peer);
  if (it != peers_.end() && it->second.idle()) peers_.erase(it);
}

}  // namespace quillfen
