// The embedded store: one SQLite database file. WAL with synchronous=FULL,
// every write a transaction begun IMMEDIATE, a connection per concurrent
// caller from a pool.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "registry/store.h"

namespace kvt::registry {

namespace {

constexpr int kBusyTimeoutMs = 30000;
constexpr const char *kFormat = "kvt-registry";

constexpr const char *kSchema = R"sql(
CREATE TABLE kvt_meta(name TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE kvt_keys(
  id INTEGER PRIMARY KEY,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL,
  user_perm INTEGER NOT NULL,
  group_perm INTEGER NOT NULL,
  other_perm INTEGER NOT NULL,
  user_name TEXT NOT NULL,
  group_name TEXT NOT NULL,
  vtype INTEGER NOT NULL DEFAULT 0,
  value BLOB,
  UNIQUE(parent, name));
INSERT INTO kvt_meta VALUES('format', 'kvt-registry'), ('version', '1');
)sql";

[[noreturn]] void fail(sqlite3 *db, const char *what) {
  throw store_error{PRKVT_E_STORE, std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "")};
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
};

// Resets a statement when it goes out of scope, so that no read lock stays.
class stmt_use {
 public:
  stmt_use(connection &c, const char *sql) : c_(c), s_(c.prepare(sql)) {}
  stmt_use(const stmt_use &) = delete;
  stmt_use &operator=(const stmt_use &) = delete;
  ~stmt_use() { sqlite3_reset(s_); }
  sqlite3_stmt *get() const { return s_; }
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

void copy_name(char (&field)[64], const std::string &text) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, text.data(), text.size() < 63 ? text.size() : 63);
}

std::string_view name_of(const char (&field)[64]) { return {field, strnlen(field, 64)}; }

class sqlite_store;

class sqlite_transaction final : public transaction {
 public:
  sqlite_transaction(sqlite_store &owner, std::unique_ptr<connection> c, store::mode m);
  ~sqlite_transaction() override;

  std::optional<key_id> child(key_id parent, std::string_view name) override {
    stmt_use s(*c_, "SELECT id FROM kvt_keys WHERE parent = ?1 AND name = ?2");
    s.bind(1, parent);
    s.bind(2, name);
    if (!s.row()) return std::nullopt;
    return s.integer(0);
  }

  std::optional<key_row> key(key_id id, bool with_value) override {
    const char *sql =
        with_value ? "SELECT parent, name, user_perm, group_perm, other_perm, user_name, "
                     "group_name, vtype, value IS NOT NULL, value FROM kvt_keys WHERE id = ?1"
                   : "SELECT parent, name, user_perm, group_perm, other_perm, user_name, "
                     "group_name, vtype, value IS NOT NULL FROM kvt_keys WHERE id = ?1";
    stmt_use s(*c_, sql);
    s.bind(1, id);
    if (!s.row()) return std::nullopt;
    key_row k;
    k.id = id;
    read_row(s, 0, k);
    if (with_value) k.value = s.text(9);
    return k;
  }

  std::vector<std::string> children(key_id parent) override {
    stmt_use s(*c_, "SELECT name FROM kvt_keys WHERE parent = ?1 ORDER BY name");
    s.bind(1, parent);
    std::vector<std::string> names;
    while (s.row()) names.push_back(s.text(0));
    return names;
  }

  bool has_children(key_id id) override {
    stmt_use s(*c_, "SELECT 1 FROM kvt_keys WHERE parent = ?1 LIMIT 1");
    s.bind(1, id);
    return s.row();
  }

  std::vector<key_row> subtree(key_id id) override {
    stmt_use s(*c_,
               "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL "
               "SELECT k.id FROM kvt_keys k JOIN t ON k.parent = t.id) "
               "SELECT k.id, k.parent, k.name, k.user_perm, k.group_perm, k.other_perm, "
               "k.user_name, k.group_name, k.vtype, k.value IS NOT NULL "
               "FROM t JOIN kvt_keys k ON k.id = t.id");
    s.bind(1, id);
    std::vector<key_row> rows;
    while (s.row()) {
      key_row k;
      k.id = s.integer(0);
      read_row(s, 1, k);
      rows.push_back(std::move(k));
    }
    return rows;
  }

