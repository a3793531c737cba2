#include "internal/log_search.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace quillfen {
namespace {

// The index holds trigrams only, not where in a text they stand
// (detail=none) and no sizes (columnsize=0): a search asks it only which
// rows hold certain trigrams, and this form is several times smaller than
// one that can also match whole phrases. It reads the texts from
// agent_logs itself, so there is no second copy of them.
//
// Which rows it holds is kept in agent_logs_search_marks: the rows with ids
// above `unindexed_upto` and up to `indexed_through`, but for those listed
// in agent_logs_search_large. Rows above `indexed_through` were stored
// since the writer last added rows; rows up to `unindexed_upto` are those
// of a file older than the index, added newest first. Ids only grow, so a
// new row always lands above `indexed_through`. Only a row the index holds
// may be taken out of it: taking out one it never held would corrupt it.
//
// The bytes of a row's five searched texts, as an SQL expression.
// clang-format off
#define QF_TEXT_BYTES(row)                                         \
  "COALESCE(length(CAST(" row ".project_root AS BLOB)), 0) + "    \
  "COALESCE(length(CAST(" row ".note AS BLOB)), 0) + "            \
  "COALESCE(length(CAST(" row ".command AS BLOB)), 0) + "         \
  "COALESCE(length(CAST(" row ".output AS BLOB)), 0) + "          \
  "COALESCE(length(CAST(" row ".matched_pattern AS BLOB)), 0)"
// clang-format on
#define QF_SMALL(row) "(" QF_TEXT_BYTES(row) " <= 262144)"
#define QF_HELD(row)                                                            \
  " " row ".id > (SELECT unindexed_upto FROM agent_logs_search_marks) AND " row \
  ".id <= (SELECT indexed_through FROM agent_logs_search_marks) "
#define QF_INDEX_NEW \
  "INSERT INTO agent_logs_search (rowid, project_root, note, command, output, "      \
  "matched_pattern) SELECT NEW.id, NEW.project_root, NEW.note, NEW.command, NEW.output, " \
  "NEW.matched_pattern WHERE " QF_SMALL("NEW") ";"                                   \
  "INSERT OR IGNORE INTO agent_logs_search_large (id) SELECT NEW.id WHERE NOT "       \
  QF_SMALL("NEW") ";"
#define QF_UNINDEX_OLD                                                                     \
  "INSERT INTO agent_logs_search (agent_logs_search, rowid, project_root, note, command, " \
  "output, matched_pattern) SELECT 'delete', OLD.id, OLD.project_root, OLD.note, "         \
  "OLD.command, OLD.output, OLD.matched_pattern "                                          \
  "WHERE NOT EXISTS (SELECT 1 FROM agent_logs_search_large WHERE id = OLD.id);"            \
  "DELETE FROM agent_logs_search_large WHERE id = OLD.id;"

// A large row is listed as it is stored, so that the writer never reads
// its texts only to find that it is not to be indexed.
// clang-format off
#define QF_LIST_LARGE                                                   \
  "CREATE TRIGGER agent_logs_search_insert AFTER INSERT ON agent_logs " \
  "WHEN NOT " QF_SMALL("NEW")                                           \
  " BEGIN INSERT OR IGNORE INTO agent_logs_search_large (id) VALUES (NEW.id); END;"
// clang-format on

constexpr const char* kMarksTable = "agent_logs_search_marks";

constexpr const char* kSearchIndex =
    "CREATE VIRTUAL TABLE agent_logs_search USING fts5("
    "project_root, note, command, output, matched_pattern, "
    "content='agent_logs', content_rowid='id', tokenize='trigram', detail=none, "
    "columnsize=0);"
    "CREATE TABLE agent_logs_search_large (id INTEGER PRIMARY KEY);"
    "CREATE TABLE agent_logs_search_marks (unindexed_upto INTEGER NOT NULL, "
    "indexed_through INTEGER NOT NULL);"
    "INSERT INTO agent_logs_search_marks (unindexed_upto, indexed_through) "
    "SELECT COALESCE(MAX(id), 0), COALESCE(MAX(id), 0) FROM agent_logs;"
    QF_LIST_LARGE
    "CREATE TRIGGER agent_logs_search_delete AFTER DELETE ON agent_logs BEGIN "
    "INSERT INTO agent_logs_search (agent_logs_search, rowid, project_root, note, command, "
    "output, matched_pattern) SELECT 'delete', OLD.id, OLD.project_root, OLD.note, "
    "OLD.command, OLD.output, OLD.matched_pattern WHERE" QF_HELD("OLD")
    "AND NOT EXISTS (SELECT 1 FROM agent_logs_search_large WHERE id = OLD.id);"
    "DELETE FROM agent_logs_search_large WHERE id = OLD.id; END;"
    "CREATE TRIGGER agent_logs_search_update "
    "AFTER UPDATE OF project_root, note, command, output, matched_pattern ON agent_logs "
    "WHEN" QF_HELD("OLD") "BEGIN " QF_UNINDEX_OLD QF_INDEX_NEW " END;";

// A file of the version before the slices below listed the large rows
// whose texts pass 4 MiB apart, as rows never to be indexed: the listing
// goes, and the large rows' trigger is the one above again.
constexpr const char* kHugeTable = "agent_logs_search_huge";
constexpr const char* kNoHuge =
    "DROP TRIGGER IF EXISTS agent_logs_search_huge_delete;"
    "DROP TABLE IF EXISTS agent_logs_search_huge;"
    "DROP TRIGGER IF EXISTS agent_logs_search_insert;" QF_LIST_LARGE;

// A large row is searched through its texts cut in slices: each slice is
// at most kSliceBytes of one text and starts two characters before the
// slice before it ends, so that every trigram of the text stands whole in
// some slice. agent_logs_search_slices holds the slices' trigrams, and
// agent_logs_search_slice_list names each slice's row, its text (by its
// number in kSlicedTexts) and where the next slice of that text starts
// (NULL after the last). A row whose every slice is in is listed in
// agent_logs_search_sliced with whole = 1, and is then searched through
// its slices alone; a row not yet cut, or one that cannot be cut at a
// character (a long run of bytes that are no UTF-8) and is listed with
// whole = 0, is read whole by every search. Slices are cut in the upkeep's
// idle steps, about kSliceStepBytes a step: a whole large row indexed in
// one step held every insert for as long as it took, a quarter of a second
// for 4 MiB.
//
// The slices keep no copy of the texts (content=''), and taking one out
// of such an index would need its text again; so a row deleted or changed
// only loses its listing, and its slices stay behind, never read (a search
// asks only for listed slices; slice ids are never used again). Once more
// slices are left behind than are listed (and at least
// kLeastUnlistedSlices), the upkeep empties the slices, a batch a step, and
// cuts the listed rows again. agent_logs_search_slicing counts the slices
// added since the slices were last empty, and marks an emptying under way;
// the listing is cleared when it begins, so no search reads the slices
// meanwhile.
constexpr const char* kSlicingTable = "agent_logs_search_slicing";
// clang-format off
#define QF_UNSLICE_OLD                                                             \
  "WHEN EXISTS (SELECT 1 FROM agent_logs_search_slice_list WHERE id = OLD.id) OR " \
  "EXISTS (SELECT 1 FROM agent_logs_search_sliced WHERE id = OLD.id) "             \
  "BEGIN DELETE FROM agent_logs_search_slice_list WHERE id = OLD.id; "            \
  "DELETE FROM agent_logs_search_sliced WHERE id = OLD.id; END;"
constexpr const char* kSlices =
    "CREATE VIRTUAL TABLE agent_logs_search_slices USING fts5(text, content='', "
    "tokenize='trigram', detail=none, columnsize=0);"
    "CREATE TABLE agent_logs_search_slice_list (slice INTEGER PRIMARY KEY AUTOINCREMENT, "
    "id INTEGER NOT NULL, text INTEGER NOT NULL, next INTEGER);"
    "CREATE INDEX idx_slices_of_row ON agent_logs_search_slice_list (id, slice);"
    "CREATE TABLE agent_logs_search_sliced (id INTEGER PRIMARY KEY, whole INTEGER NOT NULL);"
    "CREATE TABLE agent_logs_search_slicing (added INTEGER NOT NULL, emptying INTEGER NOT NULL);"
    "INSERT INTO agent_logs_search_slicing (added, emptying) VALUES (0, 0);"
    "CREATE TRIGGER agent_logs_search_slices_delete AFTER DELETE ON agent_logs " QF_UNSLICE_OLD
    "CREATE TRIGGER agent_logs_search_slices_update "
    "AFTER UPDATE OF project_root, note, command, output, matched_pattern ON agent_logs "
    QF_UNSLICE_OLD;
// clang-format on
#undef QF_UNSLICE_OLD
// The slices go with the index they serve; emptied through their own
// command first, as a large index dropped whole fails (see
// ensure_search_index).
constexpr const char* kDropSlices =
    "DROP TRIGGER IF EXISTS agent_logs_search_slices_delete;"
    "DROP TRIGGER IF EXISTS agent_logs_search_slices_update;"
    "DROP TABLE IF EXISTS agent_logs_search_slices;"
    "DROP TABLE IF EXISTS agent_logs_search_slice_list;"
    "DROP TABLE IF EXISTS agent_logs_search_sliced;"
    "DROP TABLE IF EXISTS agent_logs_search_slicing;";

// The searched texts, as the slices number them.
constexpr const char* kSlicedTexts[] = {"project_root", "note", "command", "output",
                                        "matched_pattern"};
constexpr int kSlicedTextCount = 5;
constexpr std::size_t kSliceBytes = 64u << 10;
constexpr std::size_t kSliceStepBytes = 1u << 20;
constexpr std::int64_t kLeastUnlistedSlices = 64;
// How far back from where a slice would end a cut looks for the start of
// a character.
constexpr std::size_t kCutSearchBytes = 64;

// The next large row to cut, within the marks, highest first; and its
// last slice so far.
constexpr const char* kNextRowToSlice =
    "SELECT id FROM agent_logs_search_large WHERE "
    "id NOT IN (SELECT id FROM agent_logs_search_sliced) AND "
    "id > (SELECT unindexed_upto FROM agent_logs_search_marks) AND "
    "id <= (SELECT indexed_through FROM agent_logs_search_marks) ORDER BY id DESC LIMIT 1";
constexpr const char* kLastSlice =
    "SELECT text, COALESCE(next, -1) AS next FROM agent_logs_search_slice_list WHERE id = ?1 "
    "ORDER BY slice DESC LIMIT 1";
// The kinds of a row's texts (which SQLite tells without reading them).
constexpr const char* kTextKinds =
    "SELECT typeof(project_root) AS t0, typeof(note) AS t1, typeof(command) AS t2, "
    "typeof(output) AS t3, typeof(matched_pattern) AS t4 FROM agent_logs WHERE id = ?1";
// The rows cut whole whose slices hold a piece.
constexpr const char* kSlicesFind =
    "SELECT DISTINCT l.id AS id FROM agent_logs_search_slices JOIN agent_logs_search_slice_list "
    "AS l ON l.slice = agent_logs_search_slices.rowid WHERE agent_logs_search_slices MATCH ?1 "
    "AND l.id IN (SELECT id FROM agent_logs_search_sliced WHERE whole = 1)";
// Whether the slices may be read: not while they are emptied, and only
// when some row is searched through them.
constexpr const char* kSlicesReadable =
    "SELECT emptying = 0 AND EXISTS (SELECT 1 FROM agent_logs_search_sliced WHERE whole = 1) "
    "AS n FROM agent_logs_search_slicing";

// Whether rows stand in time order by id (every row's timestamp at least
// that of the row before it), which lets a search walk the rows newest
// first by id and stop once its page is full. The program's rows are
// stored with the time of their commit, by one writer, so they are in
// order unless the clock was set back; a row that breaks it clears
// `in_order` for good. The rows a file held before this table existed are
// checked by the writer's upkeep, from `check_from` up to `check_to`;
// until then the file counts as out of order. The ends of the ids are
// read each on its own (as the summaries' fill reads them): together in
// one SELECT, SQLite would read every row for them.
constexpr const char* kOrderTable = "agent_logs_order";
constexpr const char* kOrder =
    "CREATE TABLE agent_logs_order (in_order INTEGER NOT NULL, check_from INTEGER NOT NULL, "
    "check_to INTEGER NOT NULL);"
    "INSERT INTO agent_logs_order (in_order, check_from, check_to) "
    "SELECT 1, COALESCE((SELECT MIN(id) FROM agent_logs), 1), "
    "COALESCE((SELECT MAX(id) FROM agent_logs), 0);"
    "CREATE TRIGGER agent_logs_order_insert AFTER INSERT ON agent_logs "
    "WHEN (SELECT in_order FROM agent_logs_order) = 1 AND NEW.timestamp < "
    "(SELECT timestamp FROM agent_logs WHERE id < NEW.id ORDER BY id DESC LIMIT 1) "
    "BEGIN UPDATE agent_logs_order SET in_order = 0; END;"
    "CREATE TRIGGER agent_logs_order_update AFTER UPDATE OF timestamp, id ON agent_logs "
    "BEGIN UPDATE agent_logs_order SET in_order = 0; END;";

// The index of the earlier form, which triggers filled on every insert.
constexpr const char* kEarlierIndex =
    "DROP TRIGGER IF EXISTS agent_logs_fts_insert;"
    "DROP TRIGGER IF EXISTS agent_logs_fts_delete;"
    "DROP TRIGGER IF EXISTS agent_logs_fts_update;"
    "DROP TABLE IF EXISTS agent_logs_fts;"
    "DROP TABLE IF EXISTS agent_logs_fts_unindexed;"
    "DROP TABLE IF EXISTS agent_logs_fts_backlog;";

// `condition` for a row not listed as large, false for one that is. A
// CASE, because SQLite may test the terms of a WHERE in any order, and the
// size test reads every text of the row whole: for a listed row of tens of
// megabytes that alone would hold the writer, and every caller, for a
// good part of a second.
#define QF_UNLISTED_AND(row, condition) \
  "CASE WHEN " row ".id IN (SELECT id FROM agent_logs_search_large) THEN 0 ELSE (" condition ") END"

// The rows from ?1 to ?2 (both inclusive) that the index lacks, as the
// update trigger would take them in.
constexpr const char* kIndexRows =
    "INSERT INTO agent_logs_search (rowid, project_root, note, command, output, "
    "matched_pattern) SELECT id, project_root, note, command, output, matched_pattern "
    "FROM agent_logs AS NEW WHERE id >= ?1 AND id <= ?2 AND " QF_UNLISTED_AND("NEW",
                                                                              QF_SMALL("NEW")) ";";
constexpr const char* kListLargeRows =
    "INSERT OR IGNORE INTO agent_logs_search_large (id) SELECT id FROM agent_logs AS NEW "
    "WHERE id >= ?1 AND id <= ?2 AND " QF_UNLISTED_AND("NEW", "NOT " QF_SMALL("NEW")) ";";

// The texts of a row in bytes, or 0 for a row listed as large (whose texts
// are not read).
#define QF_ROW_BYTES                                                                        \
  "CASE WHEN id IN (SELECT id FROM agent_logs_search_large) THEN 0 ELSE "                   \
  "COALESCE(length(CAST(project_root AS BLOB)), 0) + "                                      \
  "COALESCE(length(CAST(note AS BLOB)), 0) + COALESCE(length(CAST(command AS BLOB)), 0) + " \
  "COALESCE(length(CAST(output AS BLOB)), 0) + "                                            \
  "COALESCE(length(CAST(matched_pattern AS BLOB)), 0) END AS bytes"
constexpr const char* kNewerRows =
    "SELECT id, " QF_ROW_BYTES " FROM agent_logs WHERE id > ?1 ORDER BY id ASC LIMIT ?2";
constexpr const char* kOlderRows =
    "SELECT id, " QF_ROW_BYTES " FROM agent_logs WHERE id <= ?1 ORDER BY id DESC LIMIT ?2";

// What a walk reads of a range: the rows the index finds, those it lists
// as large (within its marks) and not searched through their slices, each
// highest id first; every row of a part of a range read forward; the rows
// the index named, looked up in id order.
constexpr const char* kIndexFinds =
    "SELECT rowid AS id FROM agent_logs_search WHERE agent_logs_search MATCH ?1 "
    "AND rowid > ?2 AND rowid <= ?3 ORDER BY rowid DESC";
#define QF_READ_WHOLE "id NOT IN (SELECT id FROM agent_logs_search_sliced WHERE whole = 1)"
constexpr const char* kLargeRowsDown =
    "SELECT id FROM agent_logs_search_large WHERE id > ?1 AND id <= ?2 AND " QF_READ_WHOLE
    " ORDER BY id DESC";
constexpr const char* kRowBelow =
    "SELECT id, timestamp FROM agent_logs WHERE id < ?1 ORDER BY id DESC LIMIT 1";

// How many rows the index is asked for, in all, to judge how common a
// piece is, and in how many parts of the ids it holds.
constexpr std::int64_t kPieceSample = 256;
constexpr std::int64_t kSampleParts = 4;

constexpr const char* kCandidates =
    "SELECT rowid FROM agent_logs_search WHERE agent_logs_search MATCH ? "
    "UNION ALL SELECT value FROM json_each(?) "
    "UNION ALL SELECT id FROM agent_logs_search_large WHERE " QF_READ_WHOLE
    " "
    "UNION ALL SELECT id FROM agent_logs "
    "WHERE id > (SELECT indexed_through FROM agent_logs_search_marks) "
    "UNION ALL SELECT id FROM agent_logs "
    "WHERE id <= (SELECT unindexed_upto FROM agent_logs_search_marks)";

// The rows the index does not hold: ids only grow, so the newest are at
// most as many as the ids past the mark, and the older ones at most as
// many as the ids up to theirs; only a bound past the cap is counted.
constexpr const char* kOutsideBounds =
    "SELECT MAX(0, COALESCE((SELECT MAX(id) FROM agent_logs), 0) - indexed_through) AS newer, "
    "COALESCE(MAX(0, unindexed_upto - (SELECT MIN(id) FROM agent_logs) + 1), 0) AS older, "
    "(SELECT COUNT(*) FROM (SELECT 1 FROM agent_logs_search_large WHERE " QF_READ_WHOLE
    " LIMIT ?1)) AS large "
    "FROM agent_logs_search_marks";
constexpr const char* kNewerCount =
    "SELECT COUNT(*) AS n FROM (SELECT 1 FROM agent_logs "
    "WHERE id > (SELECT indexed_through FROM agent_logs_search_marks) LIMIT ?1)";
constexpr const char* kOlderCount =
    "SELECT COUNT(*) AS n FROM (SELECT 1 FROM agent_logs "
    "WHERE id <= (SELECT unindexed_upto FROM agent_logs_search_marks) LIMIT ?1)";

#undef QF_SMALL
#undef QF_TEXT_BYTES
#undef QF_HELD
#undef QF_INDEX_NEW
#undef QF_UNINDEX_OLD
#undef QF_ROW_BYTES
#undef QF_READ_WHOLE
#undef QF_LIST_LARGE

// Deletes of every row under way in this process (EmptyingSearchIndex).
std::atomic<int> emptying_here{0};

// The mark while the index is being emptied: every row counts as one it
// does not hold, so no trigger touches it.
constexpr std::int64_t kEmptying = std::numeric_limits<std::int64_t>::max();

// A row holding a run holds every part of it, so a few runs, each cut to
// its start, find the same candidates (or a few more) at a bounded cost.
constexpr std::size_t kMaxRuns = 8;
constexpr std::size_t kMaxRunCharacters = 32;

// How many of a term's pieces are weighed (each a short read of the
// index), and how many of them at most it is asked for: past a few rare
// pieces the candidates hardly shrink. A piece in more than half of the
// rows is never worth its list; reading a row to check it costs some
// hundreds of times what reading one entry of a piece's list does.
constexpr std::size_t kMaxWeighedPieces = 16;
constexpr std::size_t kMaxAskedPieces = 4;
constexpr double kCommonPiece = 0.5;
constexpr double kCheckToListCost = 500;
constexpr double kFewCandidates = 256;

// The ids of a walk's first range, doubled range by range up to the last.
// Where the index names more than this share of a range's rows, they are
// read in order instead of looked up one by one: a row read in order
// costs about a third of one looked up.
constexpr std::int64_t kFirstRangeIds = 256;
constexpr std::int64_t kLargestRangeIds = 65536;
constexpr double kDenseShare = 1.0 / 3;

// The rows looked at in one step of the upkeep at most; the step's text
// bytes bound it first unless the rows are small ones of a few hundred
// bytes, as hook calls mostly are, of which a burst brings thousands a
// second.
constexpr std::int64_t kMaxStepRows = 512;
// The rows whose order one step of the upkeep checks: their timestamps
// only, which stand in each row's first page.
constexpr std::int64_t kOrderStepRows = 4096;

// Whether `text` is well-formed UTF-8 without NUL: only then do the index's
// reading and LIKE's agree on where each character starts.
bool plain_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0) return false;
    std::size_t length = c < 0x80           ? 1
                         : (c >> 5) == 0x6  ? 2
                         : (c >> 4) == 0xE  ? 3
                         : (c >> 3) == 0x1E ? 4
                                            : 0;
    if (length == 0 || i + length > text.size()) return false;
    char32_t code = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((length == 2 && code < 0x80) || (length == 3 && code < 0x800) ||
        (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// The start of each character of a UTF-8 text, and its end.
std::vector<std::size_t> character_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  starts.push_back(text.size());
  return starts;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The pieces that every text matching the LIKE pattern "%term%" holds:
// every run of the term between its wildcards stands whole in such a
// text, so every trigram of it does; a trigram every three characters
// (and the last one) narrows nearly as well as all of them, at a third of
// the lookups. In the order they stand in the term, each once; none for a
// term the index does not read as LIKE does.
std::vector<std::string_view> search_pieces(std::string_view term) {
  if (!plain_utf8(term)) return {};
  std::vector<std::string_view> trigrams;
  std::size_t runs = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= term.size() && runs < kMaxRuns; ++i) {
    if (i != term.size() && term[i] != '%' && term[i] != '_') continue;
    std::string_view run = term.substr(start, i - start);
    start = i + 1;
    std::vector<std::size_t> starts = character_starts(run);
    std::size_t characters = std::min(starts.size() - 1, kMaxRunCharacters);
    if (characters < 3) continue;
    ++runs;
    for (std::size_t at = 0;; at += 3) {
      if (at + 3 > characters) at = characters - 3;
      std::string_view trigram = run.substr(starts[at], starts[at + 3] - starts[at]);
      if (std::find(trigrams.begin(), trigrams.end(), trigram) == trigrams.end())
        trigrams.push_back(trigram);
      if (at + 3 >= characters) break;
    }
  }
  return trigrams;
}

// The index query asking for rows that hold every one of `pieces`.
std::optional<std::string> query_of(const std::vector<std::string_view>& pieces) {
  if (pieces.empty()) return std::nullopt;
  std::string query;
  for (std::string_view piece : pieces) {
    if (!query.empty()) query += " AND ";
    query += quoted(piece);
  }
  return query;
}

// Steps a list of ids on to its next row; none after the last.
Status advance(sqlite::Statement& list, std::optional<std::int64_t>& head) {
  Result<bool> row = list.step();
  if (!row.ok()) return fail(row.error());
  head.reset();
  if (!row.value()) return {};
  Result<std::int64_t> id = list.column_int64("id");
  if (!id.ok()) return fail(id.error());
  head = id.value();
  return {};
}

// The rows (id, timestamp) a walk's statement gives, added to `rows`.
Status collect(sqlite::Statement& statement, std::vector<SearchWalk::Row>& rows) {
  for (;;) {
    Result<bool> row = statement.step();
    if (!row.ok()) return fail(row.error());
    if (!row.value()) return {};
    Result<std::int64_t> id = statement.column_int64("id");
    Result<std::string> time = statement.column_text("timestamp");
    if (!id.ok()) return fail(id.error());
    if (!time.ok()) return fail(time.error());
    rows.push_back({id.value(), std::move(time.value())});
  }
}

Result<bool> has_table(sqlite::Connection& connection, const char* name) {
  Result<sqlite::Statement> find =
      connection.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!find.ok()) return fail(find.error());
  if (Status bound = find.value().bind(1, name); !bound.ok()) return fail(bound.error());
  return find.value().step();
}

