// The schema's migrations, for the store and its tests; ensure_log_schema
// (log_store.h) runs them.
#ifndef QUILLFEN_STORE_SCHEMA_H
#define QUILLFEN_STORE_SCHEMA_H

#include <string_view>

#include "base/result.h"
#include "internal/sqlite.h"
#include "store/log_store.h"

namespace quillfen {

// Runs `alter_sql` once unless agent_logs already has a column named exactly
// `column` (byte for byte, case-sensitive).
Status migrate_agent_logs_columns(sqlite::Connection& connection,
                                  std::string_view column,
                                  std::string_view alter_sql);

}  // namespace quillfen

#endif  // QUILLFEN_STORE_SCHEMA_H
