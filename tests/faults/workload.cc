/*
 * Generates a repeatable sequence of store writes and follows it in two ways: apply() replays it
 * on an in-memory tree, and run() performs it through the client. Each operation depends on its
 * index alone, so tree_after(n) can rebuild the tree expected after n operations for comparison
 * with what read_tree() finds. line_of() and parse_line() carry operations as text and must stay
 * each other's inverse. The rest starts a writer program, reads its acknowledgements and checks
 * the database file through SQLite.
 */
#include "faults/workload.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/subprocess.h"
#include "support/temp_store.h"

namespace kvt::faults {

namespace {

// Must equal the number of cases in operation_at(), where the default case takes remainder 7.
constexpr uint64_t kCycle = 8;

std::string cycle_key(uint64_t c, const char *rest) {
  return "SYSTEM.w.c" + std::to_string(c) + rest;
}

// Counts top itself as below. The dot test keeps SYSTEM.w.c10 out of the sub-tree of SYSTEM.w.c1.
bool below(const std::string &name, const std::string &top) {
  return name == top || (name.size() > top.size() && name.compare(0, top.size(), top) == 0 &&
                         name[top.size()] == '.');
}

// Collects the child names and closes the key before descending, so a deep tree does not hold a
// handle open for each level.
void read_below(prkvt_ctx ctx, const std::string &name, tree &t) {
  prkvt_key k;
  if (prkvt_open_key(ctx, &k, name.c_str()) != 0)
    throw std::runtime_error("open " + name + ": " + testing::last_error(ctx));
  std::vector<char> buf(256);
  int32_t type = 0;
  uint32_t size = static_cast<uint32_t>(buf.size());
  prkvt_rc rc = prkvt_get_value(ctx, k, &type, buf.data(), &size);
  // A value over 256 bytes fails the first read, which leaves the needed size in size for the
  // second.
  if (rc == PRKVT_E_BUFFER) {
    buf.resize(size);
    rc = prkvt_get_value(ctx, k, &type, buf.data(), &size);
  }
  if (rc != 0) throw std::runtime_error("read " + name + ": " + testing::last_error(ctx));
  // Type 0 marks a key without a value, which must stay distinct from an empty text. For the
  // others strnlen drops the final NUL that run() stores.
  if (type == 0)
    t[name] = std::nullopt;
  else
    t[name] = std::string(buf.data(), strnlen(buf.data(), size));
  std::vector<std::string> children;
  char child[PRKVT_MAX_COMPONENT + 10];
  while (true) {
    uint32_t len = sizeof child;
    int32_t remaining = 0;
    rc = prkvt_enum_subkey(ctx, k, child, &len, &remaining);
    if (rc == PRKVT_NO_MORE_SUBKEYS) break;
    if (rc != 0) throw std::runtime_error("enumerate " + name + ": " + testing::last_error(ctx));
    children.push_back(child);
  }
  prkvt_close_key(ctx, k);
  for (const auto &c : children) read_below(ctx, name + "." + c, t);
}

}  // namespace

// The cases of a cycle build on each other: 0 to 2 fill cN.x, 3 moves it to mN, 4 writes into the
// moved tree, 5 deletes the previous cycle's m, and 6 deletes cN, childless since the move. For i
// = 11, c is 1 and the remainder 3, so SYSTEM.w.c1.x moves to SYSTEM.w.m1.
operation operation_at(uint64_t i) {
  uint64_t c = i / kCycle;
  std::string n = std::to_string(i);
  std::string m = "SYSTEM.w.m" + std::to_string(c);
  switch (i % kCycle) {
    case 0:
      return {operation::set, cycle_key(c, ".x.y"), "v" + n, "", ""};
    case 1:
      return {operation::set, cycle_key(c, ".x.y"), "s" + n, "", ""};
    case 2:
      return {operation::set, cycle_key(c, ".x.z"), "z" + n, "", ""};
    case 3:
      return {operation::move, cycle_key(c, ".x"), "", "SYSTEM.w", "m" + std::to_string(c)};
    case 4:
      return {operation::set, m + ".z", "t" + n, "", ""};
    case 5:
      // The first cycle has no predecessor, and c - 1 would wrap around to a huge number.
      if (c == 0) return {operation::set, "SYSTEM.w.first", "f" + n, "", ""};
      return {operation::remove_tree, "SYSTEM.w.m" + std::to_string(c - 1), "", "", ""};
    case 6:
      return {operation::remove, cycle_key(c, ""), "", "", ""};
    default:
      return {operation::set, "SYSTEM.w.count", n, "", ""};
  }
}

std::string line_of(const operation &op) {
  switch (op.what) {
    case operation::set:
      return "set " + op.name + " " + op.value;
    case operation::move:
      return "move " + op.name + " " + op.target + " " + op.new_name;
    case operation::remove:
      return "delete " + op.name + " 0";
    default:
      return "delete " + op.name + " 1";
  }
}

// Words are split at white space, so names and values must be non-empty and free of it, as those
// of operation_at() are. Any first word other than set or move is read as a delete.
operation parse_line(const std::string &line) {
  std::istringstream in(line);
  std::string word;
  operation op{operation::set, "", "", "", ""};
  in >> word >> op.name;
  if (word == "set") {
    in >> op.value;
  } else if (word == "move") {
    op.what = operation::move;
    in >> op.target >> op.new_name;
  } else {
    int recurse = 0;
    in >> recurse;
    op.what = recurse ? operation::remove_tree : operation::remove;
  }
  return op;
}

void apply(tree &t, const operation &op) {
  switch (op.what) {
    case operation::set: {
      // Adds the missing parents without a value, as the client does for intermediate keys;
      // try_emplace leaves an existing parent's value alone.
      for (size_t dot = op.name.find('.'); dot != std::string::npos;
           dot = op.name.find('.', dot + 1))
        t.try_emplace(op.name.substr(0, dot), std::nullopt);
      t[op.name] = op.value;
      break;
    }
    case operation::move: {
      std::string to = op.target + "." + op.new_name;
      tree moved;
      for (auto it = t.begin(); it != t.end();) {
        if (below(it->first, op.name)) {
          // Only the front of the name changes: moving SYSTEM.w.c1.x to SYSTEM.w.m1 turns
          // SYSTEM.w.c1.x.y into SYSTEM.w.m1.y.
          moved[to + it->first.substr(op.name.size())] = it->second;
          it = t.erase(it);
        } else {
          ++it;
        }
      }
      t.merge(moved);
      break;
    }
    // Both kinds erase the whole sub-tree here, so a plain remove is modelled correctly only for a
    // key without children, which is how the sequence uses it.
    case operation::remove:
    case operation::remove_tree:
      for (auto it = t.begin(); it != t.end();) it = below(it->first, op.name) ? t.erase(it) : ++it;
      break;
  }
}

tree tree_after(uint64_t n) {
  tree t{{"SYSTEM", std::nullopt}};
  // The qualified name switches off argument-dependent lookup, which would also find std::apply
  // through the map type.
  for (uint64_t i = 0; i < n; ++i) faults::apply(t, operation_at(i));
  return t;
}

prkvt_rc run(prkvt_ctx ctx, prkvt_key root, const operation &op) {
  static const sec_attr sec =
      testing::security(testing::process_user().c_str(), testing::process_group().c_str());
  prkvt_key k;
  prkvt_rc rc = prkvt_open_key(ctx, &k, op.name.c_str());
  // Only a set may meet a missing key, and creates it with its intermediate keys. Other operations
  // return the code of the failed open.
  if (op.what == operation::set && rc == PRKVT_E_NO_KEY) {
    rc = prkvt_create_n_set_key(ctx, root, op.name.c_str(), sec, &k, nullptr, 3, op.value.c_str(),
                                static_cast<int32_t>(op.value.size() + 1));
    if (rc == 0) prkvt_close_key(ctx, k);
    return rc;
  }
  if (rc != 0) return rc;
  switch (op.what) {
    case operation::set:
      rc = prkvt_set_value(ctx, k, 3, op.value.c_str(), static_cast<int32_t>(op.value.size() + 1));
      break;
    case operation::move: {
      prkvt_key target, moved;
      rc = prkvt_open_key(ctx, &target, op.target.c_str());
      if (rc != 0) break;
      rc = prkvt_move_key(ctx, k, target, op.new_name.c_str(), &moved, 0);
      if (rc == 0) prkvt_close_key(ctx, moved);
      prkvt_close_key(ctx, target);
      break;
    }
    case operation::remove:
    case operation::remove_tree:
      rc = prkvt_delete_key(ctx, k, op.what == operation::remove_tree ? 1 : 0);
      if (rc == 0) return 0;  // the handle went with the key
      break;
  }
  prkvt_close_key(ctx, k);
  return rc;
}

tree read_tree(prkvt_ctx ctx) {
  tree t;
  read_below(ctx, "SYSTEM", t);
  return t;
}

std::string integrity(const std::string &file) {
  sqlite3 *db = nullptr;
  std::string result;
  // Without the create flag a missing file is an error instead of a new, empty database. Write
  // access lets SQLite recover a journal left by a killed writer.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    result = std::string("cannot open: ") + sqlite3_errmsg(db);
  } else {
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) != SQLITE_OK) {
      result = sqlite3_errmsg(db);
    } else {
      while (sqlite3_step(s) == SQLITE_ROW) {
        if (!result.empty()) result += "; ";
        result += reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
      }
      // No row at all means that the check itself failed, so an empty result is never returned as
      // if it were a finding.
      if (result.empty()) result = sqlite3_errmsg(db);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return result;
}