Result<bool> has_search_index(sqlite::Connection& connection) {
  return has_table(connection, kMarksTable);
}

Result<std::int64_t> single_integer(sqlite::Connection& connection, const char* sql,
                                    std::optional<std::int64_t> parameter = std::nullopt) {
  Result<sqlite::Statement> read = connection.prepare(sql);
  if (!read.ok()) return fail(read.error());
  if (parameter) {
    if (Status s = read.value().bind(1, *parameter); !s.ok()) return fail(s.error());
  }
  if (Status row = read.value().step_row(); !row.ok()) return fail(row.error());
  Result<std::int64_t> value = read.value().column_int64("n");
  if (!value.ok()) return fail(value.error());
  return value.value();
}

// One step of checking an older file's rows for time order: false when
// none was left to check.
Result<bool> check_order_step(sqlite::Connection& connection) {
  Result<bool> present = has_table(connection, kOrderTable);
  if (!present.ok() || !present.value()) return present.ok() ? Result<bool>(false) : present;
  Result<sqlite::Statement> state =
      connection.prepare("SELECT in_order, check_from, check_to FROM agent_logs_order");
  if (!state.ok()) return fail(state.error());
  if (Status row = state.value().step_row(); !row.ok()) return fail(row.error());
  Result<std::int64_t> in_order = state.value().column_int64("in_order");
  Result<std::int64_t> from = state.value().column_int64("check_from");
  Result<std::int64_t> to = state.value().column_int64("check_to");
  if (!in_order.ok() || !from.ok() || !to.ok()) return fail("Invalid row order state");
  if (in_order.value() == 0 || from.value() > to.value()) return false;
  Result<sqlite::Statement> rows = connection.prepare(
      "SELECT id, timestamp FROM agent_logs WHERE id >= (SELECT COALESCE(MAX(id), ?1) FROM "
      "agent_logs WHERE id < ?1) AND id <= ?2 ORDER BY id ASC LIMIT ?3");
  if (!rows.ok()) return fail(rows.error());
  if (Status s = rows.value().bind(1, from.value()); !s.ok()) return fail(s.error());
  if (Status s = rows.value().bind(2, to.value()); !s.ok()) return fail(s.error());
  if (Status s = rows.value().bind(3, kOrderStepRows + 1); !s.ok()) return fail(s.error());
  std::optional<std::string> previous;
  std::int64_t last = from.value() - 1;
  bool ordered = true;
  for (;;) {
    Result<bool> row = rows.value().step();
    if (!row.ok()) return fail(row.error());
    if (!row.value()) break;
    Result<std::int64_t> id = rows.value().column_int64("id");
    Result<std::optional<std::string>> time = rows.value().column_optional_text("timestamp");
    if (!id.ok()) return fail(id.error());
    // A timestamp that is not text (NULL, a number) does not compare as
    // the texts of the listing do: the file is taken as out of order.
    if (!time.ok() || !time.value() || (previous && *time.value() < *previous)) {
      ordered = false;
      break;
    }
    previous = std::move(time.value());
    last = id.value();
  }
  const std::int64_t next = last >= from.value() ? last + 1 : to.value() + 1;
  Result<sqlite::Statement> save =
      connection.prepare(ordered ? "UPDATE agent_logs_order SET check_from = ?1"
                                 : "UPDATE agent_logs_order SET in_order = 0");
  if (!save.ok()) return fail(save.error());
  if (ordered) {
    if (Status s = save.value().bind(1, next); !s.ok()) return fail(s.error());
  }
  if (Status s = save.value().run(); !s.ok()) return fail(s.error());
  return true;
}

