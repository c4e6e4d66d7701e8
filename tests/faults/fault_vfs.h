// An SQLite VFS for tests that wraps the default one and injects faults:
// the N-th open, read, write or sync fails (once, or from then on), or at
// the N-th sync the machine "loses power": every write not yet synced is
// thrown away or torn sector by sector, and the process ends at once.
//
// install() registers it as the default VFS of the process; it must run
// before the store is opened, so that every connection goes through it.
#ifndef KVT_TESTS_FAULTS_FAULT_VFS_H
#define KVT_TESTS_FAULTS_FAULT_VFS_H

#include <cstdint>
#include <functional>

namespace kvt::faults {

enum class io { open, read, write, sync, count_ };

enum class fault_error {
  eio,    // the call fails as the system's EIO would make it fail
  enospc  // the disk is full
};

// Registers the shim as the default VFS, once per process.
void install();

// Counts of the calls seen since the last reset, by kind.
uint64_t calls(io kind);
void reset_counts();

// Fails the n-th call of kind (counted from now, 1 is the next); when
// persistent, every later call of that kind fails too, until clear().
void fail_at(io kind, uint64_t n, fault_error error, bool persistent);
// Ends any fault; counts go on.
void clear();
// Whether the armed fault was hit since fail_at.
bool fault_hit();

enum class loss { drop, tear };
// At the n-th sync from now the sync does not happen: every write since each
// file's last sync is undone (drop) or each of its 512-byte sectors is kept
// or undone at random (tear, from seed), then on_loss runs (it must not
// return, e.g. _exit).
void lose_power_at(uint64_t n, loss how, uint32_t seed, std::function<void()> on_loss);

}  // namespace kvt::faults

#endif
