/*
 * SQLite's file calls enter through g_vfs and kMethods and are passed on to the VFS that was the
 * default at install. Opens, reads, writes and syncs are counted first, and the count decides
 * whether the armed fault replaces the call. While a power loss is armed, writes and shrinking
 * truncations also save the old bytes of their range, and a successful sync discards what was
 * saved for that file. At the chosen sync the saved bytes go back into the files and the process
 * ends. One mutex guards the counters, settings and histories, which all connections share.
 */
#include "faults/fault_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace kvt::faults {

namespace {

constexpr int kSector = 512;

struct pre_image {
  sqlite3_int64 offset;
  std::string bytes;  // what the file held there before the write
};

// What a power loss would undo in one file: the writes since its last sync.
struct file_history {
  // Length at the first tracked open or the last successful sync; a drop cuts the file back to it.
  sqlite3_int64 synced_size = 0;
  std::vector<pre_image> unsynced;
};

struct state {
  std::mutex mutex;
  // Indexed by io, with count_ as the array size, so a new kind has to stand before count_.
  uint64_t counts[static_cast<int>(io::count_)] = {};
  // The armed fault.
  bool armed = false;
  io kind = io::write;
  uint64_t at = 0;  // the count at which it fires
  fault_error error = fault_error::eio;
  bool persistent = false;
  bool hit = false;
  // The armed power loss.
  bool tracking = false;
  uint64_t loss_at = 0;
  loss how = loss::drop;
  uint32_t seed = 0;
  std::function<void()> on_loss;
  std::map<std::string, file_history> files;
};

state &g() {
  static state s;
  return s;
}

sqlite3_vfs *g_real = nullptr;

// base must stay the first member: SQLite holds a pointer to it, which is cast back to the whole
// record.
struct shim_file {
  sqlite3_file base;
  sqlite3_file *real;  // the wrapped file, allocated right after this record
  const char *path;    // owned by SQLite, valid until close
};

sqlite3_file *real_of(sqlite3_file *f) { return reinterpret_cast<shim_file *>(f)->real; }
std::string path_of(sqlite3_file *f) {
  const char *p = reinterpret_cast<shim_file *>(f)->path;
  return p ? p : "";
}

// Counts a call of kind; true when it is to fail.
bool count(io kind, fault_error *error) {
  state &s = g();
  std::lock_guard lock(s.mutex);
  uint64_t n = ++s.counts[static_cast<int>(kind)];
  if (!s.armed || s.kind != kind) return false;
  // With at = 8, call 8 fails; call 9 and later ones fail only when the fault is persistent.
  if (n == s.at || (s.persistent && n > s.at)) {
    s.hit = true;
    *error = s.error;
    return true;
  }
  return false;
}

// The caller must hold the mutex, which is not recursive, and must end the process afterwards,
// since open connections no longer match the files.
void undo_unsynced() {
  state &s = g();
  std::mt19937 random(s.seed);
  for (auto &[path, history] : s.files) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    // Newest first, so overlapping writes unwind to the synced bytes: if A became B and then C,
    // the saved B goes back first, then A.
    for (auto it = history.unsynced.rbegin(); it != history.unsynced.rend(); ++it) {
      // Sectors are measured from the start of the saved range: 1300 bytes go back as 512, 512 and
      // 276.
      for (size_t at = 0; at < it->bytes.size(); at += kSector) {
        // Random numbers are drawn only for a tear; files come in path order, so the same seed and
        // history give the same tear.
        if (s.how == loss::tear && random() % 2) continue;  // this sector reached the disk
        size_t n = std::min<size_t>(kSector, it->bytes.size() - at);
        if (::pwrite(fd, it->bytes.data() + at, n, it->offset + static_cast<off_t>(at)) < 0)
          std::abort();
      }
    }
    struct stat st {};
    // Writing back cannot shorten a file. If 4096 bytes were appended at a synced size of 8192,
    // their pre-image is zeros, and this cut removes them.
    if (s.how == loss::drop && ::fstat(fd, &st) == 0 && st.st_size > history.synced_size &&
        ::ftruncate(fd, history.synced_size) != 0)
      std::abort();
    ::close(fd);
  }
}

int x_close(sqlite3_file *f) {
  int rc = real_of(f)->pMethods->xClose(real_of(f));
  return rc;
}

int x_read(sqlite3_file *f, void *buf, int amt, sqlite3_int64 off) {
  fault_error e;
  if (count(io::read, &e)) return SQLITE_IOERR_READ;
  return real_of(f)->pMethods->xRead(real_of(f), buf, amt, off);
}