std::string describe(const tree &t) {
  std::string out;
  for (const auto &[name, value] : t) out += "\n  " + name + (value ? " = " + *value : "");
  return out;
}

int run_writer(const std::vector<std::string> &argv, const std::string &out_file,
               const std::string &err_file) {
  // execv takes pointers to mutable characters, so they point into this copy, which must outlive
  // the child's start.
  std::vector<std::string> words = argv;
  std::vector<char *> args;
  for (auto &a : words) args.push_back(a.data());
  args.push_back(nullptr);
  kvt::testing::subprocess child([&] {
    int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    execv(args[0], args.data());
    return 127;
  });
  int status = -1;
  child.wait(&status);
  return status;
}

std::vector<uint64_t> thread_acks(std::istream &in, int threads, uint64_t *count) {
  std::vector<uint64_t> acked(threads, 0);
  for (std::string line; std::getline(in, line);) {
    // getline reaches the end of the stream only when the newline is missing, so "1 42" cut to "1
    // 4" is not taken for value 4.
    if (in.eof()) break;  // a line cut short was no acknowledgement
    std::istringstream words(line);
    int t = -1;
    uint64_t v = 0;
    words >> t >> v;
    if (t < 0 || t >= threads) throw std::runtime_error("an acknowledgement of no thread: " + line);
    acked[t] = std::max(acked[t], v);
    // Adds to the caller's number without resetting it. A thread that acknowledged nothing keeps 0
    // in the result.
    if (count) ++*count;
  }
  return acked;
}

}  // namespace kvt::faults