// Deletes a batch of an index's own records (`index` names it), but not
// those of its layout (ids up to 10), without which it could not even be
// opened to be emptied: SQLite overwrites what it deletes, so emptying it
// in one transaction would put the whole index into the log. False once
// none is left.
Result<bool> delete_index_records(sqlite::Connection& connection, const std::string& index) {
  for (const std::string& sql :
       {"DELETE FROM " + index + "_data WHERE id IN (SELECT id FROM " + index +
            "_data WHERE id > 10 LIMIT 256)",
        "DELETE FROM " + index + "_idx WHERE (segid, term) IN (SELECT segid, term FROM " + index +
            "_idx LIMIT 256)"}) {
    if (Status s = connection.exec(sql); !s.ok()) return fail(s.error());
    if (connection.changes() != 0) return true;
  }
  return false;
}

bool starts_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }

// Where a slice of `part` (a text's bytes from the slice's start, one byte
// past where it may end) ends, at the start of a character, and where the
// next slice starts: the start of the second character before that end.
// None where the bytes hold no such start near enough.
struct Cut {
  std::size_t end = 0;
  std::size_t next = 0;
};
std::optional<Cut> cut_slice(std::string_view part) {
  std::size_t end = kSliceBytes;
  while (!starts_character(part[end])) {
    if (kSliceBytes - end == kCutSearchBytes) return std::nullopt;
    --end;
  }
  std::size_t next = end;
  for (int characters = 0; characters < 2;) {
    if (end - next == kCutSearchBytes || next == 0) return std::nullopt;
    if (starts_character(part[--next])) ++characters;
  }
  if (next == 0) return std::nullopt;  // no way forward
  return Cut{end, next};
}

