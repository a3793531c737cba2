// Which file each open database connection of the process holds, by path.
//
// SQLite finds a database's -wal and -shm files by the database's path. When
// the path comes to name another file (a backup renamed over it, the file
// deleted and made again) while connections on the old file are still open,
// a connection opened on the new file would share the old one's log and
// shared-memory index: the old database's pages would go into the new file,
// and the old file's last close would delete the new file's log. So every
// connection claims the file its path names before it opens it, and a path
// is opened only once no connection holds another file the path named
// before. Holders of long-lived connections hear when someone waits for
// them to let go (on_file_replaced).
//
// SQLite does not copy the log back into a file that has been moved or
// deleted, and so leaves that file's -wal and -shm at the path when its last
// connection closes. Before a connection opens the file that replaced it,
// those companions are removed, but only when they are still the ones seen
// beside the old file (note_companions): a log brought in together with the
// new file stays.
//
// The claims are kept for the whole process, by path, and not inside a
// store: SQLite shares a file's log and index among every connection of the
// process that opens that path, and not every such connection is a store's.
// The schema's set-up (ensure_log_schema) opens its own, as do the tools
// and tests that write a file beside a store, and two stores may stand on
// one file (a test beside the program's own). A store's writer and readers
// hear of a wait through on_file_replaced.
#ifndef QUILLFEN_STORE_FILE_CLAIMS_H
#define QUILLFEN_STORE_FILE_CLAIMS_H

#include <filesystem>
#include <functional>
#include <memory>

#include "base/result.h"
#include "internal/file_identity.h"

namespace quillfen {

// One connection's claim on the file it opened; let go when destroyed. An
// empty claim (nothing at the path) holds nothing.
class FileClaim {
 public:
  FileClaim() = default;
  FileClaim(FileClaim&& other) noexcept;
  FileClaim& operator=(FileClaim&& other) noexcept;
  ~FileClaim();

  // The file claimed; `exists` is false for an empty claim.
  const FileIdentity& file() const { return file_; }

 private:
  friend Result<FileClaim> claim_file(const std::filesystem::path& path);
  FileClaim(std::filesystem::path key, FileIdentity file) : key_(std::move(key)), file_(file) {}
  void release() noexcept;

  std::filesystem::path key_;
  FileIdentity file_;
};

// Claims the file `path` names now. While connections on another file at
// that path are still open, asks their holders to let go and waits for them
// (for some seconds at most; then it fails with a text that says so).
// Nothing at the path gives an empty claim.
Result<FileClaim> claim_file(const std::filesystem::path& path);

// `let_go` is called, with the path as claims spell it, whenever a caller of
// claim_file waits for the connections on a replaced file at that path. It
// runs on the waiting thread and must only ask the holder to close them
// (set a flag, wake a thread, close idle connections). The registration
// ends with the returned object; a call under way finishes first.
class LetGoRegistration {
 public:
  struct Entry;
  explicit LetGoRegistration(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
  LetGoRegistration(LetGoRegistration&&) noexcept = default;
  LetGoRegistration& operator=(LetGoRegistration&&) = delete;
  ~LetGoRegistration();

 private:
  std::shared_ptr<Entry> entry_;
};
LetGoRegistration on_file_replaced(std::function<void(const std::filesystem::path&)> let_go);

// Records which -wal and -shm files stand beside the file claimed at
// `path` now; called once a connection has opened them.
void note_companions(const std::filesystem::path& path);

// The form of `path` under which claims and registrations are kept.
std::filesystem::path claim_key(const std::filesystem::path& path);

}  // namespace quillfen

#endif  // QUILLFEN_STORE_FILE_CLAIMS_H
