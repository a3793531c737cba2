// Giving the pages of deleted rows back: see free_space.h.
#include "internal/free_space.h"

#include <string>

#include "internal/log_search.h"

namespace quillfen {
namespace {

Result<std::int64_t> pragma_value(sqlite::Connection& connection, const char* name) {
  Result<sqlite::Statement> read = connection.prepare(std::string("PRAGMA ") + name);
  if (!read.ok()) return fail(read.error());
  if (Status row = read.value().step_row(); !row.ok()) return fail(row.error());
  Result<std::int64_t> value = read.value().column_int64(name);
  if (!value.ok()) return fail(value.error());
  return value.value();
}

}  // namespace

Status give_back_free_space(sqlite::Connection& connection) {
  Result<std::int64_t> page_size = pragma_value(connection, "page_size");
  if (!page_size.ok()) return fail(page_size.error());
  Result<std::int64_t> pages = pragma_value(connection, "page_count");
  if (!pages.ok()) return fail(pages.error());
  Result<std::int64_t> free_pages = pragma_value(connection, "freelist_count");
  if (!free_pages.ok()) return fail(free_pages.error());
  const std::int64_t free_bytes = free_pages.value() * page_size.value();
  const std::int64_t used_bytes = (pages.value() - free_pages.value()) * page_size.value();
  if (free_bytes < kLeastFreeBytesToGiveBack || free_pages.value() * 4 < pages.value() ||
      used_bytes > kMostBytesToRewrite) {
    return {};
  }
  if (Status s = connection.exec("VACUUM"); !s.ok()) return s;
  // The rewritten file stands in the log until it is copied back; only
  // then does the file itself shrink.
  copy_log_back(connection);
  return {};
}

}  // namespace quillfen
