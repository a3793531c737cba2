// Writes to a database's write-ahead log, gathered.
//
// SQLite writes its log a frame at a time, each frame as two writes: a
// 24-byte header, then the page. A row of tens of megabytes thus costs
// tens of thousands of system calls on the writer's thread, with every
// caller waiting for it, and a small commit a dozen; on a virtual machine
// each call costs far more than copying its bytes. This layer sits between
// SQLite and the system's files and gathers a log's consecutive writes in
// a buffer, written out in one call:
// - once the last frame of a commit is complete, so that a failure to
//   write is that commit's failure;
// - before the connection reads, syncs, truncates or sizes the log, and
//   before it makes new frames known to other connections;
// - when a write does not follow on from the buffer, or would overflow it.
// So the file holds every byte before any connection, the writing one
// included, can read it, and a commit is in the file (and survives the
// program's end) before it is answered, as without the layer.
#ifndef QUILLFEN_STORE_WAL_WRITES_H
#define QUILLFEN_STORE_WAL_WRITES_H

namespace quillfen::sqlite {

// Makes the layer SQLite's default for every connection opened from now
// on. Called before the first connection; later calls do nothing.
void gather_wal_writes();

}  // namespace quillfen::sqlite

#endif  // QUILLFEN_STORE_WAL_WRITES_H
