// The embedded store: one SQLite database file. WAL with synchronous=FULL,
// every write a transaction begun IMMEDIATE, a connection per concurrent
// caller from a pool.
//
// Format 2: keys by full path in a WITHOUT ROWID table, the stable id (made
// from the counter next_id in kvt_meta, never given twice) unique and
// indexed, the parent's id indexed with the path for listing. A move
// rewrites the paths of a whole sub-tree in one statement. A format-1 file
// (keys by parent id and name, ids that were SQLite rowids) is migrated in
// place, in one transaction, when it is first opened.
//
// Format 3 adds the change journal (registry/journal.h): kvt_journal, one
// row per change, written by each write method in the write's own
// transaction (so a savepoint rolled back takes its rows with it). seq is
// the table's rowid, max + 1: writers hold the write lock, so seqs grow in
// commit order, and trimming always keeps the newest row, so none is ever
// given twice. kvt_meta's journal_trimmed is the highest seq trimmed away.
// A format-2 file gains the table in place, in one transaction (a format-1
// file goes through format 2 in the same transaction).
//
// A new file is made with pages of kPageSize bytes; a file keeps the page
// size it was made with (an older store its 4,096), whatever its format.
#include "registry/sqlite/sqlite_store.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "registry/sqlite/files.h"
#include "registry/sqlite/group_commit.h"
#include "registry/sqlite/log_vfs.h"
#include "registry/sqlite/read_cache.h"

namespace kvt::registry {

#ifdef KVT_BENCH_JOURNAL_SWITCH
// Only in the journal benchmark's build of the store: its baseline, the
// same writes without their journal rows.
bool g_bench_without_journal = false;
#endif

namespace {

constexpr int kBusyTimeoutMs = 30000;
constexpr const char *kFormat = "kvt-registry";
constexpr int kVersion = 3;
// The page size of a new store file. A write with its journal row commits
// two pages to the log (the key's and the journal's last), and the second
// costs the commit's sync a file-system block or more at 4,096 bytes, about
// a quarter of one at 1,024. The price: rows of more than about 230 bytes
// (a key with a value of more than about 150) keep the rest of the row on
// an overflow page, a 100 KB value spans 100 pages, and a sub-tree's delete
// frees four times as many (docs/registry-client.md, "Page size").
constexpr int kPageSize = 1024;
constexpr const char *kGroupLost =
    "a failure of another write of this process's group ended the transaction; nothing was "
    "written";
constexpr const char *kScopeLost =
    "an earlier failure in the call scope ended its transaction; nothing of the scope is "
    "committed";

constexpr const char *kSchema = R"sql(
CREATE TABLE kvt_meta(name TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE kvt_keys(
  path BLOB PRIMARY KEY,
  id INTEGER NOT NULL UNIQUE,
  parent INTEGER NOT NULL,
  user_perm INTEGER NOT NULL,
  group_perm INTEGER NOT NULL,
  other_perm INTEGER NOT NULL,
  user_name TEXT NOT NULL,
  group_name TEXT NOT NULL,
  vtype INTEGER NOT NULL DEFAULT 0,
  value BLOB) WITHOUT ROWID;
CREATE INDEX kvt_keys_parent ON kvt_keys(parent, path);
CREATE TABLE kvt_journal(
  seq INTEGER PRIMARY KEY,
  kind INTEGER NOT NULL,
  path BLOB NOT NULL,
  new_path BLOB,
  writer TEXT NOT NULL,
  time_ms INTEGER NOT NULL);
INSERT INTO kvt_meta VALUES('format', 'kvt-registry'), ('version', '3'), ('next_id', '2'),
  ('journal_trimmed', '0');
)sql";

// Format 2 to format 3: the journal, empty.
constexpr const char *kMigrateFrom2 = R"sql(
CREATE TABLE kvt_journal(
  seq INTEGER PRIMARY KEY,
  kind INTEGER NOT NULL,
  path BLOB NOT NULL,
  new_path BLOB,
  writer TEXT NOT NULL,
  time_ms INTEGER NOT NULL);
INSERT INTO kvt_meta VALUES('journal_trimmed', '0');
UPDATE kvt_meta SET value = '3' WHERE name = 'version';
)sql";

// Format 1 to format 2: every key's full path from the chain of its parents;
// the rowids become the stable ids, the counter starts above them.
constexpr const char *kMigrateFrom1 = R"sql(
CREATE TABLE kvt_keys_2(
  path BLOB PRIMARY KEY,
  id INTEGER NOT NULL UNIQUE,
  parent INTEGER NOT NULL,
  user_perm INTEGER NOT NULL,
  group_perm INTEGER NOT NULL,
  other_perm INTEGER NOT NULL,
  user_name TEXT NOT NULL,
  group_name TEXT NOT NULL,
  vtype INTEGER NOT NULL DEFAULT 0,
  value BLOB) WITHOUT ROWID;
WITH RECURSIVE t(id, path) AS (
  SELECT id, CAST(name AS BLOB) FROM kvt_keys WHERE parent = 0
  UNION ALL
  SELECT k.id, CAST(t.path || '.' || k.name AS BLOB) FROM kvt_keys k JOIN t ON k.parent = t.id)
INSERT INTO kvt_keys_2(path, id, parent, user_perm, group_perm, other_perm, user_name, group_name,
                       vtype, value)
  SELECT t.path, k.id, k.parent, k.user_perm, k.group_perm, k.other_perm, k.user_name,
         k.group_name, k.vtype, k.value
  FROM t JOIN kvt_keys k ON k.id = t.id;
DROP TABLE kvt_keys;
ALTER TABLE kvt_keys_2 RENAME TO kvt_keys;
CREATE INDEX kvt_keys_parent ON kvt_keys(parent, path);
UPDATE kvt_meta SET value = '2' WHERE name = 'version';
INSERT INTO kvt_meta SELECT 'next_id', CAST(coalesce(max(id), 0) + 1 AS TEXT) FROM kvt_keys;
)sql";

// The client's code for a failed SQLite call: memory that ran out is
// PRKVT_E_NO_MEMORY wherever it ran out, anything else is otherwise.
uint32_t code_of(int rc, uint32_t otherwise) {
  bool memory = (rc & 0xff) == SQLITE_NOMEM || rc == SQLITE_IOERR_NOMEM;
  return memory ? uint32_t{PRKVT_E_NO_MEMORY} : otherwise;
}

[[noreturn]] void fail(sqlite3 *db, const char *what) {
  throw store_error{code_of(db ? sqlite3_extended_errcode(db) : SQLITE_ERROR, PRKVT_E_STORE),
                    std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "")};
}

class connection {
 public:
  explicit connection(sqlite3 *db) : db_(db) {}
  connection(const connection &) = delete;
  connection &operator=(const connection &) = delete;
  ~connection() {
    for (auto &[sql, stmt] : statements_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }
  sqlite3 *db() const { return db_; }

  void exec(const char *sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db_, sql);
  }

  // A statement of its own, kept prepared: BEGIN, COMMIT and the like run
  // on every call.
  void run(const char *sql) {
    sqlite3_stmt *s = prepare(sql);
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) fail(db_, sql);
  }

  // Begins a write transaction. The first one on the connection also turns
  // on the gathering of its commits' writes to the log (log_vfs.h): the log
  // is open then, and the connection syncs it at each commit.
  void begin_write() {
    run("BEGIN IMMEDIATE");
    if (!log_checked_) {
      gather_log_writes(db_);
      log_checked_ = true;
    }
  }

  // Ends a transaction that failed; true when the connection is usable again.
  bool rollback() {
    if (sqlite3_get_autocommit(db_)) return true;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return sqlite3_get_autocommit(db_) != 0;
  }

  // The point SELECT of a key by its path (kSelectRow), prepared once and
  // kept at hand: every statement of the connection is reset after its
  // use, so it is ready; its one parameter is bound anew.
  sqlite3_stmt *point_select(const char *sql) {
    if (!point_select_) point_select_ = prepare(sql);
    return point_select_;
  }

  // A cached statement, reset and cleared for a new use.
  sqlite3_stmt *prepare(const char *sql) {
    auto it = statements_.find(sql);
    if (it != statements_.end()) {
      sqlite3_reset(it->second);
      sqlite3_clear_bindings(it->second);
      return it->second;
    }
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
      fail(db_, "prepare");
    statements_.emplace(sql, stmt);
    return stmt;
  }

 private:
  sqlite3 *db_;
  std::unordered_map<const char *, sqlite3_stmt *> statements_;
  sqlite3_stmt *point_select_ = nullptr;  // one of statements_
  bool log_checked_ = false;              // begin_write asked for gathering
};

// Resets a statement when it goes out of scope, so that no read lock stays.
class stmt_use {
 public:
  stmt_use(connection &c, const char *sql) : c_(c), s_(c.prepare(sql)) {}
  stmt_use(const stmt_use &) = delete;
  stmt_use &operator=(const stmt_use &) = delete;
  ~stmt_use() { sqlite3_reset(s_); }
  void bind(int i, int64_t v) { check(sqlite3_bind_int64(s_, i, v)); }
  void bind(int i, std::string_view v) {
    check(sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC));
  }
  void bind_blob(int i, std::string_view v) {
    check(sqlite3_bind_blob(s_, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()),
                            SQLITE_STATIC));
  }
  bool row() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(c_.db(), "step");
  }
  void run() {
    while (row()) {
    }
  }
  sqlite3_stmt *get() const { return s_; }
  int64_t integer(int col) { return sqlite3_column_int64(s_, col); }
  std::string text(int col) {
    const auto *p = static_cast<const char *>(sqlite3_column_blob(s_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, col))) : std::string();
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) fail(c_.db(), "bind");
  }
  connection &c_;
  sqlite3_stmt *s_;
};

