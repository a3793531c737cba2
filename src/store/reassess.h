// Fills in the missing rule label of stored critical and warning rows.
//
// Rows can lack a label, for example rows written before the column existed.
// After every server start (on the store's upkeep, log_store.h) the current
// rules are run over such rows and the label that results is written, or
// "manual risk override" when no rule explains the level. Only the label changes: the stored level
// stays, and rows that already have a label are not read.
#ifndef QUILLFEN_STORE_REASSESS_H
#define QUILLFEN_STORE_REASSESS_H

#include <optional>
#include <string_view>

#include "base/result.h"
#include "store/log_store.h"

namespace quillfen {

// `root` is the server's own project root, used for every row (the row's
// own project root is not consulted). Fails with the storage error's text;
// labels written before a failure stay. Under a raised stop signal
// (base/stop_signal.h) it ends between two rows, with "interrupted".
Status reassess_stored_logs(LogStore& store, std::optional<std::string_view> root);

}  // namespace quillfen

#endif  // QUILLFEN_STORE_REASSESS_H
