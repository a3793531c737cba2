// Which bound a connection counts against, and the bounds themselves.
// The two kinds of stream have bounds of their own, so that streams,
// which live long, never take the places that requests need, and one kind
// never locks out the other.
//
// The connections of another computer also count against a share of each
// bound kept for that peer address alone, as does all the memory it can
// make the server hold: its bodies, from their first byte until they have
// been answered (arriving, waiting for a worker, being handled), and the
// answers held for it until its connections have taken them. So one peer
// on the LAN cannot take the places, the body budget or the answer budget
// that the local agents need. Local clients count against the bounds only.
#ifndef QUILLFEN_GATEWAY_INTERNAL_ADMISSION_H
#define QUILLFEN_GATEWAY_INTERNAL_ADMISSION_H

#include <array>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace quillfen {

enum class Group { kNone, kArriving, kServed, kEventStream, kMcpStream };

struct GroupBounds {
  std::size_t arriving = 0;
  std::size_t served = 0;
  std::size_t streams = 0;       // of each kind
  std::size_t body_bytes = 0;    // the whole body budget
  std::size_t answer_bytes = 0;  // the whole answer budget
};

class Admission {
 public:
  // One peer's share of each bound.
  static constexpr std::size_t kPeerShareDivisor = 4;

  explicit Admission(GroupBounds bounds) : bounds_(bounds) {}

  // `remote_peer` names another computer's address; empty for a local client.
  bool has_room(Group group, const std::string& remote_peer = {}) const;
  // Moves one place from `from` to `to` (either may be kNone).
  void move(Group from, Group to, const std::string& remote_peer = {});

  // Whether the peer's bodies may take `more` bytes, and the count of them
  // (for a local client all three do nothing).
  bool peer_body_room(const std::string& remote_peer, std::size_t more) const;
  void add_peer_body(const std::string& remote_peer, std::size_t bytes);
  void remove_peer_body(const std::string& remote_peer, std::size_t bytes);
  // Likewise for the answers held for the peer.
  bool peer_answer_room(const std::string& remote_peer, std::size_t more) const;
  void add_peer_answer(const std::string& remote_peer, std::size_t bytes);
  void remove_peer_answer(const std::string& remote_peer, std::size_t bytes);

 private:
  struct PeerUse {
    std::array<std::size_t, 5> groups{};
    std::size_t body_bytes = 0;
    std::size_t answer_bytes = 0;
    bool idle() const;
  };
  std::size_t bound(Group group) const;
  bool peer_room(const std::string& remote_peer, std::size_t PeerUse::*held, std::size_t bound,
                 std::size_t more) const;
  void add_peer(const std::string& remote_peer, std::size_t PeerUse::*held, std::size_t bytes);
  void remove_peer(const std::string& remote_peer, std::size_t PeerUse::*held, std::size_t bytes);
  static std::size_t share(std::size_t bound);
  void forget_if_idle(const std::string& remote_peer);

  GroupBounds bounds_;
  std::array<std::size_t, 5> counts_{};
  std::unordered_map<std::string, PeerUse> peers_;
};

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_INTERNAL_ADMISSION_H
