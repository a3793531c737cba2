// Which bound a connection counts against, and the bounds themselves.
// The two kinds of stream have bounds of their own, so that streams,
// which live long, never take the places that requests need, and one kind
// never locks out the other.
#ifndef QUILLFEN_GATEWAY_INTERNAL_ADMISSION_H
#define QUILLFEN_GATEWAY_INTERNAL_ADMISSION_H

#include <cstddef>

namespace quillfen {

enum class Group { kNone, kArriving, kServed, kEventStream, kMcpStream };

struct GroupBounds {
  std::size_t arriving = 0;
  std::size_t served = 0;
  std::size_t streams = 0;  // of each kind
};

class Admission {
 public:
  explicit Admission(GroupBounds bounds) : bounds_(bounds) {}

  bool has_room(Group group) const;
  // Moves one place from `from` to `to` (either may be kNone).
  void move(Group from, Group to);

 private:
  std::size_t* count(Group group);

  GroupBounds bounds_;
  std::size_t arriving_ = 0;
  std::size_t served_ = 0;
  std::size_t event_streams_ = 0;
  std::size_t mcp_streams_ = 0;
};

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_INTERNAL_ADMISSION_H
