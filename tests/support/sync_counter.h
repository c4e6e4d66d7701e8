// Counts the file synchronisations of the process (fdatasync, which SQLite
// uses for every durable commit), and can make the next ones fail. The
// definition in sync_counter.cc interposes on the C library's for every
// library of a test program that links it with -rdynamic.
#ifndef KVT_TESTS_SYNC_COUNTER_H
#define KVT_TESTS_SYNC_COUNTER_H

namespace kvt::testing {

// Synchronisations so far.
long syncs();
// The next `count` synchronisations fail with EIO.
void fail_syncs(int count);

}  // namespace kvt::testing

#endif
