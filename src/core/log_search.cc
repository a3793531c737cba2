#include "core/log_search.h"

#include <chrono>
#include <limits>
#include <thread>
#include <vector>

namespace quillfen {
namespace {

// The search index: trigrams of the five texts a search looks into, read
// from agent_logs itself (no second copy of the texts). Rows stored before
// the index existed are added in the background, newest first; the ids up
// to `unindexed_upto` are the ones still missing, and triggers leave the
// index alone for them (removing a row from it that it never held would
// corrupt it). A row whose texts together pass 256 KiB is not indexed (it
// would cost more to index than to read) but listed in
// agent_logs_fts_unindexed, and every search reads it.
#define QF_SMALL(row)                                                                 \
  "(COALESCE(length(CAST(" row ".project_root AS BLOB)), 0) + "                      \
  "COALESCE(length(CAST(" row ".note AS BLOB)), 0) + "                                \
  "COALESCE(length(CAST(" row ".command AS BLOB)), 0) + "                             \
  "COALESCE(length(CAST(" row ".output AS BLOB)), 0) + "                              \
  "COALESCE(length(CAST(" row ".matched_pattern AS BLOB)), 0) <= 262144)"
#define QF_INDEX_NEW                                                                  \
  "INSERT INTO agent_logs_fts (rowid, project_root, note, command, output, matched_pattern) " \
  "SELECT NEW.id, NEW.project_root, NEW.note, NEW.command, NEW.output, NEW.matched_pattern " \
  "WHERE " QF_SMALL("NEW") ";"                                                        \
  "INSERT INTO agent_logs_fts_unindexed (id) SELECT NEW.id WHERE NOT " QF_SMALL("NEW") ";"
#define QF_UNINDEX_OLD                                                                \
  "INSERT INTO agent_logs_fts (agent_logs_fts, rowid, project_root, note, command, output, " \
  "matched_pattern) SELECT 'delete', OLD.id, OLD.project_root, OLD.note, OLD.command, "     \
  "OLD.output, OLD.matched_pattern WHERE " QF_SMALL("OLD") ";"                        \
  "DELETE FROM agent_logs_fts_unindexed WHERE id = OLD.id;"
#define QF_INDEXED(row) " WHEN " row ".id > (SELECT unindexed_upto FROM agent_logs_fts_backlog) "

constexpr const char* kSearchIndex =
    "CREATE VIRTUAL TABLE agent_logs_fts USING fts5("
    "project_root, note, command, output, matched_pattern, "
    "content='agent_logs', content_rowid='id', tokenize='trigram');"
    "CREATE TABLE agent_logs_fts_unindexed (id INTEGER PRIMARY KEY);"
    "CREATE TABLE agent_logs_fts_backlog (unindexed_upto INTEGER NOT NULL);"
    "INSERT INTO agent_logs_fts_backlog (unindexed_upto) "
    "SELECT COALESCE(MAX(id), 0) FROM agent_logs;"
    "CREATE TRIGGER agent_logs_fts_insert AFTER INSERT ON agent_logs" QF_INDEXED("NEW")
    "BEGIN " QF_INDEX_NEW " END;"
    "CREATE TRIGGER agent_logs_fts_delete AFTER DELETE ON agent_logs" QF_INDEXED("OLD")
    "BEGIN " QF_UNINDEX_OLD " END;"
    "CREATE TRIGGER agent_logs_fts_update "
    "AFTER UPDATE OF project_root, note, command, output, matched_pattern ON agent_logs"
    QF_INDEXED("OLD") "BEGIN " QF_UNINDEX_OLD QF_INDEX_NEW " END;";

// The rows from ?1 (exclusive) to ?2 (inclusive), as the triggers would
// have taken them in.
constexpr const char* kIndexStoredRows =
    "INSERT INTO agent_logs_fts (rowid, project_root, note, command, output, matched_pattern) "
    "SELECT id, project_root, note, command, output, matched_pattern FROM agent_logs AS NEW "
    "WHERE id > ?1 AND id <= ?2 AND " QF_SMALL("NEW") ";";
constexpr const char* kListLargeStoredRows =
    "INSERT INTO agent_logs_fts_unindexed (id) SELECT id FROM agent_logs AS NEW "
    "WHERE id > ?1 AND id <= ?2 AND NOT " QF_SMALL("NEW") ";";

#undef QF_SMALL
#undef QF_INDEX_NEW
#undef QF_UNINDEX_OLD
#undef QF_INDEXED


// The number of characters (not bytes) of a UTF-8 text: the index counts
// three characters to a token, and a phrase of fewer matches no row.
std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string quoted_phrase(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The first `characters` characters of a UTF-8 text.
std::string_view leading_characters(std::string_view text, std::size_t characters) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == characters) {
      return text.substr(0, i);
    }
  }
  return text;
}

