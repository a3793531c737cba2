// The search index of recorded actions: a trigram index over the five texts
// that a listing's search looks into (project root, note, command, output,
// rule label).
//
// The index only narrows a search down. A search is a LIKE of "%term%" on
// each text, which ignores the case of ASCII letters only and takes "%" and
// "_" in the term as wildcards; the index folds the case of every letter
// and is asked only whether a row holds some of the term's three-character
// pieces, so what it finds is a superset of what LIKE finds, and the
// listing checks each candidate with the LIKE itself. A term with no run of
// three characters between its wildcards gives the index nothing to look up.
//
// Storing a row does not touch the index: that would cost every insert far
// more than the index saves a search. The file's writer adds the rows it
// stored once it is idle, a small batch at a time (keep_search_index), and
// in a short step now and then while rows keep coming, so the index holds
// every row but the newest few; it also adds, the same way, the rows of a
// file written before the index existed. Rows whose texts together pass
// 256 KiB are listed beside it as they are stored (so that the writer never
// reads them only to learn their size) and go last, their texts cut in
// slices of 64 KiB that a second index of the same kind holds, about a
// mebibyte a step. A search reads the texts of every row that neither
// holds. Deleting or changing a row the index holds
// takes it out (and puts the new texts in) by triggers, in the same
// transaction.
#ifndef QUILLFEN_STORE_LOG_SEARCH_H
#define QUILLFEN_STORE_LOG_SEARCH_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "internal/sqlite.h"

namespace quillfen {

// Gives the file the index when it has none (the rows stored so far are
// then left for the writer to add), in one write transaction. An index of
// the earlier form, which triggers filled on every insert, is dropped and
// made again the same way.
Status ensure_search_index(sqlite::Connection& connection);

// The index query (for "agent_logs_search MATCH ?") that every row whose
// texts could match the LIKE pattern "%term%" satisfies; none when the term
// has no run of at least three characters without a wildcard, or is not
// text the index reads the way LIKE does (bytes that are not UTF-8, NUL).
std::optional<std::string> search_index_query(std::string_view term);

// The number of stored rows the index does not hold (the newest, those of
// an older file not yet added, the large ones), counted up to `cap`.
Result<std::int64_t> rows_outside_search_index(sqlite::Connection& connection, std::int64_t cap);

// A statement listing the ids of every row that may match: those the index
// finds for the query bound to its first parameter, the large rows bound
// to its second (sliced_search_candidates), and those it does not hold.
// Read in the same transaction as rows_outside_search_index.
const char* search_candidates_sql();
// The large rows whose slices hold every piece of the search term `term`,
// as a JSON list of ids.
Result<std::string> sliced_search_candidates(sqlite::Connection& connection, std::string_view term);

// True when the file has the index (ensure_search_index ran on it).
Result<bool> search_index_present(sqlite::Connection& connection);

// Makes what a search keeps beside the index, each in one write
// transaction, where the file lacks it: the record of whether the rows
// stand in time order by id (an older file's rows are then checked by the
// index's upkeep), and the slices of large rows. The listing of huge rows
// that the version before the slices kept goes.
Status ensure_search_tables(sqlite::Connection& connection);

// True when every row's timestamp is at least that of every row with a
// lower id: newest first by id is then newest first by time, ties aside.
// False until an older file's rows have been checked, and for good once
// a row breaks it (the clock set back).
Result<bool> rows_in_id_order(sqlite::Connection& connection);

// As search_index_query, but with only the pieces that narrow the search
// down, judged by how many rows the index finds for each in a few parts of
// the file: a piece found in most rows lets hardly any row go, while
// reading its list of rows costs the index a pass over nearly all of them. What it finds is
// still every row that may match. None also when even the rarest piece is
// in so many rows that reading the rows in order costs less than looking
// up those the index names. Read in the search's transaction.
Result<std::optional<std::string>> narrow_search_index_query(sqlite::Connection& connection,
                                                             std::string_view term);

// The rows that match a condition, read newest first by id, a range of ids
// at a time: within each range, the rows the index may name for
// `index_query` are looked up and checked, and the rest of the range (the
// rows the index does not hold, or all of them for a search without an
// index query, or where it names most rows) is read forward, which the
// system's read-ahead serves. Ranges grow from a few hundred ids, so a
// page of a common term costs a few hundred rows, up to some tens of
// thousands. Read in one transaction.
class SearchWalk {
 public:
  struct Row {
    std::int64_t id = 0;
    std::string timestamp;
  };
  struct Range {
    std::vector<Row> matches;  // highest id first
    // The highest row below the range, matching or not; none once the
    // lowest row has been read.
    std::optional<Row> below;
  };
  // `condition` is an SQL expression on a row of agent_logs whose
  // parameters (numbered from 1) are `parameters`; with an index query,
  // the large rows' slices are asked for the pieces of `term`.
  static Result<SearchWalk> open(sqlite::Connection& connection, std::string condition,
                                 std::vector<std::string> parameters,
                                 std::optional<std::string> index_query, std::string_view term);
  // The next range down; call it only while the last one had a row below.
  Result<Range> next();

