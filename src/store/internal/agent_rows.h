// Reading stored rows back as records, for the store's own queries.
#ifndef QUILLFEN_STORE_AGENT_ROWS_H
#define QUILLFEN_STORE_AGENT_ROWS_H

#include <cstdint>

#include "base/result.h"
#include "internal/sqlite.h"
#include "store/agent_log.h"

namespace quillfen {

// Reads a row of agent_logs by column name, so that tables whose columns
// were added by migrations in another order read the same. A NULL in a
// required column or a value of another type is an error.
Result<AgentLog> agent_log_from_row(const sqlite::Statement& row);

// The row with `id`; "Query returned no rows" when there is none.
Result<AgentLog> fetch_agent_log(sqlite::Connection& connection, std::int64_t id);

}  // namespace quillfen

#endif  // QUILLFEN_STORE_AGENT_ROWS_H