std::string_view name_of(const char (&field)[64]) { return {field, strnlen(field, 64)}; }

std::string_view column_view(sqlite3_stmt *s, int col) {
  const auto *p = static_cast<const char *>(sqlite3_column_blob(s, col));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(s, col)))
           : std::string_view();
}

void copy_name(char (&field)[64], std::string_view text) {
  size_t n = text.size() < 63 ? text.size() : 63;
  if (n) std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, sizeof field - n);
}

// The point SELECT of a key by its path, with its value.
constexpr const char *kSelectPath =
    "SELECT id, path, user_perm, group_perm, other_perm, user_name, group_name, vtype, "
    "value IS NOT NULL, value FROM kvt_keys WHERE path = ?1";

// The same for a read that has the path already: the row's other columns
// (the path found is the one bound, byte for byte, as the column is a BLOB).
constexpr const char *kSelectRow =
    "SELECT id, user_perm, group_perm, other_perm, user_name, group_name, vtype, value "
    "FROM kvt_keys WHERE path = ?1";

// The record of a row of kSelectRow at path into k (its value too when
// with_value), read from the columns in place; returns the value's bytes
// (valid until the statement moves).
std::string_view read_row_at(sqlite3_stmt *s, std::string_view path, bool with_value,
                             key_record &k) {
  k.id = static_cast<key_id>(sqlite3_column_int64(s, 0));
  k.path.assign(path);
  k.security.user_perm = sqlite3_column_int(s, 1);
  k.security.group_perm = sqlite3_column_int(s, 2);
  k.security.other_perm = sqlite3_column_int(s, 3);
  copy_name(k.security.user_name, column_view(s, 4));
  copy_name(k.security.group_name, column_view(s, 5));
  k.type = sqlite3_column_int(s, 6);
  k.version = 0;
  const std::string_view value = column_view(s, 7);
  k.has_value = value.data() != nullptr || sqlite3_column_type(s, 7) != SQLITE_NULL;
  if (with_value)
    k.value.assign(value);
  else
    k.value.clear();
  return value;
}

// The record of a row of the key columns (id, path, user_perm, group_perm,
// other_perm, user_name, group_name, vtype, value IS NOT NULL[, value]),
// read from the columns in place.
key_record record_of(sqlite3_stmt *s, bool with_value) {
  key_record k;
  k.id = static_cast<key_id>(sqlite3_column_int64(s, 0));
  k.path = column_view(s, 1);
  k.security.user_perm = sqlite3_column_int(s, 2);
  k.security.group_perm = sqlite3_column_int(s, 3);
  k.security.other_perm = sqlite3_column_int(s, 4);
  copy_name(k.security.user_name, column_view(s, 5));
  copy_name(k.security.group_name, column_view(s, 6));
  k.type = sqlite3_column_int(s, 7);
  k.has_value = sqlite3_column_int(s, 8) != 0;
  if (with_value) k.value = column_view(s, 9);
  return k;
}

// The bounds of the keys strictly below path: (path ".", path "/"), "/"
// being the byte after ".".
struct below {
  explicit below(std::string_view path) : low(path), high(path) {
    low += '.';
    high += '/';
  }
  std::string low, high;
};

