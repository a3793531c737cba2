// Connections kept open for reading log databases.
//
// A connection that is closed forgets every page it read, and one that is
// opened reads the schema again; a listing that searches hundreds of
// megabytes through a fresh connection each time pays a system call per
// page. A kept connection maps the database file into memory instead, so
// the next listing reads the pages where they lie.
//
// A kept connection is lent out again only while the path still names the
// file it has open and that file is no shorter than when the connection was
// last given back: reading the lost part of a mapped file that was cut short
// under it would end the process, where a read through a system call only
// fails. It also comes back without a transaction, whatever its last user
// left open.
//
// At most a few connections per file and a few files are kept; the others
// are closed when they are given back. Any thread may borrow; a lease is
// used by one thread at a time.
#ifndef QUILLFEN_CORE_READER_POOL_H
#define QUILLFEN_CORE_READER_POOL_H

#include <filesystem>

#include "core/file_identity.h"
#include "core/result.h"
#include "core/sqlite.h"

namespace quillfen {

class ReaderLease {
 public:
  ReaderLease(ReaderLease&& other) noexcept;
  ReaderLease& operator=(ReaderLease&&) = delete;
  ~ReaderLease();  // gives the connection back

  sqlite::Connection& connection() { return connection_; }

 private:
  friend Result<ReaderLease> borrow_reader(const std::filesystem::path& path);
  ReaderLease(std::filesystem::path path, sqlite::Connection connection, FileIdentity file);

  std::filesystem::path path_;
  sqlite::Connection connection_;
  // The file the connection has open; none (not kept) when not known.
  FileIdentity file_;
  bool held_ = true;
};

// A connection to the database at `path`: a kept one when one may be lent,
// else a new one (which creates the file when missing, like any connection).
Result<ReaderLease> borrow_reader(const std::filesystem::path& path);

}  // namespace quillfen

#endif  // QUILLFEN_CORE_READER_POOL_H
