// The SQLite store's read transactions through the store interface: the
// finds of one transaction see one snapshot of the file even when another
// connection commits between them, whether the first find (a miss of the
// read cache, read in autocommit mode) found its key or not.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "registry/sqlite/sqlite_store.h"
#include "registry/store.h"
#include "support/temp_store.h"

namespace {

using kvt::registry::key_record;
using kvt::registry::open_sqlite_store;
using kvt::registry::store;
using kvt::registry::transaction;
using kvt::testing::temp_dir;

// The records the tests write: root's, 63/63/3.
sec_attr owner() { return kvt::testing::security("root", "root"); }

// Sets SYSTEM.x and SYSTEM.y to value, creating them when they are missing,
// in one transaction.
void write_both(store &s, const std::string &value) {
  s.run(store::write, [&](transaction &t) {
    std::optional<key_record> system = t.find("SYSTEM", false);
    ASSERT_TRUE(system);
    for (const char *path : {"SYSTEM.x", "SYSTEM.y"}) {
      std::string_view v = value;
      if (auto k = t.find(path, false))
        t.set_value(*k, 3, v);
      else
        t.insert(*system, path, owner(), 3, &v);
    }
  });
}

TEST(SqliteRead, FindsOfOneTransactionSeeOneSnapshotWhileAnotherConnectionCommits) {
  struct test_case {
    const char *name;
    bool seeded;  // SYSTEM.x and SYSTEM.y exist before the read
  };
  for (const test_case &c : {test_case{"found first", true}, test_case{"missing first", false}}) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    const std::string file = dir.path() + "/registry.db";
    std::unique_ptr<store> reader = open_sqlite_store(file, owner(), {});
    std::unique_ptr<store> writer = open_sqlite_store(file, owner(), {});
    if (c.seeded) write_both(*writer, "1");
    int runs = 0;
    std::optional<key_record> x, y;
    reader->run(store::read, [&](transaction &t) {
      ++runs;
      x = t.find("SYSTEM.x", true);
      if (runs == 1) write_both(*writer, "2");
      y = t.find("SYSTEM.y", true);
    });
    ASSERT_EQ(x.has_value(), y.has_value()) << runs << " runs";
    if (x) {
      EXPECT_EQ(x->value, y->value) << runs << " runs";
    }
    // A later transaction reads the commit, from the cache or the file.
    reader->run(store::read, [&](transaction &t) {
      x = t.find("SYSTEM.x", true);
      y = t.find("SYSTEM.y", true);
    });
    ASSERT_TRUE(x && y);
    EXPECT_EQ(x->value, "2");
    EXPECT_EQ(y->value, "2");
  }
}

}  // namespace