// Runs `sql` with `value` bound to its one parameter.
Status run_with(sqlite::Connection& connection, const char* sql, std::int64_t value) {
  Result<sqlite::Statement> statement = connection.prepare(sql);
  if (!statement.ok()) return fail(statement.error());
  if (Status s = statement.value().bind(1, value); !s.ok()) return s;
  return statement.value().run();
}

// Adds the next slices of the highest large row not yet cut, about
// kSliceStepBytes of them, fewer when a statement would be stopped (the
// slices added so far are kept); or takes a step of emptying the slices,
// or begins one once more are left behind than are listed. False when
// there was nothing to do.
Result<bool> slice_step(sqlite::Connection& connection) {
  Result<sqlite::Statement> state = connection.prepare(
      "SELECT added, emptying, (SELECT COUNT(*) FROM "
      "agent_logs_search_slice_list) AS listed FROM agent_logs_search_slicing");
  if (!state.ok()) return fail(state.error());
  if (Status row = state.value().step_row(); !row.ok()) return fail(row.error());
  Result<std::int64_t> added = state.value().column_int64("added");
  Result<std::int64_t> emptying = state.value().column_int64("emptying");
  Result<std::int64_t> listed = state.value().column_int64("listed");
  if (!added.ok() || !emptying.ok() || !listed.ok()) return fail("Invalid slicing state");
  if (emptying.value() != 0) {
    Result<bool> more = delete_index_records(connection, "agent_logs_search_slices");
    if (!more.ok()) return more;
    if (!more.value()) {
      Status done = connection.exec(
          "INSERT INTO agent_logs_search_slices (agent_logs_search_slices) VALUES ('delete-all');"
          "UPDATE agent_logs_search_slicing SET added = 0, emptying = 0");
      if (!done.ok()) return fail(done.error());
    }
    return true;
  }
  const std::int64_t left_behind = added.value() - listed.value();
  if (left_behind >= std::max(listed.value(), kLeastUnlistedSlices)) {
    Status begun = connection.exec(
        "DELETE FROM agent_logs_search_slice_list; DELETE FROM agent_logs_search_sliced;"
        "UPDATE agent_logs_search_slicing SET emptying = 1");
    if (!begun.ok()) return fail(begun.error());
    return true;
  }

  Result<sqlite::Statement> next = connection.prepare(kNextRowToSlice);
  if (!next.ok()) return fail(next.error());
  Result<bool> found = next.value().step();
  if (!found.ok() || !found.value()) return found;
  Result<std::int64_t> row = next.value().column_int64("id");
  if (!row.ok()) return fail(row.error());
  const std::int64_t id = row.value();

  Result<sqlite::Statement> kinds = connection.prepare(kTextKinds);
  if (!kinds.ok()) return fail(kinds.error());
  if (Status s = kinds.value().bind(1, id); !s.ok()) return fail(s.error());
  if (Status s = kinds.value().step_row(); !s.ok()) return fail(s.error());
  bool cut_from[kSlicedTextCount];
  for (int t = 0; t < kSlicedTextCount; ++t) {
    Result<std::string> kind = kinds.value().column_text("t" + std::to_string(t));
    if (!kind.ok()) return fail(kind.error());
    cut_from[t] = kind.value() == "text" || kind.value() == "blob";
  }

  int text = 0;
  std::int64_t from = 0;
  Result<sqlite::Statement> last = connection.prepare(kLastSlice);
  if (!last.ok()) return fail(last.error());
  if (Status s = last.value().bind(1, id); !s.ok()) return fail(s.error());
  Result<bool> any = last.value().step();
  if (!any.ok()) return fail(any.error());
  if (any.value()) {
    Result<std::int64_t> last_text = last.value().column_int64("text");
    Result<std::int64_t> last_next = last.value().column_int64("next");
    if (!last_text.ok() || !last_next.ok()) return fail("Invalid slice listing");
    text = static_cast<int>(last_text.value());
    if (last_next.value() >= 0) {
      from = last_next.value();
    } else {
      ++text;
    }
  }

  Result<sqlite::Statement> list = connection.prepare(
      "INSERT INTO agent_logs_search_slice_list (id, text, next) VALUES (?1, ?2, ?3)");
  Result<sqlite::Statement> index =
      connection.prepare("INSERT INTO agent_logs_search_slices (rowid, text) VALUES (?1, ?2)");
  if (!list.ok()) return fail(list.error());
  if (!index.ok()) return fail(index.error());
  std::size_t cut_bytes = 0;
  std::int64_t slices = 0;
  for (; text < kSlicedTextCount; ++text, from = 0) {
    if (!cut_from[text]) continue;
    Result<sqlite::ValueParts> value =
        sqlite::ValueParts::open(connection, "agent_logs", kSlicedTexts[text], id);
    if (!value.ok()) return fail(value.error());
    while (from < value.value().size()) {
      if (cut_bytes >= kSliceStepBytes || (cut_bytes > 0 && connection.stop_asked())) {
        if (Status s = run_with(connection,
                                "UPDATE agent_logs_search_slicing SET added = added + ?1", slices);
            !s.ok()) {
          return fail(s.error());
        }
        return true;
      }
      Result<std::string> part = value.value().read(from, kSliceBytes + 1);
      if (!part.ok()) return fail(part.error());
      std::optional<std::int64_t> next_from;
      std::size_t end = part.value().size();
      if (end > kSliceBytes) {
        std::optional<Cut> cut = cut_slice(part.value());
        if (!cut) {
          // Read whole by every search, as it was before it was cut.
          if (Status s =
                  run_with(connection,
                           "INSERT INTO agent_logs_search_sliced (id, whole) VALUES (?1, 0)", id);
              !s.ok()) {
            return fail(s.error());
          }
          return true;
        }
        end = cut->end;
        next_from = from + static_cast<std::int64_t>(cut->next);
      }
      list.value().reset();
      if (Status s = list.value().bind(1, id); !s.ok()) return fail(s.error());
      if (Status s = list.value().bind(2, text); !s.ok()) return fail(s.error());
      if (Status s = next_from ? list.value().bind(3, *next_from) : list.value().bind_null(3);
          !s.ok()) {
        return fail(s.error());
      }
      if (Status s = list.value().run(); !s.ok()) return fail(s.error());
      index.value().reset();
      if (Status s = index.value().bind(1, connection.last_insert_rowid()); !s.ok())
        return fail(s.error());
      if (Status s = index.value().bind(2, std::string_view(part.value()).substr(0, end));
          !s.ok()) {
        return fail(s.error());
      }
      if (Status s = index.value().run(); !s.ok()) return fail(s.error());
      ++slices;
      cut_bytes += end;
      if (!next_from) break;
      from = *next_from;
    }
  }
  if (Status s =
          run_with(connection, "UPDATE agent_logs_search_slicing SET added = added + ?1", slices);
      !s.ok()) {
    return fail(s.error());
  }
  if (Status s = run_with(connection,
                          "INSERT INTO agent_logs_search_sliced (id, whole) VALUES (?1, 1)", id);
      !s.ok()) {
    return fail(s.error());
  }
  return true;
}

