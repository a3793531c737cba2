// The connections a store keeps open for reading its database file.
//
// A connection that is closed forgets every page it read, and one that is
// opened reads the schema again; a listing through a fresh connection each
// time pays for both. Connections given back to the pool are kept and lent
// again for as long as the pool lives (its store's life); when it ends, its
// idle connections are closed, and those lent out then are closed when they
// come back, so that the last connection's close leaves no -wal or -shm
// file behind.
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
// At most a few connections are kept; the others are closed when they are
// given back. Any thread may borrow; a lease is used by one thread at a
// time.
#ifndef QUILLFEN_STORE_READER_POOL_H
#define QUILLFEN_STORE_READER_POOL_H

#include <filesystem>
#include <memory>

#include "base/result.h"
#include "internal/sqlite.h"

namespace quillfen {

class ReaderPool;

class ReaderLease {
 public:
  struct Kept;  // what a pool and its leases share
  ReaderLease(ReaderLease&& other) noexcept;
  ReaderLease& operator=(ReaderLease&&) = delete;
  ~ReaderLease();  // gives the connection back

  sqlite::Connection& connection() { return connection_; }

 private:
  friend class ReaderPool;
  ReaderLease(std::shared_ptr<Kept> kept, sqlite::Connection connection);

  std::shared_ptr<Kept> kept_;
  sqlite::Connection connection_;
  bool held_ = true;
};

class ReaderPool {
 public:
  explicit ReaderPool(const std::filesystem::path& path);
  ~ReaderPool();
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  // A connection to the database at the pool's path: a kept one when one
  // may be lent, else a new one (which creates the file when missing, like
  // any connection).
  Result<ReaderLease> borrow();

 private:
  std::shared_ptr<ReaderLease::Kept> kept_;
};

}  // namespace quillfen

#endif  // QUILLFEN_STORE_READER_POOL_H
