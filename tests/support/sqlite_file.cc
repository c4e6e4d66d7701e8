/*
 * Runs SQL on a store file over a connection opened and closed within each call, so no handle
 * outlives it. One function reports failures to the test, the other folds them into -1.
 */
#include "support/sqlite_file.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace kvt::testing {

void sql(const std::string &file, const char *statements) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char *error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, statements, nullptr, nullptr, &error), SQLITE_OK) << error;
  sqlite3_free(error);
  sqlite3_close(db);
}

int64_t query(const std::string &file, const char *statement) {
  sqlite3 *db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_stmt *s = nullptr;
  int64_t v = -1;
  // A statement that does not compile and one without a row both leave -1.
  if (sqlite3_prepare_v2(db, statement, -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW)
    v = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return v;
}

}  // namespace kvt::testing
