// SQL run directly on a store file, beside the client: for the tests that
// look at or change what the SQLite store wrote.
#ifndef KVT_TESTS_SUPPORT_SQLITE_FILE_H
#define KVT_TESTS_SUPPORT_SQLITE_FILE_H

#include <cstdint>
#include <string>

namespace kvt::testing {

// Runs the statements on the file; a failure fails the test.
void sql(const std::string &file, const char *statements);

// One integer from a query on the file, -1 when there is none.
int64_t query(const std::string &file, const char *statement);

}  // namespace kvt::testing

#endif
