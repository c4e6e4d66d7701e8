// The VFS the store's connections open their files through: a thin layer
// over the process's default VFS (the one of the moment the store opens, so
// that a wrapper a program installed first stays under it). The database
// file is the default VFS's file itself. The log (-wal) file is wrapped:
// once gathering is turned on for it, the writes of a commit (the frames,
// each a 24-byte header and a page, two writes a frame) are gathered in
// memory and written in one call just before the log's sync, instead of
// one system call each.
//
// Why this is safe: SQLite makes a commit's frames visible to readers (the
// wal-index) only after the log's sync at the commit, so a gathered write
// is in the file before anyone may read it; a process that dies before the
// sync leaves no frame that a commit would count, as if it had died before
// writing them. It holds only for a connection that syncs the log at every
// commit (synchronous=FULL) on a file whose sync is not padded to a sector
// (SQLITE_IOCAP_POWERSAFE_OVERWRITE): gather_log_writes() checks both and
// leaves gathering off otherwise. Any other use of the log (a read, its
// size, a truncation, a file control, its close) writes what is gathered
// first, and so does a write that does not follow or fall inside it.
#ifndef KVT_REGISTRY_SQLITE_LOG_VFS_H
#define KVT_REGISTRY_SQLITE_LOG_VFS_H

struct sqlite3;

namespace kvt::registry {

// The name of the layer over the default VFS of the moment, registered
// (not as the default) the first time it is asked for.
const char *log_vfs_name();

// Turns gathering on for the log of db's main database, when it is open
// through this layer (after a first transaction), db syncs the log at each
// commit and the file's sync needs no padding. True when it is on.
bool gather_log_writes(sqlite3 *db);

}  // namespace kvt::registry

#endif