// The rows searched through their slices that hold each of the term's
// pieces in some slice (not all in one), highest id first. Every piece
// weighed for the index is asked for: each list is short, as the slices
// are few, while a row let through is read whole.
Result<std::vector<std::int64_t>> rows_whose_slices_hold(sqlite::Connection& connection,
                                                         std::string_view term) {
  std::vector<std::int64_t> rows;
  Result<std::int64_t> readable = single_integer(connection, kSlicesReadable);
  if (!readable.ok()) return fail(readable.error());
  if (readable.value() == 0) return rows;
  Result<sqlite::Statement> find = connection.prepare(kSlicesFind);
  if (!find.ok()) return fail(find.error());
  std::vector<std::string_view> pieces = search_pieces(term);
  if (pieces.size() > kMaxWeighedPieces) pieces.resize(kMaxWeighedPieces);
  bool first = true;
  for (std::string_view piece : pieces) {
    find.value().reset();
    if (Status s = find.value().bind(1, quoted(piece)); !s.ok()) return fail(s.error());
    std::vector<std::int64_t> holding;
    for (;;) {
      Result<bool> step = find.value().step();
      if (!step.ok()) return fail(step.error());
      if (!step.value()) break;
      Result<std::int64_t> id = find.value().column_int64("id");
      if (!id.ok()) return fail(id.error());
      holding.push_back(id.value());
    }
    std::sort(holding.begin(), holding.end(), std::greater<>());
    if (first) {
      rows = std::move(holding);
      first = false;
    } else {
      std::vector<std::int64_t> both;
      std::set_intersection(rows.begin(), rows.end(), holding.begin(), holding.end(),
                            std::back_inserter(both), std::greater<>());
      rows = std::move(both);
    }
    if (rows.empty()) break;
  }
  return rows;
}

struct Marks {
  std::int64_t unindexed_upto = 0;
  std::int64_t indexed_through = 0;
};

Result<Marks> read_marks(sqlite::Connection& connection) {
  Result<sqlite::Statement> read =
      connection.prepare("SELECT unindexed_upto, indexed_through FROM agent_logs_search_marks");
  if (!read.ok()) return fail(read.error());
  if (Status row = read.value().step_row(); !row.ok()) return fail(row.error());
  Result<std::int64_t> low = read.value().column_int64("unindexed_upto");
  if (!low.ok()) return fail(low.error());
  Result<std::int64_t> high = read.value().column_int64("indexed_through");
  if (!high.ok()) return fail(high.error());
  return Marks{low.value(), high.value()};
}

// The next rows after (`newer`) or up to (`!newer`) `from` whose texts come
// to about `text_bytes`: the id of the last of them, none when there are
// none.
Result<std::optional<std::int64_t>> next_rows(sqlite::Connection& connection, bool newer,
                                              std::int64_t from, std::size_t text_bytes) {
  Result<sqlite::Statement> rows = connection.prepare(newer ? kNewerRows : kOlderRows);
  if (!rows.ok()) return fail(rows.error());
  if (Status s = rows.value().bind(1, from); !s.ok()) return fail(s.error());
  if (Status s = rows.value().bind(2, kMaxStepRows); !s.ok()) return fail(s.error());
  std::optional<std::int64_t> last;
  std::size_t bytes = 0;
  for (;;) {
    Result<bool> row = rows.value().step();
    if (!row.ok()) return fail(row.error());
    if (!row.value()) break;
    Result<std::int64_t> id = rows.value().column_int64("id");
    Result<std::int64_t> size = rows.value().column_int64("bytes");
    if (!id.ok()) return fail(id.error());
    if (!size.ok()) return fail(size.error());
    last = id.value();
    bytes += static_cast<std::size_t>(size.value());
    if (bytes >= text_bytes) break;
  }
  return last;
}

Status add_rows(sqlite::Connection& connection, std::int64_t low, std::int64_t high) {
  for (const char* sql : {kIndexRows, kListLargeRows}) {
    Result<sqlite::Statement> add = connection.prepare(sql);
    if (!add.ok()) return fail(add.error());
    if (Status s = add.value().bind(1, low); !s.ok()) return s;
    if (Status s = add.value().bind(2, high); !s.ok()) return s;
    if (Status s = add.value().run(); !s.ok()) return s;
  }
  return {};
}

Status set_mark(sqlite::Connection& connection, const char* column, std::int64_t value) {
  Result<sqlite::Statement> mark =
      connection.prepare(std::string("UPDATE agent_logs_search_marks SET ") + column + " = ?1");
  if (!mark.ok()) return fail(mark.error());
  if (Status s = mark.value().bind(1, value); !s.ok()) return s;
  return mark.value().run();
}

// One batch of emptying the index: its own records, a few hundred at a time
// (SQLite overwrites what it deletes, so one transaction would put the
// whole index into the log), then, once they are gone, 'delete-all' leaves
// it empty and whole and every row stored meanwhile is left to be added.
// Nothing reads or writes the index meanwhile (every row counts as one it
// does not hold). Gives true once the index is usable again.
Result<bool> empty_a_batch(sqlite::Connection& connection) {
  Result<bool> more = delete_index_records(connection, "agent_logs_search");
  if (!more.ok() || more.value()) return more.ok() ? Result<bool>(false) : more;
  // The slices of the rows gone were left behind by their delete; the
  // slicing's upkeep empties them.
  Status done = connection.exec(
      "INSERT INTO agent_logs_search (agent_logs_search) VALUES ('delete-all');"
      "DELETE FROM agent_logs_search_large;"
      "UPDATE agent_logs_search_marks SET "
      "unindexed_upto = (SELECT COALESCE(MAX(id), 0) FROM agent_logs), "
      "indexed_through = (SELECT COALESCE(MAX(id), 0) FROM agent_logs)");
  if (!done.ok()) return fail(done.error());
  // The rows that broke the time order may be gone: the few stored since
  // are checked again.
  Result<bool> ordered = has_table(connection, kOrderTable);
  if (!ordered.ok()) return fail(ordered.error());
  if (ordered.value()) {
    Status again = connection.exec(
        "UPDATE agent_logs_order SET in_order = 1, "
        "check_from = (SELECT COALESCE(MIN(id), 1) FROM agent_logs), "
        "check_to = (SELECT COALESCE(MAX(id), 0) FROM agent_logs)");
    if (!again.ok()) return fail(again.error());
  }
  return true;
}

}  // namespace

