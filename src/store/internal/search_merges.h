// When the search index's segments are merged.
//
// The index (log_search.h) is a set of segments; every transaction that
// adds rows writes a new one, and merging keeps their number small so that
// a search looks in few. Left to itself, the index merges as it writes:
// each commit that adds rows also carries on a merge of older segments,
// the larger the index the more pages of them, and on a large file those
// are pages no one has read since the start. Taken in steps that callers
// wait for (the writer's share of the upkeep while rows keep coming), that
// work cost every hook call tens to hundreds of milliseconds of reads from
// the disk. So the index does not merge as it writes; the writer merges it
// in small steps of its own when idle, as it adds rows there too. A level
// that reaches 16 segments is still merged whole by the index as it writes
// (its own bound); the idle steps keep every level well under that, so it
// comes only after rows have kept coming without a pause for long, and
// then to segments written in that time, whose pages are still cached.
#ifndef QUILLFEN_STORE_SEARCH_MERGES_H
#define QUILLFEN_STORE_SEARCH_MERGES_H

#include "base/result.h"
#include "internal/sqlite.h"

namespace quillfen {

// Makes the file's index leave its merges to merge_search_index_step (a
// setting kept in the file); nothing for a file without the index.
Status leave_search_merges_to_steps(sqlite::Connection& connection);

// Merges segments of the index for about `pages` pages written, in one
// write transaction: true when there was nothing to merge.
Result<bool> merge_search_index_step(sqlite::Connection& connection, int pages);

}  // namespace quillfen

#endif  // QUILLFEN_STORE_SEARCH_MERGES_H
