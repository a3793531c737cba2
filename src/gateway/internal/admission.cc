// The connection groups' counts against their bounds.
#include "internal/admission.h"

namespace quillfen {

bool Admission::has_room(Group group) const {
  switch (group) {
    case Group::kArriving:
      return arriving_ < bounds_.arriving;
    case Group::kServed:
      return served_ < bounds_.served;
    case Group::kEventStream:
      return event_streams_ < bounds_.streams;
    case Group::kMcpStream:
      return mcp_streams_ < bounds_.streams;
    case Group::kNone:
      return true;
  }
  return true;
}

std::size_t* Admission::count(Group group) {
  switch (group) {
    case Group::kArriving:
      return &arriving_;
    case Group::kServed:
      return &served_;
    case Group::kEventStream:
      return &event_streams_;
    case Group::kMcpStream:
      return &mcp_streams_;
    case Group::kNone:
      return nullptr;
  }
  return nullptr;
}

void Admission::move(Group from, Group to) {
  if (std::size_t* c = count(from)) --*c;
  if (std::size_t* c = count(to)) ++*c;
}

}  // namespace quillfen