// How long the journal is kept: at most `entries` rows, none older than
// max_age_ms (the newest row always stays). Writers trim it when their
// transaction wrote a seq that is a multiple of every() (a quarter of the
// entries kept, at most 256: one DELETE every few hundred writes, the
// journal never more than a quarter above its count), and in their first
// write transaction on the store (checked).
struct journal_policy {
  static constexpr int64_t kDefaultEntries = 100000;
  static constexpr int64_t kDefaultDays = 30;
  static constexpr uint64_t kTrimEvery = 256;
  int64_t entries = kDefaultEntries;
  int64_t max_age_ms = kDefaultDays * 86400000;
  std::atomic<bool> checked{false};
  uint64_t every() const {
    return std::clamp<uint64_t>(static_cast<uint64_t>(entries) / 4, 1, kTrimEvery);
  }
};

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class sqlite_transaction final : public transaction {
 public:
  sqlite_transaction(connection &c, bool writable, journal_policy *policy = nullptr)
      : c_(c), writable_(writable), policy_(policy) {}

  // A write transaction that began at the file state `at` (read once it
  // held the write lock) takes the records the store's read cache holds of
  // that state for the keys it has not written: nothing else changes the
  // file meanwhile, and its memo holds what it wrote (see cache_stale_).
  void serve_from(read_cache *cache, std::optional<file_state> at) {
    cache_ = cache;
    cache_state_ = at;
  }

  std::optional<key_record> find(std::string_view path, bool with_value) override {
    if (writable_) {
      auto it = memo_.find(path);
      if (it != memo_.end() && (!with_value || !it->second || it->second->value_known))
        return recall(it->second, with_value);
      if (!cache_stale_ && cache_state_) {
        key_record k;
        switch (cache_->find(*cache_state_, path, with_value, &k)) {
          case read_cache::found:
            remember(path, k, with_value);
            return k;
          case read_cache::absent:
            remember(path, std::nullopt, true);
            return std::nullopt;
          case read_cache::miss:
            break;
        }
      }
    }
    // A write transaction reads the value with the row: the next call on the
    // key (a copy reads its value after its record) finds it remembered.
    auto k = select_path(path, with_value || writable_);
    if (!writable_) return k;
    remember(path, k, true);
    if (k && !with_value) k->value.clear();
    return k;
  }

  std::optional<key_record> find_id(key_id id, std::string_view last_path,
                                    bool with_value) override {
    if (writable_) {
      auto it = memo_ids_.find(id);
      if (it != memo_ids_.end()) {
        auto k = memo_.find(*it->second);
        if (k != memo_.end() && k->second && k->second->record.id == id &&
            (!with_value || k->second->value_known))
          return recall(k->second, with_value);
      }
    }
    if (!last_path.empty()) {
      auto k = find(last_path, with_value);
      if (k && k->id == id) return k;
    }
    if (writable_ && !cache_stale_ && cache_state_) {
      key_record k;
      switch (cache_->find_id(*cache_state_, id, with_value, &k)) {
        case read_cache::found:
          remember(k.path, k, with_value);
          return k;
        case read_cache::absent:
          return std::nullopt;
        case read_cache::miss:
          break;
      }
    }
    stmt_use s(c_, with_value || writable_
                       ? "SELECT id, path, user_perm, group_perm, other_perm, user_name, "
                         "group_name, vtype, value IS NOT NULL, value FROM kvt_keys "
                         "WHERE id = ?1"
                       : "SELECT id, path, user_perm, group_perm, other_perm, user_name, "
                         "group_name, vtype, value IS NOT NULL FROM kvt_keys "
                         "WHERE id = ?1");
    s.bind(1, static_cast<int64_t>(id));
    if (!s.row()) return std::nullopt;
    key_record k = read_row(s, with_value || writable_);
    if (!writable_) return k;
    remember(k.path, k, true);
    if (!with_value) k.value.clear();
    return k;
  }

  std::vector<std::string> children(const key_record &k) override {
    stmt_use s(c_, "SELECT path FROM kvt_keys WHERE parent = ?1 ORDER BY path");
    s.bind(1, static_cast<int64_t>(k.id));
    std::vector<std::string> names;
    while (s.row()) names.push_back(s.text(0).substr(k.path.size() + 1));
    return names;
  }

  bool has_children(const key_record &k) override {
    stmt_use s(c_, "SELECT 1 FROM kvt_keys WHERE parent = ?1 LIMIT 1");
    s.bind(1, static_cast<int64_t>(k.id));
    return s.row();
  }

  std::vector<key_record> subtree(const key_record &k) override {
    stmt_use s(c_,
               "SELECT id, path, user_perm, group_perm, other_perm, user_name, group_name, vtype, "
               "value IS NOT NULL FROM kvt_keys WHERE path = ?1 OR (path > ?2 AND path < ?3) "
               "ORDER BY path");
    below b(k.path);
    s.bind_blob(1, k.path);
    s.bind_blob(2, b.low);
    s.bind_blob(3, b.high);
    std::vector<key_record> rows;
    while (s.row()) rows.push_back(read_row(s, false));
    return rows;
  }

  std::vector<key_record> subtree_page(const key_record &k, std::string_view after, size_t limit,
                                       bool with_values) override {
    std::vector<key_record> rows;
    rows.reserve(limit);
    if (after.empty()) {
      auto top = select_path(k.path, with_values);
      if (!top) return rows;
      rows.push_back(std::move(*top));
    }
    below b(k.path);
    stmt_use s(c_,
               with_values
                   ? "SELECT id, path, user_perm, group_perm, other_perm, user_name, group_name, "
                     "vtype, value IS NOT NULL, value FROM kvt_keys WHERE path > ?1 AND path < "
                     "?2 ORDER BY path LIMIT ?3"
                   : "SELECT id, path, user_perm, group_perm, other_perm, user_name, group_name, "
                     "vtype, value IS NOT NULL FROM kvt_keys WHERE path > ?1 AND path < ?2 "
                     "ORDER BY path LIMIT ?3");
    s.bind_blob(1, after.empty() || after < b.low ? std::string_view(b.low) : after);
    s.bind_blob(2, b.high);
    s.bind(3, static_cast<int64_t>(limit - rows.size()));
    // A page holds about 8 MiB of values at most (at least one key).
    size_t bytes = 0;
    while (bytes < (8u << 20) && s.row()) {
      rows.push_back(read_row(s, with_values));
      bytes += rows.back().value.size();
    }
    return rows;
  }

  size_t longest_path(const key_record &k) override {
    stmt_use s(c_, "SELECT max(length(path)) FROM kvt_keys WHERE path > ?1 AND path < ?2");
    below b(k.path);
    s.bind_blob(1, b.low);
    s.bind_blob(2, b.high);
    int64_t n = s.row() ? s.integer(0) : 0;
    return n > static_cast<int64_t>(k.path.size()) ? static_cast<size_t>(n) : k.path.size();
  }

  // The rows of a write transaction itself (a call scope's, a group's) are
  // not committed yet: its reads of the journal leave them out, as every
  // other reader does (all rows from own_first_ on are its own: it holds
  // the write lock).
  std::vector<change> journal(const journal_query &q, bool *trimmed) override {
    *trimmed = q.after < trimmed_below();
    std::vector<change> found;
    if (q.limit == 0) return found;
    stmt_use s(c_, q.newest ? "SELECT seq, kind, path, new_path, writer, time_ms FROM kvt_journal "
                              "WHERE seq > ?1 AND seq < ?3 AND time_ms >= ?2 ORDER BY seq DESC"
                            : "SELECT seq, kind, path, new_path, writer, time_ms FROM kvt_journal "
                              "WHERE seq > ?1 AND seq < ?3 AND time_ms >= ?2 ORDER BY seq");
    s.bind(1, static_cast<int64_t>(q.after));
    s.bind(2, q.since_ms);
    s.bind(3, committed_below());
    while (found.size() < q.limit && s.row()) {
      change c;
      c.seq = static_cast<uint64_t>(s.integer(0));
      c.kind = static_cast<int32_t>(s.integer(1));
      c.path = s.text(2);
      c.new_path = s.text(3);
      if (!touches(c, q.key, q.subtree)) continue;
      c.writer = s.text(4);
      c.time_ms = s.integer(5);
      found.push_back(std::move(c));
    }
    if (q.newest) std::reverse(found.begin(), found.end());
    return found;
  }

  uint64_t journal_head() override {
    stmt_use s(c_, "SELECT coalesce(max(seq), 0) FROM kvt_journal WHERE seq < ?1");
    s.bind(1, committed_below());
    return s.row() ? static_cast<uint64_t>(s.integer(0)) : 0;
  }

  key_record insert(const key_record &parent, std::string_view path, const sec_attr &sec,
                    int32_t type, const std::string_view *value) override {
    writable();
    key_record k;
    k.id = take_id();
    k.path = path;
    k.security = sec;
    k.type = value ? type : 0;
    k.has_value = value != nullptr;
    stmt_use s(c_,
               "INSERT INTO kvt_keys(path, id, parent, user_perm, group_perm, other_perm, "
               "user_name, group_name, vtype, value) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
               "?10)");
    s.bind_blob(1, path);
    s.bind(2, static_cast<int64_t>(k.id));
    s.bind(3, static_cast<int64_t>(parent.id));
    bind_security(s, 4, sec);
    s.bind(9, k.type);
    if (value) s.bind_blob(10, *value);
    s.run();
    journal_entry(PRKVT_EVENT_CREATED, path);
    if (value) k.value = *value;
    remember(k.path, k, true);
    k.value.clear();
    return k;
  }

  void set_value(const key_record &k, int32_t type, std::string_view value) override {
    writable(true);
    stmt_use s(c_, "UPDATE kvt_keys SET vtype = ?2, value = ?3 WHERE path = ?1");
    s.bind_blob(1, k.path);
    s.bind(2, type);
    s.bind_blob(3, value);
    s.run();
    journal_entry(PRKVT_EVENT_CHANGED, k.path);
    auto it = memo_.find(k.path);
    if (it != memo_.end() && it->second) {
      it->second->record.type = type;
      it->second->record.has_value = true;
      it->second->record.value = value;
      it->second->value_known = true;
      if (values_set_.size() < kSeedMost) values_set_.push_back(&it->first);
    } else {
      cache_stale_ = true;
    }
  }

  void set_security(const key_record &k, const sec_attr &sec) override {
    writable();
    stmt_use s(c_,
               "UPDATE kvt_keys SET user_perm = ?2, group_perm = ?3, other_perm = ?4, "
               "user_name = ?5, group_name = ?6 WHERE path = ?1");
    s.bind_blob(1, k.path);
    bind_security(s, 2, sec);
    s.run();
    journal_entry(PRKVT_EVENT_SECURITY, k.path);
    auto it = memo_.find(k.path);
    if (it != memo_.end() && it->second) it->second->record.security = sec;
    // A record without its value would make a read with the value take the
    // cache's older record.
    if (it == memo_.end() || !it->second || !it->second->value_known) cache_stale_ = true;
  }

  void remove_subtree(const key_record &k) override {
    writable();
    forget();
    stmt_use s(c_, "DELETE FROM kvt_keys WHERE path = ?1 OR (path > ?2 AND path < ?3)");
    below b(k.path);
    s.bind_blob(1, k.path);
    s.bind_blob(2, b.low);
    s.bind_blob(3, b.high);
    s.run();
    journal_entry(PRKVT_EVENT_DELETED, k.path);
  }

  void move(const key_record &k, const key_record &new_parent, std::string_view new_path) override {
    writable();
    forget();
    {
      stmt_use s(c_,
                 "UPDATE kvt_keys SET path = CAST(?4 || substr(path, ?5) AS BLOB) "
                 "WHERE path = ?1 OR (path > ?2 AND path < ?3)");
      below b(k.path);
      s.bind_blob(1, k.path);
      s.bind_blob(2, b.low);
      s.bind_blob(3, b.high);
      s.bind_blob(4, new_path);
      s.bind(5, static_cast<int64_t>(k.path.size() + 1));
      s.run();
    }
    stmt_use s(c_, "UPDATE kvt_keys SET parent = ?2 WHERE id = ?1");
    s.bind(1, static_cast<int64_t>(k.id));
    s.bind(2, static_cast<int64_t>(new_parent.id));
    s.run();
    journal_entry(PRKVT_EVENT_MOVED, k.path, new_path);
  }

  // Stores the id counter when inserts advanced it, and trims the journal
  // when it is due; before the commit.
  void flush() {
    if (ids_dirty_) {
      stmt_use s(c_, "UPDATE kvt_meta SET value = CAST(?1 AS TEXT) WHERE name = 'next_id'");
      s.bind(1, static_cast<int64_t>(next_id_));
      s.run();
      ids_dirty_ = false;
    }
    if (last_seq_ == 0 || !policy_) return;
    bool due = last_seq_ / policy_->every() != (first_seq_ - 1) / policy_->every();
    if (!policy_->checked.exchange(true)) due = true;
    if (due) trim();
    first_seq_ = last_seq_ = 0;
  }

  // After its commit: gives the read cache the records of the keys whose
  // values the transaction set, under the file's state now, when that state
  // is the commit's own: the wal-index's change counter one past the state
  // the transaction began at (which it read holding the write lock) and the
  // WAL's salts unchanged (no restart). Any later commit moves the counter
  // again, so that the records are what a read of that state finds; the next
  // open or read of a key just written then needs no SQLite read. Only when
  // every write of the transaction was a value (its remembered records are
  // the keys as committed).
  void seed_cache(const std::optional<file_state> &now) {
    if (!cache_ || !cache_state_ || !now || !values_only_ || values_set_.empty()) return;
    const file_state &began = *cache_state_;
    // Words of the wal-index header: 2 the change counter, 8 and 9 the salts.
    if (now->words[2] != began.words[2] + 1 || now->words[8] != began.words[8] ||
        now->words[9] != began.words[9])
      return;
    for (const std::string *set : values_set_) {
      const std::string &path = *set;
      auto it = memo_.find(path);
      if (it == memo_.end() || !it->second || !it->second->value_known) continue;
      const key_record &k = it->second->record;
      const std::string_view value = k.value;
      cache_->put(*now, cache_->prepare(path, &k, &value));
    }
  }

  // Drops what the transaction remembers of the keys it read and wrote (a
  // change that touches many keys, or a rollback to a savepoint).
  void forget() {
    if (wrote_) cache_stale_ = true;
    memo_.clear();
    memo_ids_.clear();
    values_set_.clear();
    memo_bytes_ = 0;
  }

 private:
  // A write transaction holds the file's write lock, so nothing but itself
  // changes the keys it has read: it remembers them, and its own writes.
  struct memo {
    key_record record;
    bool value_known;
  };
  static constexpr size_t kMemoEntries = 65536;
  static constexpr size_t kMemoBytes = 16u << 20;
  static std::optional<key_record> recall(const std::optional<memo> &m, bool with_value) {
    if (!m) return std::nullopt;
    key_record k;
    k.id = m->record.id;
    k.path = m->record.path;
    k.security = m->record.security;
    k.type = m->record.type;
    k.has_value = m->record.has_value;
    if (with_value) k.value = m->record.value;
    return k;
  }
  void remember(std::string_view path, const std::optional<key_record> &k, bool with_value) {
    if (!writable_) return;
    if (memo_.size() >= kMemoEntries || memo_bytes_ > kMemoBytes) forget();
    std::optional<memo> m;
    if (k) {
      memo_bytes_ += k->path.size() + k->value.size() + 128;
      m = memo{*k, with_value};
    }
    auto at = memo_.insert_or_assign(std::string(path), std::move(m)).first;
    if (k) memo_ids_[k->id] = &at->first;
  }
  std::optional<key_record> select_path(std::string_view path, bool with_value) {
    stmt_use s(c_, with_value ? kSelectPath
                              : "SELECT id, path, user_perm, group_perm, other_perm, user_name, "
                                "group_name, vtype, value IS NOT NULL FROM kvt_keys "
                                "WHERE path = ?1");
    s.bind_blob(1, path);
    if (!s.row()) return std::nullopt;
    return read_row(s, with_value);
  }
  // Every write method calls it first: from then on the read cache's
  // records may be older than the transaction's own file.
  // value: a write of a key's value alone (set_value).
  void writable(bool value = false) {
    if (!writable_) throw store_error{PRKVT_E_STORE, "a write in a read transaction"};
    wrote_ = true;
    if (!value) values_only_ = false;
  }
  key_id take_id() {
    if (next_id_ == 0) {
      stmt_use s(c_, "SELECT CAST(value AS INTEGER) FROM kvt_meta WHERE name = 'next_id'");
      int64_t n = s.row() ? s.integer(0) : 0;
      if (n <= 0) throw store_error{PRKVT_E_STORE, "the store has no key id counter"};
      next_id_ = static_cast<key_id>(n);
    }
    ids_dirty_ = true;
    return next_id_++;
  }
  static key_record read_row(stmt_use &s, bool with_value) {
    return record_of(s.get(), with_value);
  }
  static void bind_security(stmt_use &s, int at, const sec_attr &sec) {
    s.bind(at, sec.user_perm);
    s.bind(at + 1, sec.group_perm);
    s.bind(at + 2, sec.other_perm);
    s.bind(at + 3, name_of(sec.user_name));
    s.bind(at + 4, name_of(sec.group_name));
  }

  // One journal row for a change this transaction made (registry/journal.h).
  void journal_entry(int32_t kind, std::string_view path, std::string_view new_path = {}) {
#ifdef KVT_BENCH_JOURNAL_SWITCH
    if (g_bench_without_journal) return;
#endif
    stmt_use s(c_,
               "INSERT INTO kvt_journal(kind, path, new_path, writer, time_ms) "
               "VALUES(?1, ?2, ?3, ?4, ?5)");
    s.bind(1, kind);
    s.bind_blob(2, path);
    if (!new_path.empty()) s.bind_blob(3, new_path);
    s.bind(4, std::string_view(current_writer()));
    s.bind(5, now_ms());
    s.run();
    auto seq = static_cast<uint64_t>(sqlite3_last_insert_rowid(c_.db()));
    if (own_first_ == 0) own_first_ = seq;
    if (first_seq_ == 0) first_seq_ = seq;
    last_seq_ = seq;
  }

  // The first seq of the rows this transaction wrote, or past every seq.
  int64_t committed_below() const {
    return own_first_ ? static_cast<int64_t>(own_first_) : INT64_MAX;
  }

  // Every seq up to this one may have been trimmed away.
  uint64_t trimmed_below() {
    stmt_use s(c_, "SELECT CAST(value AS INTEGER) FROM kvt_meta WHERE name = 'journal_trimmed'");
    return s.row() ? static_cast<uint64_t>(s.integer(0)) : 0;
  }

  // Drops the rows past the policy's count and age, the newest always kept,
  // and records the highest seq dropped.
  void trim() {
    int64_t head = 0;  // the newest row, this transaction's own included
    {
      stmt_use s(c_, "SELECT coalesce(max(seq), 0) FROM kvt_journal");
      if (s.row()) head = s.integer(0);
    }
    int64_t cut = head - policy_->entries;
    {
      // The first row young enough to stay, in seq order; none: all but the
      // newest are old.
      stmt_use s(c_, "SELECT seq FROM kvt_journal WHERE time_ms >= ?1 ORDER BY seq LIMIT 1");
      s.bind(1, now_ms() - policy_->max_age_ms);
      cut = std::max(cut, s.row() ? s.integer(0) - 1 : head - 1);
    }
    cut = std::min(cut, head - 1);
    if (cut <= static_cast<int64_t>(trimmed_below())) return;
    {
      stmt_use s(c_, "DELETE FROM kvt_journal WHERE seq <= ?1");
      s.bind(1, cut);
      s.run();
    }
    stmt_use s(c_, "INSERT OR REPLACE INTO kvt_meta VALUES('journal_trimmed', CAST(?1 AS TEXT))");
    s.bind(1, cut);
    s.run();
  }

  connection &c_;
  bool writable_;
  journal_policy *policy_;
  uint64_t first_seq_ = 0, last_seq_ = 0;  // the journal rows written since the last flush
  uint64_t own_first_ = 0;                 // the first journal row it wrote
  read_cache *cache_ = nullptr;            // see serve_from()
  std::optional<file_state> cache_state_;
  bool wrote_ = false;  // a write method ran (even one undone since)
  // A write made the read cache's records older than the file for a key the
  // memo does not hold whole (with its value): until then the memo holds
  // every key written, and the cache answers for the others (a group's
  // members after the first).
  bool cache_stale_ = false;
  bool values_only_ = true;                // every write was a value (seed_cache)
  static constexpr size_t kSeedMost = 64;  // keys whose values were set, kept for seed_cache
  // The remembered keys (memo_'s own) whose values were set, for seed_cache:
  // a key set without a record remembered, or forgotten since, is left out.
  std::vector<const std::string *> values_set_;
  key_id next_id_ = 0;
  bool ids_dirty_ = false;
  std::unordered_map<std::string, std::optional<memo>, path_hash, std::equal_to<>> memo_;
  std::unordered_map<key_id, const std::string *> memo_ids_;  // the paths are memo_'s keys
  size_t memo_bytes_ = 0;
};

