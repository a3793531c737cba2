#include "internal/list_blocks.h"

#include "internal/schema.h"

namespace quillfen {
namespace {

std::string joined(const std::vector<std::string>& clauses) {
  std::string where;
  for (const std::string& clause : clauses) where += clause + " AND ";
  return where;
}

}  // namespace

// Newest first by id is the list's order but for rows of equal timestamp,
// which the list gives in id order. The rows of ids from a block's edge
// up are the list's first rows, then, except for a run of equal
// timestamps across the edge: its rows below the edge come before those
// above it. So the page is counted from the timestamp T of the first row
// above the edge: the rows newer than T are the matching rows above the
// edge less those of that run above it.
Result<std::optional<BlockStart>> find_block_start(sqlite::Connection& connection,
                                                   const CountedFilter& filter,
                                                   std::int64_t offset) {
  std::string sum = "SELECT block, SUM(n) AS n FROM agent_logs_blocks WHERE true";
  if (!filter.include_archived) sum += " AND archived = 0";
  if (!filter.levels.empty()) {
    sum += " AND level IN (";
    for (std::size_t i = 0; i < filter.levels.size(); ++i) sum += i == 0 ? "?" : ", ?";
    sum += ")";
  }
  sum += " GROUP BY block ORDER BY block DESC";
  Result<sqlite::Statement> blocks = connection.prepare(sum);
  if (!blocks.ok()) return fail(blocks.error());
  for (std::size_t i = 0; i < filter.levels.size(); ++i) {
    if (Status s = blocks.value().bind(static_cast<int>(i) + 1, filter.levels[i]); !s.ok()) {
      return fail(s.error());
    }
  }
  // The matching rows in the blocks above the one that holds the offset.
  std::int64_t above = 0;
  std::optional<std::int64_t> holding;
  for (;;) {
    Result<bool> row = blocks.value().step();
    if (!row.ok()) return fail(row.error());
    if (!row.value()) break;
    Result<std::int64_t> block = blocks.value().column_int64("block");
    Result<std::int64_t> n = blocks.value().column_int64("n");
    if (!block.ok()) return fail(block.error());
    if (!n.ok()) return fail(n.error());
    if (above + n.value() > offset) {
      holding = block.value();
      break;
    }
    above += n.value();
  }
  blocks.value().reset();
  if (!holding || above == 0) return std::optional<BlockStart>{};
  const std::int64_t edge = (*holding + 1) << kListBlockShift;

  Result<sqlite::Statement> first =
      connection.prepare("SELECT timestamp FROM agent_logs WHERE id >= ?1 ORDER BY id LIMIT 1");
  if (!first.ok()) return fail(first.error());
  if (Status s = first.value().bind(1, edge); !s.ok()) return fail(s.error());
  Result<bool> found = first.value().step();
  if (!found.ok()) return fail(found.error());
  // The counts and the rows are read in one snapshot and agree; were they
  // ever to differ, the page is still found the plain way.
  if (!found.value()) return std::optional<BlockStart>{};
  Result<std::string> timestamp = first.value().column_text("timestamp");
  if (!timestamp.ok()) return fail(timestamp.error());
  first.value().reset();

  Result<sqlite::Statement> run = connection.prepare(
      std::string("SELECT COUNT(*) AS n FROM agent_logs INDEXED BY ") + filter.index + " WHERE " +
      joined(filter.clauses) + "timestamp = ? AND id >= ?");
  if (!run.ok()) return fail(run.error());
  int index = 1;
  for (const std::string& text : filter.parameters) {
    if (Status s = run.value().bind(index++, text); !s.ok()) return fail(s.error());
  }
  if (Status s = run.value().bind(index++, timestamp.value()); !s.ok()) return fail(s.error());
  if (Status s = run.value().bind(index, edge); !s.ok()) return fail(s.error());
  if (Status s = run.value().step_row(); !s.ok()) return fail(s.error());
  Result<std::int64_t> across = run.value().column_int64("n");
  if (!across.ok()) return fail(across.error());
  return std::optional<BlockStart>{
      BlockStart{std::move(timestamp.value()), offset - above + across.value()}};
}

}  // namespace quillfen
