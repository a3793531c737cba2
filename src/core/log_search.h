// The search index of recorded actions: a trigram index over the five texts
// that a listing's search looks into (project root, note, command, output,
// rule label), kept by triggers in the transaction that stores, changes or
// deletes a row (log_db.h creates them).
//
// The index only narrows a search down. A search is a LIKE of "%term%" on
// each text, which ignores the case of ASCII letters only and takes "%" and
// "_" in the term as wildcards; the index folds the case of every letter,
// so what it finds is a superset of what LIKE finds, and the listing checks
// each candidate with the LIKE itself. A term with no run of three
// characters between its wildcards gives the index nothing to look up.
//
// Rows whose texts together pass 256 KiB are not indexed (indexing costs
// far more than reading them once) but listed beside it; every search
// reads those rows' texts.
#ifndef QUILLFEN_CORE_LOG_SEARCH_H
#define QUILLFEN_CORE_LOG_SEARCH_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/sqlite.h"

namespace quillfen {

// The statements that give a file the index, its triggers and the list of
// rows still to add (all rows stored so far), to be run in one
// transaction. ensure_log_schema does not run them: the triggers cost each
// insert far more than the index saves a search (see log_db.cc). A file
// without the index is searched by reading its texts, and the functions
// below do nothing on it.
const char* search_index_schema();

// The index query (for "agent_logs_fts MATCH ?") that every row whose texts
// could match the LIKE pattern "%term%" satisfies; none when the term has no
// run of at least three characters without a wildcard.
std::optional<std::string> search_index_query(std::string_view term);

// True once every stored row is in the index, so that it may stand in for
// reading the texts of the whole table.
Result<bool> search_index_complete(sqlite::Connection& connection);

// Between the batches of a long delete: copies the write-ahead log back
// into the file, so that the log starts over instead of growing with the
// whole delete, and pauses so that waiting inserts get their turn.
void copy_log_back(sqlite::Connection& connection);

// Deleting every row: first every row is counted as not in the index, so
// no trigger reads the deleted texts again to take them out of it and
// searches read the texts meanwhile; once the rows are gone, the index is
// emptied in small transactions and the rows stored in between are left for
// the backfill. The second step is also safe to repeat after a failure or
// a restart; it does nothing unless the first ran.
Status start_emptying_search_index(sqlite::Connection& connection);
Status finish_emptying_search_index(sqlite::Connection& connection);

// Adds up to `rows` of the rows stored before the index existed (newest
// first), in one write transaction. Gives true when none are left.
Result<bool> index_stored_logs_for_search(sqlite::Connection& connection, int rows);

}  // namespace quillfen

#endif  // QUILLFEN_CORE_LOG_SEARCH_H