// Must run before the change it records. It reads through the wrapped file, so the extra read is
// neither counted nor failed.
void remember(sqlite3_file *f, sqlite3_int64 off, sqlite3_int64 len) {
  state &s = g();
  std::lock_guard lock(s.mutex);
  if (!s.tracking) return;
  std::string old(static_cast<size_t>(len), '\0');
  // A short read leaves zeros: the file did not reach that far.
  real_of(f)->pMethods->xRead(real_of(f), old.data(), static_cast<int>(len), off);
  s.files[path_of(f)].unsynced.push_back({off, std::move(old)});
}

int x_write(sqlite3_file *f, const void *buf, int amt, sqlite3_int64 off) {
  fault_error e;
  // A failed write returns before anything is saved or changed. Only here does the kind of error
  // alter the result code.
  if (count(io::write, &e)) return e == fault_error::enospc ? SQLITE_FULL : SQLITE_IOERR_WRITE;
  remember(f, off, amt);
  return real_of(f)->pMethods->xWrite(real_of(f), buf, amt, off);
}

// Shrinking destroys bytes just as a write does: going from 12288 to 8192 saves 4096 bytes at
// offset 8192. Growing saves nothing.
int x_truncate(sqlite3_file *f, sqlite3_int64 size) {
  sqlite3_int64 now = 0;
  if (real_of(f)->pMethods->xFileSize(real_of(f), &now) == SQLITE_OK && now > size)
    remember(f, size, now - size);
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}

int x_sync(sqlite3_file *f, int flags) {
  fault_error e;
  if (count(io::sync, &e)) return SQLITE_IOERR_FSYNC;
  state &s = g();
  {
    std::unique_lock lock(s.mutex);
    if (s.tracking && s.loss_at && s.counts[static_cast<int>(io::sync)] == s.loss_at) {
      undo_unsynced();
      // Copied under the lock but run without it, so the callback may call functions such as
      // calls() without deadlock.
      auto on_loss = s.on_loss;
      lock.unlock();
      on_loss();
      std::abort();  // on_loss must not return
    }
  }
  int rc = real_of(f)->pMethods->xSync(real_of(f), flags);
  // A failed sync keeps the history, so those writes can still be undone later.
  if (rc == SQLITE_OK) {
    std::lock_guard lock(s.mutex);
    if (s.tracking) {
      auto &history = s.files[path_of(f)];
      history.unsynced.clear();
      real_of(f)->pMethods->xFileSize(real_of(f), &history.synced_size);
    }
  }
  return rc;
}

