// Counts the file synchronisations of the process (fdatasync, which SQLite
// uses for every durable commit), and can make the next ones fail; counts
// the SQLite statements the client steps. The definitions in
// sync_counter.cc interpose on the C library's and SQLite's for every
// library of a test program that links it with -rdynamic.
#ifndef KVT_TESTS_SYNC_COUNTER_H
#define KVT_TESTS_SYNC_COUNTER_H

namespace kvt::testing {

// Synchronisations so far.
long syncs();
// The next `count` synchronisations fail with EIO.
void fail_syncs(int count);
// Calls of sqlite3_step so far (those of SQLite's own, sqlite3_exec's, not
// counted).
long sqlite_steps();

}  // namespace kvt::testing

#endif
