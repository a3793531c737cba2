#include "store/log_store.h"

#include "internal/log_writer.h"
#include "internal/schema.h"
#include "settings/data_home.h"

namespace quillfen {

Result<std::filesystem::path> prepare_log_database_path() {
  Result<std::filesystem::path> home = prepare_data_home();
  if (!home.ok()) return home;
  std::filesystem::path path = home.value() / "logs.db";
  if (Status schema = ensure_log_schema(path); !schema.ok()) {
    return fail(schema.error());
  }
  return path;
}

Result<LogDatabaseKeeper> LogDatabaseKeeper::open(const std::filesystem::path& path) {
  Result<std::shared_ptr<LogWriter>> writer = LogWriter::of(path);
  if (!writer.ok()) return fail(writer.error());
  return LogDatabaseKeeper(std::move(writer.value()));
}

}  // namespace quillfen
