// The clock in whole seconds and the identifiers that the agent gateway
// hands out (MCP sessions, OAuth clients, codes and tokens).
#ifndef QUILLFEN_BASE_IDS_H
#define QUILLFEN_BASE_IDS_H

#include <cstdint>
#include <string>
#include <string_view>

namespace quillfen {

// Whole seconds since 1970-01-01 00:00:00 UTC; 0 when the clock is set
// before that.
std::uint64_t unix_time_secs();

// prefix + "-" + unix_time_secs() + "-" + n, where n comes from one counter
// shared by every prefix that starts at 1 in each run. Unique within a run;
// safe to call from any thread.
std::string next_prefixed_id(std::string_view prefix);

}  // namespace quillfen

#endif  // QUILLFEN_BASE_IDS_H
