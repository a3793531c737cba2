#include "internal/wal_writes.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

namespace quillfen::sqlite {
namespace {

// What one buffer gathers at most: a large row goes out in calls of this
// size. The system's layer writes at most 128 KiB less a byte in one call
// (it takes the length modulo 128 KiB) and reports a longer write as a
// full disk.
constexpr int kBufferBytes = 120 << 10;
// A frame header: page number, then the database's size in pages after a
// commit (zero for a frame that does not end one), then salts and checksums.
constexpr int kFrameHeaderBytes = 24;

sqlite3_vfs* base_vfs = nullptr;
sqlite3_vfs gathering_vfs;
sqlite3_io_methods methods;

// The system's file lies right behind this header in the memory SQLite
// gives for a file of this layer.
struct File {
  sqlite3_file file;
  bool log = false;
  // A database file and its log, as one connection opened them: the log
  // is written out before the connection makes its frames known to the
  // others, which it does through the database file.
  File* log_file = nullptr;
  File* database_file = nullptr;
  const char* database_name = nullptr;  // as SQLite passed it, for the log to find
  // The log's gathered writes: `length` bytes from offset `start`.
  char* buffer = nullptr;
  sqlite3_int64 start = 0;
  int length = 0;
  // The header just gathered ends a commit: its page is the commit's last
  // write.
  bool commit_frame = false;

  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  const sqlite3_io_methods* real_methods() { return real()->pMethods; }
};

File* of(sqlite3_file* file) { return reinterpret_cast<File*>(file); }

// Database files by the name SQLite passed for them. SQLite passes a log
// the name of its database in the same memory, so the pointer itself
// tells which of several connections to one file a log belongs to.
std::mutex open_databases_mutex;
std::map<const char*, File*>& open_databases() {
  static auto* files = new std::map<const char*, File*>;
  return *files;
}

int write_out(File* file) {
  if (file->length == 0) return SQLITE_OK;
  const int code =
      file->real_methods()->xWrite(file->real(), file->buffer, file->length, file->start);
  file->length = 0;
  return code;
}

int write_log(File* file, const void* data, int amount, sqlite3_int64 offset) {
  const bool follows_on = file->length > 0 && offset == file->start + file->length;
  if (!follows_on || file->length + amount > kBufferBytes) {
    if (const int code = write_out(file); code != SQLITE_OK) return code;
  }
  if (amount > kBufferBytes) {
    return file->real_methods()->xWrite(file->real(), data, amount, offset);
  }
  if (file->buffer == nullptr) {
    file->buffer = static_cast<char*>(std::malloc(kBufferBytes));
    if (file->buffer == nullptr) {
      return file->real_methods()->xWrite(file->real(), data, amount, offset);
    }
  }
  if (file->length == 0) file->start = offset;
  std::memcpy(file->buffer + file->length, data, static_cast<std::size_t>(amount));
  file->length += amount;
  if (amount == kFrameHeaderBytes) {
    const auto* header = static_cast<const unsigned char*>(data);
    file->commit_frame = (header[4] | header[5] | header[6] | header[7]) != 0;
    return SQLITE_OK;
  }
  if (file->commit_frame) {
    file->commit_frame = false;
    return write_out(file);
  }
  return SQLITE_OK;
}

// Before anything that reads the log or makes its frames count.
int settle(File* file) { return file->log ? write_out(file) : SQLITE_OK; }
void settle_log_of(File* file) {
  if (file->log_file != nullptr) (void)write_out(file->log_file);
}

int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  File* wrapped = of(file);
  new (wrapped) File();
  const int code = base_vfs->xOpen(base_vfs, name, wrapped->real(), flags, out_flags);
  if (wrapped->real()->pMethods == nullptr) return code;
  wrapped->file.pMethods = &methods;
  if (name == nullptr) return code;
  std::lock_guard lock(open_databases_mutex);
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
    wrapped->database_name = name;
    open_databases()[name] = wrapped;
  } else if ((flags & SQLITE_OPEN_WAL) != 0) {
    wrapped->log = true;
    auto it = open_databases().find(sqlite3_filename_database(name));
    if (it != open_databases().end()) {
      wrapped->database_file = it->second;
      it->second->log_file = wrapped;
    }
  }
  return code;
}

int close(sqlite3_file* file) {
  File* f = of(file);
  const int written = settle(f);
  {
    std::lock_guard lock(open_databases_mutex);
    if (f->database_name != nullptr) {
      auto it = open_databases().find(f->database_name);
      if (it != open_databases().end() && it->second == f) open_databases().erase(it);
      if (f->log_file != nullptr) f->log_file->database_file = nullptr;
    }
    if (f->database_file != nullptr) f->database_file->log_file = nullptr;
  }
  std::free(f->buffer);
  const int closed = f->real_methods()->xClose(f->real());
  return written != SQLITE_OK ? written : closed;
}