  size_t deepest_relative_name(key_id id) override {
    stmt_use s(*c_,
               "WITH RECURSIVE t(id, len) AS (SELECT ?1, 0 UNION ALL "
               "SELECT k.id, t.len + 1 + length(CAST(k.name AS BLOB)) "
               "FROM kvt_keys k JOIN t ON k.parent = t.id) SELECT max(len) FROM t");
    s.bind(1, id);
    if (!s.row()) return 0;
    int64_t n = s.integer(0);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

  key_id insert(key_id parent, std::string_view name, const sec_attr &sec, int32_t type,
                const std::string_view *value) override {
    stmt_use s(*c_,
               "INSERT INTO kvt_keys(parent, name, user_perm, group_perm, other_perm, user_name, "
               "group_name, vtype, value) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    s.bind(1, parent);
    s.bind(2, name);
    bind_security(s, 3, sec);
    s.bind(8, value ? type : 0);
    if (value) s.bind_blob(9, *value);
    s.run();
    return sqlite3_last_insert_rowid(c_->db());
  }

  void set_value(key_id id, int32_t type, std::string_view value) override {
    stmt_use s(*c_, "UPDATE kvt_keys SET vtype = ?2, value = ?3 WHERE id = ?1");
    s.bind(1, id);
    s.bind(2, type);
    s.bind_blob(3, value);
    s.run();
  }

  void set_security(key_id id, const sec_attr &sec) override {
    stmt_use s(*c_,
               "UPDATE kvt_keys SET user_perm = ?2, group_perm = ?3, other_perm = ?4, "
               "user_name = ?5, group_name = ?6 WHERE id = ?1");
    s.bind(1, id);
    bind_security(s, 2, sec);
    s.run();
  }

  void remove_subtree(key_id id) override {
    stmt_use s(*c_,
               "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL "
               "SELECT k.id FROM kvt_keys k JOIN t ON k.parent = t.id) "
               "DELETE FROM kvt_keys WHERE id IN (SELECT id FROM t)");
    s.bind(1, id);
    s.run();
  }

  void reparent(key_id id, key_id parent, std::string_view name) override {
    stmt_use s(*c_, "UPDATE kvt_keys SET parent = ?2, name = ?3 WHERE id = ?1");
    s.bind(1, id);
    s.bind(2, parent);
    s.bind(3, name);
    s.run();
  }

  void commit() override {
    if (open_) c_->run("COMMIT");
    open_ = false;
  }

 private:
  static void read_row(stmt_use &s, int at, key_row &k) {
    k.parent = s.integer(at);
    k.name = s.text(at + 1);
    k.security.user_perm = static_cast<int32_t>(s.integer(at + 2));
    k.security.group_perm = static_cast<int32_t>(s.integer(at + 3));
    k.security.other_perm = static_cast<int32_t>(s.integer(at + 4));
    copy_name(k.security.user_name, s.text(at + 5));
    copy_name(k.security.group_name, s.text(at + 6));
    k.type = static_cast<int32_t>(s.integer(at + 7));
    k.has_value = s.integer(at + 8) != 0;
  }
  static void bind_security(stmt_use &s, int at, const sec_attr &sec) {
    s.bind(at, sec.user_perm);
    s.bind(at + 1, sec.group_perm);
    s.bind(at + 2, sec.other_perm);
    s.bind(at + 3, name_of(sec.user_name));
    s.bind(at + 4, name_of(sec.group_name));
  }

  sqlite_store &owner_;
  std::unique_ptr<connection> c_;
  bool open_;
};

class sqlite_store final : public store {
 public:
  explicit sqlite_store(std::string path) : path_(std::move(path)) {}

  std::unique_ptr<transaction> begin(mode m) override {
    return std::make_unique<sqlite_transaction>(*this, take(), m);
  }

  std::unique_ptr<connection> open_connection(bool create) {
    sqlite3 *db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(path_.c_str(), &db, flags, nullptr);
    auto c = std::make_unique<connection>(db);
    if (rc != SQLITE_OK) {
      throw store_error{PRKVT_E_OPEN, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    return c;
  }

  // Checks the file, makes it a registry store when it is new, and keeps the
  // first connection.
  void initialise(const sec_attr &system_owner) {
    struct stat st {};
    bool exists = ::stat(path_.c_str(), &st) == 0;
    auto c = open_connection(!exists);
    // Read before anything is written: a file that is no store stays as it is.
    int tables = 0, meta = 0;
    {
      sqlite3_stmt *s = nullptr;
      int rc = sqlite3_prepare_v2(
          c->db(), "SELECT count(*), sum(name = 'kvt_meta') FROM sqlite_master", -1, &s, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_step(s);
      if (rc == SQLITE_ROW) {
        tables = sqlite3_column_int(s, 0);
        meta = sqlite3_column_int(s, 1);
        rc = SQLITE_OK;
      }
      std::string message = sqlite3_errmsg(c->db());
      sqlite3_finalize(s);
      if (rc != SQLITE_OK) throw store_error{PRKVT_E_NOT_A_STORE, message};
    }
    if (tables > 0 && meta == 0) throw store_error{PRKVT_E_NOT_A_STORE, "it holds other tables"};
    if (meta) check_format(*c);
    c->exec("PRAGMA journal_mode=WAL");
    configure(*c);
    if (!meta) {
      c->exec("BEGIN IMMEDIATE");
      try {
        bool made = false;
        {
          stmt_use s(*c, "SELECT count(*) FROM sqlite_master WHERE name = 'kvt_meta'");
          made = s.row() && s.integer(0) > 0;
        }
        if (!made) {
          c->exec(kSchema);
          stmt_use s(*c,
                     "INSERT INTO kvt_keys(parent, name, user_perm, group_perm, other_perm, "
                     "user_name, group_name) VALUES(0, 'SYSTEM', ?1, ?2, ?3, ?4, ?5)");
          s.bind(1, system_owner.user_perm);
          s.bind(2, system_owner.group_perm);
          s.bind(3, system_owner.other_perm);
          s.bind(4, name_of(system_owner.user_name));
          s.bind(5, name_of(system_owner.group_name));
          s.run();
        }
        c->exec("COMMIT");
      } catch (...) {
        sqlite3_exec(c->db(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
      }
      check_format(*c);
    }
    give(std::move(c));
  }

  std::unique_ptr<connection> take() {
    {
      std::lock_guard lock(mutex_);
      if (!pool_.empty()) {
        auto c = std::move(pool_.back());
        pool_.pop_back();
        return c;
      }
    }
    auto c = open_connection(false);
    configure(*c);
    return c;
  }

  void give(std::unique_ptr<connection> c) {
    std::lock_guard lock(mutex_);
    if (pool_.size() < 64) pool_.push_back(std::move(c));
  }

 private:
  static void configure(connection &c) {
    c.exec("PRAGMA synchronous=FULL");
    c.exec("PRAGMA foreign_keys=OFF");
  }
  static void check_format(connection &c) {
    stmt_use s(c, "SELECT value FROM kvt_meta WHERE name = 'format'");
    if (!s.row() || s.text(0) != kFormat)
      throw store_error{PRKVT_E_NOT_A_STORE, "it has no registry format marker"};
  }

  std::string path_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<connection>> pool_;
};

sqlite_transaction::sqlite_transaction(sqlite_store &owner, std::unique_ptr<connection> c,
                                       store::mode m)
    : owner_(owner), c_(std::move(c)), open_(m != store::single) {
  if (m != store::single) c_->run(m == store::write ? "BEGIN IMMEDIATE" : "BEGIN");
}

sqlite_transaction::~sqlite_transaction() {
  if (open_) {
    try {
      c_->run("ROLLBACK");
    } catch (const store_error &) {
      // the connection is dropped below when it stays inside the transaction
    }
  }
  // A connection left inside a transaction (a failed rollback) is dropped.
  if (sqlite3_get_autocommit(c_->db())) owner_.give(std::move(c_));
}

}  // namespace

std::unique_ptr<store> open_sqlite_store(const std::string &path, const sec_attr &system_owner) {
  auto s = std::make_unique<sqlite_store>(path);
  s->initialise(system_owner);
  return s;
}

}  // namespace kvt::registry