int x_file_size(sqlite3_file *f, sqlite3_int64 *size) {
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int x_lock(sqlite3_file *f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int x_unlock(sqlite3_file *f, int level) {
  return real_of(f)->pMethods->xUnlock(real_of(f), level);
}
int x_check_reserved(sqlite3_file *f, int *out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int x_file_control(sqlite3_file *f, int op, void *arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int x_sector_size(sqlite3_file *f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_device(sqlite3_file *f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int x_shm_map(sqlite3_file *f, int region, int size, int extend, void volatile **out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file *f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file *f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int x_shm_unmap(sqlite3_file *f, int remove) {
  return real_of(f)->pMethods->xShmUnmap(real_of(f), remove);
}
// Pages SQLite reads through a mapping come this way and do not count as reads.
int x_fetch(sqlite3_file *f, sqlite3_int64 off, int amt, void **out) {
  return real_of(f)->pMethods->xFetch(real_of(f), off, amt, out);
}
int x_unfetch(sqlite3_file *f, sqlite3_int64 off, void *p) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), off, p);
}

const sqlite3_io_methods kMethods = {3,           x_close,          x_read,         x_write,
                                     x_truncate,  x_sync,           x_file_size,    x_lock,
                                     x_unlock,    x_check_reserved, x_file_control, x_sector_size,
                                     x_device,    x_shm_map,        x_shm_lock,     x_shm_barrier,
                                     x_shm_unmap, x_fetch,          x_unfetch};

int x_open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *f, int flags, int *out_flags) {
  auto *file = reinterpret_cast<shim_file *>(f);
  // SQLite calls xClose only when pMethods is set, so a failed open must leave it null.
  file->base.pMethods = nullptr;
  // This space exists because install() adds the wrapped VFS's szOsFile to the size of the record.
  file->real = reinterpret_cast<sqlite3_file *>(file + 1);
  file->path = name;
  fault_error e;
  if (count(io::open, &e)) return SQLITE_CANTOPEN;
  int rc = g_real->xOpen(g_real, name, file->real, flags, out_flags);
  if (rc != SQLITE_OK || !file->real->pMethods) return rc;
  file->base.pMethods = &kMethods;
  state &s = g();
  std::lock_guard lock(s.mutex);
  // A second connection to the same path keeps the existing history; starting afresh would take
  // unsynced bytes as the synced size.
  if (s.tracking && name && !s.files.count(name)) {
    sqlite3_int64 size = 0;
    file->real->pMethods->xFileSize(file->real, &size);
    s.files[name].synced_size = size;
  }
  return SQLITE_OK;
}

int x_delete(sqlite3_vfs *, const char *name, int sync_dir) {
  {
    state &s = g();
    std::lock_guard lock(s.mutex);
    // A file created later under this name must not inherit the old pre-images.
    s.files.erase(name);
  }
  return g_real->xDelete(g_real, name, sync_dir);
}
int x_access(sqlite3_vfs *, const char *name, int flags, int *out) {
  return g_real->xAccess(g_real, name, flags, out);
}
int x_full_pathname(sqlite3_vfs *, const char *name, int n, char *out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void *x_dl_open(sqlite3_vfs *, const char *name) { return g_real->xDlOpen(g_real, name); }
void x_dl_error(sqlite3_vfs *, int n, char *out) { g_real->xDlError(g_real, n, out); }
void (*x_dl_sym(sqlite3_vfs *, void *h, const char *sym))(void) {
  return g_real->xDlSym(g_real, h, sym);
}
void x_dl_close(sqlite3_vfs *, void *h) { g_real->xDlClose(g_real, h); }
int x_randomness(sqlite3_vfs *, int n, char *out) { return g_real->xRandomness(g_real, n, out); }
int x_sleep(sqlite3_vfs *, int us) { return g_real->xSleep(g_real, us); }
int x_current_time(sqlite3_vfs *, double *out) { return g_real->xCurrentTime(g_real, out); }
int x_last_error(sqlite3_vfs *, int n, char *out) { return g_real->xGetLastError(g_real, n, out); }
int x_current_time64(sqlite3_vfs *, sqlite3_int64 *out) {
  return g_real->xCurrentTimeInt64(g_real, out);
}

sqlite3_vfs g_vfs;

}  // namespace

void install() {
  // A second pass would find the shim itself as the default and make it forward to itself without
  // end.
  if (g_real) return;
  g_real = sqlite3_vfs_find(nullptr);
  g_vfs = sqlite3_vfs{};
  // Version 2 is what makes SQLite use xCurrentTimeInt64.
  g_vfs.iVersion = 2;
  g_vfs.szOsFile = static_cast<int>(sizeof(shim_file)) + g_real->szOsFile;
  g_vfs.mxPathname = g_real->mxPathname;
  g_vfs.zName = "kvt-fault";
  g_vfs.xOpen = x_open;
  g_vfs.xDelete = x_delete;
  g_vfs.xAccess = x_access;
  g_vfs.xFullPathname = x_full_pathname;
  g_vfs.xDlOpen = x_dl_open;
  g_vfs.xDlError = x_dl_error;
  g_vfs.xDlSym = x_dl_sym;
  g_vfs.xDlClose = x_dl_close;
  g_vfs.xRandomness = x_randomness;
  g_vfs.xSleep = x_sleep;
  g_vfs.xCurrentTime = x_current_time;
  g_vfs.xGetLastError = x_last_error;
  g_vfs.xCurrentTimeInt64 = x_current_time64;
  if (sqlite3_vfs_register(&g_vfs, 1) != SQLITE_OK) std::abort();
}

uint64_t calls(io kind) {
  std::lock_guard lock(g().mutex);
  return g().counts[static_cast<int>(kind)];
}

// Armed faults and losses store absolute counts, so a reset delays them: one due at count 8 then
// needs eight more calls.
void reset_counts() {
  std::lock_guard lock(g().mutex);
  for (auto &c : g().counts) c = 0;
}

void fail_at(io kind, uint64_t n, fault_error error, bool persistent) {
  state &s = g();
  std::lock_guard lock(s.mutex);
  s.armed = true;
  s.kind = kind;
  // With 7 calls seen and n = 1, the fault fires at count 8, the next call.
  s.at = s.counts[static_cast<int>(kind)] + n;
  s.error = error;
  s.persistent = persistent;
  s.hit = false;
}

// Leaves hit alone, so fault_hit() still answers until the next fail_at.
void clear() {
  std::lock_guard lock(g().mutex);
  g().armed = false;
}

bool fault_hit() {
  std::lock_guard lock(g().mutex);
  return g().hit;
}

// Arm it before the store is opened, because x_open records a file's starting size only while
// tracking is on.
void lose_power_at(uint64_t n, loss how, uint32_t seed, std::function<void()> on_loss) {
  state &s = g();
  std::lock_guard lock(s.mutex);
  s.tracking = true;
  s.loss_at = s.counts[static_cast<int>(io::sync)] + n;
  s.how = how;
  s.seed = seed;
  s.on_loss = std::move(on_loss);
}

}  // namespace kvt::faults