Status ensure_search_index(sqlite::Connection& connection) {
  Result<bool> present = has_search_index(connection);
  if (!present.ok()) return fail(present.error());
  if (present.value()) return {};
  Result<bool> made = sqlite::in_write_transaction(connection, [&]() -> Result<bool> {
    // Another process may have made it between the look and the lock.
    Result<bool> again = has_search_index(connection);
    if (!again.ok() || again.value()) return again;
    // The earlier index is emptied through its own command before it is
    // dropped. Dropped whole, with deleted pages overwritten and a
    // statement's journal kept in memory up to the bound sqlite.cc sets, an
    // index of more than a few megabytes failed with "database or disk is
    // full" (SQLite 3.40; with its own 64 KiB bound the drop goes through),
    // and the file could not be opened; emptied, it deletes its rows as a
    // delete does, which goes through. An index of a form that refuses the
    // command is dropped as before.
    Result<bool> earlier = has_table(connection, "agent_logs_fts");
    if (!earlier.ok()) return fail(earlier.error());
    if (earlier.value()) {
      (void)connection.exec("INSERT INTO agent_logs_fts (agent_logs_fts) VALUES ('delete-all')");
    }
    if (Status s = connection.exec(kEarlierIndex); !s.ok()) return fail(s.error());
    if (Status s = connection.exec(kSearchIndex); !s.ok()) return fail(s.error());
    if (Status s = connection.exec("DROP TRIGGER IF EXISTS agent_logs_search_huge_delete;"
                                   "DROP TABLE IF EXISTS agent_logs_search_huge;");
        !s.ok()) {
      return fail(s.error());
    }
    Result<bool> sliced = has_table(connection, kSlicingTable);
    if (!sliced.ok()) return fail(sliced.error());
    if (sliced.value()) {
      (void)connection.exec(
          "INSERT INTO agent_logs_search_slices (agent_logs_search_slices) VALUES ('delete-all')");
    }
    if (Status s = connection.exec(kDropSlices); !s.ok()) return fail(s.error());
    if (Status s = connection.exec(kSlices); !s.ok()) return fail(s.error());
    return true;
  });
  if (!made.ok()) return fail(made.error());
  return {};
}

std::optional<std::string> search_index_query(std::string_view term) {
  return query_of(search_pieces(term));
}

Result<std::int64_t> rows_outside_search_index(sqlite::Connection& connection, std::int64_t cap) {
  Result<bool> present = has_search_index(connection);
  if (!present.ok()) return fail(present.error());
  if (!present.value()) return cap;
  Result<sqlite::Statement> bounds = connection.prepare(kOutsideBounds);
  if (!bounds.ok()) return fail(bounds.error());
  if (Status s = bounds.value().bind(1, cap); !s.ok()) return fail(s.error());
  if (Status row = bounds.value().step_row(); !row.ok()) return fail(row.error());
  std::int64_t outside = 0;
  for (const auto& [column, exact] :
       {std::pair{"newer", kNewerCount}, std::pair{"older", kOlderCount},
        std::pair{"large", static_cast<const char*>(nullptr)}}) {
    Result<std::int64_t> bound = bounds.value().column_int64(column);
    if (!bound.ok()) return fail(bound.error());
    std::int64_t rows = bound.value();
    if (rows >= cap && exact != nullptr) {
      Result<sqlite::Statement> count = connection.prepare(exact);
      if (!count.ok()) return fail(count.error());
      if (Status s = count.value().bind(1, cap); !s.ok()) return fail(s.error());
      if (Status row = count.value().step_row(); !row.ok()) return fail(row.error());
      Result<std::int64_t> counted = count.value().column_int64("n");
      if (!counted.ok()) return fail(counted.error());
      rows = counted.value();
    }
    outside += rows;
  }
  return std::min(outside, cap);
}

const char* search_candidates_sql() { return kCandidates; }

Result<std::string> sliced_search_candidates(sqlite::Connection& connection,
                                             std::string_view term) {
  Result<std::vector<std::int64_t>> rows = rows_whose_slices_hold(connection, term);
  if (!rows.ok()) return fail(rows.error());
  std::string list = "[";
  for (std::int64_t id : rows.value()) {
    if (list.size() > 1) list += ',';
    list += std::to_string(id);
  }
  return list + "]";
}

Result<bool> search_index_present(sqlite::Connection& connection) {
  return has_search_index(connection);
}

Status ensure_search_tables(sqlite::Connection& connection) {
  // Each: a table, whether it is to be there, and the statements that make
  // it so.
  struct Change {
    const char* table;
    bool wanted;
    const char* sql;
  };
  for (const Change& change :
       {Change{kHugeTable, false, kNoHuge}, Change{kSlicingTable, true, kSlices},
        Change{kOrderTable, true, kOrder}}) {
    Result<bool> present = has_table(connection, change.table);
    if (!present.ok()) return fail(present.error());
    if (present.value() == change.wanted) continue;
    Result<bool> made = sqlite::in_write_transaction(connection, [&]() -> Result<bool> {
      Result<bool> again = has_table(connection, change.table);
      if (!again.ok() || again.value() == change.wanted) return again;
      if (Status s = connection.exec(change.sql); !s.ok()) return fail(s.error());
      return true;
    });
    if (!made.ok()) return fail(made.error());
  }
  return {};
}

Result<bool> rows_in_id_order(sqlite::Connection& connection) {
  Result<bool> present = has_table(connection, kOrderTable);
  if (!present.ok() || !present.value()) return present;
  Result<std::int64_t> ordered = single_integer(
      connection, "SELECT in_order = 1 AND check_from > check_to AS n FROM agent_logs_order");
  if (!ordered.ok()) return fail(ordered.error());
  return ordered.value() == 1;
}