// A URI of the file at path (for SQLite's URI parameters).
std::string file_uri(const std::string &path) {
  std::string uri = "file:";
  for (unsigned char ch : path) {
    if (ch == '%' || ch == '?' || ch == '#' || ch < 0x20 || ch >= 0x7f) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", ch);
      uri += hex;
    } else {
      uri += static_cast<char>(ch);
    }
  }
  return uri;
}

std::atomic<uint64_t> g_next_store{1};

// The store's first connection, kept open and unused for the store's life,
// and the watch of the wal-index through SQLite's mapping for it (see
// initialise()); shared with the change signals, which read the watch.
struct file_keeper {
  std::unique_ptr<connection> c;
  change_watch watch;
};

// What tells the change signals of a store (one per process and store
// file, shared by its signals): a thread that waits on inotify for writes
// to the -wal file. Every commit, by any connection of any process, writes
// its frames there before it returns, so nothing is polled while nothing is
// written. The frames come before the commit's sync and before the
// wal-index header says the commit is there; the thread fires the signals
// when the header has moved, so that a reader they wake sees the commit.
// After a write, while the log holds frames past the header's last (the
// next frame slot holding a frame of the log's present salts: a commit
// under way), it looks again after 0.2 ms, the gaps growing (half the time
// since the write) to 50 ms, then 250 ms, until kRecheckEndMs after the
// write. Every kTickMs it compares the header too, for what inotify cannot
// see (a -wal file made anew). Without a header to read (no wal-index
// mapped) it fires at each write and at each look after it, the gaps
// doubling from 0.2 ms, until kBlindEndMs after the write. The thread holds
// no read transaction and no lock: it never holds off a writer or a
// checkpoint. It reads the -wal file through a descriptor of its own
// (SQLite takes no lock on that file, so closing it drops none) and the
// header through the store's mapping; it takes no signals.
class wal_watcher {
 public:
  static constexpr int kRecheckEndMs = 10000;
  static constexpr int kBlindEndMs = 2000;
  static constexpr int kTickMs = 2000;

  wal_watcher(std::string wal, std::shared_ptr<file_keeper> keeper)
      : wal_(std::move(wal)), keeper_(std::move(keeper)) {
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    stop_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inotify_ < 0 || stop_ < 0) {
      int err = errno;
      close_all();
      throw store_error{PRKVT_E_STORE, std::string("watching the store: ") + strerror(err)};
    }
    watch_wal();
    told_ = keeper_->watch.state();
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
      close_all();
      throw store_error{PRKVT_E_STORE, "watching the store: no thread"};
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  ~wal_watcher() {
    uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    thread_.join();
    close_all();
  }
  wal_watcher(const wal_watcher &) = delete;
  wal_watcher &operator=(const wal_watcher &) = delete;

  void add(int fd) {
    std::lock_guard lock(mutex_);
    signals_.push_back(fd);
  }
  void remove(int fd) {
    std::lock_guard lock(mutex_);
    std::erase(signals_, fd);
  }