// A row holding a run holds every part of it, so a few runs, each cut to
// its start, find the same candidates (or a few more) at a bounded cost: a
// phrase of thousands of trigrams costs far more to look up than it saves.
constexpr std::size_t kMaxRuns = 8;

// The backlog mark while the index is being emptied: every row counts as
// not in it.
constexpr std::int64_t kEmptying = std::numeric_limits<std::int64_t>::max();
constexpr const char* kEmptyingText = "The search index is being emptied";
constexpr std::size_t kMaxRunCharacters = 32;

// Only a file given the index by search_index_schema has it; without it
// every search reads the texts.
Result<bool> has_search_index(sqlite::Connection& connection) {
  Result<sqlite::Statement> find = connection.prepare(
      "SELECT COUNT(*) AS present FROM sqlite_master "
      "WHERE type = 'table' AND name = 'agent_logs_fts_backlog'");
  if (!find.ok()) return fail(find.error());
  if (Status row = find.value().step_row(); !row.ok()) return fail(row.error());
  Result<std::int64_t> present = find.value().column_int64("present");
  if (!present.ok()) return fail(present.error());
  return present.value() != 0;
}

}  // namespace

const char* search_index_schema() { return kSearchIndex; }

void copy_log_back(sqlite::Connection& connection) {
  // A reader still on older frames keeps them from being copied; readers
  // are short, so a few tries a few milliseconds apart get it all. The
  // pauses are also where a waiting insert takes the lock.
  for (int attempt = 0; attempt < 8; ++attempt) {
    Result<sqlite::Connection::Checkpoint> copied =
        connection.checkpoint(sqlite::Connection::CheckpointMode::kPassive);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!copied.ok() || copied.value().complete) return;
  }
}

Status start_emptying_search_index(sqlite::Connection& connection) {
  Result<bool> present = has_search_index(connection);
  if (!present.ok()) return fail(present.error());
  if (!present.value()) return {};
  return connection.exec("UPDATE agent_logs_fts_backlog SET unindexed_upto = " +
                         std::to_string(kEmptying));
}

Status finish_emptying_search_index(sqlite::Connection& connection) {
  Result<bool> present = has_search_index(connection);
  if (!present.ok()) return fail(present.error());
  if (!present.value()) return {};
  {
    Result<sqlite::Statement> upto =
        connection.prepare("SELECT unindexed_upto = ?1 AS emptying FROM agent_logs_fts_backlog");
    if (!upto.ok()) return fail(upto.error());
    if (Status s = upto.value().bind(1, kEmptying); !s.ok()) return s;
    if (Status row = upto.value().step_row(); !row.ok()) return row;
    Result<std::int64_t> emptying = upto.value().column_int64("emptying");
    if (!emptying.ok()) return fail(emptying.error());
    if (emptying.value() == 0) return {};
  }
  // The index's own tables, a batch at a time: SQLite overwrites what it
  // deletes, so one transaction would put the whole index into the log.
  // Nothing reads or writes the index meanwhile (every row counts as not
  // in it), and 'delete-all' then leaves it empty and whole.
  for (const char* sql :
       // Not the records of the index's own layout (ids up to 10), without
       // which it could not even be opened to be emptied.
       {"DELETE FROM agent_logs_fts_data WHERE id IN "
        "(SELECT id FROM agent_logs_fts_data WHERE id > 10 LIMIT 256)",
        "DELETE FROM agent_logs_fts_idx WHERE (segid, term) IN "
        "(SELECT segid, term FROM agent_logs_fts_idx LIMIT 256)",
        "DELETE FROM agent_logs_fts_docsize WHERE id IN "
        "(SELECT id FROM agent_logs_fts_docsize LIMIT 256)"}) {
    for (;;) {
      if (Status s = connection.exec(sql); !s.ok()) return s;
      if (connection.changes() == 0) break;
      copy_log_back(connection);
    }
  }
  // Rows stored meanwhile are added by the backfill, like those of a file
  // older than the index.
  if (Status begun = connection.exec("BEGIN IMMEDIATE"); !begun.ok()) return begun;
  Status done = connection.exec(
      "INSERT INTO agent_logs_fts (agent_logs_fts) VALUES ('delete-all');"
      "DELETE FROM agent_logs_fts_unindexed;"
      "UPDATE agent_logs_fts_backlog SET unindexed_upto = (SELECT COALESCE(MAX(id), 0) FROM agent_logs);"
      "COMMIT");
  if (!done.ok() && connection.in_transaction()) (void)connection.exec("ROLLBACK");
  return done;
}

