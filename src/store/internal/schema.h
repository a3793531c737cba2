// The schema's migrations and what is made of it after the start, for the
// store and its tests; ensure_log_schema (log_store.h) runs the cheap part,
// the upkeep (upkeep.h) the rest.
//
// Whatever reads the whole table (filling the summaries of a file that has
// none, the indexes an older file lacks) is not done by a start on a file
// with many rows, but afterwards, in short steps, while the server answers.
// Until the summaries are filled, the answers that read them come from the
// table itself (summaries_ready); until an index is made, the queries that
// would use it read the table another way.
#ifndef QUILLFEN_STORE_SCHEMA_H
#define QUILLFEN_STORE_SCHEMA_H

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "internal/sqlite.h"
#include "store/log_store.h"

namespace quillfen {

// Runs `alter_sql` once unless agent_logs already has a column named exactly
// `column` (byte for byte, case-sensitive).
Status migrate_agent_logs_columns(sqlite::Connection& connection, std::string_view column,
                                  std::string_view alter_sql);

// A file whose row ids span at most this many is finished by
// ensure_log_schema itself: its summaries and indexes cost a start a few
// milliseconds.
inline constexpr std::int64_t kMostRowsToFinishAtStart = 5000;

// True once the summaries (agent_logs_counts, agent_logs_agents,
// agent_logs_projects) hold every row and are kept by the plain triggers:
// what they say is then what a count over agent_logs says. False while
// they are filled, and for a file that has none.
Result<bool> summaries_ready(sqlite::Connection& connection);

// The summaries of a file: none, being filled (they then hold the rows of
// ids below agent_logs_summary_fill.next and above its base; the rest are
// counted from the table), or ready.
enum class SummaryState { kAbsent, kFilling, kReady };
Result<SummaryState> summary_state(sqlite::Connection& connection);

// Whether the file has the index `name`.
Result<bool> index_present(sqlite::Connection& connection, std::string_view name);

// One write transaction of the summaries' fill, over about `span` ids,
// which it then sets for the next step so that a step holds the write lock
// for some tens of milliseconds. True once no fill is under way (this step
// or an earlier one ended it, or the file never got the summaries, which
// ensure_log_schema starts); false while rows are left.
Result<bool> fill_summaries_step(sqlite::Connection& connection, std::int64_t& span);

// The list's rows are also counted per block of ids (id >> this) by level
// and archive state, in agent_logs_blocks, so that a page deep down the
// list is found without stepping over every row before it.
inline constexpr int kListBlockShift = 12;

// True once agent_logs_blocks holds every row and is kept by the plain
// triggers; false while it is filled (a file made before it, or one
// without the summaries either).
Result<bool> blocks_ready(sqlite::Connection& connection);

// One write transaction of the block counts' fill, as fill_summaries_step
// is for the summaries: true once no fill of them is under way.
Result<bool> fill_blocks_step(sqlite::Connection& connection, std::int64_t& span);

// The indexes an older file may lack, in the order they are made. Each is
// one CREATE INDEX: SQLite makes an index in one go, holding the write
// lock until it is done (every insert waits for it), so none is made for
// a file of more than 2,000,000 rows, and the listing's only for one of at
// most 200,000.
enum class LateIndex { kArchivedAt, kUnlabelled, kFoldedAgent, kListing };
inline constexpr LateIndex kLateIndexes[] = {LateIndex::kArchivedAt, LateIndex::kUnlabelled,
                                             LateIndex::kFoldedAgent, LateIndex::kListing};
const char* late_index_name(LateIndex index);
// True when the file lacks the index and is not too large for it.
Result<bool> late_index_due(sqlite::Connection& connection, LateIndex index);
// Makes the index unless the file has it or is too large for it.
Status make_late_index(sqlite::Connection& connection, LateIndex index);

// True when the summaries and block counts are ready and no index is due:
// nothing is left that reads the whole table.
Result<bool> schema_complete(sqlite::Connection& connection);

}  // namespace quillfen

#endif  // QUILLFEN_STORE_SCHEMA_H