 private:
  void run() {
    using clock = std::chrono::steady_clock;
    bool rechecking = false;
    clock::time_point wrote_at;
    int64_t timeout_us = kTickMs * 1000;
    for (;;) {
      pollfd p[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
      timespec wait{static_cast<time_t>(timeout_us / 1000000),
                    static_cast<long>(timeout_us % 1000000) * 1000};
      if (ppoll(p, 2, &wait, nullptr) < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      bool wrote = false, lost = false;
      alignas(inotify_event) char buf[4096];
      for (ssize_t n; (n = read(inotify_, buf, sizeof buf)) > 0;)
        for (ssize_t at = 0; at < n;) {
          const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
          wrote = true;
          if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) lost = true;
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      if (lost || watch_ < 0) watch_wal();
      auto now = clock::now();
      if (wrote) {
        wrote_at = now;
        rechecking = true;
      }
      std::optional<file_state> h = keeper_->watch.state();
      if (!keeper_->watch.watching()) {
        if (wrote || rechecking) tell();
      } else if (h && !(told_ && *h == *told_)) {
        told_ = h;
        tell();
      }
      timeout_us = kTickMs * 1000;
      if (rechecking) {
        auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - wrote_at).count();
        if (!keeper_->watch.watching()) {
          // Blind: fired at each look, the gaps doubling, for kBlindEndMs.
          if (since < kBlindEndMs * 1000)
            timeout_us = std::max<int64_t>(since, 200);
          else
            rechecking = false;
        } else if (since < kRecheckEndMs * 1000 && (!h || commit_under_way(*h))) {
          timeout_us = std::clamp<int64_t>(since / 2, 200, since < 1000000 ? 50000 : 250000);
        } else {
          rechecking = false;
        }
      }
    }
  }

  void tell() {
    uint64_t one = 1;
    std::lock_guard lock(mutex_);
    for (int fd : signals_) (void)!write(fd, &one, sizeof one);
  }

  // Whether the -wal file holds a frame past the last one header h counts,
  // of the log's present salts (in the -wal file's own header, which a
  // writer that begins the log anew writes before its frames): frames of a
  // transaction not (yet) in the wal-index. Frames of an older log (other
  // salts) are left-overs. The frame is read before the log's header, the
  // reverse of the order they are written in.
  bool commit_under_way(const file_state &h) const {
    if (wal_fd_ < 0) return true;  // no log to read: cannot tell
    // Word 3 holds isInit, bigEndCksum and szPage (16 bits; 65536 kept as
    // 1), word 4 is mxFrame.
    uint32_t w3 = h.words[3];
    uint32_t size = std::endian::native == std::endian::little ? w3 >> 16 : w3 & 0xFFFF;
    uint64_t page = (size & 0xFE00) + ((size & 1) << 16);
    if (page < 512) return true;
    unsigned char frame[24], log[24];
    auto at = static_cast<off_t>(32 + uint64_t{h.words[4]} * (24 + page));
    if (pread(wal_fd_, frame, sizeof frame, at) != static_cast<ssize_t>(sizeof frame)) return false;
    if (pread(wal_fd_, log, sizeof log, 0) != static_cast<ssize_t>(sizeof log)) return true;
    return std::memcmp(frame + 8, log + 16, 8) == 0;
  }
  void watch_wal() {
    if (watch_ >= 0) inotify_rm_watch(inotify_, watch_);
    if (wal_fd_ >= 0) ::close(wal_fd_);
    watch_ = inotify_add_watch(inotify_, wal_.c_str(), IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF);
    wal_fd_ = ::open(wal_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  void close_all() {
    for (int fd : {inotify_, stop_, wal_fd_})
      if (fd >= 0) ::close(fd);
  }

  std::string wal_;
  std::shared_ptr<file_keeper> keeper_;
  int inotify_ = -1, stop_ = -1, wal_fd_ = -1;
  int watch_ = -1;
  std::optional<file_state> told_;  // the header when the signals were last fired
  std::mutex mutex_;
  std::vector<int> signals_;  // their eventfds
  std::thread thread_;
};

// One watcher's signal: an eventfd the store's wal_watcher writes to.
class wal_signal final : public change_signal {
 public:
  explicit wal_signal(std::shared_ptr<wal_watcher> watcher) : watcher_(std::move(watcher)) {
    fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd_ < 0) throw store_error{PRKVT_E_STORE, std::string("eventfd: ") + strerror(errno)};
    watcher_->add(fd_);
  }
  ~wal_signal() override {
    watcher_->remove(fd_);
    ::close(fd_);
  }
  wal_signal(const wal_signal &) = delete;
  wal_signal &operator=(const wal_signal &) = delete;
  int fd() const override { return fd_; }
  void drain() override {
    uint64_t n;
    (void)!read(fd_, &n, sizeof n);
  }

 private:
  std::shared_ptr<wal_watcher> watcher_;
  int fd_ = -1;
};

// The process's one inotify instance for the paths of its store files
// (a user may have 128 instances in all, and the change signals take
// theirs). Every event read from it, whichever store's watch it is for,
// moves the generation: a store whose path held its file at a generation
// needs no look at the path while the generation stays. A forked child
// closes its copy of the descriptor, which would take the parent's events,
// and makes an instance of its own at its next look.
struct path_watches {
  std::mutex mutex;
  int fd = -1;
  bool failed = false;  // no instance could be made: every write looks
  uint64_t generation = 1;

  static path_watches &get() {
    static path_watches *w = [] {
      auto *made = new path_watches;
      pthread_atfork([] { get().mutex.lock(); }, [] { get().mutex.unlock(); },
                     [] {
                       path_watches &c = get();
                       if (c.fd >= 0) ::close(c.fd);
                       c.fd = -1;
                       c.failed = false;
                       ++c.generation;
                       c.mutex.unlock();
                     });
      return made;
    }();
    return *w;
  }

  // Under the mutex: reads every event there is; the generation then, or 0
  // when there is no instance.
  uint64_t poll() {
    if (fd < 0 && !failed) {
      fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (fd < 0) failed = true;
      ++generation;
    }
    if (fd < 0) return 0;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        ++generation;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return 0;
      return generation;
    }
  }
};

class sqlite_store;

// A thread's call scope on one store (by the store's serial, so that a scope
// left open on a released store never matches a new one). The thread uses
// it during its calls; the store, when it is released (prkvt_terminate),
// rolls back the scopes of every thread that still has one open; the mutex
// orders that against the owning thread's exit.
struct scope_state {
  std::mutex mutex;
  uint64_t store = 0;
  bool released = false;  // the store rolled the scope back when it was released
  bool lost = false;      // SQLite ended its transaction after a failure
  std::unique_ptr<connection> c;
  std::unique_ptr<sqlite_transaction> t;

  // Ends the transaction without committing and closes its connection.
  void roll_back() {
    t.reset();
    if (c) c->rollback();
    c.reset();
  }
};

// The calling thread's scopes. A thread that ends inside a scope rolls it
// back: nothing of it is committed, and the write lock goes.
struct thread_scopes {
  std::vector<std::shared_ptr<scope_state>> all;
  ~thread_scopes();
};
thread_local thread_scopes t_scopes;
// How many t_scopes holds: a plain thread-local, read by every call, which
// most often finds none (t_scopes itself is tested for construction at
// each use).
thread_local size_t t_scope_count = 0;

thread_scopes::~thread_scopes() {
  t_scope_count = 0;
  for (auto &s : all) {
    std::lock_guard lock(s->mutex);
    s->roll_back();
  }
}

scope_state *find_scope(uint64_t store) {
  if (t_scope_count == 0) return nullptr;
  for (auto &s : t_scopes.all)
    if (s->store == store) return s.get();
  return nullptr;
}

// A read transaction that serves finds from the cache while the file is in
// the state the cache was filled under, and begins an SQLite read
// transaction only for what the cache does not hold. What that transaction
// finds fills the cache when the file's state did not move during it; when
// it moved after finds were served from the cache, the two may disagree and
// the transaction reports a conflict (run then reads again without the
// cache).
//
// A miss of a key by its path, the transaction's first read of the file, is
// one point SELECT in autocommit mode, as a bare read is: SQLite's read
// transaction begins at its step and lasts while a statement is active.
// With a row found, the statement stays active until the end; a later read
// first makes the transaction explicit (BEGIN, which keeps the snapshot
// the active statement holds). With no row, the statement and its snapshot
// end at once: a later read has a snapshot of its own, and the two count
// as one only when the file's state did not move from the start to the end
// (else a conflict). Only with a watch of the file (a start state): without
// one, the transaction begins explicitly at its first read.
class cached_reader final : public transaction {
 public:
  cached_reader(sqlite_store &owner, read_cache &cache, std::optional<file_state> start)
      : owner_(owner), cache_(cache), start_(start) {}
  ~cached_reader() override;

  std::optional<key_record> find(std::string_view path, bool with_value) override {
    std::optional<key_record> k(std::in_place);
    if (!find_into(path, with_value, *k)) k.reset();
    return k;
  }

  std::optional<key_record> find_id(key_id id, std::string_view last_path,
                                    bool with_value) override {
    std::optional<key_record> k(std::in_place);
    if (!find_id_into(id, last_path, with_value, *k)) k.reset();
    return k;
  }

  bool find_into(std::string_view path, bool with_value, key_record &out) override {
    if (start_ && !c_) {
      switch (cache_.find(*start_, path, with_value, &out)) {
        case read_cache::found:
          served_ = true;
          return true;
        case read_cache::absent:
          served_ = true;
          return false;
        case read_cache::miss:
          return first_find(path, with_value, out);
      }
    }
    return served_or_read(
        with_value, out, [&](key_record *k) { return cache_.find(*start_, path, with_value, k); },
        [&](bool whole) { return real().find(path, whole); },
        [&](const std::optional<key_record> &k) { return cache_.prepare(path, k, true); });
  }

  bool find_id_into(key_id id, std::string_view last_path, bool with_value,
                    key_record &out) override {
    return served_or_read(
        with_value, out,
        [&](key_record *k) { return cache_.find_id(*start_, id, with_value, k, last_path); },
        [&](bool whole) { return real().find_id(id, last_path, whole); },
        [&](const std::optional<key_record> &k) { return cache_.prepare_id(id, k); });
  }