std::optional<std::string> search_index_query(std::string_view term) {
  std::vector<std::string_view> runs;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= term.size() && runs.size() < kMaxRuns; ++i) {
    if (i == term.size() || term[i] == '%' || term[i] == '_') {
      std::string_view run = term.substr(start, i - start);
      if (character_count(run) >= 3) runs.push_back(leading_characters(run, kMaxRunCharacters));
      start = i + 1;
    }
  }
  if (runs.empty()) return std::nullopt;
  // Every run must occur in a matching row's text, so in some column of it.
  std::string query;
  for (std::string_view run : runs) {
    if (!query.empty()) query += " AND ";
    query += quoted_phrase(run);
  }
  return query;
}

Result<bool> search_index_complete(sqlite::Connection& connection) {
  Result<bool> present = has_search_index(connection);
  if (!present.ok() || !present.value()) return present;
  Result<sqlite::Statement> read = connection.prepare(
      "SELECT unindexed_upto = 0 AS complete FROM agent_logs_fts_backlog");
  if (!read.ok()) return fail(read.error());
  if (Status row = read.value().step_row(); !row.ok()) return fail(row.error());
  Result<std::int64_t> complete = read.value().column_int64("complete");
  if (!complete.ok()) return fail(complete.error());
  return complete.value() != 0;
}

Result<bool> index_stored_logs_for_search(sqlite::Connection& connection, int rows) {
  Result<bool> present = has_search_index(connection);
  if (!present.ok()) return present;
  if (!present.value()) return true;
  if (Status begun = connection.exec("BEGIN IMMEDIATE"); !begun.ok()) return fail(begun.error());
  auto run = [&]() -> Result<bool> {
    Result<sqlite::Statement> upto =
        connection.prepare("SELECT unindexed_upto AS upto FROM agent_logs_fts_backlog");
    if (!upto.ok()) return fail(upto.error());
    if (Status row = upto.value().step_row(); !row.ok()) return fail(row.error());
    Result<std::int64_t> high = upto.value().column_int64("upto");
    if (!high.ok()) return fail(high.error());
    if (high.value() <= 0) return true;
    // Being emptied: what it holds is not to be added to.
    if (high.value() == kEmptying) return fail(kEmptyingText);
    // The next `rows` stored rows below the mark, wherever deletions left
    // gaps in the ids.
    Result<sqlite::Statement> low = connection.prepare(
        "SELECT COALESCE((SELECT id FROM agent_logs WHERE id <= ?1 ORDER BY id DESC "
        "LIMIT 1 OFFSET ?2), 0) AS low");
    if (!low.ok()) return fail(low.error());
    if (Status s = low.value().bind(1, high.value()); !s.ok()) return fail(s.error());
    if (Status s = low.value().bind(2, std::int64_t{rows}); !s.ok()) return fail(s.error());
    if (Status row = low.value().step_row(); !row.ok()) return fail(row.error());
    Result<std::int64_t> below = low.value().column_int64("low");
    if (!below.ok()) return fail(below.error());
    for (const char* sql : {kIndexStoredRows, kListLargeStoredRows}) {
      Result<sqlite::Statement> add = connection.prepare(sql);
      if (!add.ok()) return fail(add.error());
      if (Status s = add.value().bind(1, below.value()); !s.ok()) return fail(s.error());
      if (Status s = add.value().bind(2, high.value()); !s.ok()) return fail(s.error());
      if (Status s = add.value().run(); !s.ok()) return fail(s.error());
    }
    Result<sqlite::Statement> mark =
        connection.prepare("UPDATE agent_logs_fts_backlog SET unindexed_upto = ?1");
    if (!mark.ok()) return fail(mark.error());
    if (Status s = mark.value().bind(1, below.value()); !s.ok()) return fail(s.error());
    if (Status s = mark.value().run(); !s.ok()) return fail(s.error());
    return below.value() == 0;
  };
  Result<bool> done = run();
  if (done.ok()) {
    if (Status committed = connection.exec("COMMIT"); !committed.ok()) done = fail(committed.error());
  }
  if (!done.ok() && connection.in_transaction()) (void)connection.exec("ROLLBACK");
  return done;
}

}  // namespace quillfen