 private:
  SearchWalk() = default;
  Status read_forward(std::int64_t low, std::int64_t high, std::vector<Row>& matches);
  Status check(const std::vector<std::int64_t>& ids, std::vector<Row>& matches);
  Status pull(sqlite::Statement& list, std::optional<std::int64_t>& head, std::int64_t low,
              std::int64_t high, std::vector<std::int64_t>& ids);

  std::vector<std::string> parameters_;
  std::optional<sqlite::Statement> forward_;
  std::optional<sqlite::Statement> checked_;
  std::optional<sqlite::Statement> below_;
  // The rows the index holds are those above `unindexed_upto_` and up to
  // `indexed_through_`; both 0 when the walk does not read it.
  std::int64_t unindexed_upto_ = 0;
  std::int64_t indexed_through_ = 0;
  std::optional<sqlite::Statement> finds_;
  std::optional<std::int64_t> finds_head_;
  std::optional<sqlite::Statement> large_;
  std::optional<std::int64_t> large_head_;
  // The large rows whose slices hold the pieces of the term, lowest first.
  std::vector<std::int64_t> sliced_finds_;
  // Ids the lists gave for a range that was cut short, lowest first.
  std::vector<std::int64_t> pending_;
  std::optional<std::int64_t> high_;  // of the next range
  std::int64_t span_ = 0;
  std::size_t candidates_ = 0;  // most ids of the lists one range takes
};

// One step of the index's upkeep, in one short write transaction: adds the
// next rows it lacks whose texts come to about `text_bytes` (at least one
// row), first those stored since the last step, then those of an older
// file, newest first; then checks the time order of an older file's rows
// (ensure_search_tables), then cuts large rows in slices; or goes on emptying it
// after a delete of every row that did not finish (copying the log back
// after the batch). Gives true when nothing is left to do for now.
// Without `add_large_rows`, a step cuts no slices (the one step that reads
// a mebibyte).
Result<bool> keep_search_index(sqlite::Connection& connection, std::size_t text_bytes,
                               bool add_large_rows = true);

// Held by a listing for as long as it reads the file in one transaction.
// While one has been held for long, the writer's upkeep waits: each of its
// commits would keep the write-ahead log from starting over until the
// listing ends, and a listing of a large file may read for seconds.
class ListingRead {
 public:
  ListingRead();
  ~ListingRead();
  ListingRead(const ListingRead&) = delete;
  ListingRead& operator=(const ListingRead&) = delete;

 private:
  std::chrono::steady_clock::time_point started_;
};

// True while some ListingRead in the process has been held for more than a
// fifth of a second.
bool long_listing_open();

// Between the batches of a long delete: copies the write-ahead log back
// into the file, so that the log starts over instead of growing with the
// whole delete, and pauses so that waiting inserts get their turn.
void copy_log_back(sqlite::Connection& connection);

// Deleting every row: first every row is counted as not in the index, so
// no trigger reads the deleted texts again to take them out of it and
// searches read the texts meanwhile; once the rows are gone, the index is
// emptied in small transactions and the rows stored in between are left for
// the writer to add. The second step is also safe to repeat after a failure
// or a restart (the writer's upkeep finishes it); it does nothing unless
// the first ran.
Status start_emptying_search_index(sqlite::Connection& connection);
Status finish_emptying_search_index(sqlite::Connection& connection);

// Held by a delete of every row from before it starts emptying the index
// until it has finished: while one is held in the process, the writer's
// upkeep leaves the emptying to it (it copies the log back between its
// batches); one that failed half-way lets the upkeep finish it.
class EmptyingSearchIndex {
 public:
  EmptyingSearchIndex();
  ~EmptyingSearchIndex();
  EmptyingSearchIndex(const EmptyingSearchIndex&) = delete;
  EmptyingSearchIndex& operator=(const EmptyingSearchIndex&) = delete;
};

}  // namespace quillfen

#endif  // QUILLFEN_STORE_LOG_SEARCH_H