  std::vector<std::string> children(const key_record &k) override { return real().children(k); }
  bool has_children(const key_record &k) override { return real().has_children(k); }
  std::vector<key_record> subtree(const key_record &k) override { return real().subtree(k); }
  std::vector<change> journal(const journal_query &q, bool *trimmed) override {
    return real().journal(q, trimmed);
  }
  uint64_t journal_head() override { return real().journal_head(); }
  size_t longest_path(const key_record &k) override { return real().longest_path(k); }
  std::vector<key_record> subtree_page(const key_record &k, std::string_view after, size_t limit,
                                       bool with_values) override {
    return real().subtree_page(k, after, limit, with_values);
  }
  key_record insert(const key_record &, std::string_view, const sec_attr &, int32_t,
                    const std::string_view *) override {
    refuse();
  }
  void set_value(const key_record &, int32_t, std::string_view) override { refuse(); }
  void set_security(const key_record &, const sec_attr &) override { refuse(); }
  void remove_subtree(const key_record &) override { refuse(); }
  void move(const key_record &, const key_record &, std::string_view) override { refuse(); }

  // Ends the transaction after fn: ends the SQLite transaction, then fills
  // the cache or reports a conflict. `failed`: fn threw (the fills are
  // still made; a conflict is still reported when fn saw two states).
  void finish(bool failed);

 private:
  [[noreturn]] static void refuse() {
    throw store_error{PRKVT_E_STORE, "a write in a read transaction"};
  }
  // A find served from the cache when it holds the answer; otherwise read
  // through SQLite, with the value so that the next call on the key (a get
  // after an open) finds it in the cache, and remembered to fill the cache.
  template <class Lookup, class Read, class Entry>
  bool served_or_read(bool with_value, key_record &out, Lookup lookup, Read read, Entry entry) {
    if (start_) {
      switch (lookup(&out)) {
        case read_cache::found:
          served_ = true;
          return true;
        case read_cache::absent:
          served_ = true;
          return false;
        case read_cache::miss:
          break;
      }
    }
    std::optional<key_record> k = read(start_.has_value() || with_value);
    if (start_) {
      fill(entry(k));
    }
    if (!k) return false;
    out = std::move(*k);
    if (!with_value) out.value.clear();
    return true;
  }
  sqlite_transaction &real();
  bool first_find(std::string_view path, bool with_value, key_record &out);
  // Ends the autocommit read of first_find, if it is still active.
  void release_held() {
    if (held_) sqlite3_reset(held_);
    held_ = nullptr;
  }

  sqlite_store &owner_;
  read_cache &cache_;
  std::optional<file_state> start_;
  bool served_ = false;
  sqlite3_stmt *held_ = nullptr;  // first_find's statement, active: it holds the snapshot
  bool split_ = false;            // reads after first_find's had a snapshot of their own
  // What the SQLite reads found, to go into the cache: the first (most
  // transactions read one key), then the others.
  void fill(read_cache::pending p) {
    if (fills_ == 0)
      first_fill_ = std::move(p);
    else
      more_fills_.push_back(std::move(p));
    ++fills_;
  }
  size_t fills_ = 0;
  read_cache::pending first_fill_;
  std::vector<read_cache::pending> more_fills_;
  std::unique_ptr<connection> c_;
  std::optional<sqlite_transaction> t_;
};

class sqlite_store final : public store, private group_host {
 public:
  explicit sqlite_store(std::string path) : path_(std::move(path)) {}

  void run(mode m, function_ref<void(transaction &)> fn) override {
    if (scope_state *s = find_scope(serial_)) {
      run_in_scope(*s, m, fn);
      return;
    }
    if (m == read) {
      try {
        read_once(fn, watched_state());
      } catch (const store_conflict &) {
        read_once(fn, std::nullopt);
      }
      return;
    }
    if (grouping_) {
      grouper_.write(fn);
      return;
    }
    write_alone(fn);
  }

  // One write in a transaction of its own: one durable commit.
  void write_alone(function_ref<void(transaction &)> fn) {
    check_file();
    auto c = take();
    try {
      c->begin_write();
      sqlite_transaction t(*c, true, &policy_);
      t.serve_from(&cache_, watch().state());
      fn(t);
      t.flush();
      c->run("COMMIT");
      try {
        t.seed_cache(watch().state());
      } catch (...) {  // the commit is made: a cache left unfilled costs a read
      }
    } catch (...) {
      if (c->rollback()) give(std::move(c));
      throw;
    }
    give(std::move(c));
  }

  // The group's side of group_commit: its transaction on one connection.
  void group_first(function_ref<void(transaction &)> fn) override {
    try {
      check_file();
      group_c_ = take();
      group_c_->begin_write();
      group_t_.emplace(*group_c_, true, &policy_);
      group_t_->serve_from(&cache_, watch().state());
      fn(*group_t_);
    } catch (...) {
      group_t_.reset();
      if (group_c_ && group_c_->rollback()) give(std::move(group_c_));
      group_c_.reset();
      throw;
    }
  }

  void group_next(function_ref<void(transaction &)> fn) override {
    // SQLite ends a transaction by itself after some failures: the
    // members before lost their writes with it, so none may go on.
    if (sqlite3_get_autocommit(group_c_->db())) throw store_error{PRKVT_E_STORE, kGroupLost};
    group_c_->run("SAVEPOINT kvt_call");
    try {
      fn(*group_t_);
    } catch (...) {
      group_t_->forget();
      sqlite3_exec(group_c_->db(), "ROLLBACK TO kvt_call; RELEASE kvt_call", nullptr, nullptr,
                   nullptr);
      throw;
    }
    group_c_->run("RELEASE kvt_call");
  }

  void group_end() override {
    std::exception_ptr failure;
    try {
      if (sqlite3_get_autocommit(group_c_->db())) throw store_error{PRKVT_E_STORE, kGroupLost};
      group_t_->flush();
      group_c_->run("COMMIT");
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      try {
        group_t_->seed_cache(watch().state());
      } catch (...) {  // the commit is made: a cache left unfilled costs a read
      }
    }
    group_t_.reset();
    if (!failure || group_c_->rollback()) give(std::move(group_c_));
    group_c_.reset();
    if (failure) std::rethrow_exception(failure);
  }

  void begin_scope() override {
    auto made = std::make_shared<scope_state>();
    made->store = serial_;
    {
      std::lock_guard lock(scopes_mutex_);
      std::erase_if(scopes_, [](const std::weak_ptr<scope_state> &w) { return w.expired(); });
      scopes_.push_back(made);
    }
    // Scopes of stores released since are of no use any more.
    std::erase_if(t_scopes.all, [](const std::shared_ptr<scope_state> &x) {
      std::lock_guard lock(x->mutex);
      return x->released;
    });
    t_scopes.all.push_back(std::move(made));
    t_scope_count = t_scopes.all.size();
  }

  void end_scope() override { finish_scope(false); }
  void abandon_scope() override { finish_scope(true); }

  void finish_scope(bool abandon) {
    scope_state *s = find_scope(serial_);
    if (!s) return;
    bool s_lost = s->lost || (s->c && sqlite3_get_autocommit(s->c->db()));
    std::unique_ptr<connection> c = std::move(s->c);
    std::unique_ptr<sqlite_transaction> t = std::move(s->t);
    drop_scope(s);
    if (abandon) {
      t.reset();
      if (c && c->rollback()) give(std::move(c));
      return;
    }
    if (!c) return;
    if (s_lost) {
      t.reset();
      if (c->rollback()) give(std::move(c));
      throw store_error{PRKVT_E_STORE, kScopeLost};
    }
    try {
      t->flush();
      c->run("COMMIT");
    } catch (...) {
      if (c->rollback()) give(std::move(c));
      throw;
    }
    give(std::move(c));
  }

  // Released (prkvt_terminate, once no call of the context runs): every
  // scope still open on the store, in whichever thread, is rolled back and
  // its write lock released.
  ~sqlite_store() override {
    std::lock_guard lock(scopes_mutex_);
    for (auto &w : scopes_)
      if (auto s = w.lock()) {
        std::lock_guard scope_lock(s->mutex);
        s->roll_back();
        s->released = true;
      }
  }