sqlite3_io_methods make_methods(int version) {
  sqlite3_io_methods m{};
  m.iVersion = version;
  m.xClose = close;
  m.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
    if (const int code = settle(of(f)); code != SQLITE_OK) return code;
    return of(f)->real_methods()->xRead(of(f)->real(), b, n, o);
  };
  m.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    if (of(f)->log) return write_log(of(f), b, n, o);
    return of(f)->real_methods()->xWrite(of(f)->real(), b, n, o);
  };
  m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
    if (const int code = settle(of(f)); code != SQLITE_OK) return code;
    return of(f)->real_methods()->xTruncate(of(f)->real(), size);
  };
  m.xSync = [](sqlite3_file* f, int flags) {
    if (const int code = settle(of(f)); code != SQLITE_OK) return code;
    return of(f)->real_methods()->xSync(of(f)->real(), flags);
  };
  m.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
    if (const int code = settle(of(f)); code != SQLITE_OK) return code;
    return of(f)->real_methods()->xFileSize(of(f)->real(), size);
  };
  m.xLock = [](sqlite3_file* f, int l) { return of(f)->real_methods()->xLock(of(f)->real(), l); };
  m.xUnlock = [](sqlite3_file* f, int l) {
    return of(f)->real_methods()->xUnlock(of(f)->real(), l);
  };
  m.xCheckReservedLock = [](sqlite3_file* f, int* out) {
    return of(f)->real_methods()->xCheckReservedLock(of(f)->real(), out);
  };
  m.xFileControl = [](sqlite3_file* f, int op, void* arg) {
    if (const int code = settle(of(f)); code != SQLITE_OK) return code;
    return of(f)->real_methods()->xFileControl(of(f)->real(), op, arg);
  };
  m.xSectorSize = [](sqlite3_file* f) { return of(f)->real_methods()->xSectorSize(of(f)->real()); };
  m.xDeviceCharacteristics = [](sqlite3_file* f) {
    return of(f)->real_methods()->xDeviceCharacteristics(of(f)->real());
  };
  // Files whose methods lack shared memory or mapping (none that the
  // system's layer opens here) answer as such a layer does.
  m.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    if (of(f)->real_methods()->iVersion < 2) return SQLITE_IOERR_SHMMAP;
    return of(f)->real_methods()->xShmMap(of(f)->real(), page, size, extend, out);
  };
  // SQLite makes new frames known with a barrier between the two copies of
  // the log's index header, and ends its writing with an unlock; the log
  // holds them by then.
  m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
    settle_log_of(of(f));
    if (of(f)->real_methods()->iVersion < 2) return SQLITE_IOERR_SHMLOCK;
    return of(f)->real_methods()->xShmLock(of(f)->real(), offset, n, flags);
  };
  m.xShmBarrier = [](sqlite3_file* f) {
    settle_log_of(of(f));
    if (of(f)->real_methods()->iVersion >= 2) of(f)->real_methods()->xShmBarrier(of(f)->real());
  };
  m.xShmUnmap = [](sqlite3_file* f, int remove) {
    settle_log_of(of(f));
    if (of(f)->real_methods()->iVersion < 2) return SQLITE_OK;
    return of(f)->real_methods()->xShmUnmap(of(f)->real(), remove);
  };
  m.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** out) {
    if (of(f)->real_methods()->iVersion < 3) {
      *out = nullptr;
      return SQLITE_OK;
    }
    return of(f)->real_methods()->xFetch(of(f)->real(), o, n, out);
  };
  m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
    if (of(f)->real_methods()->iVersion < 3) return SQLITE_OK;
    return of(f)->real_methods()->xUnfetch(of(f)->real(), o, p);
  };
  return m;
}

}  // namespace

void gather_wal_writes() {
  static const bool installed = [] {
    base_vfs = sqlite3_vfs_find(nullptr);
    if (base_vfs == nullptr || base_vfs->iVersion < 1) return false;
    gathering_vfs = *base_vfs;
    gathering_vfs.zName = "quillfen-gathered-log";
    gathering_vfs.szOsFile = static_cast<int>(sizeof(File)) + base_vfs->szOsFile;
    gathering_vfs.xOpen = open;
    methods = make_methods(3);
    return sqlite3_vfs_register(&gathering_vfs, 1) == SQLITE_OK;
  }();
  (void)installed;
}

}  // namespace quillfen::sqlite
