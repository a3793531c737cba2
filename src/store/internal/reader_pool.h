// Connections kept open for reading log databases.
//
// A connection that is closed forgets every page it read, and one that is
// opened reads the schema again; a listing through a fresh connection each
// time pays for both. While the server runs (its database writer holds a
// KeptReaders for the file) connections given back are kept and lent
// again; otherwise each one is closed when given back, so that the last
// connection's close leaves no -wal or -shm file behind.
//
// Kept connections read the file through system calls, never through a
// memory mapping: a mapped file cut short or written over by another
// program would end the process when read, where a read only fails.
//
// A kept connection is lent out again only while the path still names the
// file it has open; when the path comes to name another file the idle ones
// are closed before anyone opens the new one (file_claims.h). It comes back
// without a transaction, whatever its last user left open.
//
// At most a few connections per file and a few files are kept; the others
// are closed when they are given back. Any thread may borrow; a lease is
// used by one thread at a time.
#ifndef QUILLFEN_STORE_READER_POOL_H
#define QUILLFEN_STORE_READER_POOL_H

#include <filesystem>

#include "base/result.h"
#include "internal/sqlite.h"

namespace quillfen {

class ReaderLease {
 public:
  ReaderLease(ReaderLease&& other) noexcept;
  ReaderLease& operator=(ReaderLease&&) = delete;
  ~ReaderLease();  // gives the connection back

  sqlite::Connection& connection() { return connection_; }

 private:
  friend Result<ReaderLease> borrow_reader(const std::filesystem::path& path);
  ReaderLease(std::filesystem::path path, sqlite::Connection connection);

  std::filesystem::path path_;
  sqlite::Connection connection_;
  bool held_ = true;
};

// A connection to the database at `path`: a kept one when one may be lent,
// else a new one (which creates the file when missing, like any connection).
Result<ReaderLease> borrow_reader(const std::filesystem::path& path);

// While one of these lives for a path, connections given back for it are
// kept. When the last one for the path ends, its idle connections are
// closed, and connections lent out then are closed when they come back.
class KeptReaders {
 public:
  explicit KeptReaders(const std::filesystem::path& path);
  ~KeptReaders();
  KeptReaders(const KeptReaders&) = delete;
  KeptReaders& operator=(const KeptReaders&) = delete;

 private:
  std::filesystem::path key_;
};

}  // namespace quillfen

#endif  // QUILLFEN_STORE_READER_POOL_H