  std::unique_ptr<connection> open_connection() {
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(open_name_.c_str(), &db, open_flags_, log_vfs_name());
    auto c = std::make_unique<connection>(db);
    if (rc != SQLITE_OK) {
      throw store_error{code_of(rc, PRKVT_E_OPEN), db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    if (no_checkpoint_) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return c;
  }

  // Checks the location and the file (registry/sqlite/files.h), makes it a
  // registry store when it is new, migrates an older format, and keeps the
  // first connection. A file that the process may only read is read (the
  // writes fail); so is one on a read-only file system.
  void initialise(const sec_attr &system_owner, const open_options &options) {
    policy_.entries =
        journal_setting("KVT_JOURNAL_ENTRIES", journal_policy::kDefaultEntries, 1000000000);
    policy_.max_age_ms =
        journal_setting("KVT_JOURNAL_DAYS", journal_policy::kDefaultDays, 36500) * 86400000;
    store_file file = prepare_store_file(path_, options.create);
    if (options.read_only && !file.created && !file.read_only_fs && open_to_read_only()) return;
    auto c = open_connection();
    int version = 0;
    try {
      version = check_format(*c);
    } catch (const store_error &e) {
      // On a read-only file system without the -shm file, SQLite has no
      // wal-index to share. With no log to read either, nothing can change
      // the file: it is read as it is.
      if (!file.read_only_fs || e.code != PRKVT_E_OPEN) throw;
      struct stat wal {};
      bool no_log = ::stat((path_ + "-wal").c_str(), &wal) != 0 || wal.st_size == 0;
      if (!no_log)
        throw store_error{e.code, e.message +
                                      " (the store is on a read-only file system, and its -shm "
                                      "file is missing while its -wal file is not empty)"};
      open_name_ = file_uri(path_) + "?immutable=1";
      open_flags_ = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
      c = open_connection();
      version = check_format(*c);
    }
    bool read_only = sqlite3_db_readonly(c->db(), "main") == 1;
    if (read_only && version != kVersion)
      throw store_error{PRKVT_E_OPEN, "it is of format " + std::to_string(version) +
                                          " and may only be read here; this client needs it "
                                          "updated, which takes write access once"};
    // The format is checked in a read transaction: opening a store of the
    // current format takes no write lock, so that it never waits behind a
    // writer (another process's call scope). Only a new file or an older
    // format is written, under the write lock, and checked again there.
    if (version != kVersion) {
      // Only a file with no page yet takes it (turning on WAL writes its
      // first page); any other keeps its own.
      if (version == 0) c->exec(("PRAGMA page_size=" + std::to_string(kPageSize)).c_str());
      if (!journal_is_wal(*c)) c->exec("PRAGMA journal_mode=WAL");
      c->exec("BEGIN IMMEDIATE");
      try {
        int now = check_format(*c);
        if (now == 0) {
          c->exec(kSchema);
          stmt_use s(*c,
                     "INSERT INTO kvt_keys(path, id, parent, user_perm, group_perm, other_perm, "
                     "user_name, group_name) VALUES(CAST('SYSTEM' AS BLOB), 1, 0, ?1, ?2, ?3, ?4, "
                     "?5)");
          s.bind(1, system_owner.user_perm);
          s.bind(2, system_owner.group_perm);
          s.bind(3, system_owner.other_perm);
          s.bind(4, name_of(system_owner.user_name));
          s.bind(5, name_of(system_owner.group_name));
          s.run();
        } else if (now < kVersion) {
          if (now == 1) c->exec(kMigrateFrom1);
          c->exec(kMigrateFrom2);
        }
        c->exec("COMMIT");
      } catch (...) {
        c->rollback();
        throw;
      }
    } else if (!read_only && !journal_is_wal(*c)) {
      c->exec("PRAGMA journal_mode=WAL");
    }
    keep(std::move(c));
  }

  // A caller that only reads: the store opened so that none of its files
  // is written (nothing at the first open, nothing at the last close):
  // every connection read-only, its -shm mapped read-only (where no other
  // process has the store open, SQLite reads the log into memory of its
  // own instead of rebuilding the -shm), no checkpoint when it closes. The
  // first connection goes to the pool, the first read's: no keeper (and no
  // read cache) until a change signal asks for the watch or the store has
  // served a few reads (open_keeper), so that a command that reads a key
  // opens one connection, and reads the schema once. False (and nothing kept) when the store cannot
  // be read so: no -shm yet, or not of the current format (opened as any store then, and migrated).
  bool open_to_read_only() {
    struct stat shm {};
    if (::stat((path_ + "-shm").c_str(), &shm) != 0) return false;
    open_name_ = file_uri(path_) + "?readonly_shm=1";
    open_flags_ = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    no_checkpoint_ = true;
    try {
      auto c = open_connection();
      if (check_format(*c) == kVersion && journal_is_wal(*c)) {
        configure(*c);
        note_file();
        give(std::move(c));
        return true;
      }
    } catch (const store_error &) {
    }
    open_name_ = path_;
    open_flags_ = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    no_checkpoint_ = false;
    return false;
  }

  // The file that check_file() holds the path to.
  void note_file() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) throw store_error{PRKVT_E_STORE_GONE, path_};
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    note_watches();
  }

  // Configures the first connection and keeps it.
  void keep(std::unique_ptr<connection> c) {
    configure(*c);
    if (format_version(*c) != kVersion) throw store_error{PRKVT_E_STORE, "format not updated"};
    note_file();
    // The first connection stays open, outside the pool, for the store's
    // life, and the watch reads the wal-index through SQLite's mapping of
    // it for this connection: while it is open, SQLite keeps the -shm file
    // and the mapping, and no program can take the file out of WAL mode.
    // Without the watch (no wal-index to map) every read goes to the file.
    keeper_->c = std::move(c);
    keeper_->watch.open(keeper_->c->db());
    kept_.store(true, std::memory_order_release);
  }

  // A store opened to read only opens its keeper when a change signal
  // wants the watch, or once it has served more reads than a short command
  // makes (then the read cache, which the watch keeps true, pays): tried
  // once, with watcher_mutex_ held. Without it (the connection could not
  // be opened) there is no read cache, and the change signals fire at each
  // write to the log. Never once a change signal reads the keeper's watch.
  static constexpr uint64_t kReadsBeforeKeeper = 8;
  void open_keeper() {
    if (keeper_tried_ || kept_.load(std::memory_order_acquire)) return;
    keeper_tried_ = true;
    try {
      auto c = open_connection();
      configure(*c);
      keeper_->c = std::move(c);
      keeper_->watch.open(keeper_->c->db());
      kept_.store(true, std::memory_order_release);
    } catch (const store_error &) {
    }
  }

  // The file's state for the read cache, nothing while no keeper watches.
  std::optional<file_state> watched_state() {
    if (!kept_.load(std::memory_order_acquire) &&
        reads_.fetch_add(1, std::memory_order_relaxed) + 1 == kReadsBeforeKeeper) {
      std::lock_guard lock(watcher_mutex_);
      open_keeper();
    }
    return kept_.load(std::memory_order_acquire) ? keeper_->watch.state() : std::nullopt;
  }

  const change_watch &watch() const { return keeper_->watch; }

  // The cache's slot of path comes into the processor's caches while the
  // client checks the name.
  void expect_read(std::string_view path) override { cache_.prefetch_path(path); }

  std::unique_ptr<change_signal> watch_changes() override {
    std::shared_ptr<wal_watcher> w;
    {
      std::lock_guard lock(watcher_mutex_);
      w = watcher_.lock();
      if (!w) open_keeper();  // the watch wants it
      if (!w) {
        w = std::make_shared<wal_watcher>(path_ + "-wal", keeper_);
        watcher_ = w;
      }
    }
    return std::make_unique<wal_signal>(std::move(w));
  }

  std::unique_ptr<connection> take() {
    if (connection *c = hot_.c.exchange(nullptr, std::memory_order_acquire))
      return std::unique_ptr<connection>(c);
    {
      std::lock_guard lock(mutex_);
      if (!pool_.empty()) {
        auto c = std::move(pool_.back());
        pool_.pop_back();
        return c;
      }
    }
    auto c = open_connection();
    configure(*c);
    return c;
  }

  void give(std::unique_ptr<connection> c) {
    connection *none = nullptr;
    if (hot_.c.compare_exchange_strong(none, c.get(), std::memory_order_release,
                                       std::memory_order_relaxed)) {
      c.release();
      return;
    }
    std::lock_guard lock(mutex_);
    if (pool_.size() < 64) pool_.push_back(std::move(c));
  }

 private:
  void read_once(function_ref<void(transaction &)> fn, std::optional<file_state> start) {
    cached_reader t(*this, cache_, start);
    try {
      fn(t);
    } catch (const store_conflict &) {
      throw;
    } catch (...) {
      t.finish(true);
      throw;
    }
    t.finish(false);
  }

  // The calling thread's scope s ended.
  void drop_scope(scope_state *s) {
    {
      std::lock_guard lock(scopes_mutex_);
      std::erase_if(scopes_, [s](const std::weak_ptr<scope_state> &w) {
        auto x = w.lock();
        return !x || x.get() == s;
      });
    }
    std::erase_if(t_scopes.all,
                  [s](const std::shared_ptr<scope_state> &x) { return x.get() == s; });
    t_scope_count = t_scopes.all.size();
  }

  void run_in_scope(scope_state &s, mode m, function_ref<void(transaction &)> fn) {
    if (!s.c) {
      check_file();
      auto c = take();
      try {
        c->begin_write();
      } catch (...) {
        if (c->rollback()) give(std::move(c));
        throw;
      }
      s.c = std::move(c);
      s.t = std::make_unique<sqlite_transaction>(*s.c, true, &policy_);
      s.t->serve_from(&cache_, watch().state());
    }
    // SQLite ends a transaction by itself after some failures (a full disk,
    // some I/O errors): the scope is then lost, and no later call may write
    // outside it as if it were still open.
    if (sqlite3_get_autocommit(s.c->db())) {
      s.lost = true;
      throw store_error{PRKVT_E_STORE, kScopeLost};
    }
    if (m == read) {
      fn(*s.t);
      return;
    }
    s.c->run("SAVEPOINT kvt_call");
    try {
      fn(*s.t);
    } catch (...) {
      s.t->forget();
      sqlite3_exec(s.c->db(), "ROLLBACK TO kvt_call; RELEASE kvt_call", nullptr, nullptr, nullptr);
      throw;
    }
    s.c->run("RELEASE kvt_call");
  }

