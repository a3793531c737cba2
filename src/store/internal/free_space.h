// Giving the space of deleted rows back to the file system.
//
// SQLite keeps the pages a delete frees inside the file for later rows, so
// a clean-up of most rows would leave the file as large as before, and
// large with nothing in it after the user cleared every record. Once a
// delete has freed much of the file, the file is rewritten with only its
// rows (VACUUM) when few are left: the rewrite costs the size of the rows
// kept, and every writer waits for it, so a file that still holds many
// rows keeps its free pages for the rows stored next.
//
// Files do not give pages back in steps as they are freed (auto_vacuum):
// SQLite then keeps a map of what every page holds, and a row larger than
// the writer's cache (a few megabytes) is read back from the log once more
// when it is committed.
#ifndef QUILLFEN_STORE_FREE_SPACE_H
#define QUILLFEN_STORE_FREE_SPACE_H

#include <cstdint>

#include "base/result.h"
#include "internal/sqlite.h"

namespace quillfen {

// Below this much free space nothing is given back: the rows stored next
// would take the pages again.
inline constexpr std::int64_t kLeastFreeBytesToGiveBack = 4 << 20;
// The most that a rewrite keeps: some tenths of a second of work.
inline constexpr std::int64_t kMostBytesToRewrite = 32 << 20;

// After a delete: rewrites the file when at least a quarter of it and
// kLeastFreeBytesToGiveBack are free and no more than kMostBytesToRewrite
// are in use. Runs outside any transaction of the connection's; ends, with
// the file as it was, when the statement is stopped (sqlite.h).
Status give_back_free_space(sqlite::Connection& connection);

}  // namespace quillfen

#endif  // QUILLFEN_STORE_FREE_SPACE_H