Result<std::optional<std::string>> narrow_search_index_query(sqlite::Connection& connection,
                                                             std::string_view term) {
  std::vector<std::string_view> pieces = search_pieces(term);
  if (pieces.empty()) return std::optional<std::string>();
  Result<bool> present = has_search_index(connection);
  if (!present.ok()) return fail(present.error());
  std::optional<std::string> every_piece = query_of(pieces);
  if (!present.value()) return every_piece;
  Result<Marks> marks = read_marks(connection);
  if (!marks.ok()) return fail(marks.error());
  const std::int64_t upto = marks.value().unindexed_upto;
  const std::int64_t through = marks.value().indexed_through;
  // While it is emptied, or holding nothing, the index is not read.
  if (upto == kEmptying || through <= upto) return every_piece;
  // A piece is weighed in each of a few equal parts of the ids the index
  // holds: by the share of a part's ids that the first rows the index names
  // for it there span, read from the part's start (the index seeks forward
  // cheaply), and from the end in the newest part, where a walk begins. The
  // newest rows alone can mislead: a run of them unlike the rest (an agent
  // repeating one command) made the pieces of every older row look rare,
  // and a search for a rare term then read nearly every row. A piece counts
  // as common as it is in the part where it is most common, and as dense
  // only where it is dense in every part.
  const std::int64_t per_part = kPieceSample / kSampleParts;
  std::optional<sqlite::Statement> samples[2];  // from a part's start; from its end
  for (bool from_end : {false, true}) {
    Result<sqlite::Statement> sample = connection.prepare(
        from_end ? "SELECT COUNT(*) AS n, COALESCE(MIN(id), 0) AS edge FROM (SELECT rowid AS id "
                   "FROM agent_logs_search WHERE agent_logs_search MATCH ?1 AND rowid >= ?2 AND "
                   "rowid <= ?3 ORDER BY rowid DESC LIMIT ?4)"
                 : "SELECT COUNT(*) AS n, COALESCE(MAX(id), 0) AS edge FROM (SELECT rowid AS id "
                   "FROM agent_logs_search WHERE agent_logs_search MATCH ?1 AND rowid >= ?2 AND "
                   "rowid <= ?3 ORDER BY rowid ASC LIMIT ?4)");
    if (!sample.ok()) return fail(sample.error());
    if (Status s = sample.value().bind(4, per_part); !s.ok()) return fail(s.error());
    samples[from_end].emplace(std::move(sample.value()));
  }
  const std::int64_t held = through - upto;
  const std::int64_t parts = std::min<std::int64_t>(kSampleParts, held);
  const std::int64_t part_ids = held / parts;
  struct Weighed {
    double share;  // of the rows the index holds, about, in the part where it is most common
    double least;  // the same, where it is least common
    std::string_view piece;
  };
  std::vector<Weighed> weighed;
  for (std::string_view piece : pieces) {
    if (weighed.size() == kMaxWeighedPieces) break;
    Weighed weight{0, 1, piece};
    for (std::int64_t k = 0; k < parts; ++k) {
      const bool newest = k + 1 == parts;
      const std::int64_t first = upto + 1 + k * part_ids;
      const std::int64_t last = newest ? through : first + part_ids - 1;
      sqlite::Statement& read = *samples[newest];
      read.reset();
      if (Status s = read.bind(1, quoted(piece)); !s.ok()) return fail(s.error());
      if (Status s = read.bind(2, first); !s.ok()) return fail(s.error());
      if (Status s = read.bind(3, last); !s.ok()) return fail(s.error());
      if (Status row = read.step_row(); !row.ok()) return fail(row.error());
      Result<std::int64_t> found = read.column_int64("n");
      Result<std::int64_t> edge = read.column_int64("edge");
      if (!found.ok()) return fail(found.error());
      if (!edge.ok()) return fail(edge.error());
      // Fewer than asked for are all the part holds; else they are the
      // share of the ids they span.
      const std::int64_t spanned = found.value() < per_part
                                       ? last - first + 1
                                       : (newest ? last - edge.value() : edge.value() - first) + 1;
      const double share = static_cast<double>(found.value()) /
                           static_cast<double>(std::max<std::int64_t>(1, spanned));
      weight.share = std::max(weight.share, share);
      weight.least = std::min(weight.least, share);
    }
    weighed.push_back(weight);
    // Once the pieces weighed leave only a few rows to check, weighing
    // another costs more than it could save.
    double left = static_cast<double>(held);
    for (const Weighed& known : weighed) left *= known.share;
    if (left < kFewCandidates) break;
  }
  std::sort(weighed.begin(), weighed.end(),
            [](const Weighed& a, const Weighed& b) { return a.share < b.share; });
  // A walk would read the rows in order where the index names so many.
  if (weighed.front().least > kDenseShare) return std::optional<std::string>();
  // A piece is worth its list while the rows it lets go (each a row read
  // and checked) cost more than reading its list, which is some hundreds
  // of times cheaper per row; the pieces are taken as independent, which
  // errs towards asking for fewer.
  std::vector<std::string_view> chosen = {weighed.front().piece};
  double candidates = weighed.front().share;
  for (std::size_t i = 1; i < weighed.size() && chosen.size() < kMaxAskedPieces; ++i) {
    const double share = weighed[i].share;
    if (share > kCommonPiece || share >= candidates * kCheckToListCost * (1 - share)) break;
    chosen.push_back(weighed[i].piece);
    candidates *= share;
  }
  return query_of(chosen);
}

Result<SearchWalk> SearchWalk::open(sqlite::Connection& connection, std::string condition,
                                    std::vector<std::string> parameters,
                                    std::optional<std::string> index_query, std::string_view term) {
  SearchWalk walk;
  walk.parameters_ = std::move(parameters);
  walk.span_ = kFirstRangeIds;
  walk.candidates_ = kFirstRangeIds;
  // The condition's parameters come first (?1 to ?n), the walk's own after.
  const std::string where = "(" + condition + ")";
  for (auto& [statement, sql] :
       {std::pair{&walk.forward_, "SELECT id, timestamp FROM agent_logs NOT INDEXED WHERE " +
                                      where + " AND id >= ? AND id <= ? ORDER BY id ASC"},
        std::pair{&walk.checked_, "SELECT id, timestamp FROM agent_logs NOT INDEXED WHERE " +
                                      where + " AND id IN (SELECT value FROM json_each(?))"}}) {
    Result<sqlite::Statement> prepared = connection.prepare(sql);
    if (!prepared.ok()) return fail(prepared.error());
    for (std::size_t i = 0; i < walk.parameters_.size(); ++i) {
      if (Status s = prepared.value().bind(static_cast<int>(i + 1), walk.parameters_[i]); !s.ok())
        return fail(s.error());
    }
    statement->emplace(std::move(prepared.value()));
  }
  Result<sqlite::Statement> below = connection.prepare(kRowBelow);
  if (!below.ok()) return fail(below.error());
  walk.below_.emplace(std::move(below.value()));

  Result<sqlite::Statement> top =
      connection.prepare("SELECT id FROM agent_logs ORDER BY id DESC LIMIT 1");
  if (!top.ok()) return fail(top.error());
  Result<bool> any = top.value().step();
  if (!any.ok()) return fail(any.error());
  if (!any.value()) return walk;
  Result<std::int64_t> highest = top.value().column_int64("id");
  if (!highest.ok()) return fail(highest.error());
  walk.high_ = highest.value();

  if (!index_query) return walk;
  Result<bool> present = has_search_index(connection);
  if (!present.ok()) return fail(present.error());
  if (!present.value()) return walk;
  Result<Marks> marks = read_marks(connection);
  if (!marks.ok()) return fail(marks.error());
  // While the index is emptied every row is outside it, and what is left
  // of it is not to be read.
  if (marks.value().unindexed_upto == kEmptying ||
      marks.value().indexed_through <= marks.value().unindexed_upto) {
    return walk;
  }
  walk.unindexed_upto_ = marks.value().unindexed_upto;
  walk.indexed_through_ = marks.value().indexed_through;
  for (auto& [list, head, sql] : {std::tuple{&walk.finds_, &walk.finds_head_, kIndexFinds},
                                  std::tuple{&walk.large_, &walk.large_head_, kLargeRowsDown}}) {
    Result<sqlite::Statement> prepared = connection.prepare(sql);
    if (!prepared.ok()) return fail(prepared.error());
    int at = 1;
    if (sql == kIndexFinds) {
      if (Status s = prepared.value().bind(at++, *index_query); !s.ok()) return fail(s.error());
    }
    if (Status s = prepared.value().bind(at++, walk.unindexed_upto_); !s.ok())
      return fail(s.error());
    if (Status s = prepared.value().bind(at, walk.indexed_through_); !s.ok())
      return fail(s.error());
    list->emplace(std::move(prepared.value()));
    if (Status s = advance(**list, *head); !s.ok()) return fail(s.error());
  }
  Result<std::vector<std::int64_t>> sliced = rows_whose_slices_hold(connection, term);
  if (!sliced.ok()) return fail(sliced.error());
  walk.sliced_finds_ = std::move(sliced.value());
  std::reverse(walk.sliced_finds_.begin(), walk.sliced_finds_.end());
  return walk;
}

Status SearchWalk::read_forward(std::int64_t low, std::int64_t high, std::vector<Row>& matches) {
  sqlite::Statement& rows = *forward_;
  rows.reset();
  const int at = static_cast<int>(parameters_.size());
  if (Status s = rows.bind(at + 1, low); !s.ok()) return s;
  if (Status s = rows.bind(at + 2, high); !s.ok()) return s;
  return collect(rows, matches);
}

Status SearchWalk::check(const std::vector<std::int64_t>& ids, std::vector<Row>& matches) {
  if (ids.empty()) return {};
  std::string list = "[";
  for (std::int64_t id : ids) {
    if (list.size() > 1) list += ',';
    list += std::to_string(id);
  }
  list += ']';
  sqlite::Statement& rows = *checked_;
  rows.reset();
  if (Status s = rows.bind(static_cast<int>(parameters_.size()) + 1, list); !s.ok()) return s;
  return collect(rows, matches);
}

Status SearchWalk::pull(sqlite::Statement& list, std::optional<std::int64_t>& head,
                        std::int64_t low, std::int64_t high, std::vector<std::int64_t>& ids) {
  while (head && *head >= low) {
    if (*head <= high) ids.push_back(*head);
    if (Status s = advance(list, head); !s.ok()) return s;
  }
  return {};
}