  // The file at the path must still be the one the store opened: a removed
  // or replaced file would take writes that nobody reads again. The path is
  // looked at (stat) only after an event of the process's path watches
  // (path_watches): the file's watch sees it unlinked, replaced (its link
  // count changes) or renamed, the watch of each directory above it sees
  // that directory renamed. Before the look the watches are made again
  // (those of the same files stay), so that a change after the look moves
  // the generation. A path that cannot be watched so (relative, through a
  // symbolic link, no inotify) is looked at every time.
  void check_file() {
    if (watched_.empty()) return look_at_path();
    path_watches &w = path_watches::get();
    std::lock_guard lock(w.mutex);
    uint64_t now = w.poll();
    if (now != 0 && now == seen_) return;
    for (size_t i = 0; now != 0 && i < watched_.size(); ++i) {
      uint32_t mask = i == 0 ? IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF
                             : IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
      if (inotify_add_watch(w.fd, watched_[i].c_str(), mask) < 0) now = 0;
    }
    seen_ = 0;
    look_at_path();
    seen_ = now;
  }
  void look_at_path() const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_)
      throw store_error{PRKVT_E_STORE_GONE, path_};
  }

  // What check_file() watches: the file, then every directory above it up
  // to the root; none when a part of the path is a symbolic link, when the
  // path is relative, or when the file is on a file system other than these
  // local ones (on a network file system another host's change makes no
  // event here).
  void note_watches() {
    watched_.clear();
    seen_ = 0;
    if (path_.empty() || path_[0] != '/') return;
    struct statfs fs {};
    if (::statfs(path_.c_str(), &fs) != 0) return;
    switch (static_cast<unsigned long>(fs.f_type)) {
      case 0xEF53:      // ext2, ext3, ext4
      case 0x58465342:  // xfs
      case 0x9123683E:  // btrfs
      case 0x01021994:  // tmpfs
      case 0xF2F52010:  // f2fs
        break;
      default:
        return;
    }
    std::vector<std::string> paths;
    for (std::string at = path_; !at.empty();) {
      struct stat st {};
      if (::lstat(at.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
      paths.push_back(at);
      if (at == "/") break;
      size_t slash = at.rfind('/');
      at = slash == 0 ? "/" : at.substr(0, slash);
    }
    watched_ = std::move(paths);
  }

  // The file's format version, 0 for a file with no tables yet; refuses a
  // file that is no store or one of a newer format. Reads in one read
  // transaction of its own, or in the caller's.
  static int check_format(connection &c) {
    bool own = sqlite3_get_autocommit(c.db()) != 0;
    if (own) c.exec("BEGIN");
    int version = 0;
    try {
      int tables = 0, meta = 0;
      sqlite3_stmt *s = nullptr;
      int rc = sqlite3_prepare_v2(
          c.db(), "SELECT count(*), sum(name = 'kvt_meta') FROM sqlite_master", -1, &s, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_step(s);
      if (rc == SQLITE_ROW) {
        tables = sqlite3_column_int(s, 0);
        meta = sqlite3_column_int(s, 1);
        rc = SQLITE_OK;
      }
      std::string message = sqlite3_errmsg(c.db());
      sqlite3_finalize(s);
      // Only a file that SQLite does not take for a database is foreign: an
      // I/O error or a lack of memory says nothing of what the file holds.
      if ((rc & 0xff) == SQLITE_NOTADB) throw store_error{PRKVT_E_NOT_A_STORE, message};
      if (rc != SQLITE_OK)
        throw store_error{code_of(rc, PRKVT_E_OPEN), "reading its tables: " + message};
      if (tables > 0 && meta == 0) throw store_error{PRKVT_E_NOT_A_STORE, "it holds other tables"};
      if (meta) version = format_version(c);
      if (own) c.exec("COMMIT");
    } catch (...) {
      if (own) c.rollback();
      throw;
    }
    return version;
  }

  static bool journal_is_wal(connection &c) {
    stmt_use s(c, "PRAGMA main.journal_mode");
    return s.row() && s.text(0) == "wal";
  }

  static void configure(connection &c) {
    c.exec("PRAGMA synchronous=FULL");
    c.exec("PRAGMA foreign_keys=OFF");
    // The -wal and -shm files stay when the last connection closes (the log
    // emptied): the users of a shared store never make them anew, each as
    // their own owner, and a reader who may not write finds them.
    int persist = 1;
    sqlite3_file_control(c.db(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    c.exec("PRAGMA journal_size_limit=4194304");
    // A call scope's savepoints keep their sub-journal in memory: a file
    // would take a write for every page each call touches again.
    c.exec("PRAGMA temp_store=MEMORY");
  }
  // The file's format version; refuses a file that is no registry store or
  // one of a newer format.
  static int format_version(connection &c) {
    std::string marker, version;
    {
      stmt_use s(c, "SELECT value FROM kvt_meta WHERE name = 'format'");
      if (s.row()) marker = s.text(0);
    }
    if (marker != kFormat)
      throw store_error{PRKVT_E_NOT_A_STORE, "it has no registry format marker"};
    {
      stmt_use s(c, "SELECT value FROM kvt_meta WHERE name = 'version'");
      if (s.row()) version = s.text(0);
    }
    char *end = nullptr;
    long v = std::strtol(version.c_str(), &end, 10);
    if (version.empty() || *end != '\0' || v < 1)
      throw store_error{PRKVT_E_NOT_A_STORE, "its format version is unreadable"};
    if (v > kVersion)
      throw store_error{PRKVT_E_FORMAT, "format " + version + " (this client reads 1 to " +
                                            std::to_string(kVersion) + ")"};
    return static_cast<int>(v);
  }

  std::string path_;
  // How SQLite opens the file: by its path, or by a URI with parameters.
  std::string open_name_ = path_;
  int open_flags_ = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  bool no_checkpoint_ = false;  // the connections leave the log as it is when they close
  uint64_t serial_ = g_next_store.fetch_add(1);
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::vector<std::string> watched_;  // see note_watches()
  uint64_t seen_ =
      0;  // the watches' generation when the path last held the file (under their mutex)
  std::mutex mutex_;
  std::vector<std::unique_ptr<connection>> pool_;
  // The pool's first connection, taken and given back without the lock (a
  // thread that reads alone, the common case, uses this one).
  struct hot_connection {
    std::atomic<connection *> c{nullptr};
    ~hot_connection() { delete c.load(); }
  } hot_;
  std::mutex scopes_mutex_;
  std::vector<std::weak_ptr<scope_state>> scopes_;  // the open scopes of every thread
  // Group commit (group_commit.h); KVT_GROUP_COMMIT=0 turns it off.
  const bool grouping_ = [] {
    const char *v = std::getenv("KVT_GROUP_COMMIT");
    return !v || std::strcmp(v, "0") != 0;
  }();
  group_commit grouper_{*this};
  std::unique_ptr<connection> group_c_;  // the group's transaction
  std::optional<sqlite_transaction> group_t_;
  std::shared_ptr<file_keeper> keeper_ = std::make_shared<file_keeper>();
  std::atomic<bool> kept_{false};   // keeper_ holds its connection and watch
  bool keeper_tried_ = false;       // open_keeper() ran (watcher_mutex_)
  std::atomic<uint64_t> reads_{0};  // reads without a keeper
  std::mutex watcher_mutex_;
  std::weak_ptr<wal_watcher> watcher_;  // while a change signal lives
  read_cache cache_;
  journal_policy policy_;
};

cached_reader::~cached_reader() {
  release_held();
  if (c_ && c_->rollback()) owner_.give(std::move(c_));
}

sqlite_transaction &cached_reader::real() {
  if (!t_) {
    if (c_) {
      // After first_find: BEGIN keeps the snapshot its statement holds,
      // if it holds one.
      c_->run("BEGIN");
      if (held_)
        release_held();
      else
        split_ = true;
    } else {
      auto c = owner_.take();
      try {
        c->run("BEGIN");
      } catch (...) {
        if (c->rollback()) owner_.give(std::move(c));
        throw;
      }
      c_ = std::move(c);
    }
    t_.emplace(*c_, false);
  }
  return *t_;
}

bool cached_reader::first_find(std::string_view path, bool with_value, key_record &out) {
  c_ = owner_.take();
  sqlite3_stmt *s = c_->point_select(kSelectRow);
  held_ = s;
  if (sqlite3_bind_blob(s, 1, path.empty() ? "" : path.data(), static_cast<int>(path.size()),
                        SQLITE_STATIC) != SQLITE_OK)
    fail(c_->db(), "bind");
  int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) {
    release_held();
    fill(cache_.prepare(path, nullptr, nullptr));
    return false;
  }
  if (rc != SQLITE_ROW) fail(c_->db(), "step");
  const std::string_view value = read_row_at(s, path, with_value, out);
  fill(cache_.prepare(path, &out, &value));
  return true;
}

void cached_reader::finish(bool failed) {
  if (c_) {
    release_held();
    const bool begun = t_.has_value();  // else only first_find's autocommit read
    t_.reset();
    if (failed) {
      // What fn met is the failure: a read transaction has nothing to
      // commit, and SQLite may have ended it already (an I/O error does).
      if (c_->rollback()) owner_.give(std::move(c_));
      c_.reset();
    } else {
      if (begun) c_->run("COMMIT");
      owner_.give(std::move(c_));
    }
  } else {
    return;  // everything came from the cache: one state
  }
  if (!start_) return;
  std::optional<file_state> end = owner_.watch().state();
  if (!end || !(*end == *start_)) {
    if (served_ || split_) throw store_conflict{};
    return;
  }
  // What the transaction read is so even when fn failed afterwards (an
  // open of a key that does not exist fails after its read).
  if (fills_) cache_.put(*start_, std::move(first_fill_));
  for (auto &f : more_fills_) cache_.put(*start_, std::move(f));
}

}  // namespace

std::unique_ptr<store> open_sqlite_store(const std::string &path, const sec_attr &system_owner,
                                         const open_options &options) {
  auto s = std::make_unique<sqlite_store>(path);
  try {
    s->initialise(system_owner, options);
  } catch (store_error &e) {
    // Whatever SQLite call failed, the store could not be opened.
    if (e.code == PRKVT_E_STORE) e.code = PRKVT_E_OPEN;
    throw;
  }
  return s;
}

}  // namespace kvt::registry
