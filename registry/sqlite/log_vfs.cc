/*
 * Stacks a VFS on SQLite's default one and batches small log writes in memory. log_vfs_name()
 * registers the layer, whose x_open wraps log files and lets other files go straight to the
 * default VFS. A wrapped log passes calls through until gather_log_writes() sets its flag; from
 * then on x_write collects adjoining writes in one buffer, and flush() hands them to the real file
 * before a sync, a close or another call that depends on the file's content. A failed flush is
 * returned by the call that caused it. The list of layers is shared by the process under g_mutex,
 * while each buffer belongs to one open file.
 */
#include "registry/sqlite/log_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace kvt::registry {

namespace {

// The most gathered in one write (a commit of many pages takes several):
// the default VFS writes less than 128 KiB a call.
constexpr sqlite3_int64 kMostGathered = 1 << 16;

// What is gathered covers file offsets start to start + size, end excluded, and start means
// nothing while size is 0. size stays within room and kMostGathered.
struct log_file {
  // First in the record, since SQLite holds a sqlite3_file pointer and log_of() casts it back to
  // the whole record.
  sqlite3_file base;
  sqlite3_file *real;  // the default VFS's file, in the memory right after this record
  bool gather;
  sqlite3_int64 start;  // the file offset of buf[0]
  sqlite3_int64 size;   // bytes gathered
  sqlite3_int64 room;   // bytes allocated
  char *buf;
};
// The default VFS's file follows the record, as aligned as SQLite's own
// allocations of a file (8 bytes).
static_assert(sizeof(log_file) % 8 == 0);

log_file *log_of(sqlite3_file *f) { return reinterpret_cast<log_file *>(f); }
sqlite3_file *real_of(sqlite3_file *f) { return log_of(f)->real; }

// Writes what is gathered; it is dropped either way (a failed write fails
// the commit that wrote it, whose frames no reader ever counts).
int flush(log_file *f) {
  // Covers a buf still null too, as nothing was gathered yet. The buffer itself is kept after a
  // write for the next batch.
  if (f->size == 0) return SQLITE_OK;
  int rc = f->real->pMethods->xWrite(f->real, f->buf, static_cast<int>(f->size), f->start);
  f->size = 0;
  return rc;
}

// Both ranges exclude their end, so ranges that merely touch do not overlap: with start 100 and
// size 50, a read at 150 is clear of the buffer and one at 149 of two bytes is not.
bool overlaps(const log_file *f, sqlite3_int64 off, sqlite3_int64 n) {
  return f->size > 0 && off < f->start + f->size && off + n > f->start;
}

// The real file is closed and the buffer freed even when the last write fails; that write's error
// is then reported ahead of the close's.
int x_close(sqlite3_file *file) {
  log_file *f = log_of(file);
  int rc = flush(f);
  int closed = f->real->pMethods->xClose(f->real);
  sqlite3_free(f->buf);
  f->buf = nullptr;
  f->room = 0;
  return rc != SQLITE_OK ? rc : closed;
}

int x_read(sqlite3_file *file, void *out, int n, sqlite3_int64 off) {
  log_file *f = log_of(file);
  // The real file lacks the gathered bytes, so a read that touches them would get old content or
  // come up short. Reads elsewhere leave the buffer as it is.
  if (overlaps(f, off, n))
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xRead(f->real, out, n, off);
}

int x_write(sqlite3_file *file, const void *data, int n, sqlite3_int64 off) {
  log_file *f = log_of(file);
  // With gathering off size stays 0, so the overlap test fails and this is a plain pass-through.
  if (!f->gather || n > kMostGathered) {
    if (overlaps(f, off, n))
      if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xWrite(f->real, data, n, off);
  }
  // Within what is gathered or right after it, and not too much: copied
  // there; else what is gathered goes first and this write begins anew.
  bool joins = f->size > 0 && off >= f->start && off <= f->start + f->size &&
               off - f->start + n <= kMostGathered;
  if (!joins) {
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    f->start = off;
  }
  // The length the buffer needs to hold this write. For example, a 24-byte header at 32 sets start
  // to 32; its 4096-byte page at 56 joins, and end is 56 - 32 + 4096 = 4120. The next header, at
  // 4152, joins in turn.
  sqlite3_int64 end = off - f->start + n;
  if (end > f->room) {
    // Doubles from 16 KiB: an end of 20000 gives 32768. As end is at most 65536, room stops there
    // too.
    sqlite3_int64 room = std::max<sqlite3_int64>(f->room, 16384);
    while (room < end) room *= 2;
    // On failure the old block stays valid and f->buf still points to it, so the flush below can
    // write it out.
    auto *grown = static_cast<char *>(sqlite3_realloc64(f->buf, static_cast<sqlite3_uint64>(room)));
    if (!grown) {
      // No memory: written now, in order.
      if (int rc = flush(f); rc != SQLITE_OK) return rc;
      return f->real->pMethods->xWrite(f->real, data, n, off);
    }
    f->buf = grown;
    f->room = room;
  }
  std::memcpy(f->buf + (off - f->start), data, static_cast<size_t>(n));
  // A write that falls inside the gathered bytes replaces them and leaves size unchanged.
  if (end > f->size) f->size = end;
  return SQLITE_OK;
}

int x_truncate(sqlite3_file *file, sqlite3_int64 size) {
  log_file *f = log_of(file);
  // Flushed first, or a later flush could write past the new end and lengthen the file again.
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xTruncate(f->real, size);
}

int x_sync(sqlite3_file *file, int flags) {
  log_file *f = log_of(file);
  // The gathered bytes must reach the file before the sync that makes them durable. If they do
  // not, the sync is skipped and the error goes back to SQLite.
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xSync(f->real, flags);
}

int x_file_size(sqlite3_file *file, sqlite3_int64 *size) {
  log_file *f = log_of(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileSize(f->real, size);
}

// Locks leave the content alone, so the lock calls do not flush.
int x_lock(sqlite3_file *f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int x_unlock(sqlite3_file *f, int level) {
  return real_of(f)->pMethods->xUnlock(real_of(f), level);
}
int x_check_reserved(sqlite3_file *f, int *out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int x_file_control(sqlite3_file *file, int op, void *arg) {
  log_file *f = log_of(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileControl(f->real, op, arg);
}
int x_sector_size(sqlite3_file *f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_device(sqlite3_file *f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
// kLogMethods declares version 3 whatever the real file offers, so the methods added in versions 2
// and 3 check the real file's version before they call it.
int x_shm_map(sqlite3_file *f, int region, int size, int extend, void volatile **out) {
  const sqlite3_io_methods *m = real_of(f)->pMethods;
  return m->iVersion >= 2 ? m->xShmMap(real_of(f), region, size, extend, out) : SQLITE_IOERR;
}
int x_shm_lock(sqlite3_file *f, int offset, int n, int flags) {
  const sqlite3_io_methods *m = real_of(f)->pMethods;
  return m->iVersion >= 2 ? m->xShmLock(real_of(f), offset, n, flags) : SQLITE_IOERR;
}
void x_shm_barrier(sqlite3_file *f) {
  const sqlite3_io_methods *m = real_of(f)->pMethods;
  if (m->iVersion >= 2) m->xShmBarrier(real_of(f));
}
int x_shm_unmap(sqlite3_file *f, int remove) {
  const sqlite3_io_methods *m = real_of(f)->pMethods;
  return m->iVersion >= 2 ? m->xShmUnmap(real_of(f), remove) : SQLITE_OK;
}
// A null *out with SQLITE_OK tells SQLite that there is no mapping and that it must use xRead.
int x_fetch(sqlite3_file *file, sqlite3_int64 off, int n, void **out) {
  log_file *f = log_of(file);
  *out = nullptr;
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  const sqlite3_io_methods *m = f->real->pMethods;
  return m->iVersion >= 3 ? m->xFetch(f->real, off, n, out) : SQLITE_OK;
}
int x_unfetch(sqlite3_file *f, sqlite3_int64 off, void *p) {
  const sqlite3_io_methods *m = real_of(f)->pMethods;
  return m->iVersion >= 3 ? m->xUnfetch(real_of(f), off, p) : SQLITE_OK;
}

const sqlite3_io_methods kLogMethods = {
    3,           x_close,   x_read,     x_write,          x_truncate,     x_sync,
    x_file_size, x_lock,    x_unlock,   x_check_reserved, x_file_control, x_sector_size,
    x_device,    x_shm_map, x_shm_lock, x_shm_barrier,    x_shm_unmap,    x_fetch,
    x_unfetch};

// The default VFS must get its own pointer, not the layer's: it may keep data in its own pAppData,
// which here holds the root.
sqlite3_vfs *root_of(sqlite3_vfs *vfs) { return static_cast<sqlite3_vfs *>(vfs->pAppData); }

int x_open(sqlite3_vfs *vfs, sqlite3_filename name, sqlite3_file *file, int flags, int *out_flags) {
  sqlite3_vfs *root = root_of(vfs);
  if (!(flags & SQLITE_OPEN_WAL)) return root->xOpen(root, name, file, flags, out_flags);
  log_file *f = log_of(file);
  // Leaves gather off, the buffer empty and base.pMethods null. SQLite calls xClose on a file
  // whose pMethods is set even if its open failed, so the methods are installed last and the
  // failure path closes the real file itself.
  std::memset(f, 0, sizeof *f);
  f->real = reinterpret_cast<sqlite3_file *>(f + 1);
  int rc = root->xOpen(root, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (f->real->pMethods) f->real->pMethods->xClose(f->real);
    return rc;
  }
  if (!f->real->pMethods) return SQLITE_CANTOPEN;
  f->base.pMethods = &kLogMethods;
  return SQLITE_OK;
}

int x_delete(sqlite3_vfs *vfs, const char *name, int sync_dir) {
  return root_of(vfs)->xDelete(root_of(vfs), name, sync_dir);
}
int x_access(sqlite3_vfs *vfs, const char *name, int flags, int *out) {
  return root_of(vfs)->xAccess(root_of(vfs), name, flags, out);
}
int x_full_pathname(sqlite3_vfs *vfs, const char *name, int n, char *out) {
  return root_of(vfs)->xFullPathname(root_of(vfs), name, n, out);
}
void *x_dl_open(sqlite3_vfs *vfs, const char *name) {
  return root_of(vfs)->xDlOpen(root_of(vfs), name);
}
void x_dl_error(sqlite3_vfs *vfs, int n, char *out) {
  root_of(vfs)->xDlError(root_of(vfs), n, out);
}
void (*x_dl_sym(sqlite3_vfs *vfs, void *h, const char *sym))(void) {
  return root_of(vfs)->xDlSym(root_of(vfs), h, sym);
}
void x_dl_close(sqlite3_vfs *vfs, void *h) { root_of(vfs)->xDlClose(root_of(vfs), h); }
int x_randomness(sqlite3_vfs *vfs, int n, char *out) {
  return root_of(vfs)->xRandomness(root_of(vfs), n, out);
}
int x_sleep(sqlite3_vfs *vfs, int us) { return root_of(vfs)->xSleep(root_of(vfs), us); }
int x_current_time(sqlite3_vfs *vfs, double *out) {
  return root_of(vfs)->xCurrentTime(root_of(vfs), out);
}
int x_last_error(sqlite3_vfs *vfs, int n, char *out) {
  return root_of(vfs)->xGetLastError(root_of(vfs), n, out);
}
int x_current_time64(sqlite3_vfs *vfs, sqlite3_int64 *out) {
  sqlite3_vfs *root = root_of(vfs);
  if (root->iVersion >= 2 && root->xCurrentTimeInt64) return root->xCurrentTimeInt64(root, out);
  // The fallback turns Julian days into milliseconds, 86400000 a day: 2440587.5, the start of
  // 1970, becomes 210866760000000.
  double days = 0;
  int rc = root->xCurrentTime(root, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

// One layer for each default VFS met (usually one per process), never
// unregistered: connections keep a pointer to theirs. The list is never
// destroyed either: a thread may open a connection while the process exits.
struct layer {
  sqlite3_vfs vfs;
  std::string name;
};
// Held over both the search and the registration in log_vfs_name(), so two threads cannot register
// a layer twice for one default VFS.
std::mutex g_mutex;
std::vector<layer *> &layers() {
  static auto *all = new std::vector<layer *>;
  return *all;
}

}  // namespace

const char *log_vfs_name() {
  std::lock_guard lock(g_mutex);
  sqlite3_vfs *root = sqlite3_vfs_find(nullptr);
  std::vector<layer *> &all = layers();
  for (layer *l : all)
    if (l->vfs.pAppData == root) return l->name.c_str();
  auto *l = new layer{};
  l->name = "kvt-log-" + std::to_string(all.size());
  // Version 2 ends at xCurrentTimeInt64, so SQLite does not look for the system call methods of
  // version 3.
  l->vfs.iVersion = 2;
  // SQLite allocates this much for each file: room for the record and, at f + 1, the default VFS's
  // own file.
  l->vfs.szOsFile = static_cast<int>(sizeof(log_file)) + root->szOsFile;
  l->vfs.mxPathname = root->mxPathname;
  // Points into l->name, which must not change or move while the layer is registered.
  l->vfs.zName = l->name.c_str();
  l->vfs.pAppData = root;
  l->vfs.xOpen = x_open;
  l->vfs.xDelete = x_delete;
  l->vfs.xAccess = x_access;
  l->vfs.xFullPathname = x_full_pathname;
  l->vfs.xDlOpen = x_dl_open;
  l->vfs.xDlError = x_dl_error;
  l->vfs.xDlSym = x_dl_sym;
  l->vfs.xDlClose = x_dl_close;
  l->vfs.xRandomness = x_randomness;
  l->vfs.xSleep = x_sleep;
  l->vfs.xCurrentTime = x_current_time;
  l->vfs.xGetLastError = x_last_error;
  l->vfs.xCurrentTimeInt64 = x_current_time64;
  if (sqlite3_vfs_register(&l->vfs, 0) != SQLITE_OK) {
    delete l;
    return nullptr;
  }
  all.push_back(l);
  return l->name.c_str();
}

bool gather_log_writes(sqlite3 *db) {
  sqlite3_file *log = nullptr, *main = nullptr;
  // The comparison of methods proves that the file is a log_file before log_of() casts it. A
  // rollback journal, or a log not opened yet, fails it and gives false.
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || !log ||
      log->pMethods != &kLogMethods)
    return false;
  // The checks below are not repeated, so the connection has to keep its synchronous level once
  // gathering is on.
  if (log_of(log)->gather) return true;
  // A sync padded to a sector writes frames after it (SQLite counts them).
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &main) != SQLITE_OK || !main ||
      !main->pMethods ||
      !(main->pMethods->xDeviceCharacteristics(main) & SQLITE_IOCAP_POWERSAFE_OVERWRITE))
    return false;
  sqlite3_stmt *s = nullptr;
  int level = 0;
  if (sqlite3_prepare_v2(db, "PRAGMA main.synchronous", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW)
    level = sqlite3_column_int(s, 0);
  sqlite3_finalize(s);
  if (level < 2) return false;  // FULL (2) or EXTRA (3): a sync at every commit
  // The flag lives in the open file's record, so a log that is closed and opened again starts
  // without gathering and needs another call.
  log_of(log)->gather = true;
  return true;
}

}  // namespace kvt::registry
