// Where a page deep down the list by level and archive state starts,
// found from the block counts (schema.h) instead of by stepping over every
// row before it.
#ifndef QUILLFEN_STORE_LIST_BLOCKS_H
#define QUILLFEN_STORE_LIST_BLOCKS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "internal/sqlite.h"

namespace quillfen {

// The rows a filter of the archive flag and levels lists: its WHERE
// clauses with their text parameters, in step, as the listing has them,
// and what they test, as the block counts hold it.
struct CountedFilter {
  const std::vector<std::string>& clauses;
  const std::vector<std::string>& parameters;
  bool include_archived = false;
  const std::vector<std::string>& levels;  // folded; empty: every level
  // The index the page is read through: it must hold the timestamp first.
  const char* index = "idx_timestamp";
};

// The page at `offset` is then the rows with a timestamp of at most
// `timestamp`, in the list's order, from the `skip`-th of them on.
struct BlockStart {
  std::string timestamp;
  std::int64_t skip = 0;
};

// For rows that stand in time order by id, with the block counts ready:
// where the page at `offset` starts, within a block or so of it. None
// when the newest block holds it (the list read from its start steps over
// a block at most) or no row lies there.
Result<std::optional<BlockStart>> find_block_start(sqlite::Connection& connection,
                                                   const CountedFilter& filter,
                                                   std::int64_t offset);

}  // namespace quillfen

#endif  // QUILLFEN_STORE_LIST_BLOCKS_H