Result<SearchWalk::Range> SearchWalk::next() {
  Range range;
  if (!high_) return range;
  const std::int64_t high = *high_;
  std::int64_t low = high >= std::numeric_limits<std::int64_t>::min() + span_
                         ? high - span_ + 1
                         : std::numeric_limits<std::int64_t>::min();
  span_ = std::min(span_ * 2, kLargestRangeIds);
  // The part of the range the index holds, if any; the rest is read whole.
  std::int64_t held_low = 1;
  std::int64_t held_high = 0;
  if (unindexed_upto_ < indexed_through_) {
    held_low = std::max(low, unindexed_upto_ + 1);
    held_high = std::min(high, indexed_through_);
  }
  if (held_low > held_high) {
    if (Status s = read_forward(low, high, range.matches); !s.ok()) return fail(s.error());
  } else {
    if (held_high < high) {
      if (Status s = read_forward(held_high + 1, high, range.matches); !s.ok())
        return fail(s.error());
    }
    std::vector<std::int64_t> ids;
    while (!pending_.empty() && pending_.back() >= held_low) {
      ids.push_back(pending_.back());
      pending_.pop_back();
    }
    if (Status s = pull(*large_, large_head_, held_low, held_high, ids); !s.ok())
      return fail(s.error());
    if (Status s = pull(*finds_, finds_head_, held_low, held_high, ids); !s.ok())
      return fail(s.error());
    while (!sliced_finds_.empty() && sliced_finds_.back() >= held_low) {
      if (sliced_finds_.back() <= held_high) ids.push_back(sliced_finds_.back());
      sliced_finds_.pop_back();
    }
    // A range of ids where the index named none costs next to nothing, so
    // ranges grow fast over them; the first that it names many rows in is
    // cut short at the last of as many as the walk has taken so far, lest
    // a common term read tens of thousands of rows for a page of 200.
    // The ids taken from the lists below the cut wait for the next range.
    if (ids.size() > candidates_) {
      std::sort(ids.begin(), ids.end(), std::greater<>());
      const std::int64_t cut = ids[candidates_ - 1];
      pending_.insert(pending_.end(), ids.rbegin(), ids.rend() - candidates_);
      ids.resize(candidates_);
      held_low = cut;
      low = cut;
      candidates_ = std::min(candidates_ * 2, static_cast<std::size_t>(kLargestRangeIds));
    }
    // Where the index names most rows, reading them all in order is
    // cheaper than looking each up.
    const double held_ids = static_cast<double>(held_high - held_low) + 1;
    if (static_cast<double>(ids.size()) > held_ids * kDenseShare) {
      if (Status s = read_forward(held_low, held_high, range.matches); !s.ok())
        return fail(s.error());
    } else if (Status s = check(ids, range.matches); !s.ok()) {
      return fail(s.error());
    }
    if (held_low > low) {
      if (Status s = read_forward(low, held_low - 1, range.matches); !s.ok())
        return fail(s.error());
    }
  }
  std::sort(range.matches.begin(), range.matches.end(),
            [](const Row& a, const Row& b) { return a.id > b.id; });
  high_.reset();
  if (low == std::numeric_limits<std::int64_t>::min()) return range;
  sqlite::Statement& below = *below_;
  below.reset();
  if (Status s = below.bind(1, low); !s.ok()) return fail(s.error());
  Result<bool> found = below.step();
  if (!found.ok()) return fail(found.error());
  if (!found.value()) return range;
  Result<std::int64_t> id = below.column_int64("id");
  Result<std::string> time = below.column_text("timestamp");
  if (!id.ok()) return fail(id.error());
  if (!time.ok()) return fail(time.error());
  range.below = Row{id.value(), std::move(time.value())};
  // Ids that no row holds are stepped over.
  high_ = id.value();
  return range;
}

EmptyingSearchIndex::EmptyingSearchIndex() { ++emptying_here; }
EmptyingSearchIndex::~EmptyingSearchIndex() { --emptying_here; }

namespace {

// The start times of the listings reading now.
std::mutex listings_mutex;
std::multiset<std::chrono::steady_clock::time_point>& listings() {
  static auto* open = new std::multiset<std::chrono::steady_clock::time_point>;
  return *open;
}

}  // namespace

ListingRead::ListingRead() : started_(std::chrono::steady_clock::now()) {
  std::lock_guard lock(listings_mutex);
  listings().insert(started_);
}

ListingRead::~ListingRead() {
  std::lock_guard lock(listings_mutex);
  listings().erase(listings().find(started_));
}

bool long_listing_open() {
  std::lock_guard lock(listings_mutex);
  return !listings().empty() &&
         std::chrono::steady_clock::now() - *listings().begin() > std::chrono::milliseconds(200);
}

Result<bool> keep_search_index(sqlite::Connection& connection, std::size_t text_bytes,
                               bool add_large_rows) {
  // A file whose schema was never ensured has nothing to keep.
  Result<bool> present = has_search_index(connection);
  if (!present.ok() || !present.value()) return present.ok() ? Result<bool>(true) : present;
  bool emptied_a_batch = false;
  Result<bool> done = sqlite::in_write_transaction(connection, [&]() -> Result<bool> {
    Result<Marks> marks = read_marks(connection);
    if (!marks.ok()) return fail(marks.error());
    if (marks.value().unindexed_upto == kEmptying) {
      if (emptying_here > 0) return true;
      emptied_a_batch = true;
      Result<bool> emptied = empty_a_batch(connection);
      if (!emptied.ok()) return emptied;
      return false;  // more to empty, or the rows stored meanwhile to add
    }
    // The rows stored since the last step, oldest of them first.
    Result<std::optional<std::int64_t>> newest =
        next_rows(connection, true, marks.value().indexed_through, text_bytes);
    if (!newest.ok()) return fail(newest.error());
    if (newest.value()) {
      if (Status s = add_rows(connection, marks.value().indexed_through + 1, *newest.value());
          !s.ok()) {
        return fail(s.error());
      }
      if (Status s = set_mark(connection, "indexed_through", *newest.value()); !s.ok()) {
        return fail(s.error());
      }
      return false;
    }
    // Then those of a file older than the index, newest first; then the
    // order of an older file's rows; then the large rows' slices.
    if (marks.value().unindexed_upto <= 0) {
      Result<bool> checked = check_order_step(connection);
      if (!checked.ok() || checked.value()) return checked.ok() ? Result<bool>(false) : checked;
      if (!add_large_rows) return true;
      Result<bool> sliced = slice_step(connection);
      if (!sliced.ok()) return sliced;
      return !sliced.value();
    }
    Result<std::optional<std::int64_t>> oldest =
        next_rows(connection, false, marks.value().unindexed_upto, text_bytes);
    if (!oldest.ok()) return fail(oldest.error());
    if (!oldest.value()) {
      if (Status s = set_mark(connection, "unindexed_upto", 0); !s.ok()) return fail(s.error());
      return false;  // the order and the large rows come next
    }
    if (Status s = add_rows(connection, *oldest.value(), marks.value().unindexed_upto); !s.ok()) {
      return fail(s.error());
    }
    if (Status s = set_mark(connection, "unindexed_upto", *oldest.value() - 1); !s.ok()) {
      return fail(s.error());
    }
    return false;
  });
  // What the batch deleted is overwritten in the log: without a copy back
  // between batches, the log would grow by the whole index.
  if (emptied_a_batch && done.ok()) copy_log_back(connection);
  return done;
}

void copy_log_back(sqlite::Connection& connection) {
  // The file's writer commits in between, so a copy that does not wait for
  // it seldom finds the whole log copied, and the log then never starts
  // over: it grew by every batch. A copy without waiting does the bulk;
  // the rest is copied while new writers wait for a moment, and the next
  // write starts the log from its beginning. A reader that holds on for
  // longer (a long listing) only puts that off to the next batch. The
  // pause after it is where a waiting insert takes the lock.
  (void)connection.checkpoint(sqlite::Connection::CheckpointMode::kPassive);
  (void)connection.checkpoint_restarting(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

Status start_emptying_search_index(sqlite::Connection& connection) {
  Result<bool> present = has_search_index(connection);
  if (!present.ok()) return fail(present.error());
  if (!present.value()) return {};
  return set_mark(connection, "unindexed_upto", kEmptying);
}

Status finish_emptying_search_index(sqlite::Connection& connection) {
  Result<bool> present = has_search_index(connection);
  if (!present.ok()) return fail(present.error());
  if (!present.value()) return {};
  for (;;) {
    Result<bool> done = sqlite::in_write_transaction(connection, [&]() -> Result<bool> {
      Result<Marks> marks = read_marks(connection);
      if (!marks.ok()) return fail(marks.error());
      if (marks.value().unindexed_upto != kEmptying) return true;
      return empty_a_batch(connection);
    });
    if (!done.ok()) return fail(done.error());
    if (done.value()) return {};
    copy_log_back(connection);
  }
}

}  // namespace quillfen
